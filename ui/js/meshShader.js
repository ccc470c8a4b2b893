/* placeholder: ui/js/meshShader.js */
