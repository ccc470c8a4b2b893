-- The sibling game zq (新松烟旧梦). So far only what the scan module reads:
-- the installed version of a home.
local zq = {}

-- The first 14 bytes of the version file when they read DD-DD-DD-DD-DD;
-- nil otherwise.
function zq.GetVersion(file)
  if type(file) ~= "string" then return nil end
  local f = io.open(file, "rb")
  if f == nil then return nil end
  local head = f:read(14)
  f:close()
  if head == nil or #head ~= 14 then return nil end
  if head:find("^%d%d%-%d%d%-%d%d%-%d%d%-%d%d$") == nil then return nil end
  return head
end

return zq
