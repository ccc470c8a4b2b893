/* placeholder: ui/js/ui/DragSort.js */
