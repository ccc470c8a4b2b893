-- Writes Lua values as Lua source text that reads back as an equal value.
-- Keys are sorted so that equal tables give equal texts. Keep this file ASCII.
local pp_format = {}

local keywords = {}
for w in ([[and break do else elseif end false for function goto if in local nil not or
repeat return then true until while]]):gmatch("%a+") do keywords[w] = true end

local function is_identifier(s)
  return type(s) == "string" and s:match("^[%a_][%w_]*$") ~= nil and not keywords[s]
end

local function number_text(v)
  if v ~= v then return "0/0" end
  if v == math.huge then return "1/0" end
  if v == -math.huge then return "-1/0" end
  if v == math.floor(v) and math.abs(v) < 2^53 then return string.format("%d", v) end
  return string.format("%.17g", v)
end

local function key_order(a, b)
  local ta, tb = type(a), type(b)
  if ta ~= tb then return ta < tb end
  if ta == "number" or ta == "string" then return a < b end
  return tostring(a) < tostring(b)
end

local function write(out, v, indent, depth, seen)
  local t = type(v)
  if t == "string" then
    out[#out + 1] = string.format("%q", v):gsub("\\\n", "\\n")
  elseif t == "number" then
    out[#out + 1] = number_text(v)
  elseif t == "boolean" or t == "nil" then
    out[#out + 1] = tostring(v)
  elseif t == "table" then
    if seen[v] then error("pp: cycle in table", 0) end
    seen[v] = true
    local keys = {}
    for k in pairs(v) do keys[#keys + 1] = k end
    table.sort(keys, key_order)
    if #keys == 0 then
      out[#out + 1] = "{}"
    else
      local pad = indent and ("\n" .. indent:rep(depth + 1)) or ""
      out[#out + 1] = "{"
      local n = #v
      for i, k in ipairs(keys) do
        out[#out + 1] = pad
        if type(k) == "number" and k == math.floor(k) and k >= 1 and k <= n then
          -- array part: written in order by key
        elseif is_identifier(k) then
          out[#out + 1] = k .. " = "
        else
          out[#out + 1] = "["
          write(out, k, nil, 0, seen)
          out[#out + 1] = "] = "
        end
        write(out, v[k], indent, depth + 1, seen)
        if i < #keys then out[#out + 1] = "," end
      end
      if indent then out[#out + 1] = "\n" .. indent:rep(depth) end
      out[#out + 1] = "}"
    end
    seen[v] = nil
  else
    error("pp: cannot write a value of type " .. t, 0)
  end
end

-- The text of v; indent (e.g. "  ") lays tables out over lines.
function pp_format.format(v, indent)
  local out = {}
  write(out, v, indent, 0, {})
  return table.concat(out)
end

return pp_format
