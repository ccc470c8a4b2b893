/* placeholder: ui/js/init-fe.js */
