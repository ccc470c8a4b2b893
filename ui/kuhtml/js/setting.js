/* placeholder: ui/kuhtml/js/setting.js */
