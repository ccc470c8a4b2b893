-- The main game module: the game's home, versions, server lists, settings
-- files, starting the client runner and the multi-client host, shortcuts,
-- process and machine checks; updates, repairs, slimming, mods and the
-- editor through the game's own tools.
--
-- Loaded three times (ku, kumini, kudno): every local below is per
-- instance. Texts are GBK at run time (the build converts this UTF-8 file).
--
-- Starting the game's programs: every value that comes from outside (a home,
-- a channel or CDN name from the weight files, a server's text, an account)
-- goes to the program as one argument of its own, never as words of a
-- command text, and a value that cannot be one argument (a double quote, a
-- line break) is refused. The account's login text never reaches a command
-- line or the log: it travels in the started program's environment.
local ffi = require("ffi")
local json = require("json")
local C = ffi.C

local ku = {}

ku.ProductName = "雾川行"

-------------------------------------------------------------------------------
-- Helpers

local function Export(name)
  local ok, f = pcall(function() return C[name] end)
  if ok then return f end
  return nil
end

local function Worker()
  return cef and cef.CURRENT_THREAD or 0
end

local Host = zq.Host

local function ToUtf8(gbk)
  if gbk == nil or gbk == "" then return gbk end
  local buf, len = util.GBK2UTF8(gbk)
  if buf == nil then return nil end
  return ffi.string(buf, len)
end

local function ReadAll(file)
  return util.ReadAll(file)
end

local function WriteAll(file, data)
  local f = util.IoOpen(file, "wb")
  if f == nil then return false end
  f:write(data)
  f:close()
  return true
end

local function Download(url, file, timeout)
  if url == nil then return false end
  return DownloadFile(url, file, nil, timeout or TIMEOUT) == 0
end

-- A copy of a program that stays a program.
local function CopyProgram(from, to)
  local f = Export("qm_copy_program")
  if f == nil then return util.CopyFile(from, to) end
  return f(from, to)
end

local function Gather(fmt, ...)
  util.Gather(string.format(fmt, ...))
end

local kDate = "%d%d%-%d%d%-%d%d%-%d%d%-%d%d"

-- One argument of a command text: as it is when it has no blank, else in
-- double quotes with its trailing backslashes doubled (so the closing quote
-- stays a quote). nil for a value that cannot be one argument.
function ku.Arg(v)
  if v == nil then return nil end
  v = tostring(v)
  if v:find('"', 1, true) or v:find("[%c]") then return nil end
  if v ~= "" and not v:find("[ ]") then return v end
  local p = util.GbkProtect(v)
  local body, tail = p:match("^(.-)(\\*)$")
  return '"' .. util.GbkRestore(body) .. tail .. tail .. '"'
end

-- A command text from parts: plain strings are the module's own fixed
-- words, {value} a value to pass as one argument. nil and the bad value when
-- a value cannot be one argument.
local function Command(parts)
  local out = {}
  for _, p in ipairs(parts) do
    if type(p) == "table" then
      local a = ku.Arg(p[1])
      if a == nil then return nil, tostring(p[1]) end
      out[#out + 1] = a
    elseif p ~= "" then
      out[#out + 1] = p
    end
  end
  return table.concat(out, " ")
end

-- Any login text left in a line to be logged.
local function Mask(text)
  text = tostring(text)
  return (text:gsub("(__LOGIN__=%{)[^}]*(%}?)", "%1***%2"))
end

-- Starts a program; with env (a table of NAME -> value) those entries are
-- added to its environment. Returns started, code (exit code when waited
-- and asked).
local function Start(app, params, curdir, show, wait, flag, getexitcode, env)
  if env == nil then return util.ShellExecute("open", app, params, curdir, show, wait, flag, getexitcode) end
  local f = Export("qm_shell_execute_env")
  if f == nil then
    Log("can't hand the account to the game: no qm_shell_execute_env")
    return false, -1
  end
  local lines = {}
  for k, v in pairs(env) do lines[#lines + 1] = k .. "=" .. v end
  local code = f(app, params, curdir, table.concat(lines, "\n"), wait and 1 or 0, getexitcode and 1 or 0)
  if getexitcode then return code == 0, code end
  return code == 0, code
end

-------------------------------------------------------------------------------
-- Addresses (the publisher's services; routed by the launcher's settings)

local cdn = Host("cdn")
ku.UPDATE_BASE = {
  wcx = cdn .. "/wcx/",
  mapeditor = cdn .. "/wcx/",
  wcxlow = cdn .. "/wcxlite/",
  wcxdno = cdn .. "/wcxdno/",
}
ku.INSTALL_SEED_BASE = ku.UPDATE_BASE
ku.INNER_BASE = Host("inner") .. "/wcx/"
ku.PATCH_BASE = cdn .. "/wcx/patcher/"
ku.INNER_PATCH_BASE = Host("inner") .. "/wcx/patcher/"
ku.DOWNLOAD_BASE = cdn .. "/wcx/download/"
ku.INNER_DOWNLOAD_BASE = Host("inner") .. "/wcx/download/"
ku.REPAIR_SEED_BASE = cdn .. "/wcx/seeds/"
ku.INNER_REPAIR_SEED_BASE = Host("inner") .. "/wcx/seeds/"
ku.GROUPS_URL = cdn .. "/xt/vrb/wcxGroups/groups.json"
ku.INNER_GROUPS_URL = Host("inner") .. "/xt/vrb/wcxGroups/groups.json"
ku.INNER_SERVER_LIST = Host("inner") .. "/wcx/vrblist.txt"
ku.INNER_PATCH_LIST = Host("inner") .. "/wcx/versionList.ver"
ku.CLOUD_ENV_URL = Host("inner") .. "/wcx/vrb_resources.zip"
ku.GATHER_URL = Host("api") .. "/gather"
ku.INNER_GATHER_URL = Host("inner") .. "/query-server-wcx/gather"
ku.YUYUE_URL = nil
ku.INNER_YUYUE_URL = nil
-- Backup addresses: the game's update and download hosts, each on a server
-- of its own.
ku.BACKUP_HOSTS = {
  { "update.quill-marsh.example", "oss2.quill-marsh.example" },
  { "cdn.quill-marsh.example", "oss1.quill-marsh.example" },
  { "patch.quill-marsh.example", "oss1.quill-marsh.example" },
  { "patchlite.quill-marsh.example", "oss1.quill-marsh.example" },
  { "editor.quill-marsh.example", "oss1.quill-marsh.example" },
}

local function Base()
  if util.IsInInner() then return ku.INNER_BASE end
  return ku.UPDATE_BASE.wcx
end

-------------------------------------------------------------------------------
-- State

local status = { UsingBt = true, forceUseHome = false }
local runnerName = "QuorvRunnerNG.exe"
local clientChannelLoaded = false
local groups = nil  -- merge tables, once per state

local function InitStatus()
  status = { UsingBt = true, forceUseHome = status.forceUseHome, IsInInner = status.IsInInner }
end

local function Home() return status.HomeDir end

local function Release64(home)
  return (home or status.HomeDir) .. "program\\bin\\Release64\\"
end

local function SettingsFile(home) return (home or status.HomeDir) .. "program\\wcx_setting.xml" end

function ku.Init()
  InitStatus()
  local home = ku.GuessHome()
  ku.SetHome(home)
  if Worker() == 0 then Mkdir(GetCacheFolder("ku\\")) end
end

function ku.GuessHome()
  local candidate = util.NormalizeDir(shell.PathCanonicalize(GetProgramFolder("..\\..\\..\\")))
  status.HomeDir = candidate
  if ku.IsValidHome() then
    status.forceUseHome = true
    return candidate
  end
  status.HomeDir = nil
  local value = util.CefGetSwitchValue("ku-home-dir")
  if value ~= nil and value ~= "" then
    Log("force using ku path: " .. value)
    status.forceUseHome = true
    return util.NormalizeDir(value)
  end
  return nil
end

function ku.SetHome(dir)
  local before = status.HomeDir
  InitStatus()
  if type(dir) == "string" then dir = util.NormalizeDir(dir) end
  status.HomeDir = dir
  if dir == nil then return end
  if Worker() == 0 then
    Log("ku.SetHome:" .. dir)
    if dir ~= before then
      local t = ku.LoadXml()
      if t ~= nil then ku.SaveXml(t) end
    end
  end
  local t = util.LoadConfigXml(SettingsFile())
  local rt = not (t.Graphics ~= nil and t.Graphics.NewRtSwitch == 0)
  util.SetIsNewRtSwitch(rt)
  local cafe = Export("qm_is_internet_cafe")
  if cafe then cafe(dir .. "artist\\res\\InternetCafe.txt") end
end

function ku.GetHome()
  return status.HomeDir, status.forceUseHome
end

function ku.IsValidHome()
  local home = status.HomeDir
  if home == nil then return false end
  local patcher = Release64(home) .. "wcx_patcher.exe"
  if not util.FileExists(patcher) then return false end
  if not shell.IsExe(patcher) then
    print("wcx_patcher.exe is existing but invalid")
    return false
  end
  return true
end

function ku.IsValidTEVHome()
  if not ku.IsValidHome() then return false end
  for _, name in ipairs({ "WcxMirv.exe", "MapEditor.exe" }) do
    local file = Release64() .. name
    if util.FileExists(file) and shell.IsExe(file) then return true, name end
  end
  return false
end

function ku.RunMapEditor(path, cmdline)
  local ok, name = ku.IsValidTEVHome()
  if not ok or type(path) ~= "string" then return false end
  path = util.NormalizeDir(path)
  local args = Command({ { cmdline } })
  if cmdline == nil or cmdline == "" then args = "" end
  if args == nil then return false end
  -- The page names the program folder (Release64, or Release for 32 bits).
  return util.ShellExecute("open", path .. name, args, path)
end

function ku.IsInInner(homeDir)
  if homeDir ~= nil then
    Log("set Homedir: " .. homeDir)
    status.HomeDir = util.NormalizeDir(homeDir)
  end
  local home = status.HomeDir
  if home == nil then
    Log("ku.IsInInner: no home")
    return false
  end
  local inner = false
  local t = util.LoadIni(home .. "wcx_patcher.ini") or {}
  local url = t.URL and t.URL.server_list_url or nil
  if t.Patch ~= nil then inner = true end
  if type(url) == "string" and url:find("192.168", 1, true) then
    print("URL.server_list_url matched with 192.168, inner server list")
    inner = true
  end
  if t.PubServerList ~= nil then status.PubServerList = t.PubServerList end
  if inner and type(url) == "string" and url ~= "" then
    status.InnerServerListURL = { url }
    Log("using inner server list url " .. url)
  end
  status.IsInInner = inner
  Log("ku.IsInInner is " .. tostring(inner))
  return inner
end

function ku.GetCurrentVersion(home)
  home = home or status.HomeDir
  if home == nil then return nil end
  local text = ReadAll(util.NormalizeDir(home) .. "version.txt")
  if text == nil then return nil end
  return (text:gsub("[\r\n]", ""))
end

-------------------------------------------------------------------------------
-- Settings files

local function LoadWithTemplate(file, template)
  local t = util.LoadConfigXml(file)
  if next(t) == nil then
    return util.LoadConfigXml(template), "1"
  end
  return t, "0"
end

local function SaveChecked(file, t, md5, save)
  if md5 ~= nil and md5 ~= util.Md5sum(file) then return false, "md5 mismatched" end
  return save(file, t)
end

function ku.LoadXml()
  local home = status.HomeDir
  if home == nil then
    Log("GetHome nil!!!")
    return nil
  end
  local file = SettingsFile()
  local older = home .. "program\\setting.xml"
  if not util.FileExists(file) and util.FileExists(older) then util.CopyFile(older, file) end
  return LoadWithTemplate(file, home .. "program\\settingTemplate.xml")
end

function ku.SaveXml(t, md5)
  if status.HomeDir == nil then return nil end
  return SaveChecked(SettingsFile(), t, md5, util.SaveConfigXml)
end

function ku.LoadIni()
  if status.HomeDir == nil then return nil end
  local file = status.HomeDir .. "program\\setting.ini"
  return util.LoadIni(file), util.Md5sum(file)
end

function ku.SaveIni(t, md5)
  if status.HomeDir == nil then return nil end
  return SaveChecked(status.HomeDir .. "program\\setting.ini", t, md5, util.SaveIni)
end

local function EditorSettings() return status.HomeDir .. "program\\bin\\EditorData\\setting.xml" end

function ku.MapEditorLoadXml()
  if status.HomeDir == nil then return nil end
  return util.LoadConfigXml(EditorSettings()), util.Md5sum(EditorSettings())
end

function ku.MapEditorSaveXml(t, md5)
  if status.HomeDir == nil then return nil end
  return SaveChecked(EditorSettings(), t, md5, util.SaveConfigXml)
end

-- Sets section.key in the settings and saves (nothing without a home).
local function SetSetting(section, key, value)
  local t = ku.LoadXml()
  if t == nil then return false end
  t[section] = t[section] or {}
  t[section][key] = value
  return ku.SaveXml(t)
end

local kClientChannels = { Default = 0, ShunWang = 1, YiYou = 2, YunGengXin = 3, AliYunGame = 4 }

local function LoadClientChannel()
  if clientChannelLoaded or status.HomeDir == nil then return end
  clientChannelLoaded = true
  local text = ReadAll(status.HomeDir .. "artist\\res\\clientchannel")
  if text == nil then return end
  for name, number in pairs(kClientChannels) do
    local hex = name:gsub(".", function(c) return string.format("%02X", c:byte()) end)
    if text == hex then
      util.Gather("kuChannel=" .. number)
      return
    end
  end
end
ku.LoadClientChannel = LoadClientChannel

function ku.IsQRCodeEnabled()
  LoadClientChannel()
  local t = ku.LoadXml()
  return t ~= nil and t.Login ~= nil and t.Login.LoginByQRCode == 1
end

function ku.EnableQRCode(v)
  return SetSetting("Login", "LoginByQRCode", v and "1" or "0")
end

-------------------------------------------------------------------------------
-- Server list and merges

local function ServerRecord(f)
  return {
    isHf = tonumber(f[4]) or 0,
    isClassic = tonumber(f[5]) or f[5],
    ip = f[6],
    status = tonumber(f[7]) or f[7],
    name = f[8],
    group = f[9],
    id = f[10],
    queueStatus = tonumber(f[11]) or f[11],
    recommendOrNew = tonumber(f[12]) or f[12],
    usernum = f[13],
    extraText = tonumber((f[15] or ""):match("%d+")) or 0,
    linkServerGroup = f[16],
  }
end

function ku.ParseServerLine(line)
  return ServerRecord(util.Split(util.UTF82GBK(line), ";", true))
end

function ku.GetYuyueServer(file)
  local list = {}
  local f = io.open(file, "rb")
  if f == nil then return list end
  for line in f:lines() do
    local fields = util.Split(util.UTF82GBK((line:gsub("\r$", ""))), ";", true)
    if fields[8] ~= nil and fields[8] ~= "" then
      list[#list + 1] = { ip = fields[6], status = tonumber(fields[7]) or fields[7], name = fields[8],
                          group = fields[9], id = fields[10], yuyue = true }
    end
  end
  f:close()
  return list
end

function ku.YuyueWrapper(list)
  local url = util.IsInInner() and ku.INNER_YUYUE_URL or ku.YUYUE_URL
  if url == nil then return list end
  local file = GetCacheFolder("ku\\yy_serverlist.txt")
  util.DownloadFileMirror({ url }, file, nil, TIMEOUT)
  for _, r in ipairs(ku.GetYuyueServer(file)) do list[#list + 1] = r end
  return list
end

function ku.GetServer()
  local urls = { Base() .. "vrblist.txt" }
  if ku.IsInInner() and status.PubServerList == nil then
    urls = {}
    if status.InnerServerListURL ~= nil then urls[1] = status.InnerServerListURL[1] end
    urls[#urls + 1] = ku.INNER_SERVER_LIST
  end
  local file = GetCacheFolder("ku\\serverlist.txt." .. Worker())
  util.DownloadFileMirror(urls, file, nil, TIMEOUT)
  local list = {}
  local f = io.open(file, "rb")
  if f == nil then
    print("can't open file:" .. file)
  else
    for line in f:lines() do
      line = line:gsub("\r$", "")
      if line ~= "" then list[#list + 1] = ku.ParseServerLine(line) end
    end
    f:close()
  end
  list = ku.YuyueWrapper(list)
  status.ServerListCache = list
  return list
end

local function LoadGroups()
  if groups ~= nil then return groups end
  groups = { names = {}, merged = {}, renamed = {} }
  local url = util.IsInInner() and ku.INNER_GROUPS_URL or ku.GROUPS_URL
  local text = net.HttpGet(url) or net.CurlGet(url)
  if type(text) ~= "string" then return groups end
  local ok, list = pcall(json.decode, text)
  if not ok or type(list) ~= "table" then return groups end
  for _, g in ipairs(list) do
    local id = tonumber(g.gid)
    if id ~= nil then
      groups.names[id] = g.cname
      if g.rname ~= nil and g.rname ~= "" then groups.renamed[id] = g.rname end
      local to = tonumber(g.merged_to)
      if to ~= nil and to ~= 0 and to ~= id then groups.merged[id] = { to = to, time = g.merged } end
    end
  end
  return groups
end

function ku.GetServerName(id)
  local name = LoadGroups().names[tonumber(id)]
  if name == nil then return "" end
  return util.UTF82GBK(name)
end

function ku.GetServerId(name)
  if type(name) ~= "string" then return 0 end
  local utf8 = ToUtf8(name)
  for id, n in pairs(LoadGroups().names) do
    if n == utf8 then return id end
  end
  return 0
end

function ku.GetHeFuResult(server)
  local g = LoadGroups()
  local id, given
  if type(server) == "number" or (type(server) == "string" and server:match("^%d+$")) then
    id = tonumber(server)
    given = ku.GetServerName(id)
  else
    given = tostring(server)
    id = ku.GetServerId((given:gsub("%(.*%)", "")))
  end
  local lines = {}
  local seen = {}
  -- A chain is followed once around at most (a loop in the table ends it).
  while g.merged[id] ~= nil and not seen[id] do
    seen[id] = true
    local step = g.merged[id]
    lines[#lines + 1] = ku.GetServerName(id) .. " " .. ku.GetServerName(step.to) .. " " .. tostring(step.time)
    id = step.to
  end
  if g.renamed[id] ~= nil then
    lines[#lines + 1] = ku.GetServerName(id) .. " " .. util.UTF82GBK(g.renamed[id]) .. " unknown"
  end
  local name = #lines > 0 and ku.GetServerName(id) or given
  return id, name, lines
end

function ku.GetPlayerInfo()
  local t = ku.LoadXml()
  local map = {}
  if t == nil or t.LastPlay == nil then return map end
  for i = 1, 6 do
    local record = t.LastPlay["Record" .. i]
    if type(record) == "string" then record = util.SimpleUrlDecode(record) end
    if type(record) == "string" then
      local server, id, name, class, gender, grade =
        record:match("^([^|]*)|(%d+)|([^|]*)|(%d+)|(%d)|(%d+)|%d+$")
      if server ~= nil then
        local ip = t.LastPlay["IP" .. i]
        if type(ip) == "string" then ip = util.SimpleUrlDecode(ip) end
        if ip == nil or ip == "" then
          for _, s in ipairs(status.ServerListCache or {}) do
            if s.name == server then ip = s.ip break end
          end
        end
        map[server] = { playerId = id, name = name, class = class, gender = gender, grade = grade,
                        serverName = server, serverIP = ip }
      end
    end
  end
  local merged = {}
  for server in pairs(map) do
    local _, final = ku.GetHeFuResult(server)
    if final ~= server and map[final] ~= nil then merged[server] = map[final] end
  end
  for server, record in pairs(merged) do map[server] = record end
  return map
end

-------------------------------------------------------------------------------
-- Starting the game

local kNoHome = "没有设置目录"
local kBadValue = "参数无效"

function ku.CopyClientInfo()
  local dir = status.HomeDir .. "artist\\res\\log\\"
  Mkdir(dir)
  util.CopyFile("client_info.log", dir .. "client_info.log")
end

-- The weight file's names drawn into 100 slots, each floor(weight x 100)
-- times; a slot left empty gives nil.
local function WeightSlots(obj)
  local slots = {}
  for name, weight in pairs(obj) do
    local n = math.floor((tonumber(weight) or 0) * 100 + 1e-9)
    for _ = 1, n do
      if #slots < 100 then slots[#slots + 1] = name end
    end
  end
  return slots
end

-- The draw's source of numbers.
function ku.Rand()
  C.qm_srand()
  return C.qm_rand()
end

local function Draw(n)
  return ku.Rand() % n
end
ku.WeightSlots = WeightSlots

local function FetchWeights(name)
  local url = (util.IsInInner() and ku.INNER_BASE or ku.UPDATE_BASE.wcx) .. name
  local text = net.CurlGet(url)
  if type(text) ~= "string" or text == "" then return nil end
  local ok, obj = pcall(json.decode, text)
  if not ok or type(obj) ~= "table" then
    print("Error decoding JSON:", name)
    return nil
  end
  return obj
end

-- A runner suffix can name only a file beside the runner.
local function SafeSuffix(s)
  return type(s) == "string" and s:match("^[A-Za-z0-9_%-]*$") ~= nil
end

function ku.GetLaunchExtraInfo()
  local obj = FetchWeights("LaunchDefine.json")
  if obj == nil then return "" end
  local slots = WeightSlots(obj)
  local suffix = slots[Draw(100) + 1] or ""
  if not SafeSuffix(suffix) then
    Log("runner suffix refused")
    return ""
  end
  return suffix
end

function ku.SetMultiRunningOptim(selected)
  local t = ku.LoadXml()
  if t == nil then return false end
  t.quorvconfig = t.quorvconfig or {}
  for _, k in ipairs({ "MultiRunningOptim", "DesignDataUseShareMem", "MultiRunningOptimUseSharedMemArp",
                       "MultiRunningOptimUseSharedMemFxo" }) do
    t.quorvconfig[k] = selected
  end
  if selected == 1 then
    t.Graphics = t.Graphics or {}
    t.Graphics.RenderLevel = 1
  end
  local video = util.GetDisplayMemory()
  local physical = util.GetPhysicalMemory()
  local low = (tonumber(video) or 0) < 8.5 * 1024 or (tonumber(physical) or 0) < 33 * 1024
  for _, k in ipairs({ "MultiRunningOptimLimitTexSize", "MultiRunningOptimTRONoLodBias",
                       "MultiRunningMeshLodBias" }) do
    t.quorvconfig[k] = low and selected or 0
  end
  return ku.SaveXml(t)
end

local function DlssSettings()
  local t = ku.LoadXml()
  if t == nil then return end
  t.Graphics = t.Graphics or {}
  local dlss = util.enableDLSS2()
  t.Graphics.EnableStreamLine = (t.Graphics.RenderLevel == 2 and dlss) and 1 or 0
  t.Graphics.EnableDlssGUniversal = 0
  ku.SaveXml(t)
end

local function ShelfHostRunning()
  return util.CheckIsGameShelfHostExist()
end

-- The page's launch text: the whole in double quotes, one argument. The
-- login part leaves it for the environment. nil for a text that is not one
-- argument.
function ku.SplitLaunchText(cmdline)
  if type(cmdline) ~= "string" then return nil end
  local inner = cmdline:match('^"(.*)"$')
  if inner == nil or inner:find('"', 1, true) or inner:find("%c") then return nil end
  if util.GbkProtect(inner):sub(-1) == "\\" then return nil end
  local login = nil
  local s, e = inner:find("__LOGIN__={", 1, true)
  -- A second login part (a server's text imitating one) leaves it unclear
  -- which is the account's: refused.
  if s ~= nil and inner:find("__LOGIN__={", e + 1, true) then return nil end
  if s ~= nil then
    local close = inner:find("}__RESERVE__={", e + 1, true)
    if close == nil then return nil end
    login = inner:sub(e + 1, close - 1)
    inner = inner:sub(1, s - 1) .. inner:sub(close + 1)
  end
  return '"' .. inner .. '"', login
end

local function StartClient(exe, cmdline, label)
  local text, login = ku.SplitLaunchText(cmdline)
  if text == nil then
    Log("launch text refused: " .. Mask(cmdline))
    return false, kBadValue
  end
  local env = login ~= nil and { QM_GAME_LOGIN = login } or nil
  local dir = Release64()
  Log("start " .. label .. ":" .. dir .. exe .. " " .. text)
  return Start(dir .. exe, text, dir, 1, false, nil, false, env)
end

function ku.RunQuorvRunner(cmdline)
  if status.HomeDir == nil then return false, kNoHome end
  ku.SetMultiRunningOptim(ShelfHostRunning() and 1 or 0)
  ku.CopyClientInfo()
  local suffix = ku.GetLaunchExtraInfo()
  local runner = "QuorvRunnerNG" .. suffix .. ".exe"
  DlssSettings()
  if not util.FileExists(Release64() .. runner) then
    suffix = ""
    runner = "QuorvRunnerNG.exe"
  end
  local ok, msg = StartClient(runner, cmdline, "quorvrunner")
  if not ok then return false, msg end
  util.Gather("launchExe=QuorvRunnerNG" .. suffix)
  runnerName = runner
  return true
end

function ku.RunGameShelfHost(cmdline)
  if status.HomeDir == nil then return false, kNoHome end
  if ShelfHostRunning() then
    Log("GameShelfHost Has Been Existed!")
    return false
  end
  ku.SetMultiRunningOptim(1)
  ku.CopyClientInfo()
  DlssSettings()
  local ok, msg = StartClient("GameShelfHost.exe", cmdline, "gameshelfhost")
  if not ok then return false, msg end
  util.Gather("launchExe=GameShelfHost")
  return true
end

-------------------------------------------------------------------------------
-- Shortcuts

local kLinkName = "新雾川行：琥珀年华.lnk"
local kOldLinkName = "雾川行(VRB游戏平台).lnk"

-- Pinning to a taskbar has no counterpart here.
local function Pin(link, verb) end

function ku.MakeLink(desktop, quickLaunch, toNewPath)
  local target = GetProgramFolder("Quillmarsh.exe")
  if toNewPath and status.HomeDir ~= nil then target = status.HomeDir .. "vrb\\out\\release\\Quillmarsh.exe" end
  local icon = (status.HomeDir or GetProgramFolder("")) .. "Launcher.exe"
  for _, folder in ipairs(util.LinkFolders(desktop, quickLaunch)) do
    if folder ~= nil then
      shell.makeLink(target, util.NormalizeDir(folder) .. kLinkName, "--url=http://quill-marsh/ui/kuhtml/main.html",
                     icon, util.GetDir(target), "雾川行-VRB游戏平台")
    end
  end
  if quickLaunch then Pin(util.GetQuickLaunchPath(), "taskbarpin") end
end

function ku.RemoveLink()
  for _, folder in ipairs(util.LinkFolders(true, true)) do
    if folder ~= nil then
      for _, name in ipairs({ kOldLinkName, kLinkName }) do util.OsRemove(util.NormalizeDir(folder) .. name) end
    end
  end
end

function ku.HasDeskTopLink()
  local desktop = util.SHGetFolderPath(0x0000)
  if desktop == nil then return true end
  for _, e in ipairs(util.ListDir(desktop)) do
    if e.name:find("雾川行", 1, true) and e.name:find(".lnk", 1, true) then return true end
  end
  return false
end

-- The desktop entry renamed; the old and new names are files of the
-- desktop folder only.
function ku.RenameShortcut(old, new)
  local desktop = util.SHGetFolderPath(0x0000)
  if desktop == nil or type(old) ~= "string" or type(new) ~= "string" then return false end
  if old:find("[\\/]") or new:find("[\\/]") or old:find("%.%.") or new:find("%.%.") then return false end
  local dir = util.NormalizeDir(desktop)
  if not util.FileExists(dir .. old .. ".lnk") then return false end
  return util.MoveFile(dir .. old .. ".lnk", dir .. new .. ".lnk")
end

-------------------------------------------------------------------------------
-- Processes

local function Running(file) return (shell.IsProcessRunning(file)) end

function ku.IsGameRunning()
  if status.HomeDir == nil then return false end
  return Running(Release64() .. runnerName)
end

function ku.IsRepairRunning(home)
  home = home and util.NormalizeDir(home) or status.HomeDir
  if home == nil then return false end
  return Running(Release64(home) .. "ClientRepair.exe") or Running(GetCacheFolder("ku\\ClientRepair.exe"))
end

function ku.IsMapEditorRunning()
  if status.HomeDir == nil then return false end
  return Running(Release64() .. "WcxMirv.exe") or Running(Release64() .. "MapEditor.exe")
end

local function KillIn(home, name, alsoCache)
  home = home and util.NormalizeDir(home) or status.HomeDir
  if home ~= nil then util.KillProcess(Release64(home) .. name) end
  if alsoCache then util.KillProcess(GetCacheFolder("ku\\" .. name)) end
end

function ku.KillUpdater() KillIn(nil, "wcx_patcher.exe") end
function ku.KillPCDN(home) KillIn(home, "pcdn_acc.exe", true) end
function ku.KillQuorvRunner() KillIn(nil, runnerName) end
function ku.KillRepair(home) KillIn(home, "ClientRepair.exe", true) end
function ku.KillSlim(home) KillIn(home, "ClientSlim.exe") end
function ku.KillEditorUpdater() KillIn(nil, "wcx_editor_patcher.exe") end
function ku.StopDLMapEditor(home) KillIn(home, "EditorRepair.exe", true) end

-------------------------------------------------------------------------------
-- Machine checks

local function ClientSummary()
  local buf = ffi.new("char[1024]")
  C.qm_get_client_info(buf, 1024)
  local text = ffi.string(buf)
  local pairs_ = {}
  for k, v in text:gmatch("([%w%-]+)=([^;]*)") do pairs_[k] = v end
  return pairs_, text
end

function ku.CalcSuitConfigure()
  local s = ClientSummary()
  return C.qm_calc_performance(tonumber(s.vendor) or 0, tonumber(s.device) or 0, tonumber(s.dmemory) or 0,
                               tonumber(s.memory) or 0)
end

function ku.IsNVCard()
  local _, text = ClientSummary()
  return text:lower():find("nvidia", 1, true) ~= nil
end

function ku.SupportSSEAVX()
  local _, _, _, _, sse41, sse42, sse4a, sse5, avx = util.SSEAVXSupport()
  return (sse41 or sse42 or sse4a or sse5 or avx) and true or false
end

local function IsSSD(letter)
  return util.IsSSD("\\\\.\\" .. letter .. ":") ~= 0
end

local kPagingKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management\\"

local function PagingEntries()
  local value = util.RegGetValue(kPagingKey, "PagingFiles")
  if value == nil then return nil end
  if value:find("?:", 1, true) then return "all" end
  local out = {}
  for drive, min, max in value:gmatch("(%a):[^ ]* (%d+) (%d+)") do
    out[#out + 1] = { drive = drive:upper(), min = tonumber(min), max = tonumber(max) }
  end
  return out
end

function ku.CheckPageFile()
  local entries = PagingEntries()
  if entries == nil then return true, true end
  if entries == "all" then return true, true end
  local sum, managed, ssd = 0, false, true
  for _, e in ipairs(entries) do
    sum = sum + e.min
    if e.max == 0 then managed = true end
    if not IsSSD(e.drive) then ssd = false end
  end
  -- Only a drive known to be solid-state counts here: a letter with no
  -- drive (or one that cannot be told) is no better place for the file.
  local anySSD = false
  for c = string.byte("A"), string.byte("Z") do
    if util.IsSSD("\\\\.\\" .. string.char(c) .. ":") == 1 then anySSD = true break end
  end
  return managed or sum >= 2048, ssd or not anySSD
end

local function FreeMB(path)
  local free, _, ok = shell.GetDiskFreespace(path)
  if not ok then return 0 end
  return free
end

function ku.IsPageFileDiskEnough()
  local entries = PagingEntries()
  local drives = {}
  if entries == "all" then
    drives = { "C" }
  elseif entries ~= nil then
    for _, e in ipairs(entries) do drives[#drives + 1] = e.drive end
  end
  for _, d in ipairs(drives) do
    if FreeMB(d .. ":\\") < 3 * 1024 then return false, d end
  end
  return true
end

function ku.GetRecommandedDriver()
  local best, bestFree = nil, -1
  for c = string.byte("D"), string.byte("Z") do
    local d = string.char(c)
    if IsSSD(d) then
      local free = FreeMB(d .. ":\\")
      if free > bestFree then best, bestFree = d, free end
    end
  end
  if best == nil or bestFree < 20 * 1024 then
    for c = string.byte("C"), string.byte("Z") do
      local d = string.char(c)
      local free = FreeMB(d .. ":\\")
      if free > bestFree then best, bestFree = d, free end
    end
  end
  return best or "C"
end

function ku.IsWin7ButNotGTSP1()
  local v = util.GetOSVersion()
  return v:sub(1, 3) == "6.1" and (tonumber(v:sub(-4)) or 0) < 7601
end

function ku.GetSupportedScreenWH()
  if ku.DisplaySetting ~= nil then return ku.DisplaySetting end
  local w, h = ffi.new("int32_t[4096]"), ffi.new("int32_t[4096]")
  local n = C.qm_ku_enum_display(4096, w, h)
  local t, value = {}, 2
  for i = n - 1, 0, -1 do
    t[w[i] .. "X" .. h[i]] = value
    value = value + 1
  end
  ku.DisplaySetting = t
  return t
end

function ku.ResetSPHIcon()
  util.RegSetCurUserValue("Software\\NVIDIA Corporation\\Global\\ShadowPlay\\NVSPCAPS", "DisplayRecordingIndicator", 0)
end

local function GpuMaker()
  local f = Export("qm_get_gpu_menufacturer")
  if f == nil then return "" end
  local p = f()
  return p ~= nil and ffi.string(p) or ""
end

function ku.CheckDriverVersion(home)
  if not GpuMaker():find("NVIDIA", 1, true) then return false end
  local p = C.qm_get_gpu_driver_version()
  local v = p ~= nil and ffi.string(p) or ""
  return v:find("5.7628", 1, true) ~= nil or v:find("5.7602", 1, true) ~= nil or v:find("5.7640", 1, true) ~= nil
end

function ku.IsTooManeyScreensnap()
  if status.HomeDir == nil then return false end
  local dir = status.HomeDir .. "screensnap"
  local total = 0
  for _, e in ipairs(util.ListDir(dir)) do
    if not e.isDir then total = total + e.size end
  end
  return total > 1024 * 1024 * 1024, dir
end

function ku.IsSupportDx12() return C.qm_is_support_dx12() end
function ku.IsSupportRt() return C.qm_is_support_rt() end
function ku.IsSupportPt() return C.qm_is_support_pt() end
function ku.IsInternetCafe() return C.qm_is_internet_cafe("") end
function ku.CanDualChannel() return C.qm_can_dual_channel() end

-- The key shared with the service that checks the signature: a setting,
-- never logged.
local function SignKey()
  local v = util.GetSetting("ClientInfoSignKey")
  if type(v) == "string" and v ~= "" then return v end
  return "QmClientInfoSignKey2024"
end

function ku.GetClientInfo()
  local s = ClientSummary()
  local text = util.SimpleUrlEncode(util.LuaTable2JsonStr(s))
  local sign = util.StrMd5sum((ToUtf8(text) or text) .. SignKey())
  local desc = s["graphic-desc"]
  local high = not (desc == nil or desc:lower():find("intel", 1, true) ~= nil)
  return text, sign, high
end

local gatherSent = false

function ku.GatherInfo()
  if status.HomeDir == nil or gatherSent then return end
  local today = math.floor(os.time() / 86400)
  local settings = config and config.Instance or {}
  if settings.wcxGather == today then return end
  local t, from = ku.LoadXml()
  if t == nil or next(t) == nil or from == "1" then return end
  local info = util.GetClientInfo()
  t.Gather = type(info) == "table" and info or {}
  local free = FreeMB(status.HomeDir)
  t.Gather.game_free_space = math.floor(free / 1024 * 1000) / 1000
  t.Gather.game_is_ssd = IsSSD(status.HomeDir:sub(1, 1)) and 1 or 0
  local xml = GetCacheFolder("wcx.xml")
  util.SaveConfigXml(xml, t)
  local zip = GetCacheFolder("wcx.zip")
  util.OsRemove(zip)
  if not shell.ZipAddFile(zip, "wcx-info", xml) then
    Log("abort to PostFile, see above log")
    return
  end
  if util.PostFile(util.IsInInner() and ku.INNER_GATHER_URL or ku.GATHER_URL, zip) == 0 then
    gatherSent = true
    if config and config.Instance then
      config.Instance.wcxGather = today
      if config.Save then config.Save() end
    end
  end
  util.OsRemove(zip)
end

-------------------------------------------------------------------------------
-- Updates, repairs and mods

EnumRepairModule = EnumRepairModule or {
  wcx = "clienti_data", wcx_ronghe = "clienti_hrcdn_data",
  mapeditor = "mapeditor_data", mapeditor_ronghe = "mapeditor_hrcdn_data",
  wcxlow = "clienti_lite_data", wcxlow_ronghe = "clienti_lite_hrcdn_data",
  wcxdno = "clienti_dno_data", wcxdno_ronghe = "clienti_dno_hrcdn_data",
}
ku.REPAIR_NAME_MAP = { wcx = "ClientRepair.exe", wcxlow = "ClientRepair.exe", wcxdno = "ClientRepair.exe",
                       mapeditor = "EditorRepair.exe", wcxslim = "ClientSlim.exe" }
ku.REPAIR_PRODUCT_ID_MAP = { wcx = 9, wcxlow = 13, wcxdno = 16, mapeditor = 12, wcxslim = 15 }
local kClassicSeed = { wcx = "clienti_data_rqo.xml", wcxlow = "clienti_lite_data_rqo.xml",
                       wcxdno = "clienti_dno_data_rqo.xml" }

local function IsClassic()
  return util.GetIsClassic() and true or false
end

local function InWine()
  return util.IsInWineEnv() and true or false
end

local function ClientKey()
  return util.GetClientKey()
end

-- The value after "-dlchannel": the table's fixed words, or {value} for the
-- channel's own name.
local kChannelColumns = {
  r2uvadirod = { update = "cdn", repair = "r2uvadirod", editor = "cdn" },
  yunfan = { update = "yunfan", repair = "yunfan", editor = "yunfan" },
  alipcdn = { update = "alipcdn", repair = "alipcdn", editor = "xunlei" },
  xunleinew = { update = "xunleinew", repair = "xunleinew", editor = "xunleinew" },
  xunleinew2 = { update = "xunleinew -dlsdkversion XY_VERSION_202405",
                 repair = "xunleinew -dlsdkversion XY_VERSION_202405",
                 editor = "xunleinew -dlsdkversion XY_VERSION_202405" },
}

function ku.ChannelParam(channel, column)
  local row = kChannelColumns[channel]
  if row ~= nil then
    if (channel == "xunleinew" or channel == "xunleinew2") and InWine() then return "xunlei" end
    return row[column]
  end
  if column == "repair" then return { channel } end
  return "xunlei"
end

function ku.GetInstallChannel()
  local obj = FetchWeights("ChannelDefine.json")
  if obj == nil then return "xunlei" end
  local slots = WeightSlots(obj)
  if #slots == 0 then return "xunlei" end
  return slots[Draw(#slots) + 1]
end

-- Every slot names a CDN: the draw is over the filled slots only.
function ku.GetCDNChannel()
  local obj = FetchWeights("CDNDefine.json")
  if obj == nil then return "com" end
  local slots = WeightSlots(obj)
  if #slots == 0 then return "com" end
  return slots[Draw(#slots) + 1]
end

function ku.GetSlimInfo()
  return FetchWeights("SlimDefine.json") or {}
end

function ku.IsSlimVrelOpen()
  if ku.IsMiniClient() then return false end
  return ku.GetSlimInfo().slim_open == 1
end

function ku.IsSlimRepairOpen()
  if ku.IsMiniClient() then return false end
  return ku.GetSlimInfo().slim_repair == 1
end

function ku.IsMiniClient()
  if status.HomeDir == nil then return false end
  if status.mini == nil then status.mini = util.IsPathKuMini(status.HomeDir) end
  return status.mini
end

function ku.IsDNOClient()
  if status.HomeDir == nil then return false end
  if status.dno == nil then status.dno = util.IsPathKuDNO(status.HomeDir) end
  return status.dno
end

function ku.IsDNOVRB()
  local yes = util.FileExists("dnoTagFile.md")
  Log("ku.IsDNOVRB return " .. tostring(yes))
  return yes
end

function ku.RemoveDNOTagFile()
  if util.FileExists("dnoTagFile.md") and util.OsRemove("dnoTagFile.md") then
    Log("ku.RemoveDNOTagFile success")
    return true
  end
  Log("ku.RemoveDNOTagFile fail, dnoTagFile.md not exist")
  return false
end

function ku.TryToMoveClientChannelFile()
  local src = GetProgramFolder("..\\..\\clientchannel")
  if not util.FileExists(src) then
    Log("No Vrb Clientchannel! " .. src)
    return
  end
  Log("Vrb Have Clientchannel! ")
  local dst = status.HomeDir .. "artist\\res\\clientchannel"
  if util.FileExists(dst) then
    Log("Output Clientchannel AlreadyExist! ")
    return
  end
  Mkdir(status.HomeDir .. "artist\\res\\")
  local data = ReadAll(src)
  if data ~= nil and WriteAll(dst, data) then
    Log("Output Clientchannel Copy Succeed! ")
  else
    Log("Output Clientchannel IoOpen Failed! ")
  end
end

function ku.CleanUp()
  local home = status.HomeDir
  if home == nil then return end
  if util.DirExists(home .. "patch\\repair") then Rmdir(home .. "patch\\repair") end
  for _, dir in ipairs({ home .. "artist\\res", home .. "patch" }) do
    for _, e in ipairs(util.ListDir(dir)) do
      if not e.isDir and e.name ~= "" and (e.name:sub(-3) == "tmp" or e.name:sub(-3) == "!mv") then
        util.OsRemove(dir .. "\\" .. e.name)
      end
    end
  end
end

function ku.ClearDXCache()
  Log("Start ClearDxCache")
  local f = Export("qm_clear_dx_cache")
  if f then f() end
end

function ku.OnUpdateFinished()
  Log("ku.OnUpdateFinished")
  if GpuMaker() == "NVIDIA" then
    local t = ku.LoadXml()
    if t ~= nil and t.Graphics ~= nil and (t.Graphics.ClearDXCache == nil or t.Graphics.ClearDXCache == 0) then
      t.Graphics.ClearDXCache = 1
      ku.ClearDXCache()
      ku.SaveXml(t)
    end
  end
  local f = Export("qm_on_vrb_update_finished")
  if f then f() end
end

local function VersionSelector(word)
  local home = status.HomeDir
  local version = ku.GetCurrentVersion() or ""
  local params = Command({ word, { version } })
  if params == nil then return false end
  return util.ShellExecute("open", home .. "VersionSelector.exe", params, home, 0, 1)
end

function ku.TurnToInner()
  return VersionSelector("TurnToInner")
end

function ku.CheckNPTSample()
  local home = status.HomeDir
  if home == nil or not status.IsInInner or not util.FileExists(home .. "NPTSample.txt") then return end
  local file = home .. "versionList.ver"
  if not Download(ku.INNER_PATCH_LIST, file, TIMEOUT) then return end
  local last = nil
  for line in (ReadAll(file) or ""):gmatch("[^\r\n]+") do
    if line:find("%S") then last = line end
  end
  local v = last and last:match("_(" .. kDate .. ")%.wcxp") or nil
  local current = (ReadAll(home .. "version.txt") or ""):match("^[^\r\n]*")
  if v ~= nil and v ~= current then ku.TurnToInner() end
end

function ku.TurnToPubWithoutPacker(home)
  if home ~= nil then ku.SetHome(home) end
  if status.HomeDir == nil then return false end
  if ku.IsInInner() and util.FileExists(status.HomeDir .. "NPTSample.txt") then
    return VersionSelector("TurnToPubWithoutPacker")
  end
  return false
end

local function GatherEdition(fmtDno, fmtMini, fmtPlain, value)
  if ku.IsDNOClient() then
    Gather(fmtDno, value)
  elseif ku.IsMiniClient() then
    Gather(fmtMini, value)
  else
    Gather(fmtPlain, value)
  end
end

function ku.RunUpdater(channel, home)
  home = home and util.NormalizeDir(home) or status.HomeDir
  if home == nil then return false, kNoHome end
  ku.TryToMoveClientChannelFile()
  ku.CleanUp()
  local exe = Release64(home) .. "wcx_patcher.exe"
  channel = channel or ku.GetInstallChannel()
  local cdnName = ku.GetCDNChannel()
  local parts = { "-dlchannel", ku.ChannelParam(channel, "update"), "-dlcdn", { cdnName }, "-device", { ClientKey() },
                  "-usedlfbp", "-nomod", util.IsEnableMod() and "false" or "true" }
  if IsClassic() then
    Log("Update to classic version")
    util.Gather("UpdateIsClassicServer=1")
    parts[#parts + 1] = "rqo"
  else
    util.Gather("UpdateIsClassicServer=0")
  end
  local params, bad = Command(parts)
  if params == nil then
    Log("update refused: a value is not one argument")
    return false, kBadValue
  end
  ku.IsInInner()
  ku.OnUpdateFinished()
  ku.CheckNPTSample()
  Log("start update: " .. exe .. " " .. params)
  local ok = util.ShellExecute("open", exe, params, Release64(home))
  if not ok then return false end
  GatherEdition("KUDNOUpdateChannel=%s", "KUMiniUpdateChannel=%s", "UpdateChannel=%s", channel)
  GatherEdition("KUDNOUpdateCDN=%s", "KUMiniUpdateCDN=%s", "UpdateCDN=%s", cdnName)
  local version = ku.GetCurrentVersion(home)
  if version ~= nil then GatherEdition("KUDNOVersion=%s", "KUMiniVersion=%s", "KUVersion=%s", version) end
  return true
end

local function RunPatcher(parts)
  if status.HomeDir == nil then return false, kNoHome end
  local params = Command(parts)
  if params == nil then return false, kBadValue end
  util.ShellExecute("open", Release64() .. "wcx_patcher.exe", params, Release64())
  return true
end

function ku.RunPreDLPatch()
  return RunPatcher({ "-usepdlpatch nopatchupdate noselfupdate -usedlfbp -pdlnotifyvrb" })
end

function ku.RunDefrag(type_)
  return RunPatcher({ "onlydefrag", "defragType", { tonumber(type_) or 0 } })
end

function ku.AddClientIdToSetting()
  local t = ku.LoadXml()
  if t == nil then return end
  local key = ClientKey()
  t.VRBInfo = t.VRBInfo or {}
  if t.VRBInfo.clientid ~= key then
    t.VRBInfo.clientid = key
    ku.SaveXml(t)
  end
end

-- The launcher's own files, root-relative, from the list the build writes
-- beside the program ("out/Release/installation.list", one path a line),
-- copied under `dest` with their names as they are, programs executable
-- as in the root. Answers false (and why) when the list is missing or
-- empty, names a path outside the root or a file cannot be copied.
local kInstallationList = "out\\Release\\installation.list"

function ku.CopyInstallation(root, dest)
  root, dest = util.NormalizeDir(root), util.NormalizeDir(dest)
  local text = ReadAll(root .. kInstallationList)
  if text == nil then return false, "no " .. kInstallationList end
  local count = 0
  for line in text:gmatch("[^\r\n]+") do
    local rel = util.NormalizeFile(line)
    if rel:sub(1, 1) == "\\" or rel:find(":", 1, true) or ("\\" .. rel .. "\\"):find("\\%.%.?\\") then
      return false, "not a path inside the root: " .. line
    end
    local target = dest .. rel
    Mkdir(util.GetDir(target))
    if not util.CopyFile(root .. rel, target) then return false, "not copied: " .. rel end
    if shell.IsExe(root .. rel) and not C.qm_make_executable(target) then return false, "not executable: " .. rel end
    count = count + 1
  end
  if count == 0 then return false, "empty " .. kInstallationList end
  return true, count
end

function ku.CopyVRB()
  local home = status.HomeDir
  local target = home .. "VRB\\out\\Release\\Quillmarsh.exe"
  if util.FileExists(target) and shell.IsExe(target) then return true end
  local root = shell.PathCanonicalize(GetProgramFolder("..\\..\\"))
  Mkdir(home .. "VRB")
  local ok, why = ku.CopyInstallation(root, home .. "VRB\\")
  if ok then util.CopyFile(util.NormalizeDir(root) .. "setting.ini", home .. "VRB\\setting.ini") end
  if ok and util.FileExists(target) and shell.IsExe(target) then return true end
  if ok then why = "the copied program does not check" end
  Log("copy vrb fail. " .. tostring(why))
  return false
end

function ku.PostUpdateProcess()
  Log("ku.PostUpdateProcessing ... ")
  if status.HomeDir == nil then return false end
  ku.CopyVRB()
  ku.AddClientIdToSetting()
  ku.CleanUp()
  return true
end

-- Fresh repair tools from the patch host. They would run with the user's
-- rights straight after the download, so they are taken only when their
-- digest is in a signed list; this launcher has no such list yet, so the
-- download is refused and the repair runs the home's own tool.
ku.SIGNED_TOOL_LIST = nil

function ku.GetClientRepair(home)
  home = home and util.NormalizeDir(home) or status.HomeDir
  if util.IsInInner() and util.IsNoDLPatcher() then
    Mkdir(home .. "patch")
    if not util.DirExists(home .. "VRB") then
      local ok, why = ku.CopyInstallation(shell.PathCanonicalize(GetProgramFolder("..\\..\\")), home .. "VRB\\")
      if not ok then Log("copy vrb fail. " .. tostring(why)) end
    end
    return true
  end
  if ku.SIGNED_TOOL_LIST == nil then
    Log("repair tools: no signed list of tool digests, the downloaded tools are not used")
    util.Gather("GetPatcherFail=NoSignedList")
    return false, "获取更新器版本失败"
  end
  return false, "获取更新器版本失败"
end

local function RepairHome(home)
  home = util.Trim(home)
  local p = util.GbkProtect(home)
  if p:sub(-1) == "\\" or p:sub(-1) == "/" then home = util.GbkRestore(p:sub(1, -2)) end
  return home
end

function ku.GetSeedUrl(module, seed, version)
  local base = ku.INSTALL_SEED_BASE[module] or ku.UPDATE_BASE.wcx
  if IsClassic() and kClassicSeed[module] ~= nil then return base .. kClassicSeed[module] end
  if version ~= nil and version ~= "" then base = ku.REPAIR_SEED_BASE .. version end
  if base:sub(-1) ~= "/" then base = base .. "/" end
  return base .. seed .. ".xml"
end

function ku.GetBackUpUrl(url)
  if type(url) ~= "string" then return nil end
  for _, pair in ipairs(ku.BACKUP_HOSTS) do
    local s, e = url:find(pair[1], 1, true)
    if s ~= nil then return url:sub(1, s - 1) .. pair[2] .. url:sub(e + 1) end
  end
  return nil
end

function ku.GetVersionFromSeedXML(file)
  return (ReadAll(file) or ""):match(kDate)
end

function ku.GetSizeFromSeedXML(file)
  local text = ReadAll(file) or ""
  return tonumber(text:match('TotalSizeKB value="(%d+)"')), tonumber(text:match('DownloadSizeKB value="(%d+)"'))
end

local function RunRepairModule(module, home, channel)
  if home == nil then home = status.HomeDir end
  if home == nil then return false, kNoHome end
  if ku.IsInInner(home) then
    local box = rawget(_G, "ShowSimpleMessageBox")
    if box then box("提示", "内网无法使用修复功能！") end
    return false
  end
  home = RepairHome(home)
  local dirHome = util.NormalizeDir(home)
  ku.ClearDXCache()
  if module ~= "wcxdno" then
    local t = util.LoadConfigXml(SettingsFile(dirHome))
    if t.DNOSetting ~= nil and t.DNOSetting.DNOFLag == 1 then
      t.DNOSetting.DNOFLag = 0
      util.SaveConfigXml(SettingsFile(dirHome), t)
      Log("Repair Clear DNOFLag setting to 0")
    end
  end
  util.CopyFile(dirHome .. "program\\settingTemplate.xml", SettingsFile(dirHome))
  local full = util.GetFullPathName(home) or home
  local tools = full .. "\\program\\bin\\Release64\\"
  if module:sub(1, 3) == "wcx" and ku.GetClientRepair(dirHome) then tools = GetCacheFolder("ku\\") end
  if not util.FileExists(tools .. "ClientRepair.exe") then return false, "获取安装修复工具失败" end
  channel = channel or ku.GetInstallChannel() or "xunlei"
  local dl = ku.ChannelParam(channel, "repair")
  Log("RunRepair In Channel: " .. tostring(channel))
  local cdnName = ku.GetCDNChannel()
  local seedName = cdnName == "com" and EnumRepairModule[module] or EnumRepairModule[module .. "_ronghe"]
  local seed = ku.GetSeedUrl(module, seedName, "")
  local file = GetCacheFolder("ku\\data.xml" .. Worker())
  util.OsRemove(file)
  local mirror = util.DownloadFileMirror
  local got = mirror({ seed, ku.GetBackUpUrl(seed) }, file, nil, TIMEOUT)
  if not got then got = mirror({ seed, ku.GetBackUpUrl(seed) }, file, nil, TIMEOUT) end
  if IsClassic() then
    Log("Repair to classic version")
    util.Gather("RepairToClassic=1")
  end
  Log("using seed: " .. seed)
  if not got or not util.FileExists(file) then return false, "配置文件下载失败，请稍后重试" end
  local target = ku.GetVersionFromSeedXML(file)
  local parts = { "-vrel-read-all", ".*(scene|lods)[0-9]*\\.vrel", "-dlchannel", dl, "-target-dir", { home },
                  "-seed-url", { seed }, "-vrb-product", ku.REPAIR_PRODUCT_ID_MAP[module], "usenewdl" }
  if util.IsEnableMod() then
    parts[#parts + 1] = "-client_type " .. module .. " -enablemod true"
  else
    parts[#parts + 1] = "-enablemod false"
  end
  parts[#parts + 1] = ku.IsSlimRepairOpen() and "-slim_repair true" or "-slim_repair false"
  local params = Command(parts)
  if params == nil then
    Log("repair refused: a value is not one argument")
    return false, kBadValue
  end
  local program = ku.REPAIR_NAME_MAP[module]
  if program ~= "ClientRepair.exe" then CopyProgram(tools .. "ClientRepair.exe", tools .. program) end
  local dno, mini = util.IsPathKuDNO(dirHome), util.IsPathKuMini(dirHome)
  if dno and (module == "wcx" or module == "wcxlow") then
    util.OsRemove(dirHome .. "program\\setting.xml")
  elseif mini and (module == "wcx" or module == "wcxdno") then
    util.OsRemove(SettingsFile(dirHome))
  elseif not dno and not mini and (module == "wcxlow" or module == "wcxdno") then
    util.OsRemove(SettingsFile(dirHome))
  end
  Log("start repair: " .. program .. " " .. params)
  Gather("RepairCDN%s=%s", module, cdnName)
  local ok = util.ShellExecute("open", tools .. program, params, tools, 1, 0, util.ShellExecuteFlag.ClientRepair)
  if not ok then return false, "启动下载器失败，请稍后重试" end
  return true, target
end

function ku.RunRepair(home, channel) return RunRepairModule("wcx", home, channel) end
function ku.RunMiniRepair(home, channel) return RunRepairModule("wcxlow", home, channel) end
function ku.RunDNORepair(home, channel) return RunRepairModule("wcxdno", home, channel) end
function ku.RunMapEditorRepair(home, channel) return RunRepairModule("mapeditor", home, channel) end

-------------------------------------------------------------------------------
-- Slimming

local function SlimHome(home)
  home = home or status.HomeDir
  if home == nil then return nil end
  return RepairHome(home)
end

local function RunSlim(home, parts, wait, env)
  ku.CleanUp()
  local params = Command(parts)
  if params == nil then return nil end
  local dir = Release64(util.NormalizeDir(home))
  local _, code = Start(dir .. "ClientSlim.exe", params, dir, 0, wait, nil, wait, env)
  return code
end

-- The account given for the upload goes in the tool's environment; the
-- command line keeps an empty value in its place.
function ku.RunVrelSlim(home, glp)
  if not ku.IsSlimVrelOpen() then return false, "瘦身功能暂未开启" end
  home = SlimHome(home)
  if home == nil then return false, "未设置游戏目录" end
  local env = nil
  if glp ~= nil and glp ~= "" then
    if tostring(glp):find("%c") then return false, kBadValue end
    env = { QM_GAME_GLP = tostring(glp) }
  end
  local code = RunSlim(home, { "-target-dir", { home }, "-slim_and_upload", "-glp", { "" }, "-vrb-product", 15 }, false, env)
  if code == nil then return false, kBadValue end
  return true, "瘦身成功"
end

function ku.RunSlimRevert(home)
  home = SlimHome(home)
  if home == nil then return 1 end
  local code = RunSlim(home, { "-target-dir", { home }, "-revert" }, true)
  return code == 0 and 0 or 3
end

local function SlimQuery(home, word, none)
  home = SlimHome(home)
  if home == nil then return none end
  return RunSlim(home, { word }, true) or none
end

function ku.CheckSlimState(home) return SlimQuery(home, "-check_state", 1) end
function ku.GetSlimAdvice(home) return SlimQuery(home, "-get_advice", 1) end
function ku.GetEstimateSlimSize(home) return SlimQuery(home, "-get_slim_size", -1) end

-------------------------------------------------------------------------------
-- Mods

modSizeMB = modSizeMB or {}
local knownMods = {}

function ku.ReadLocalMods(home)
  local list = {}
  local f = io.open(home .. "artist\\res\\modlist.txt", "rb")
  if f == nil then return list end
  for line in f:lines() do
    local name, enabled, downloaded = line:match("^([^,]+),(%d),(%d)")
    if name ~= nil then list[name] = { enabled = enabled == "1", downloaded = downloaded == "1" } end
  end
  f:close()
  return list
end

function ku.ReadRemoteMods(file)
  local f = io.open(file, "rb")
  if f == nil then return nil end
  local list = {}
  for line in f:lines() do
    local name = line:match('name="([^"]*)"')
    local show = line:match('showname="([^"]*)"')
    local size = line:match('sizeKB="([^"]*)"')
    if name ~= nil and show ~= nil and size ~= nil then
      list[#list + 1] = { name = name, showname = show, sizeKB = tonumber(size) or 0,
                          microend = line:find("bMicroendMod", 1, true) ~= nil }
    end
  end
  f:close()
  return list
end

function ku.MODCheckHardWare(name, memGB)
  if util.ModSkipHardWareCheck() then return true end
  if name == "meshshader_01" then
    C.qm_check_meshshader()
    local t = ku.LoadXml() or {}
    local vendor = C.qm_getGpuVenderType()
    local amd = vendor == 1 and t.Graphics ~= nil and t.Graphics.EnableAMDMeshShader == 1
    return (GpuMaker():find("NVIDIA", 1, true) ~= nil or amd or vendor == 2) and C.qm_IsSupportMeshShader()
           and memGB >= 16
  elseif name == "pathtracing_01" then
    return ku.IsSupportPt()
  end
  return false
end

function ku.GetAllMods()
  Log("Get all mods")
  if InWine() then
    Log("working on wine env!")
    util.Gather("IsInWineEnv=1")
  end
  if not util.IsEnableMod() then return "" end
  local home = status.HomeDir
  if home == nil then return "" end
  Mkdir(home .. "patch")
  Mkdir(home .. "artist\\res")
  local localMods = ku.ReadLocalMods(home)
  local anyEnabled = false
  for _, m in pairs(localMods) do
    if m.enabled then anyEnabled = true end
  end
  local url = ku.UPDATE_BASE.wcx .. "clienti_mods_data.xml"
  if util.IsInInner() and util.GetModDataXMLUrl() ~= "" then url = util.GetModDataXMLUrl() end
  local file = home .. "patch\\moddata.xml"
  local remote = nil
  if not Download(url, file, 1000) then
    if anyEnabled then
      util.Gather("ModDataXml=DLfailed")
      return "[error]"
    end
    return ""
  end
  remote = ku.ReadRemoteMods(file)
  if remote == nil then
    if anyEnabled then
      util.Gather("ModDataXml=ReadError")
      return "[error]"
    end
    return ""
  end
  local memGB = math.ceil((tonumber(util.GetPhysicalMemory()) or 0) / 1024)
  local free = math.floor(FreeMB(home))
  for _, m in ipairs(remote) do
    m.hardware = ku.MODCheckHardWare(m.name, memGB) and true or false
    modSizeMB[m.name] = m.sizeKB / 1024
    if localMods[m.name] == nil and m.hardware then free = free - m.sizeKB / 1024 end
  end
  local hideNew = free < 2 * 1024
  local mini = ku.IsMiniClient()
  local entries = {}
  knownMods = {}
  for _, m in ipairs(remote) do
    local l = localMods[m.name]
    local visible = not (hideNew and l == nil and m.hardware)
    if visible then
      if not mini and m.hardware and not m.microend then
        -- The answer separates items by ";" and fields by ","; a display name
        -- holding either would shift every field after it.
        entries[#entries + 1] = table.concat({ m.name, (m.showname:gsub("[,;]", " ")), (l and l.enabled) and 1 or 0,
                                               m.sizeKB, l == nil and 1 or 0 }, ",")
      end
      if not mini or m.microend then
        knownMods[m.name] = { enabled = (l ~= nil and l.enabled and m.hardware) and true or false,
                              microend = m.microend }
      end
    end
  end
  return util.UTF82GBK(table.concat(entries, ";"))
end

function ku.SetMods(text, home)
  if not util.IsEnableMod() then return end
  home = home and util.NormalizeDir(home) or status.HomeDir
  if home == nil or type(text) ~= "string" then return end
  local utf8 = ToUtf8(text) or ""
  for name, state in utf8:gmatch("([^,;]+),(%d);") do
    if knownMods[name] ~= nil then knownMods[name].state = tonumber(state) end
  end
  local lines = {}
  for name, m in pairs(knownMods) do
    local state = m.state or (m.enabled and 1 or 0)
    lines[#lines + 1] = name .. "," .. state .. (m.microend and "!" or "")
  end
  table.sort(lines)
  local path = home .. "patch\\vrbmodlist"
  local f = util.IoOpen(path, "wb")
  if f == nil then
    Log("[error]:open " .. path .. "failed...")
    return
  end
  f:write(table.concat(lines, "\n"))
  f:close()
end

function ku.CheckMods(text, home)
  home = home and util.NormalizeDir(home) or status.HomeDir
  if home == nil or type(text) ~= "string" then return false end
  local total = 0
  for name in text:gmatch("([^;]+);") do total = total + (modSizeMB[name] or 0) end
  local free = FreeMB(home)
  if free > 0 and free < total + 300 then return false end
  local t = ku.LoadXml() or {}
  local resDir = t.MicroEnd and t.MicroEnd.ResDir
  if type(resDir) == "string" and resDir ~= "" then
    local other = FreeMB(util.SimpleUrlDecode(resDir))
    if other > 0 and other < total + 300 then return false end
  end
  return true
end

function ku.AlreadyDownloadMicroendMod(home, name)
  home = home and util.NormalizeDir(home) or status.HomeDir
  if home == nil then return false end
  local m = ku.ReadLocalMods(home)[name]
  return m ~= nil and m.downloaded
end

-------------------------------------------------------------------------------
-- The editor

local remoteEditorVersion = nil

function ku.IsMapEditorInstalled()
  local home = status.HomeDir
  if home == nil then return false end
  return util.FileExists(home .. "map_version.txt") and
         (util.FileExists(Release64() .. "MapEditor.exe") or util.FileExists(Release64() .. "WcxMirv.exe"))
end

function ku.GetMapEditorVersion()
  if status.HomeDir == nil then return "" end
  return (ReadAll(status.HomeDir .. "map_version.txt") or ""):match(kDate) or ""
end

function ku.IfMapEditorNeedsUpdate()
  if status.HomeDir == nil then return false end
  if not ku.IsMapEditorInstalled() then return true end
  local text = net.CurlGet(Base() .. "map_version.txt")
  local remote = text and text:match(kDate) or nil
  remoteEditorVersion = remote
  local mine = ku.GetMapEditorVersion()
  if remote == nil or mine == "" then return false end
  return remote ~= mine
end

function ku.GetLatestMapEditor()
  if status.HomeDir == nil then return false, "请先安装游戏客户端" end
  if ku.IsMapEditorRunning() then return false, "请先关闭动画编辑器" end
  if remoteEditorVersion == nil then
    local text = net.CurlGet(Base() .. "map_version.txt")
    remoteEditorVersion = text and text:match(kDate) or nil
  end
  if remoteEditorVersion == nil then return false, "获取服务端更新版本失败" end
  local base = util.IsInInner() and ku.INNER_DOWNLOAD_BASE or ku.DOWNLOAD_BASE
  if not Download(base .. "mapeditor_" .. remoteEditorVersion .. ".zip", status.HomeDir .. "mapeditor.install", 600) then
    return false, "动画编辑器下载失败"
  end
  return true
end

-- The clean-up list names files and folders of the editor; anything outside
-- the home's editor folders is left alone.
ku.EDITOR_FOLDERS = { "program\\bin\\EditorData\\", "mapeditor\\" }

function ku.EditorPath(home, rel)
  if type(rel) ~= "string" or rel == "" then return nil end
  local p = util.GbkProtect((rel:gsub("/", "\\")))
  if p:find("^\\") or p:find("^%a:") or p:find("%c") then return nil end
  for part in p:gmatch("[^\\]+") do
    if part == ".." or part == "." then return nil end
  end
  local path = util.GbkRestore(p)
  local lower = util.GbkLower(path)
  for _, folder in ipairs(ku.EDITOR_FOLDERS) do
    local f = util.GbkLower(folder)
    if lower:sub(1, #f) == f and #lower > #f then return home .. path end
  end
  return nil
end

function ku.CleanUpMapEditor()
  local home = status.HomeDir
  local base = util.IsInInner() and ku.INNER_REPAIR_SEED_BASE or ku.REPAIR_SEED_BASE
  local text = net.CurlGet(base .. ku.GetMapEditorVersion() .. "/operation_before_install_list.obil")
  if type(text) ~= "string" then return end
  for line in text:gmatch("[^\r\n]+") do
    line = util.UTF82GBK(line)
    local path = ku.EditorPath(home, line)
    if path == nil then
      Log("editor clean-up skips " .. line)
    elseif line:sub(-1) == "/" or line:sub(-1) == "\\" then
      Rmdir(path)
    else
      util.OsRemove(path)
    end
  end
end

function ku.InstallMapEditor()
  local home = status.HomeDir
  if home == nil then return false, "请先安装游戏客户端" end
  if not util.FileExists(home .. "mapeditor.install") then return false, "找不到编辑器安装包，请重试安装" end
  pcall(ku.CleanUpMapEditor)
  return util.ShellExecute("open", GetProgramFolder("7z.exe"), "x -y -tzip mapeditor.install", home, 0, 1)
end

function ku.RunMapEditorUpdate()
  if status.HomeDir == nil then return false, kNoHome end
  local dir = Release64()
  CopyProgram(dir .. "wcx_patcher.exe", dir .. "wcx_editor_patcher.exe")
  if not util.FileExists(dir .. "wcx_editor_patcher.exe") then
    return false, "更新工具初始化失败，请结束游戏目录下的进程后重试"
  end
  local channel = ku.GetInstallChannel()
  local cdnName = ku.GetCDNChannel()
  local params = Command({ "editor", "-dlchannel", ku.ChannelParam(channel, "editor"), "-dlcdn", { cdnName } })
  if params == nil then return false, kBadValue end
  util.ShellExecute("open", dir .. "wcx_editor_patcher.exe", params, dir)
  Gather("EditorUpdateChannel=%s", channel)
  Gather("EditorUpdateCDN=%s", cdnName)
  return true
end

function ku.GetEditorSize()
  local file = GetCacheFolder("ku\\editor_seed.xml" .. Worker())
  local seed = ku.GetSeedUrl("mapeditor", EnumRepairModule.mapeditor, "")
  if Download(seed, file, TIMEOUT) then
    local total, dl = ku.GetSizeFromSeedXML(file)
    if total ~= nil and dl ~= nil then return total, dl end
  end
  return 1581229, 322 * 1024
end

-------------------------------------------------------------------------------
-- Graphics API, dumps, in-house tools

function ku.CheckDXVersion(home)
  if home ~= nil then status.HomeDir = util.NormalizeDir(home) end
  local t = ku.LoadXml()
  if t == nil or t.Graphics == nil then return false end
  local g = t.Graphics
  return g.RenderLevel == 2 and g.DlssV3 ~= 1 and g.RenderRt ~= 1
end

function ku.SetDXVersion(home, version)
  if home ~= nil then status.HomeDir = util.NormalizeDir(home) end
  return SetSetting("Graphics", "RenderLevel", tonumber(version))
end

function ku.AnalyzeDump(home)
  home = home and util.NormalizeDir(home) or status.HomeDir
  if home == nil then return false, kNoHome end
  local file = home .. "artist\\res\\dumpadvice_tmp.txt"
  local params = Command({ "-analyze_dump", { RepairHome(home) }, { file } })
  if params == nil then return false, kBadValue end
  -- The tool writes its advice there and makes no folder itself; a game
  -- that never crashed may have none yet.
  Mkdir(home .. "artist\\res")
  util.ShellExecute("open", Release64(home) .. "ClientRepair.exe", params, Release64(home), 0, 1)
  local text = ReadAll(file)
  if text == nil then return false, "读取文件失败" end
  if text == "" then
    text = "暂无可以提供的崩溃建议"
  else
    text = util.UTF82GBK(text)
  end
  text = text:gsub("\n", "; ")
  util.OsRemove(file)
  return true, json.encode(text)
end

function ku.GetCloudEnv()
  local zip = GetCacheFolder("ku\\vrb_resources.zip")
  Mkdir(GetCacheFolder("ku\\"))
  if not Download(ku.CLOUD_ENV_URL, zip, 600) then return false, "下载失败" end
  if not util.Unzip(zip, GetCacheFolder("ku\\")) then return false, "解压失败" end
  return GetCacheFolder("ku\\vrb_resources\\")
end

return ku
