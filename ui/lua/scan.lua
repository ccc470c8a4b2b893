-- placeholder: ui/lua/scan.lua
return {}
