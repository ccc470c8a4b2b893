/* placeholder: ui/js/ui/Game.js */
