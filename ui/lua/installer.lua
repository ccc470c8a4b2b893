-- The installer module: installs, repairs, pauses, resumes, cancels and
-- uninstalls the games through the downloader core (its own program, steered
-- by the qm_r2uvadirod_ exports), and turns the core's status into the record
-- the install pages show.
--
-- What an install created is kept in a record file per game in the cache
-- folder ("installer_<code>.rec"): the install folder, whether the installer
-- made that folder, and otherwise every entry the folder held before the
-- install. Cancel and Uninstall remove only what is not in that list, so a
-- folder the user chose keeps its own files.
local ffi = require("ffi")
local C = ffi.C

local installer = {}

local kDefaultDownload, kDefaultUpload = 10000, 10
local kSnapshotLimit = 20000      -- entries of a chosen folder kept in a record
local kInfoFolder = ".r2uvadirod" -- the core's resume data and cached torrent

local function Export(name)
  local ok, f = pcall(function() return C[name] end)
  if ok then return f end
  return nil
end

pcall(ffi.cdef, "int usleep(uint32_t usec);")
pcall(ffi.cdef, "int chmod(const char* path, uint32_t mode);")
local function Sleep(ms) C.usleep(ms * 1000) end

local function Settings()
  if config.Instance == nil then config.Instance = {} end
  return config.Instance
end

-------------------------------------------------------------------------------
-- Core states

local kStateTexts = {
  [0] = "初始状态", [1] = "分析命令行参数", [2] = "分析命令行参数错误", [3] = "初始化环境",
  [4] = "初始化环境错误", [5] = "正在获取种子MD5", [6] = "获取种子MD5失败", [7] = "检查种子文件",
  [8] = "下载最新种子文件", [9] = "下载种子文件失败", [10] = "分析种子", [11] = "注册和创建文件",
  [12] = "全文件检查MD5", [13] = "分析种子失败", [14] = "正在下载所需文件",
  [15] = "文件下载完成, 正在安装", [16] = "正在退出", [17] = "成功退出",
}

function installer.getP2PState(n)
  return kStateTexts[n] or "unknown"
end
local getP2PState = installer.getP2PState

-------------------------------------------------------------------------------
-- Home, speeds, folders

local function Home()
  local home = Settings().InstallerHome
  if home == nil then return nil end
  return util.NormalizeDir(home)
end

function installer.Init()
  local index = cef and cef.CURRENT_THREAD
  if index ~= nil and index ~= 3 then return end
  if Settings().InstallerHome == nil then
    local home = "D:\\Harrowin\\"
    Mkdir(home)
    if not util.DirExists(home) then
      home = "C:\\Harrowin\\"
      Mkdir(home)
    end
    Settings().InstallerHome = home
    Log("set default InstallerHome to " .. home)
    config.Save()
  end
  for _, sub in ipairs({ "bq", "zq", "zy", "ku" }) do Mkdir(GetCacheFolder(sub)) end
end

function installer.GetHome() return Settings().InstallerHome end

function installer.SetHome(h)
  if type(h) ~= "string" or not util.DirExists(h) then return false end
  Settings().InstallerHome = util.NormalizeDir(h)
  config.Save()
  return true
end

function installer.GetSpeed()
  local s = Settings()
  return tonumber(s.DownloadSpeed) or kDefaultDownload, tonumber(s.UploadSpeed) or kDefaultUpload
end

function installer.SetSpeed(d, u)
  if d == nil or u == nil then
    Log("invalid parameter for installer.SetSpeed")
    return
  end
  local s = Settings()
  s.DownloadSpeed = tonumber(d) or kDefaultDownload
  s.UploadSpeed = tonumber(u) or kDefaultUpload
  config.Save()
  for _, code in ipairs({ "Zq", "Vj", "Ku", "Zy" }) do installer[code .. "Limit"]() end
end

function installer.Mkdir(p)
  if p == nil then return false end
  p = util.NormalizeDir(p)
  Mkdir(p)
  return util.DirExists(p)
end

-- The system's file-cache size: a Windows call; on a system without it (or
-- not 64-bit) nothing is done.
local cacheSizeReset = true

local function IsWow64() return util.IsOsWow64 ~= nil and util.IsOsWow64() end

local function SetCacheSize(flags)
  local f = Export("SetSystemFileCacheSize")
  if f == nil then return false end
  local ok, r = pcall(f, 0, 1e9, flags)
  return ok and r ~= 0 and r ~= false
end

function installer.SetSystemFileCacheSize()
  if not IsWow64() then return end
  if SetCacheSize(5) then
    Log("set system file cache size to 0~1e9 bytes.")
    cacheSizeReset = false
  else
    Log("failed to set system file cache size.")
  end
end

function installer.ResetSystemFileCacheSize()
  if cacheSizeReset or not IsWow64() then return end
  if SetCacheSize(0) then
    Log("ResetSystemFileCacheSize.")
    cacheSizeReset = true
  else
    Log("failed to reset system file cache size.")
  end
end

-------------------------------------------------------------------------------
-- What an install created

local function RecordFile(code) return GetCacheFolder("installer_" .. code .. ".rec") end

-- Folders are the same only when their texts are, separators aside: on this
-- system "Games" and "games" are two folders, and a record of one must never
-- decide what goes in the other.
local function SameDir(a, b)
  return a ~= nil and b ~= nil and util.NormalizeDir(a) == util.NormalizeDir(b)
end

local function ReadRecord(code)
  local f = io.open(RecordFile(code), "rb")
  if f == nil then return nil end
  local rec = { keep = {} }
  for line in f:lines() do
    local k, v = line:match("^(%a+)=(.*)$")
    if k == "dir" then rec.dir = v
    elseif k == "created" then rec.created = v == "1"
    elseif k == "complete" then rec.complete = v == "1"
    elseif k == "keep" then rec.keep[v] = true end
  end
  f:close()
  if rec.dir == nil then return nil end
  return rec
end

local function WriteRecord(code, rec)
  local f = util.IoOpen(RecordFile(code), "wb")
  if f == nil then
    Log("failed to write the install record of " .. code)
    return false
  end
  f:write("dir=", rec.dir, "\n", "created=", rec.created and "1" or "0", "\n",
          "complete=", rec.complete == false and "0" or "1", "\n")
  for _, rel in ipairs(rec.list or {}) do f:write("keep=", rel, "\n") end
  f:close()
  return true
end

-- Every entry below dir (relative, '\'; folders end in '\'); nil when the
-- folder holds more than the limit.
local function Snapshot(dir)
  local out = {}
  local function walk(rel)
    for _, e in ipairs(util.ListDir(dir .. rel)) do
      if e.name ~= "" and e.name ~= "." and e.name ~= ".." then
        if #out >= kSnapshotLimit then return false end
        local r = rel .. e.name
        if e.isDir then
          out[#out + 1] = r .. "\\"
          if walk(r .. "\\") == false then return false end
        else
          out[#out + 1] = r
        end
      end
    end
  end
  if walk("") == false then return nil end
  return out
end

-- Notes what the folder held before the installer wrote into it; a record
-- for the same folder (an install going on, or a folder SetPath made) stays.
local function Remember(code, dir)
  local old = ReadRecord(code)
  if old ~= nil and SameDir(old.dir, dir) then return end
  local rec = { dir = util.NormalizeDir(dir) }
  if not util.DirExists(dir) then
    rec.created = true
  else
    rec.list = Snapshot(rec.dir)
    rec.complete = rec.list ~= nil
    if rec.list == nil then rec.list = {} end
  end
  WriteRecord(code, rec)
end

-- Removes what the install created in dir. nil when no record names dir.
local function RemoveCreated(code, dir)
  local rec = ReadRecord(code)
  if rec == nil or not SameDir(rec.dir, dir) then return nil end
  dir = util.NormalizeDir(rec.dir)
  local ok = true
  if rec.created then
    if util.DirExists(dir) then ok = Rmdir(dir) end
  elseif not rec.complete then
    -- The folder held too much to list: only the core's own folder goes.
    Log("install record of " .. code .. " is partial, only " .. kInfoFolder .. " is removed")
    if util.DirExists(dir .. kInfoFolder) then Rmdir(dir .. kInfoFolder) end
    ok = false
  else
    local function walk(rel)
      for _, e in ipairs(util.ListDir(dir .. rel)) do
        if e.name ~= "" and e.name ~= "." and e.name ~= ".." then
          local r = rel .. e.name
          if e.isDir then
            if rec.keep[r .. "\\"] then
              walk(r .. "\\")
            elseif not Rmdir(dir .. r .. "\\") then
              ok = false
            end
          elseif not rec.keep[r] then
            local removed = util.OsRemove(dir .. r)
            if not removed then ok = false end
          end
        end
      end
    end
    walk("")
  end
  if ok then os.remove(RecordFile(code)) end
  Log("removed what the install of " .. code .. " created in " .. dir .. (ok and "" or " (not all)"))
  return ok
end

-- Cancel of a folder without a record: only a folder that holds nothing
-- but the core's own files goes.
local function RemoveIfOnlyCore(dir)
  dir = util.NormalizeDir(dir)
  if not util.DirExists(dir) then return true end
  for _, e in ipairs(util.ListDir(dir)) do
    if e.name ~= "" and e.name ~= "." and e.name ~= ".." and e.name ~= kInfoFolder then
      Log("no install record for " .. dir .. ", its files are left")
      return false
    end
  end
  return Rmdir(dir)
end

-------------------------------------------------------------------------------
-- Torrent and XML scans

local function P2PServer() return "https://" .. SERVICE_HOSTS.p2p end

local function Download(url, file)
  return util.DownloadFileMirror({ url }, file, nil, 30)
end

local function Scan(url, name, versionPattern, sizePattern, toKb)
  local file = GetCacheFolder(name)
  util.OsRemove(file)
  if url == nil or not Download(url, file) then
    Log("failed to download " .. tostring(url) .. ", use default value")
    return "00", 3000000
  end
  local f = io.open(file, "rb")
  if f == nil then return "01", 3000000 end
  local version, size
  for line in f:lines() do
    version = version or line:match(versionPattern)
    size = size or tonumber(line:match(sizePattern) or nil)
    if version ~= nil and size ~= nil then break end
  end
  f:close()
  if size ~= nil then size = toKb and math.floor(size / 1024) or size end
  if version ~= nil and size ~= nil then return version, size end
  if size ~= nil then return "11", size end
  return "11", 3000000
end

local kListPattern = 'name="/?[%w%-]+%-?(%d%d%-%d%d%-%d%d%-%d%d%-%d%d).snail.list"'
local kSizePattern = 'TotalSize size="(%d+)"'

-------------------------------------------------------------------------------
-- The games

local function ProductName(mod, fallback)
  if type(mod) == "table" and type(mod.ProductName) == "string" then return mod.ProductName end
  return fallback
end

local function HomeJoin(name)
  local home = Home()
  if home == nil then return nil end
  return home .. name .. "\\"
end

local games = {
  Zq = { pid = function() return PID_ZQ end, sub = "zq", exe = "松烟旧梦安装和修复.exe",
         torrent = "zqgm.data", key = "InstallerZqPath",
         default = function() return HomeJoin(ProductName(zq, "松烟旧梦") .. "Online") end,
         markers = function() return { "version.txt", "Launcher.exe" } end },
  Vj = { pid = function() return PID_BQ end, sub = "bq", exe = "碧城遗卷安装和修复.exe",
         torrent = "gxvjfix.data", key = "InstallerVjPath",
         default = function() return HomeJoin("碧城遗卷Online") end,
         markers = function() return { "version.txt", "Launcher.exe" } end },
  Zy = { pid = function() return PID_ZY end, sub = "zy", exe = "星河回响安装更新和修复.exe",
         key = "InstallerZyPath", except = { "VRB" },
         default = function() return HomeJoin(ProductName(zy, "星河回响")) end,
         markers = function()
           local main = (type(zy) == "table" and zy.MainExe) or "StarEcho.exe"
           return { "version.txt", "Binaries\\Win32\\" .. main }
         end },
  Zqm = { pid = function() return PID_ZQM end, sub = "zq", exe = "松烟手游安装和修复.exe",
          torrent = "k83_setup.exe.data", key = "InstallerZqmPath",
          default = function() return HomeJoin(ProductName(zqm, "松烟旧梦手游")) end,
          pathDefault = function() return HomeJoin("松烟旧梦手游") end,
          markers = function() return { "zqgm.exe" } end },
  Ku = { pid = function() return PID_KU end, sub = "ku", exe = "雾川行安装和修复.exe",
         torrent = "wcx-client.torrent", key = "InstallerKuPath",
         default = function() return HomeJoin(ProductName(ku, "雾川行")) end,
         markers = function() return { "version.txt" } end },
  Kumini = { pid = function() return PID_KUMINI end, sub = "ku", exe = "雾川行安装和修复.exe",
             torrent = "wcx-lite-client.torrent", key = "InstallerKuminiPath",
             default = function() return HomeJoin(ProductName(kumini, "雾川行mini")) end,
             markers = function() return { "version.txt" } end },
}

for _, g in pairs(games) do
  g.program = function() return GetCacheFolder() .. "\\" .. g.sub .. "\\" .. g.exe end
end

-- The address of a game's manifest; Zy's comes from its module.
local function TorrentUrl(code)
  local g = games[code]
  if code == "Zy" then
    if type(zy) == "table" and type(zy.IsInInner) == "function" then pcall(zy.IsInInner) end
    return type(zy) == "table" and zy.TorrentUrl or nil
  end
  return P2PServer() .. "/" .. g.torrent
end

local function StoredPath(g)
  local p = Settings()[g.key]
  if p ~= nil then return p end
  return nil
end

-- 1. The downloader program, written out of the resources when it differs.
local kProgramResource = "ui/bin/R2UVadirod.exe"
local function WriteProgram(program)
  local bytes, len = GetResource(kProgramResource)
  if len <= 0 then
    Log("the resource " .. kProgramResource .. " is missing")
    return
  end
  local want = util.StrMd5sum and util.StrMd5sum(bytes)
  local have = util.FileExists(program) and util.Md5sum(program) or ""
  if want ~= nil and want == have then
    Log("md5 are same, no copy")
    return
  end
  Log("md5 are different: " .. tostring(want) .. " vs " .. tostring(have))
  util.OsRemove(program)
  Mkdir(util.GetDir(program))
  local f = util.IoOpen(program, "wb")
  if f ~= nil and f:write(bytes) then
    f:close()
    -- The core is a program of this system: it is started by path and
    -- must carry the execute permission.
    pcall(function() C.chmod(ToSystemPath(program), 493) end)  -- 0755
    Log("written " .. kProgramResource .. " to " .. program .. " done")
  else
    if f ~= nil then f:close() end
    Log("failed to write " .. kProgramResource .. " to " .. program)
  end
end

local function Failed(code, op) Log("failed in installer." .. code .. op) end

local startFlag = false
local vjMarkWritten = false
local versions = {}

local function Define(code)
  local g = games[code]
  local pid = g.pid

  local function Limit()
    local d, u = installer.GetSpeed()
    return C.qm_r2uvadirod_limit(pid(), d, u)
  end

  local function GetPath()
    return StoredPath(g) or (g.pathDefault or g.default)()
  end

  local function Start(mode)
    local path = StoredPath(g) or g.default()
    if path == nil then
      Failed(code, "Start()")
      return false
    end
    local d, u = installer.GetSpeed()
    local program = g.program()
    WriteProgram(program)
    mode = mode or "download"
    if mode == "download" then Remember(code, path) end
    shell.KillProcessInDir(path, g.except)
    local torrent = TorrentUrl(code)
    if torrent == nil then
      Log("failed in installer." .. code .. "Start(): no torrent address")
      return false
    end
    local ok = C.qm_r2uvadirod_start(pid(), program, torrent, path, mode, d, u)
    if not ok then Failed(code, "Start()") end
    return ok
  end

  local function Pause()
    local ok = C.qm_r2uvadirod_pause(pid())
    if not ok then Failed(code, "Pause()") end
    return ok
  end

  local function Resume()
    local ok = C.qm_r2uvadirod_resume(pid())
    if not ok then Failed(code, "Resume()") end
    Limit()
    return ok
  end

  local function Stop()
    local ok = C.qm_r2uvadirod_stop(pid())
    if not ok then Failed(code, "Stop()") end
    return ok
  end

  local function Query()
    local down, up = ffi.new("int32_t[1]"), ffi.new("int32_t[1]")
    local total, percent = ffi.new("double[1]"), ffi.new("double[1]")
    local done, state = ffi.new("bool[1]"), ffi.new("int32_t[1]")
    local verify = ffi.new("double[1]")
    local err, vfile = ffi.new("char[1024]"), ffi.new("char[1024]")
    local ok = C.qm_r2uvadirod_query(pid(), down, up, total, percent, done, err, 1024, state, verify, vfile, 1024)
    if not ok then Failed(code, "Query") end
    return {
      DownloadSpeed = down[0], UploadSpeed = up[0], TotalKByte = total[0], CompletePercent = percent[0],
      Done = done[0], Error = ffi.string(err), State = getP2PState(state[0]), VerifyPercent = verify[0] * 100,
      VerifyFile = ffi.string(vfile),
    }
  end

  local function SetPath(p)
    if p == nil then return false end
    p = util.NormalizeDir(p)
    local existed = util.DirExists(p)
    Mkdir(p)
    if not util.DirExists(p) then return false end
    -- A folder made here belongs to the install that goes into it.
    if not existed then WriteRecord(code, { dir = p, created = true }) end
    Settings()[g.key] = p
    config.Save()
    return true
  end

  local function Scanned()
    if versions[code] == nil then
      local v, s = Scan(TorrentUrl(code), "torrent.data", kListPattern, kSizePattern, true)
      versions[code] = { v, s }
    end
    return versions[code]
  end

  local function Cancel()
    -- Called on another worker than the one that set the path: read the
    -- settings as saved.
    config.Load()
    local path = GetPath()
    Stop()
    Sleep(2500)
    if path == nil then return false end
    shell.KillProcessInDir(path, g.except)
    Sleep(500)
    local removed = RemoveCreated(code, path)
    if removed == nil then removed = RemoveIfOnlyCore(path) end
    return removed
  end

  local function Uninstall(dir)
    if dir == nil then return false end
    shell.KillProcessInDir(dir, g.except)
    Sleep(1500)
    local removed = RemoveCreated(code, dir)
    if removed ~= nil then return removed end
    return shell.RmdirSafe(dir, g.markers())
  end

  installer[code .. "Start"] = Start
  installer[code .. "Pause"] = Pause
  installer[code .. "Resume"] = Resume
  installer[code .. "Stop"] = Stop
  installer[code .. "Query"] = Query
  installer[code .. "Limit"] = Limit
  installer[code .. "SetPath"] = SetPath
  installer[code .. "GetPath"] = GetPath
  installer[code .. "GetVersion"] = function() return Scanned()[1] end
  installer[code .. "GetSize"] = function() return Scanned()[2] end
  installer[code .. "Cancel"] = Cancel
  installer[code .. "Uninstall"] = Uninstall
  installer[code .. "IsRunning"] = function() return (shell.IsProcessRunning(g.program())) end
  return g
end

for _, code in ipairs({ "Zq", "Vj", "Zy", "Zqm", "Ku", "Kumini" }) do Define(code) end

-- Vj: the install mark, once per run, when the install is done.
do
  local query = installer.VjQuery
  installer.VjWriteInstallFlag = function()
    local name = installer.VjGetPath() .. "program\\setting.ini"
    local t = util.LoadIni(name)
    if t == nil then
      print("can't open ini file in installer.VjWriteInstallFlag()")
      return false
    end
    t.Checking = t.Checking or {}
    t.Checking.VRBInst = 1
    util.SaveIni(name, t)
    print("writing flag Checking.VRBInst = 1 done")
    return true
  end
  installer.VjQuery = function()
    local r = query()
    if r.Done and not vjMarkWritten then
      vjMarkWritten = true
      installer.VjWriteInstallFlag()
    end
    return r
  end
end

-- Zy: the file-cache size around the core, processes under "VRB" spared,
-- and a privilege export called before the start.
do
  local start, pause, resume, stop, query = installer.ZyStart, installer.ZyPause, installer.ZyResume,
                                            installer.ZyStop, installer.ZyQuery
  installer.ZyStart = function(mode)
    local privilege = Export("qm_r2uvadirod_get_increase_quota_name_privilege")
    if privilege == nil then
      -- A launcher without the export: a clear failure, not a script error.
      Log("failed in installer.ZyStart(): qm_r2uvadirod_get_increase_quota_name_privilege is not provided")
      return false
    end
    privilege()
    installer.SetSystemFileCacheSize()
    local ok = start(mode)
    if not ok then Log("failed in installer.ZyStart()") end
    return ok
  end
  installer.ZyPause = function() installer.ResetSystemFileCacheSize() return pause() end
  installer.ZyResume = function() installer.SetSystemFileCacheSize() return resume() end
  installer.ZyStop = function() installer.ResetSystemFileCacheSize() return stop() end
  installer.ZyQuery = function()
    local r = query()
    if r.Done then installer.ResetSystemFileCacheSize() end
    return r
  end
end

-- Zqm: Stop also removes the installer package.
installer.ZqmPackage = "k83bt.zqmobile.pc.231592.release2.exe"
do
  local stop = installer.ZqmStop
  installer.ZqmStop = function()
    local ok = stop()
    local package = installer.ZqmGetPath() .. installer.ZqmPackage
    if util.FileExists(package) then util.OsRemove(package) end
    return ok
  end
end

-- Ku and Kumini: one start flag for both; the file-cache size around the
-- core; the record also has DownloadKByte and VerifyFile.
for _, code in ipairs({ "Ku", "Kumini" }) do
  local start, pause, stop, query, limit = installer[code .. "Start"], installer[code .. "Pause"],
      installer[code .. "Stop"], installer[code .. "Query"], installer[code .. "Limit"]
  local pid = games[code].pid
  installer[code .. "Start"] = function(mode)
    installer.SetSystemFileCacheSize()
    local ok = start(mode)
    if ok then startFlag = true end
    return ok
  end
  installer[code .. "Pause"] = function()
    installer.ResetSystemFileCacheSize()
    local ok = pause()
    if ok then startFlag = false end
    return ok
  end
  installer[code .. "Resume"] = function()
    if startFlag then return end
    installer.SetSystemFileCacheSize()
    local ok = C.qm_r2uvadirod_resume(pid())
    if not ok then Failed(code, "Resume()") end
    if ok then startFlag = true end
    limit()
    return ok
  end
  installer[code .. "Stop"] = function()
    installer.ResetSystemFileCacheSize()
    return stop()
  end
  installer[code .. "Query"] = function()
    local r = query()
    if r.Done then installer.ResetSystemFileCacheSize() end
    r.DownloadKByte = r.TotalKByte
    return r
  end
end

-- Kup: its own updater does the work; only the versions are read here.
do
  for _, op in ipairs({ "Start", "IsRunning", "Pause", "Resume", "Stop", "Query", "Limit" }) do
    installer["Kup" .. op] = function() print("installer.Wq" .. op) end
  end
  local function Path() return Settings().InstallerWqPath or HomeJoin(ProductName(kup, "雾川行伙伴")) end
  installer.KupGetPath = Path
  installer.KupSetPath = function(p)
    if p == nil then return false end
    p = util.NormalizeDir(p)
    Mkdir(p)
    if not util.DirExists(p) then return false end
    Settings().InstallerWqPath = p
    config.Save()
    return true
  end
  local function XmlScan()
    if versions.Kup == nil then
      local host = util.IsInInner() and SERVICE_HOSTS.build or SERVICE_HOSTS.update
      local v, s = Scan("https://" .. host .. "/wqwcx_data.xml", "xml.data",
                        '<TargetVersion value="(%d%d%-%d%d%-%d%d%-%d%d%-%d%d)"/>', '<TotalSizeKB value="(%d+)"/>',
                        false)
      versions.Kup = { v, s }
    end
    return versions.Kup
  end
  installer.KupGetVersion = function() return XmlScan()[1] end
  installer.KupGetSize = function() return XmlScan()[2] end
  installer.KupCancel = function()
    if type(kup) == "table" and type(kup.KillInstall) == "function" then kup.KillInstall() end
    local path = Path()
    if path == nil then return false end
    shell.KillProcessInDir(path)
    Sleep(500)
    local removed = RemoveCreated("Kup", path)
    if removed == nil then removed = RemoveIfOnlyCore(path) end
    return removed
  end
  installer.KupUninstall = function(dir)
    if dir == nil then return false end
    shell.KillProcessInDir(dir)
    Sleep(1500)
    local removed = RemoveCreated("Kup", dir)
    if removed ~= nil then return removed end
    return shell.RmdirSafe(dir, { "version.txt" })
  end
end

return installer
