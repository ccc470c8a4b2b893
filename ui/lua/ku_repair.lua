-- The main game's repairs: the repair tools, the seed files and their
-- addresses, the repair of each edition and of the editor, and the crash
-- dump advice of the repair tool.
-- A part of the main game module: ku.lua calls it for each instance (ku,
-- kumini, kudno) with the instance's table and the base's shared helpers
-- and state, so every local here is per instance. Texts are GBK at run
-- time (the build converts this UTF-8 file).
local json = require("json")
local ffi = require("ffi")
local bit = require("bit")

return function(ku, shared)
  local Worker, ReadAll, CopyProgram, Gather = shared.Worker, shared.ReadAll, shared.CopyProgram, shared.Gather
  local kDate, Command, status, Release64 = shared.kDate, shared.Command, shared.status, shared.Release64
  local SettingsFile, kNoHome, kBadValue = shared.SettingsFile, shared.kNoHome, shared.kBadValue
  local RepairHome, IsClassic = shared.RepairHome, shared.IsClassic

  -- The seed names of the repair modules: one global table of constants that
  -- the three instances share (the first instance makes it).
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

  -- Whether a folder on the way from home to a file below it is a link:
  -- what is removed there would be removed wherever the link leads.
  local kInvalidAttributes, kReparsePoint = 0xFFFFFFFF, 0x400
  local function ThroughLink(home, folders)
    local path = home
    for _, name in ipairs(folders) do
      path = path .. name
      local a = ffi.C.GetFileAttributesA(path)
      if a ~= kInvalidAttributes and bit.band(a, kReparsePoint) ~= 0 then return true end
      path = path .. "\\"
    end
    return false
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
    if ThroughLink(home, { "artist", "res" }) then
      Log("crash advice: artist\\res leads elsewhere, its dumpadvice_tmp.txt is left in place")
    else
      util.OsRemove(file)
    end
    return true, json.encode(text)
  end
end
