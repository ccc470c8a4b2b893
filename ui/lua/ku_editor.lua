-- The main game's editor: its home test and start, its version, download,
-- install (with the clean-up inside the editor's folders), update and size.
-- A part of the main game module: ku.lua calls it for each instance (ku,
-- kumini, kudno) with the instance's table and the base's shared helpers
-- and state, so every local here is per instance. Texts are GBK at run
-- time (the build converts this UTF-8 file).
return function(ku, shared)
  local Worker, ReadAll, Download = shared.Worker, shared.ReadAll, shared.Download
  local CopyProgram, Gather, kDate, Command = shared.CopyProgram, shared.Gather, shared.kDate, shared.Command
  local Base, status, Release64, kNoHome = shared.Base, shared.status, shared.Release64, shared.kNoHome
  local kBadValue = shared.kBadValue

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
    -- The unpacker's exit code decides: a package it cannot unpack (damaged,
    -- or larger than the space left) is a failed installation.
    return util.ShellExecute("open", GetProgramFolder("7z.exe"), "x -y -tzip mapeditor.install", home, 0, 1, nil, 1)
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
end
