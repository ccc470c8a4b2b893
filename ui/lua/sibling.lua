-- The skeleton every sibling game module shares (zq, bq, zy, zqm, kup):
-- the game's home per worker state, home detection at start, the home
-- test, the installed version, the in-house flag, the settings INI,
-- shortcuts, the running check and the server list. sibling.NewModule
-- (description) builds one such module; with it come the helpers those
-- modules share: the service addresses, mirrored downloads, the program
-- test, the version head and the server list records. Every text is GBK;
-- this file is ASCII only.

local sibling = {}

local kDate = "%d%d%-%d%d%-%d%d%-%d%d%-%d%d"

local function Worker()
  return cef and cef.CURRENT_THREAD or 0
end

local function Host(kind)
  return "https://" .. util.ServiceHost(kind)
end
sibling.Host = Host

local function Download(urls, file)
  return util.DownloadFileMirror(urls, file, nil, TIMEOUT)
end
sibling.Download = Download

-- A valid program (an executable image) at the path.
function sibling.IsProgram(file)
  return util.FileExists(file) and shell.IsExe(file) and true or false
end

-- The first 14 bytes of the version file when they read DD-DD-DD-DD-DD;
-- nil otherwise.
function sibling.ReadVersionHead(file)
  if type(file) ~= "string" then return nil end
  local f = io.open(file, "rb")
  if f == nil then return nil end
  local head = f:read(14)
  f:close()
  if head == nil or #head ~= 14 then return nil end
  if head:find("^" .. kDate .. "$") == nil then return nil end
  return head
end

-- Server records of a list file (the fields of the main game's record the
-- sibling games use); lines are taken as they are.
function sibling.ReadServerList(file, list)
  list = list or {}
  local f = io.open(file, "rb")
  if f == nil then return list end
  for line in f:lines() do
    line = line:gsub("\r$", "")
    if line ~= "" then
      local fl = util.Split(line, ";", true)
      list[#list + 1] = { ip = fl[6], status = tonumber(fl[7]) or fl[7], name = fl[8], group = fl[9], id = fl[10],
                          queueStatus = tonumber(fl[11]) or fl[11], recommendOrNew = tonumber(fl[12]) or fl[12] }
    end
  end
  f:close()
  return list
end

-- One module of the skeleton. The description d holds:
--   code        the module's name in logs and its cache subfolder
--   switch      the start-up switch naming the home (or homeSwitch, a function)
--   levels      the launcher's folder relative to a home ("..\\..\\..\\")
--   valid(home) the home test: true, or true and a replacement home
--   version(home, ...)  the installed version
--   inner(m, home)      the in-house test (or a fixed boolean)
--   running(home)       the game program to check, or a list of them
--   link = { name, page, icon(home), desc, target }  shortcut values
--   settings    true when program\setting.ini holds Login.QRLogin
--   md5Check    false when SaveIni does not compare the digest
--   validOnly   GetHome answers only for a valid home
--   bt          the reset sets UsingBt
function sibling.NewModule(d)
  local m = {}
  local status = { forceUseHome = false }

  local function Reset()
    status = { forceUseHome = status.forceUseHome, UsingBt = d.bt or nil }
  end

  function m.Init()
    Reset()
    m.SetHome(m.GuessHome())
    if Worker() == 0 then Mkdir(GetCacheFolder(d.cache)) end
  end

  -- The home test for a candidate folder: the folder to use, or nil.
  local function Accept(dir)
    if type(dir) ~= "string" or dir == "" then return nil end
    dir = util.NormalizeDir(dir)
    local ok, replaced = d.valid(dir)
    if not ok then return nil end
    return replaced or dir
  end
  m.Accept = Accept

  function m.GuessHome()
    local own = Accept(shell.PathCanonicalize(GetProgramFolder(d.levels)))
    if own ~= nil then
      status.forceUseHome = true
      return own
    end
    local value
    if d.homeSwitch then value = d.homeSwitch() else value = util.CefGetSwitchValue(d.switch) end
    if value ~= nil and value ~= "" then
      Log("force using " .. d.code .. " path: " .. value)
      status.forceUseHome = true
      return util.NormalizeDir(value)
    end
    return nil
  end

  function m.SetHome(dir)
    Reset()
    if type(dir) == "string" and dir ~= "" then
      dir = util.NormalizeDir(dir)
      if d.validOnly then dir = Accept(dir) or dir end
      status.HomeDir = dir
    end
    return true
  end

  function m.GetHome()
    if d.validOnly and not m.IsValidHome() then return nil end
    return status.HomeDir, status.forceUseHome
  end

  function m.IsValidHome()
    return Accept(status.HomeDir) ~= nil
  end

  function m.GetCurrentVersion(...)
    if status.HomeDir == nil then return nil end
    return d.version(status.HomeDir, ...)
  end

  function m.IsInInner()
    if type(d.inner) == "boolean" then return d.inner end
    local home = status.HomeDir
    if home == nil then return false end
    if status.IsInInner ~= nil and status.innerHome == home then return status.IsInInner end
    local inner = d.inner(status, home) and true or false
    status.IsInInner, status.innerHome = inner, home
    Log(d.code .. ".IsInInner is " .. tostring(inner))
    return inner
  end

  local function IniFile() return status.HomeDir .. "program\\setting.ini" end

  function m.LoadIni()
    if not d.settings or status.HomeDir == nil then return nil end
    return util.LoadIni(IniFile()) or {}, util.Md5sum(IniFile())
  end

  function m.SaveIni(t, md5)
    if not d.settings or status.HomeDir == nil then return false end
    if d.md5Check ~= false and md5 ~= nil and md5 ~= util.Md5sum(IniFile()) then return false, "md5 mismatched" end
    if d.beforeSave then d.beforeSave(t) end
    return util.SaveIni(IniFile(), t)
  end

  function m.IsQRCodeEnabled()
    local t = m.LoadIni()
    return t ~= nil and t.Login ~= nil and tonumber(t.Login.QRLogin) == 1
  end

  function m.EnableQRCode(v)
    local t, md5 = m.LoadIni()
    if t == nil then return false end
    local want = v and 1 or 0
    if t.Login ~= nil and tonumber(t.Login.QRLogin) == want then return true end
    t.Login = t.Login or {}
    t.Login.QRLogin = want
    return m.SaveIni(t, md5)
  end

  function m.MakeLink(desktop, quickLaunch, toNewPath)
    local l = d.link
    local target = GetProgramFolder("Quillmarsh.exe")
    if toNewPath and status.HomeDir ~= nil then target = status.HomeDir .. l.target end
    local home = status.HomeDir or GetProgramFolder("")
    for _, folder in ipairs(util.LinkFolders(desktop, quickLaunch)) do
      if folder ~= nil then
        shell.makeLink(target, util.NormalizeDir(folder) .. l.name, "--url=http://quill-marsh/ui/" .. l.page ..
                       "/main.html", home .. l.icon, util.GetDir(target), l.desc)
      end
    end
  end

  function m.RemoveLink()
    for _, folder in ipairs(util.LinkFolders(true, true)) do
      if folder ~= nil then util.OsRemove(util.NormalizeDir(folder) .. d.link.name) end
    end
  end

  function m.IsGameRunning()
    if status.HomeDir == nil then return false end
    for _, rel in ipairs(d.running) do
      if shell.IsProcessRunning(status.HomeDir .. rel) then return true end
    end
    return false
  end

  -- The server list: downloaded to the cache file, read as records; the
  -- reservation list's records follow with yuyue = true.
  function m.GetServer()
    if status.HomeDir == nil or d.servers == nil then return {} end
    local s = d.servers(m.IsInInner(), status)
    local file = GetCacheFolder(s.cache)
    local got = Download(s.urls, file)
    if got and s.onFresh then s.onFresh(file, status.HomeDir) end
    local list = sibling.ReadServerList(file)
    if s.yuyue ~= nil then
      local yfile = GetCacheFolder(s.yuyueCache)
      Download(s.yuyue, yfile)
      for _, r in ipairs(sibling.ReadServerList(yfile)) do
        r.queueStatus, r.recommendOrNew = nil, nil
        r.yuyue = true
        list[#list + 1] = r
      end
    end
    status.ServerListCache = list
    return list
  end

  m.Status = function() return status end
  return m
end

return sibling
