-- placeholder: ui/lua/util.lua
return {}
