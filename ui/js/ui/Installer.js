/* placeholder: ui/js/ui/Installer.js */
