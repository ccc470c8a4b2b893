/* placeholder: ui/js/ui/Setting.js */
