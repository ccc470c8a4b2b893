/* placeholder: ui/js/account.js */
