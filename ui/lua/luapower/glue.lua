-- placeholder: ui/lua/luapower/glue.lua
return {}
