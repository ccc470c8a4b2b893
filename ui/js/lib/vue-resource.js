/* placeholder: ui/js/lib/vue-resource.js */
