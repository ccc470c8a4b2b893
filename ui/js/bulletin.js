/* placeholder: ui/js/bulletin.js */
