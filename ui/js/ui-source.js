/* placeholder: ui/js/ui-source.js */
