/* placeholder: ui/js/ui/Model.js */
