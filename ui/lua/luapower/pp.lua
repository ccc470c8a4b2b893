-- Pretty-printer: Lua values as Lua source text. Keep this file ASCII.
local pp_format = require("pp_format")

local pp = {}

-- The text of v, tables laid out with the given indent ("  " by default;
-- false for one line). Raises for values that have no source form
-- (functions, userdata, threads) and for cycles.
function pp.pformat(v, indent)
  if indent == nil then indent = "  " end
  return pp_format.format(v, indent or nil)
end

function pp.format(v, indent) return pp.pformat(v, indent) end

-- Writes the text of v through write (a function taking one string).
function pp.write(write, v, indent) write(pp.pformat(v, indent)) end

function pp.print(...)
  local parts = {}
  for i = 1, select("#", ...) do
    local ok, s = pcall(pp.pformat, (select(i, ...)))
    parts[#parts + 1] = ok and s or tostring((select(i, ...)))
  end
  print(table.concat(parts, " "))
end

return setmetatable(pp, { __call = function(_, ...) return pp.print(...) end })
