/* placeholder: ui/js/ui/ServerPicker.js */
