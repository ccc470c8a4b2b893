-- placeholder: ui/lua/ku.lua
return {}
