/* placeholder: ui/js/ui/Auth.js */
