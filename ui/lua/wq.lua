-- placeholder: ui/lua/wq.lua
return {}
