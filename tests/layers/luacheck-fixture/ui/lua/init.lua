-- Fixture of Lint.luacheck_refuses_leaks: the base makes the globals.
mod = require("mod")
function Helper() return 1 end
