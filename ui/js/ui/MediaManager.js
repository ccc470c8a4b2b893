/* placeholder: ui/js/ui/MediaManager.js */
