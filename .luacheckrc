-- Lint of the launcher's scripts (ui/lua): luacheck, run from the source root
-- as the test Lint.luacheck does.
std = "luajit"
exclude_files = { "ui/lua/luapower/**" }  -- the helpers kept as their authors wrote them

-- ui/lua/init.lua is the one place that makes globals: the module tables, the
-- helpers every module uses and the product ids. Every other module only
-- reads them and extends the module tables; a global set anywhere else is a
-- leak (the three instances of ku.lua would share it). The list is read from
-- init.lua's top-level assignments and functions, so it follows that file.
local shared = {}
do
  local f = io.open("ui/lua/init.lua", "rb")
  if f then
    for line in f:read("*a"):gmatch("[^\n]+") do
      local name = line:match("^function%s+([%a_][%w_]*)%s*%(") or line:match("^([%a_][%w_]*)%s*=[^=]")
      if name then shared[#shared + 1] = name end
    end
    f:close()
  end
end
globals = shared
-- The host's table of the worker's own functions and values (scripthost).
read_globals = { "cef", "copy" }

ignore = {
  "212",       -- unused arguments: functions keep the signature their callers use
  "631",       -- long lines: the texts and command lines are kept whole
}

-- util's one global of its own, the file copy that modules call by name: set
-- in util_files.lua only, read everywhere.
files["ui/lua/util_files.lua"] = { globals = { "copy" } }

-- The repair modules' seed names are the global EnumRepairModule: made by the
-- main game module's repair part, read by its editor part.
read_globals[#read_globals + 1] = "EnumRepairModule"
files["ui/lua/ku_repair.lua"] = { globals = { "EnumRepairModule" } }

files["ui/lua/init.lua"] = {
  -- It replaces io, os, loadfile and dofile with the launcher's own forms.
  globals = { "io", "os", "loadfile", "dofile", "print" },
}
