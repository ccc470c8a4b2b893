/* placeholder: ui/js/lib/jquery.select.js */
