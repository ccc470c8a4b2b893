/* placeholder: ui/js/lib/crypto.js */
