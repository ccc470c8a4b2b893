/* placeholder: ui/js/ui/ServerTestData.js */
