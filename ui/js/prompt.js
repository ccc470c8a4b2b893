/* placeholder: ui/js/prompt.js */
