-- placeholder: ui/lua/config.lua
return {}
