/* placeholder: ui/js/ui/LayerManager.js */
