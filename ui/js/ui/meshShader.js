/* placeholder: ui/js/ui/meshShader.js */
