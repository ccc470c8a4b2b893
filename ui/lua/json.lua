-- placeholder: ui/lua/json.lua
return {}
