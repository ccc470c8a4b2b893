-- System and hardware queries of the util module on a worker of the real
-- launcher: the answers' shapes on this machine, the caches, and the
-- script's own logic (sums, names, the font list, the accelerator's
-- program) with the module's own helpers swapped where a machine cannot be
-- chosen.
local function numbers(...)
  for i = 1, select("#", ...) do
    if type((select(i, ...))) ~= "number" then return false end
  end
  return true
end


-- Machine and operating system.
check("resolution text", util.GetDisplayResolution():match("^%d+x%d+$") ~= nil, util.GetDisplayResolution())
eq("not a high-resolution screen offscreen", util.IsHiResDisplay(), false)
eq("IsWin10 (the layer answers as 10.0.19045)", util.IsWin10(), true)
eq("GetOSAndResolution", util.GetOSAndResolution(), "10.0.19045[" .. util.GetDisplayResolution() .. "]")
eq("no chcp here: not UTF-8", util.IsSystemEncodingUtf8(), false)
check("the probe file is gone", not util.FileExists(GetProgramFolder("wcxchcptmp")))
eq("IsOsWow64", util.IsOsWow64(), false)
eq("client key", util.GetClientKey():match("^qm%-%x+$") ~= nil, true)
eq("mac text", util.GetMacStr():match("^%x%x%x%x%x%x%x%x%x%x%x%x%x%x%x%x$") ~= nil, true)
local modes = util.EnumDisplay()
eq("display modes kept", util.EnumDisplay(), modes)
for i, m in ipairs(modes) do
  check("mode " .. i, numbers(m.width, m.height, m.bits, m.frequency))
end
local sse = { util.SSEAVXSupport() }
eq("nine feature flags", #sse, 9)
eq("SSE2 on this processor", sse[2], true)
local status = { util.GolbalMemoryStatus() }
eq("eight memory values", #status, 8)
check("memory values are numbers", numbers(unpack(status, 1, 8)))
check("physical memory", status[2] > 0 and status[3] <= status[2], status[2])
check("speed", type(util.GetSpeed()) == "number")

-- Memory type names, including the blanks of FEPROM and unknown numbers.
eq("DDR4", util.MemoryTypeName(0x1A), "DDR4")
eq("FEPROM", util.MemoryTypeName(0x0B), "FEPROM   ")
eq("reserved", util.MemoryTypeName(0x16), "Reserved")
eq("LPDDR4", util.MemoryTypeName(0x1E), "LPDDR4")
eq("unknown number", util.MemoryTypeName(0x22), "34")
eq("zero", util.MemoryTypeName(0), "0")
local speed, kind = util.GetMemoryInfo()
check("memory info", type(speed) == "number" and type(kind) == "string", tostring(kind))

-- Free space sums over the drives that tell their kind; megabytes in,
-- gigabytes out, cut to three decimals.
do
  local isSsd, freeSpace = util.IsSSD, shell.GetDiskFreespace
  util.IsSSD = function() return -1 end
  local sums = { util.GetAllFreeSpace() }
  eq("no drive answers", table.concat(sums, ","), "0,0,0,0")
  local asked = {}
  util.IsSSD = function(drive)
    asked[#asked + 1] = drive
    if drive == "\\\\.\\C:" or drive == "\\\\.\\E:" then return 1 end
    if drive == "\\\\.\\D:" then return 0 end
    return 2
  end
  local space = { ["C:\\"] = { 1536.5, 4096 }, ["E:\\"] = { 511.9, 1024 }, ["D:\\"] = { 100, 2048 } }
  shell.GetDiskFreespace = function(path) return space[path][1], space[path][2], true end
  sums = { util.GetAllFreeSpace() }
  util.IsSSD, shell.GetDiskFreespace = isSsd, freeSpace
  eq("every letter asked", #asked, 26)
  eq("first and last letter", asked[1] .. " " .. asked[26], "\\\\.\\A: \\\\.\\Z:")
  eq("solid-state free", sums[1], 2)  -- 2048.4 MB
  eq("solid-state total", sums[2], 5)
  eq("rotating free", sums[3], 0.097)
  eq("rotating total", sums[4], 2)
  check("this machine's sums", numbers(util.GetAllFreeSpace()))
end

-- The chassis type: the first number in braces.
eq("chassis from the query's output", util.ChassisTypesFromText("ChassisTypes  \r\r\n{10, 3}  \r\r\n"), 10)
eq("chassis without braces", util.ChassisTypesFromText("ChassisTypes\n3\n"), 0)
eq("chassis of nothing", util.ChassisTypesFromText(nil), 0)
do
  local file = util.CHASSIS_TYPE_FILE
  util.CHASSIS_TYPE_FILE = GetCacheFolder("chassis_type")
  eq("no chassis file", util.GetChassisTypes(), 0)
  write(util.CHASSIS_TYPE_FILE, "9\n")
  eq("chassis from the firmware file", util.GetChassisTypes(), 9)
  write(util.CHASSIS_TYPE_FILE, "laptop\n")
  eq("chassis file without a number", util.GetChassisTypes(), 0)
  util.CHASSIS_TYPE_FILE = file
  check("chassis here", type(util.GetChassisTypes()) == "number")
end

-- Fonts: "name:path" entries, anything else dropped.
do
  local t = util.ParseFontPath("A (TrueType):/usr/share/fonts/a.ttf|bad|B:C:\\fonts\\b.ttf||C (OpenType):/f/c.otf")
  local names = {}
  for k, v in pairs(t) do names[#names + 1] = k .. "=" .. v end
  table.sort(names)
  eq("font entries", table.concat(names, ";"), "A (TrueType)=/usr/share/fonts/a.ttf;C (OpenType)=/f/c.otf")
  local fonts = util.BuildFontPath()
  check("fonts of this system", type(fonts) == "table" and next(fonts) ~= nil)
  eq("font list kept", util.BuildFontPath(), fonts)
end

-- The client information table.
do
  local info = util.GetClientInfo()
  eq("client info kept", util.GetClientInfo(), info)
  check("os from the summary", type(info.os) == "string" and info.os ~= "", tostring(info.os))
  check("graphic-chip key", info["graphic-chip"] ~= nil)
  eq("display", info.display, util.GetDisplayResolution())
  eq("clientid", info.clientid, util.GetClientKey())
  check("sums", numbers(info.ssd_free, info.ssd_all, info.hhd_free, info.hhd_all))
  check("memory", type(info.memory_speed) == "number" and type(info.memory_type) == "string")
  check("chassis", type(info.ChassisTypes) == "number")
end

-- Graphics hardware.
eq("vendor type", type(util.GetGpuVenderType()), "number")
eq("nvidia test", util.IsGpuNvidia(), util.GetGpuVenderType() == 0)
eq("wine", util.IsInWineEnv(), false)
eq("display memory", type(util.GetDisplayMemory()), "number")
eq("physical memory", type(util.GetPhysicalMemory()), "number")
eq("driver version", type(util.GetGpuDriverVersion()), "string")
eq("driver date", type(util.GetGPUDriverDate()), "string")
eq("maker", type(util.GetGPUMenufacturer()), "string")
eq("description", type(util.GetGPUDescription()), "string")
eq("mesh shaders", type(util.IsSupportMeshShader()), "boolean")

-- Switches, flags, the scans.
eq("switch value", util.CefGetSwitchValue("url"), "http://quill-marsh/ui/html/lua_suites.html?suites=util_text:0,"
   .. "util_files:1,util_settings:2,util_process:3,shell:4,gather:5,util_system:1,net:0&result=scriptmods_result.json"
   .. "&timeout=170000")
eq("missing switch value", util.CefGetSwitchValue("no-such-switch"), "")
eq("has switch", util.CefHasSwitch("test-mode"), true)
util.SetIsClassic(1)
eq("classic set by a true value", util.GetIsClassic(), true)
util.SetIsClassic(nil)
eq("classic cleared", util.GetIsClassic(), false)
do
  local seen
  scan.ScanQMGame = function(...) seen = { n = select("#", ...), ... } return "scanned", 2 end
  local a, b = util.ScanQMGame(1, nil, "x")
  eq("scan answers", tostring(a) .. tostring(b), "scanned2")
  eq("scan arguments", seen.n .. tostring(seen[1]) .. tostring(seen[2]) .. tostring(seen[3]), "31nilx")
end

-- The accelerator: missing, then found under its Chinese name.
eq("no accelerator", util.GetVeloxaExe(), nil)
eq("not running", util.IsVeloxaRunning(), false)
eq("cannot start", util.StartVeloxa(), false)
do
  local named = GetProgramFolder("..\\..\\tools\\\186\204\180\168Veloxa.exe")  -- GBK
  check("stand-in in place", os.rename(GetProgramFolder("..\\..\\tools\\veloxa_stand_in"), named))
  eq("still cached", util.GetVeloxaExe(), nil)
  util.VeloxaExeChecked = nil
  local exe = util.GetVeloxaExe()
  eq("found", exe, shell.PathCanonicalize(named))
  check("canonical", exe ~= nil and not exe:find("..", 1, true), exe)
  check("started and waited for", util.StartVeloxa(nil, 0, 1))
  eq("its arguments", util.ReadAll(named .. ".args"), "/embed_id|5f1c0a9e3b7d42c8a6e19f04|/auto_acc|")
  eq("not running after", util.IsVeloxaRunning(), false)
end
