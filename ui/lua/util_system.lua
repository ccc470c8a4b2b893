-- System queries of the util module: diagnostics, the machine, its
-- displays, disks, memory and graphics hardware, the launcher's switches and
-- flags, and the publisher's network accelerator.
-- Built on util, util_files, util_settings, util_process and shell; this
-- file is ASCII only.
local ffi = require("ffi")
local util = require("util")
local C = ffi.C

local Export = util.Export

-------------------------------------------------------------------------------
-- Diagnostics

function util.GetOSVersion()
  local major, minor, build = ffi.new("int32_t[1]"), ffi.new("int32_t[1]"), ffi.new("int32_t[1]")
  C.qm_get_os_version(major, minor, build)
  return string.format("%d.%d.%d", major[0], minor[0], build[0])
end

function util.DumpInfo()
  local memory, private, cpu, gdi = nil, nil, nil, nil
  if shell and shell.GetProcessInfo then memory, private, cpu, gdi = shell.GetProcessInfo() end
  if memory == nil then
    Log("util.DumpInfo(): no process information")
    return
  end
  Log(string.format("memory = %.1f M, private memory = %.1f M, cpu = %d, gdi = %d",
                    memory / 1048576, private / 1048576, cpu, gdi))
end

function util.CheckErrorReport()
  return util.FileExists(GetCacheFolder("0.dmp"))
end

function util.SendErrorReport(msg) end

-------------------------------------------------------------------------------
-- System and hardware queries. The caches are per worker (each worker's
-- state has its own copy of this module).

local infotbl = nil
local DisplaySetting = nil
local systemEncoding = nil

local function BufferText(fill, size)
  local buf = ffi.new("char[?]", size)
  fill(buf, size)
  return ffi.string(buf)
end

function util.GetClientKey() return BufferText(C.qm_get_client_key, 64) end
function util.GetMacStr() return BufferText(C.qm_get_mac_str, 32) end

local SM_CXSCREEN, SM_CYSCREEN = 0, 1

function util.GetDisplayResolution()
  return string.format("%dx%d", C.GetSystemMetrics(SM_CXSCREEN), C.GetSystemMetrics(SM_CYSCREEN))
end

function util.IsHiResDisplay()
  return C.GetSystemMetrics(SM_CXSCREEN) >= 3840 or C.GetSystemMetrics(SM_CYSCREEN) >= 3840
end

function util.EnumDisplay()
  if DisplaySetting ~= nil then return DisplaySetting end
  local room = 4096
  local width, height = ffi.new("int32_t[?]", room), ffi.new("int32_t[?]", room)
  local frequency, bits = ffi.new("int32_t[?]", room), ffi.new("int32_t[?]", room)
  local n = C.qm_enum_display(room, width, height, frequency, bits)
  local modes = {}
  for i = 0, n - 1 do
    modes[#modes + 1] = { width = width[i], height = height[i], bits = bits[i], frequency = frequency[i] }
  end
  DisplaySetting = modes
  return modes
end

local function OsVersionNumbers()
  local major, minor, build = ffi.new("int32_t[1]"), ffi.new("int32_t[1]"), ffi.new("int32_t[1]")
  C.qm_get_os_version(major, minor, build)
  return major[0], minor[0], build[0]
end

function util.GetOSAndResolution()
  return string.format("%s[%s]", util.GetOSVersion(), util.GetDisplayResolution())
end

function util.IsWin10()
  local major, _, build = OsVersionNumbers()
  Log(string.format("win major:%d, build%d", major, build))
  return major == 10
end

function util.IsOsWow64() return C.qm_is_os_wow64() end

-- "chcp" is a built-in of the Windows command interpreter; where it is
-- missing the file never appears and the answer is false.
function util.IsSystemEncodingUtf8()
  if systemEncoding == nil then
    C.qm_ExecCmdSilent("chcp >> wcxchcptmp")
    local text = util.ReadAll("wcxchcptmp") or ""
    os.remove("wcxchcptmp")
    text = text:lower()
    Log("SystemEncoding:" .. text)
    systemEncoding = text
  end
  local t = systemEncoding
  local utf8 = t:find("65001", 1, true) ~= nil or t:find("utf8", 1, true) ~= nil
      or t:find("utf-8", 1, true) ~= nil or t:find("utf_8", 1, true) ~= nil
  return utf8 and util.IsWin10()
end

function util.SSEAVXSupport()
  local flags = ffi.new("bool[9]")
  C.qm_sse_avx_support(flags + 0, flags + 1, flags + 2, flags + 3, flags + 4, flags + 5, flags + 6, flags + 7,
                       flags + 8)
  return flags[0], flags[1], flags[2], flags[3], flags[4], flags[5], flags[6], flags[7], flags[8]
end

function util.GolbalMemoryStatus()
  local load = ffi.new("int32_t[1]")
  local v = ffi.new("uint64_t[7]")
  C.qm_get_memory_status(load, v + 0, v + 1, v + 2, v + 3, v + 4, v + 5, v + 6)
  return load[0], tonumber(v[0]), tonumber(v[1]), tonumber(v[2]), tonumber(v[3]), tonumber(v[4]),
         tonumber(v[5]), tonumber(v[6])
end

-- 1 solid-state, 0 rotating, anything else no answer.
function util.IsSSD(drive) return C.qm_is_driver_ssd(drive) end

local function FloorTo3(x) return math.floor(x * 1000) / 1000 end

function util.GetAllFreeSpace()
  local ssdFree, ssdAll, hddFree, hddAll = 0, 0, 0, 0
  for code = string.byte("A"), string.byte("Z") do
    local letter = string.char(code)
    local kind = util.IsSSD("\\\\.\\" .. letter .. ":")
    if kind == 1 or kind == 0 then
      local free, total = shell.GetDiskFreespace(letter .. ":\\")
      if kind == 1 then
        ssdFree, ssdAll = ssdFree + free, ssdAll + total
      else
        hddFree, hddAll = hddFree + free, hddAll + total
      end
    end
  end
  return FloorTo3(ssdFree / 1024), FloorTo3(ssdAll / 1024), FloorTo3(hddFree / 1024), FloorTo3(hddAll / 1024)
end

local MEMORY_TYPE_NAMES = {
  [0x01] = "Other", [0x02] = "Unknown", [0x03] = "DRAM", [0x04] = "EDRAM", [0x05] = "VRAM", [0x06] = "SRAM",
  [0x07] = "RAM", [0x08] = "ROM", [0x09] = "FLASH", [0x0A] = "EEPROM", [0x0B] = "FEPROM   ", [0x0C] = "EPROM",
  [0x0D] = "CDRAM", [0x0E] = "3DRAM", [0x0F] = "SDRAM", [0x10] = "SGRAM", [0x11] = "RDRAM", [0x12] = "DDR",
  [0x13] = "DDR2", [0x14] = "DDR2 FB-DIMM", [0x15] = "Reserved", [0x16] = "Reserved", [0x17] = "Reserved",
  [0x18] = "DDR3", [0x19] = "FBD2", [0x1A] = "DDR4", [0x1B] = "LPDDR", [0x1C] = "LPDDR2", [0x1D] = "LPDDR3",
  [0x1E] = "LPDDR4",
}

function util.MemoryTypeName(t) return MEMORY_TYPE_NAMES[t] or tostring(t) end

function util.GetMemoryInfo()
  local speed, kind = ffi.new("int32_t[1]"), ffi.new("int32_t[1]")
  C.qm_get_memory_info(speed, kind)
  return speed[0], util.MemoryTypeName(kind[0])
end

-- The first number in braces of the system enclosure query's output.
function util.ChassisTypesFromText(text)
  return tonumber(tostring(text or ""):match("{%s*(%d+)")) or 0
end

-- The system enclosure query ("wmic systemenclosure Get ChassisTypes")
-- has no counterpart here; the firmware's chassis type, the number it
-- reports, is in this file.
util.CHASSIS_TYPE_FILE = "/sys/class/dmi/id/chassis_type"

function util.GetChassisTypes()
  local text = util.ReadAll(util.CHASSIS_TYPE_FILE)
  if text == nil then return 0 end
  return util.ChassisTypesFromText("{" .. text .. "}")
end

-- The bytes per second received since the last ask (the sent figure is dropped).
function util.GetSpeed()
  local recv, sent = ffi.new("uint32_t[1]"), ffi.new("uint32_t[1]")
  C.qm_get_speed(recv, sent)
  return recv[0]
end

-- "name:path|name:path..." to a table; entries that do not split into
-- exactly two parts at ':' are dropped.
function util.ParseFontPath(text)
  local fonts = {}
  for entry in (text .. "|"):gmatch("([^|]*)|") do
    local parts = util.Split(entry, ":", true)
    if #parts == 2 then fonts[parts[1]] = parts[2] end
  end
  return fonts
end

function util.BuildFontPath()
  if util.FontPathCache ~= nil then return util.FontPathCache end
  local size = 4096 * 400
  local buf = ffi.new("char[?]", size)
  local outLen = ffi.new("int32_t[1]")
  local r = C.qm_build_font_path(buf, size, outLen)
  if r == -2 then
    size = outLen[0] + 2
    buf = ffi.new("char[?]", size)
    r = C.qm_build_font_path(buf, size, outLen)
    if r < 0 then
      Log("failed to call qm_build_font_path(2nd)")
      return nil
    end
  elseif r < 0 then
    Log("failed to call qm_build_font_path")
    return nil
  end
  util.FontPathCache = util.ParseFontPath(ffi.string(buf))
  return util.FontPathCache
end

function util.GetClientInfo()
  if infotbl ~= nil then return infotbl end
  local t = {}
  local summary = BufferText(C.qm_get_client_info, 1024)
  for key, value in summary:gmatch("([%w%-]+)=([^;]*)") do t[key] = value end
  t.display = util.GetDisplayResolution()
  t.pagefile = util.RegGetValue("SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management\\",
                                "PagingFiles")
  t.clientid = util.GetClientKey()
  t.ChassisTypes = util.GetChassisTypes()
  t.ssd_free, t.ssd_all, t.hhd_free, t.hhd_all = util.GetAllFreeSpace()
  t.memory_speed, t.memory_type = util.GetMemoryInfo()
  infotbl = t
  return t
end

-- Graphics hardware.
local function Text(p) if p == nil then return "" end return ffi.string(p) end

function util.GetGpuVenderType() return C.qm_getGpuVenderType() end
function util.IsGpuNvidia() return C.qm_getGpuVenderType() == 0 end
function util.GetRarIrPerf() return C.qm_getRarIrPerf() end
function util.IsInWineEnv() return C.qm_IsInWine() end
function util.CheckMeshshader() return C.qm_check_meshshader() end
function util.IsSupportMeshShader() return C.qm_IsSupportMeshShader() end
function util.enableDLSS2() return C.qm_enable_dlss2() end

function util.GetDisplayMemory()
  local v = C.qm_get_display_memory()
  Log("Get Display Memory: " .. tostring(v))
  return v
end

function util.GetPhysicalMemory()
  local v = C.qm_get_physical_memory()
  Log("Get Physical Memory: " .. tostring(v))
  return v
end

function util.GetGpuDriverVersion()
  local v = Text(C.qm_get_gpu_driver_version())
  Log("GetGpuDriverVersion: " .. v)
  return v
end

function util.GetGPUDriverDate()
  local v = Text(C.qm_get_date_str())
  Log("GetGpuDriverDate: " .. v)
  return v
end

function util.GetGPUMenufacturer()
  local v = Text(C.qm_get_gpu_menufacturer())
  Log("GetGpuMenufacturer: " .. v)
  return v
end

function util.GetGPUDescription()
  local v = Text(C.qm_get_gpu_description())
  Log("GetGpuDriverDescription: " .. v)
  return v
end

-- Launcher switches, flags and the shell.
function util.CefGetSwitchValue(name)
  local buf = ffi.new("char[1024]")
  C.qm_cef_get_switch_value(name, buf, 1024)
  return ffi.string(buf)
end

function util.CefHasSwitch(name) return C.qm_cef_has_switch(name) end
function util.SetIsClassic(isclas) C.qm_SetIsRqo(isclas and true or false) end
function util.GetIsClassic() return C.qm_GetIsRqo() end
function util.SetIsNewRtSwitch(b) C.qm_SetIsNewRtSwitch(b and true or false) end

function util.ShowNotificationIconInfo(info)
  local f = Export("qm_show_notificationicon_info")
  if f ~= nil then return f(info) end
end

function util.CheckIsGameShelfHostExist() return C.qm_CheckIsGameShelfHostExist() end

-- The publisher's network accelerator, when installed beside the launcher.
local VELOXA_EMBED_ID = "5f1c0a9e3b7d42c8a6e19f04"
local VELOXA_PATHS = {
  "..\\..\\tools\\HarrowinVeloxa.exe",
  "..\\..\\tools\\\186\204\180\168Veloxa.exe",  -- the Chinese name, in GBK
  "..\\..\\..\\Veloxa\\harrowin_veloxa.exe",
}

function util.GetVeloxaExe()
  if util.VeloxaExeChecked then return util.VeloxaExe end
  for _, p in ipairs(VELOXA_PATHS) do
    local path = shell.PathCanonicalize(GetProgramFolder(p))
    if util.FileExists(path) then
      util.VeloxaExe = path
      break
    end
  end
  util.VeloxaExeChecked = true
  return util.VeloxaExe
end

function util.StartVeloxa(...)
  local exe = util.GetVeloxaExe()
  if exe == nil then
    print("can't find veloxa")
    return false
  end
  return util.ShellExecute("open", exe, '/embed_id "' .. VELOXA_EMBED_ID .. '" /auto_acc', ...)
end

function util.IsVeloxaRunning()
  local exe = util.GetVeloxaExe()
  if exe == nil then return false end
  return (shell.IsProcessRunning(exe))
end

return util
