-- Starting the game: the client runner and the multi-client host with the
-- page's launch text (the account's login text in the started program's
-- environment), the settings made before a start, and the game's running
-- programs: checks and ends.
-- A part of the main game module: ku.lua calls it for each instance (ku,
-- kumini, kudno) with the instance's table and the base's shared helpers
-- and state, so every local here is per instance. Texts are GBK at run
-- time (the build converts this UTF-8 file).
return function(ku, shared)
  local Start, status, Release64, kNoHome = shared.Start, shared.status, shared.Release64, shared.kNoHome
  local kBadValue = shared.kBadValue

  local runnerName = "QuorvRunnerNG.exe"

  -- Any login text left in a line to be logged.
  local function Mask(text)
    text = tostring(text)
    return (text:gsub("(__LOGIN__=%{)[^}]*(%}?)", "%1***%2"))
  end

  function ku.CopyClientInfo()
    local dir = status.HomeDir .. "artist\\res\\log\\"
    Mkdir(dir)
    util.CopyFile("client_info.log", dir .. "client_info.log")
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

  -- Starts one of the game's client programs. A failure comes back with the
  -- reason the player is shown: a program missing from the game folder (a
  -- damaged or partly removed installation: repair brings it back) or one
  -- the system would not start.
  local function StartClient(exe, cmdline, label)
    local text, login = ku.SplitLaunchText(cmdline)
    if text == nil then
      Log("launch text refused: " .. Mask(cmdline))
      return false, kBadValue
    end
    local env = login ~= nil and { QM_GAME_LOGIN = login } or nil
    local dir = Release64()
    if not util.FileExists(dir .. exe) then
      Log("start " .. label .. ": missing " .. dir .. exe)
      return false, "游戏目录中缺少" .. exe .. "，请修复游戏后重试"
    end
    Log("start " .. label .. ":" .. dir .. exe .. " " .. text)
    local ok, code = Start(dir .. exe, text, dir, 1, false, nil, false, env)
    if not ok then
      Log("start " .. label .. " failed: " .. tostring(code))
      return false, exe .. "无法运行（错误码" .. tostring(code) .. "）"
    end
    return true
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
      return false, "多开程序已在运行"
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
end
