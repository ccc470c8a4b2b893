/* placeholder: ui/js/server.js */
