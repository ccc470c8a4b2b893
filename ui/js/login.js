/* placeholder: ui/js/login.js */
