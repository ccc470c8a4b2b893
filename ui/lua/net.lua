-- placeholder: ui/lua/net.lua
return {}
