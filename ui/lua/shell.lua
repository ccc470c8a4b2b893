-- placeholder: ui/lua/shell.lua
return {}
