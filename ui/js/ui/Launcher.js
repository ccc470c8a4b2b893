/* placeholder: ui/js/ui/Launcher.js */
