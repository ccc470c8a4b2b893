/* placeholder: ui/js/diagnose.js */
