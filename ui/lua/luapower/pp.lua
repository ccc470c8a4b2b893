-- placeholder: ui/lua/luapower/pp.lua
return {}
