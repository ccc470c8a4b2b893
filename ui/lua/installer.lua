-- placeholder: ui/lua/installer.lua
return {}
