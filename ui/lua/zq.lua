-- placeholder: ui/lua/zq.lua
return {}
