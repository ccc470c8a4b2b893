/* placeholder: ui/js/faq.js */
