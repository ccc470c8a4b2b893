-- placeholder: ui/lua/skin.lua
return {}
