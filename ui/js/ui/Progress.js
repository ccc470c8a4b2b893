/* placeholder: ui/js/ui/Progress.js */
