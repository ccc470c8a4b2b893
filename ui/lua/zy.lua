-- The sibling game zy (星河回响): the shared skeleton of the sibling game
-- modules (sibling.NewModule) with this game's values, its download addresses
-- (read by the installer module) and its launch arguments. Texts are GBK at
-- run time (the build converts this UTF-8 file).
--
-- The launch arguments carry no login token: the game gets its session's
-- token from the launcher's account hand-over, never a fixed one on the
-- command line.
local sibling = require("sibling")

local kName = "星河回响"
local kMain = "StarEcho.exe"
local kGame = "Binaries\\Win32\\" .. kMain

local zy
zy = sibling.NewModule({
  code = "zy", cache = "zy\\", switch = "zy-home-dir", levels = "..\\..\\..\\", bt = true,
  valid = function(home) return util.FileExists(home .. kGame) and util.FileExists(home .. "version.txt") end,
  version = function(home) return (util.ReadAll(home .. "version.txt") or ""):match("%d%d%-%d%d%-%d%d%-%d%d%-%d%d") end,
  inner = function(status, home)
    local t = util.LoadIni(home .. "release.ini") or {}
    local url = t.URL
    if url == nil then return false end
    if type(url.TorrentUrl) == "string" and url.TorrentUrl ~= "" then zy.TorrentUrl = url.TorrentUrl end
    if type(url.TorrentURLWithVRB) == "string" and url.TorrentURLWithVRB ~= "" then
      zy.TorrentUrlWithVRB = url.TorrentURLWithVRB
    end
    if type(url.ServerListUrl) == "string" and url.ServerListUrl ~= "" then status.InnerServerListURL = url.ServerListUrl end
    return true
  end,
  running = { kGame },
  link = { name = kName .. ".lnk", page = "zyhtml", icon = kGame, desc = kName,
           target = "vrb\\out\\release\\Quillmarsh.exe" },
  settings = true,
  servers = function(inner, status)
    if inner then return { urls = { status.InnerServerListURL }, cache = "zy\\serverlist.txt" } end
    return { urls = { sibling.Host("cdn") .. "/zy/serverlist.txt" }, cache = "zy\\serverlist.txt" }
  end,
})
zy.ProductName = kName
zy.MainExe = kMain
zy.TorrentUrl = sibling.Host("p2p") .. "/morrin.data"
zy.TorrentUrlWithVRB = sibling.Host("p2p") .. "/morrin_vrb.data"
zy.DefaultLaunchArgs = " -seekfreeloading -servergame -refcache -ustpacked -servertype=Release " ..
  "-nointegritycheck -language=CHN"

-- The first line of the home's launch.config, or the default arguments.
function zy.GetLaunchArgs()
  local home = zy.GetHome()
  if home == nil then return zy.DefaultLaunchArgs end
  local f = io.open(home .. "launch.config", "rb")
  if f == nil then return zy.DefaultLaunchArgs end
  local line = f:read("*l")
  f:close()
  if line == nil then return zy.DefaultLaunchArgs end
  line = line:gsub("[\r\n]+$", "")
  if line == "" then return zy.DefaultLaunchArgs end
  return line
end

return zy
