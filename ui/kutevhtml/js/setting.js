/* placeholder: ui/kutevhtml/js/setting.js */
