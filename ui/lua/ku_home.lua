-- The main game's home: the guess at start, the switch, the home test, the
-- in-house flag, the installed version, the editions (mini, tide) and the
-- shortcuts to the launcher.
-- A part of the main game module: ku.lua calls it for each instance (ku,
-- kumini, kudno) with the instance's table and the base's shared helpers
-- and state, so every local here is per instance. Texts are GBK at run
-- time (the build converts this UTF-8 file).
return function(ku, shared)
  local Export, Worker, ReadAll, status = shared.Export, shared.Worker, shared.ReadAll, shared.status
  local InitStatus, Release64, SettingsFile = shared.InitStatus, shared.Release64, shared.SettingsFile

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
end
