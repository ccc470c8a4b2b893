/* placeholder: ui/js/crash.js */
