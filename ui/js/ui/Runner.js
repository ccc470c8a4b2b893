/* placeholder: ui/js/ui/Runner.js */
