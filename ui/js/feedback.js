/* placeholder: ui/js/feedback.js */
