/* placeholder: ui/js/init.js */
