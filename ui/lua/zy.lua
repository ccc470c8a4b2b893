-- placeholder: ui/lua/zy.lua
return {}
