/* placeholder: ui/js/ui/Keyboard.js */
