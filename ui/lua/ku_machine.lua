-- The machine checks for the main game: graphics, memory and paging file,
-- disks, screen modes, driver versions, and the signed client summary and
-- its daily report.
-- A part of the main game module: ku.lua calls it for each instance (ku,
-- kumini, kudno) with the instance's table and the base's shared helpers
-- and state, so every local here is per instance. Texts are GBK at run
-- time (the build converts this UTF-8 file).
local ffi = require("ffi")
local C = ffi.C

return function(ku, shared)
  local ToUtf8, status, FreeMB, GpuMaker = shared.ToUtf8, shared.status, shared.FreeMB, shared.GpuMaker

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
end
