-- A module that reads the base's globals and leaks one of its own.
local mod = {}
function mod.Size(name)
  sizes = sizes or {}
  return (sizes[name] or 0) + Helper()
end
return mod
