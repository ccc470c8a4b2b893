-- placeholder: ui/lua/zqm.lua
return {}
