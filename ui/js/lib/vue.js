/* placeholder: ui/js/lib/vue.js */
