/* placeholder: ui/kuhtml/js/patch.js */
