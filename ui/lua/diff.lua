-- placeholder: ui/lua/diff.lua
return {}
