-- placeholder: ui/lua/stp.lua
return {}
