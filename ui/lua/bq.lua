-- placeholder: ui/lua/bq.lua
return {}
