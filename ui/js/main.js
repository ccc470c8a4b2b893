/* placeholder: ui/js/main.js */
