/* placeholder: ui/js/ui/Utility.js */
