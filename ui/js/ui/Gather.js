/* placeholder: ui/js/ui/Gather.js */
