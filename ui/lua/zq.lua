-- The sibling game zq (新松烟旧梦): the shared skeleton of the sibling game
-- modules (sibling.NewModule) with this game's values; its home changes only
-- while the current home's launcher is not running. Texts are GBK at run
-- time (the build converts this UTF-8 file).
local sibling = require("sibling")

local zq = {}

local function Worker()
  return cef and cef.CURRENT_THREAD or 0
end

local Host = sibling.Host

zq.ProductName = "新松烟旧梦"

function zq.GetVersion(file)
  return sibling.ReadVersionHead(file)
end

local kRelease = "program\\bin\\Release\\"
local function ZqList(path) return Host("cdn") .. "/zq/" .. path end

local m = sibling.NewModule({
  code = "zq", cache = "zq\\", switch = "zq-home-dir", levels = "..\\..\\..\\..\\",
  valid = function(home)
    return sibling.IsProgram(home .. kRelease .. "QuorvRunner.exe") and sibling.IsProgram(home .. "Launcher.exe")
      and util.FileExists(home .. "version.txt")
  end,
  version = function(home) return zq.GetVersion(home .. "version.txt") end,
  inner = function(status, home)
    local t = util.LoadIni(home .. "launcher.ini") or {}
    local url = t.URL and t.URL.NewSvrListFileURL
    if t.Patch ~= nil then return true end
    if type(url) == "string" and url:find("192.168", 1, true) then
      print("URL.NewSvrListFileURL matched with 192.168, inner server list")
      status.InnerServerListURL = url
      return true
    end
    return false
  end,
  running = { kRelease .. "QuorvRunner.exe", kRelease .. "QuorvRunnerST.exe" },
  link = { name = zq.ProductName .. "(VRB游戏平台).lnk", page = "zqhtml", icon = "Launcher.exe",
           desc = zq.ProductName .. "-VRB游戏平台", target = "software\\vrb2\\out\\Release\\Quillmarsh.exe" },
  settings = true,
  beforeSave = function(t)
    local g = t.Graphic
    if g == nil or type(g.UIFont) ~= "string" or g.UIFont == "" or g.UIFont == "fonts\\simsun.ttc" then return end
    if g.UIFont:lower():find("simhei", 1, true) then
      g.UIFont = "C:\\Windows\\Fonts\\simhei.ttf"
      Log("using new font path: " .. g.UIFont)
    end
  end,
  servers = function(inner, status)
    -- The public mirrors each get a random query, so no cache between
    -- answers an old list.
    local urls = { util.RandomizeUrl(ZqList("serverlist.txt")), util.RandomizeUrl(Host("oss1") .. "/zq/serverlist.txt"),
                   util.RandomizeUrl(Host("oss2") .. "/zq/serverlist.txt") }
    if inner then
      local t = util.LoadIni(status.HomeDir .. "launcher.ini") or {}
      urls = { t.URL and t.URL.NewSvrListFileURL or status.InnerServerListURL }
    end
    return {
      urls = urls, cache = "zq\\serverlist.txt." .. Worker(),
      onFresh = function(file, home)
        if Worker() ~= 5 then util.CopyFile(file, home .. "artist\\res\\serverlist.txt") end
      end,
      yuyue = { ZqList(inner and "test/yy_serverlist.txt" or "yy_serverlist.txt") },
      yuyueCache = "zq\\yy_serverlist.txt." .. Worker(),
    }
  end,
})

for k, v in pairs(m) do zq[k] = v end

-- The home changes only while the current home's launcher is not running.
local setHome = m.SetHome
function zq.SetHome(dir)
  local home = m.Status().HomeDir
  if home ~= nil and shell.IsProcessRunning(home .. "Launcher.exe") then return false end
  return setHome(dir)
end

return zq
