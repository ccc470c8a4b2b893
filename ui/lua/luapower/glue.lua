-- Small helpers shared by the modules. Keep this file ASCII.
local glue = {}

function glue.count(t)
  local n = 0
  for _ in pairs(t) do n = n + 1 end
  return n
end

function glue.keys(t, sorted)
  local ks = {}
  for k in pairs(t) do ks[#ks + 1] = k end
  if sorted then table.sort(ks) end
  return ks
end

-- Copies the pairs of each further table into dt (later ones win).
function glue.update(dt, ...)
  for i = 1, select("#", ...) do
    local t = select(i, ...)
    if t then for k, v in pairs(t) do dt[k] = v end end
  end
  return dt
end

-- Like update, but keeps the keys dt already has.
function glue.merge(dt, ...)
  for i = 1, select("#", ...) do
    local t = select(i, ...)
    if t then for k, v in pairs(t) do if dt[k] == nil then dt[k] = v end end end
  end
  return dt
end

-- The table from values to keys.
function glue.index(t)
  local r = {}
  for k, v in pairs(t) do r[v] = k end
  return r
end

function glue.trim(s)
  return (s:gsub("^%s+", ""):gsub("%s+$", ""))
end

-- Pieces of s between plain-text separators sep.
function glue.split(s, sep)
  local parts, start = {}, 1
  if sep == "" then return { s } end
  while true do
    local i, j = s:find(sep, start, true)
    if i == nil then parts[#parts + 1] = s:sub(start); return parts end
    parts[#parts + 1] = s:sub(start, i - 1)
    start = j + 1
  end
end

function glue.starts(s, p) return s:sub(1, #p) == p end
function glue.ends(s, p) return p == "" or s:sub(-#p) == p end

return glue
