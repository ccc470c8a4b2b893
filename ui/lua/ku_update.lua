-- The main game's updates: the updater and its patch modes, the in-house
-- version switch, the clean-up before and the work after an update (the
-- launcher's copy in the home), and the in-house cloud resources.
-- A part of the main game module: ku.lua calls it for each instance (ku,
-- kumini, kudno) with the instance's table and the base's shared helpers
-- and state, so every local here is per instance. Texts are GBK at run
-- time (the build converts this UTF-8 file).
local ffi = require("ffi")
local C = ffi.C

return function(ku, shared)
  local Export, ReadAll, Download, Gather = shared.Export, shared.ReadAll, shared.Download, shared.Gather
  local kDate, Command, status, Release64 = shared.kDate, shared.Command, shared.status, shared.Release64
  local kNoHome, kBadValue, GpuMaker = shared.kNoHome, shared.kBadValue, shared.GpuMaker
  local IsClassic = shared.IsClassic

  local function WriteAll(file, data)
    local f = util.IoOpen(file, "wb")
    if f == nil then return false end
    f:write(data)
    f:close()
    return true
  end

  local function ClientKey()
    return util.GetClientKey()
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
    local params = Command(parts)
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

  function ku.GetCloudEnv()
    local zip = GetCacheFolder("ku\\vrb_resources.zip")
    Mkdir(GetCacheFolder("ku\\"))
    if not Download(ku.CLOUD_ENV_URL, zip, 600) then return false, "下载失败" end
    if not util.Unzip(zip, GetCacheFolder("ku\\")) then return false, "解压失败" end
    return GetCacheFolder("ku\\vrb_resources\\")
  end
end
