/* placeholder: ui/js/preference.js */
