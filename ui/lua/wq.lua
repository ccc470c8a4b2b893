-- The companion game kup (遇见雾川行) with its story editor: the shared
-- skeleton of the sibling game modules (sibling.NewModule) with this game's
-- values, and its install, update and editor update through the repair
-- tool. Texts are GBK at run time (the build converts this UTF-8 file).
--
-- The repair tool that the patch host offers would run straight after its
-- download; it is used only when its digest is in a signed list. There is
-- no such list yet (kup.SIGNED_TOOL_LIST), so the download is not made and
-- the home's own ClientRepair.exe runs. Every value from outside (home,
-- channel, seed address) reaches the tool as one argument of its own.
local ffi = require("ffi")
local sibling = require("sibling")

pcall(ffi.cdef, "int usleep(uint32_t usec);")
local function Sleep(ms) ffi.C.usleep(ms * 1000) end

local kName = "遇见雾川行"
local kTool = "program\\bin\\Release64\\ClientRepair.exe"
local kNewVersion = "20-07-21-00-00"
-- The shared SDK library that installs before kNewVersion left in the home.
local kOldSdk = "dlsdk_shared.dll"

local function Worker() return cef and cef.CURRENT_THREAD or 0 end

local kup = sibling.NewModule({
  code = "wq", cache = "wq\\", switch = "wq-home-dir", levels = "..\\..\\..\\", bt = true, validOnly = true,
  valid = function(home) return sibling.IsProgram(home .. "wqwcx.exe") end,
  version = function(home, pid)
    local file = home .. (pid == PID_WQWCXTEV and "AVGEditor\\version.txt" or "version.txt")
    local text = util.ReadAll(file)
    if text == nil then return nil end
    return (text:gsub("[\r\n]", ""))
  end,
  inner = false,
  running = { "wqwcx.exe" },
  link = { name = kName .. ".lnk", page = "kuphtml", icon = "wqwcx.exe", desc = kName,
           target = "vrb\\out\\release\\Quillmarsh.exe" },
})
kup.ProductName = kName

local kBase = sibling.Host("cdn") .. "/wq/"
local kInnerBase = sibling.Host("inner") .. "/wqwcx/"
kup.Seedurl = kBase .. "wqwcx_data.xml"
kup.TevSeedurl = kBase .. "avg_editor_data.xml"
kup.InnerSeedurl = kInnerBase .. "wqwcx_data.xml"
kup.InnerTevSeedurl = kInnerBase .. "avg_editor_data.xml"
kup.SIGNED_TOOL_LIST = nil

-- Shared with the main game module.
kup.PatcherVersionUrl = ku.PatcherVersionUrl
kup.PatcherUrl = ku.PatcherUrl
kup.GetVersionFromSeedXML = ku.GetVersionFromSeedXML
kup.GetInstallChannel = ku.GetInstallChannel

local setHome = kup.SetHome
function kup.SetHome(dir)
  if Worker() == 0 then Log("wq.SetHome():" .. tostring(dir)) end
  return setHome(dir)
end

local function SeedOf(pid)
  local inner = util.IsInInner()
  if pid == PID_WQWCXTEV then return inner and kup.InnerTevSeedurl or kup.TevSeedurl end
  return inner and kup.InnerSeedurl or kup.Seedurl
end

-- A fresh repair tool in the cache: only from a signed list of digests.
function kup.GetClientRepair(home)
  if kup.SIGNED_TOOL_LIST == nil then
    Log("wq repair tool: no signed list of tool digests, the downloaded tool is not used")
    util.Gather("GetPatcherFail=NoSignedList")
    return false, "获取更新器版本失败"
  end
  return false, "获取更新器版本失败"
end

local function Seed(url)
  local file = GetCacheFolder("wq\\data.xml" .. Worker())
  util.OsRemove(file)
  if not sibling.Download({ url }, file) or not util.FileExists(file) then return nil end
  return (util.ReadAll(file) or ""):match("%d%d%-%d%d%-%d%d%-%d%d%-%d%d")
end

local function Install(home, channel, seed)
  if home == nil or home == "" then return false end
  if channel == "r2uvadirod" then channel = "cdn" end
  channel = channel or "xunlei"
  home = util.Trim(home)
  local p = util.GbkProtect(home)
  if p:sub(-1) == "\\" or p:sub(-1) == "/" then home = util.GbkRestore(p:sub(1, -2)) end
  local dir = util.NormalizeDir(home)
  local tool = dir .. kTool
  if kup.GetClientRepair(dir) then tool = GetCacheFolder("wq\\ClientRepair.exe") end
  if not util.FileExists(tool) then return false, "获取安装修复工具失败" end
  Log("using seed: " .. seed)
  local target = Seed(seed)
  if target == nil then return false, "配置文件下载失败，请稍后重试" end
  local values = {}
  for i, v in ipairs({ channel, home, seed }) do
    values[i] = ku.Arg(v)
    if values[i] == nil then
      Log("wq install refused: a value is not one argument")
      return false, "参数无效"
    end
  end
  local params = table.concat({ "-dlchannel", values[1], "-target-dir", values[2], "-seed-url", values[3],
                                "-vrb-product", tostring(PID_WQWCX), "usenewdl" }, " ")
  Log("start install: " .. tool .. " " .. params)
  local ok = util.ShellExecute("open", tool, params, util.GetDir(tool), 1, 0, util.ShellExecuteFlag.ClientRepair)
  if not ok then return false, "启动下载器失败，请稍后重试" end
  return true, target
end

function kup.RunInstall(home, channel) return Install(home, channel, SeedOf(PID_WQWCX)) end
function kup.RunUpdateTEV(channel) return Install(kup.GetHome(), channel, SeedOf(PID_WQWCXTEV)) end

function kup.RunUpdate(pid, channel)
  if pid == PID_WQWCXTEV then return kup.RunUpdateTEV(channel) end
  local home = kup.GetHome()
  local ok, target = kup.RunInstall(home, channel)
  if ok and type(target) == "string" and target >= kNewVersion then util.OsRemove(home .. kOldSdk) end
  return ok, target
end

function kup.GetRemoteVersion(pid)
  return Seed(SeedOf(pid))
end

function kup.CheckUpdate()
  for _, pid in ipairs({ PID_WQWCX, PID_WQWCXTEV }) do
    local remote = kup.GetRemoteVersion(pid)
    if remote ~= nil and kup.GetCurrentVersion(pid) ~= remote then return pid, remote end
  end
  return nil
end

function kup.KillInstall()
  local tools = { GetCacheFolder("wq\\ClientRepair.exe") }
  local home = kup.GetHome()
  if home ~= nil then tools[2] = home .. kTool end
  for _ = 1, 5 do
    local running = false
    for _, t in ipairs(tools) do
      if shell.IsProcessRunning(t) then
        running = true
        util.KillProcess(t)
      end
    end
    if not running then return end
    Sleep(500)
  end
end

function kup.IsTevRunning()
  local home = kup.GetHome()
  return home ~= nil and shell.IsProcessRunning(home .. "AVGEditor\\AVGEditor.exe") or false
end

function kup.HasDeskTopLink()
  local desktop = util.SHGetFolderPath(0x0000)
  if desktop == nil then return true end
  for _, e in ipairs(util.ListDir(desktop)) do
    if e.name:find(kName, 1, true) and e.name:find(".lnk", 1, true) then return true end
  end
  return false
end

function kup.KillPCDN(home)
  if type(home) == "string" and home ~= "" then
    util.KillProcess(util.NormalizeDir(home) .. "program\\bin\\Release64\\pcdn_acc.exe")
  end
  util.KillProcess(GetCacheFolder("wq\\pcdn_acc.exe"))
end

return kup
