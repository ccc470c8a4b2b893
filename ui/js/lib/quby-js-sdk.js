/* placeholder: ui/js/lib/quby-js-sdk.js */
