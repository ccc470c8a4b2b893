-- The sibling game bq (碧城遗卷): the shared skeleton of the sibling game
-- modules (sibling.NewModule) with this game's values. Texts are GBK at run
-- time (the build converts this UTF-8 file).
local ffi = require("ffi")
local C = ffi.C
local sibling = require("sibling")

local kRelease = "program\\bin\\Release\\"
local kName = "碧城遗卷"

-- The home the start-up switch named, kept by the launcher.
local function SwitchHome()
  local buf = ffi.new("char[1024]")
  if not C.qm_get_bq_home(buf, 1024) then return nil end
  local v = ffi.string(buf)
  if v == "" then return nil end
  return v
end

local bq = sibling.NewModule({
  code = "bq", cache = "bq\\", homeSwitch = SwitchHome, levels = "..\\..\\..\\",
  valid = function(home) return sibling.IsProgram(home .. kRelease .. "vj_patcher.exe") end,
  version = function(home) return sibling.ReadVersionHead(home .. "version.txt") end,
  inner = function(_, home) return util.FileExists(home .. kRelease .. "vj_patcher.ini") end,
  running = { kRelease .. "VjClient.exe" },
  link = { name = kName .. "(VRB游戏平台).lnk", page = "bqhtml", icon = "Launcher.exe",
           desc = kName .. "-VRB游戏平台", target = "vrb\\out\\release\\Quillmarsh.exe" },
  settings = true, md5Check = false,
  servers = function(inner)
    local host = sibling.Host("cdn") .. "/bq/"
    if inner then
      return { urls = { sibling.Host("inner") .. "/bq/serverlist.txt" }, cache = "bq\\serverlist.txt",
               yuyue = { sibling.Host("inner") .. "/bq/yy_serverlist.txt" }, yuyueCache = "bq\\yy_serverlist.txt" }
    end
    return { urls = { util.RandomizeUrl(host .. "serverlist.txt"),
                      util.RandomizeUrl(sibling.Host("oss1") .. "/bq/serverlist.txt"),
                      util.RandomizeUrl(sibling.Host("oss2") .. "/bq/serverlist.txt") }, cache = "bq\\serverlist.txt" }
  end,
})

return bq
