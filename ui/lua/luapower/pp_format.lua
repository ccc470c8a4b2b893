-- placeholder: ui/lua/luapower/pp_format.lua
return {}
