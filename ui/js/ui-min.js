/* placeholder: ui/js/ui-min.js */
