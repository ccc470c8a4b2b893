-- The PC client of the mobile game zqm (松烟旧梦手游): the shared skeleton of
-- the sibling game modules (sibling.NewModule) with this game's values. A home
-- given as the parent of the game's folder becomes that folder. Texts are
-- GBK at run time (the build converts this UTF-8 file).
local sibling = require("sibling")

local kName = "松烟旧梦手游"

local zqm = sibling.NewModule({
  code = "zqm", cache = "zqm\\", switch = "zqm-home-dir", levels = "..\\..\\..\\", bt = true, validOnly = true,
  valid = function(home)
    local sub = home .. kName .. "\\"
    if sibling.IsProgram(sub .. "zqgm.exe") then return true, sub end
    return sibling.IsProgram(home .. "zqgm.exe")
  end,
  version = function(home)
    local text = util.ReadAll(home .. "version.txt")
    if text == nil then return nil end
    return (text:gsub("[\r\n]", ""))
  end,
  inner = true,
  running = { "zqgm.exe" },
  link = { name = kName .. ".lnk", page = "zqmhtml", icon = "zqgm.exe", desc = kName,
           target = "vrb\\out\\release\\Quillmarsh.exe" },
  settings = true,
})
zqm.ProductName = kName

return zqm
