-- The shell module: processes, icons, dialogs, disks, shortcuts and
-- archives for the other modules and the pages, path canonicalisation,
-- files inside folders, ending the processes that run from a folder, and a
-- command's output. Texts are GBK; this file is ASCII only.
local ffi = require("ffi")
local bit = require("bit")
local C = ffi.C

-- The system records (util completes them once per state).
local util = util or require("util")

local shell = {}
shell.USE_INTERNAL_ZIP = true

local kDirectory = 0x10
local kProcessTerminate = 0x0001
local kProcessVmRead = 0x0010
local kProcessQueryInformation = 0x0400

local function Has(lib, name)
  local ok, f = pcall(function() return lib[name] end)
  return ok and f ~= nil
end

local function IsInvalidHandle(h)
  return ffi.cast("intptr_t", h) == -1
end

-------------------------------------------------------------------------------
-- Wrappers

function shell.GetProcessInfo()
  local memory, private = ffi.new("uint32_t[1]"), ffi.new("uint32_t[1]")
  local cpu, gdi = ffi.new("int32_t[1]"), ffi.new("int32_t[1]")
  if C.qm_get_process_info(memory, private, cpu, gdi) ~= 0 then return nil end
  return memory[0], private[0], cpu[0], gdi[0]
end

function shell.makeLink(targetExe, link, args, icon, workingDir, desc)
  local r = C.qm_make_link(targetExe, link, args, icon, workingDir, desc)
  if r ~= 0 then
    Log(string.format("shell.makeLink() failed with targetExe = %s, link = %s, args = %s, icon = %s, "
                      .. "workingDir = %s, desc = %s", tostring(targetExe), tostring(link), tostring(args),
                      tostring(icon), tostring(workingDir), tostring(desc)))
  end
  return r == 0
end

function shell.IsProcessRunning(filename)
  local pid = ffi.new("uint32_t[1]")
  local count = C.qm_is_process_running(shell.PathCanonicalize(filename), pid, 1)
  return count > 0, count
end

function shell.BrowseForFile(filter, title)
  filter = filter or "exe files\0*.lnk;*.exe\0"
  local buf = ffi.new("char[1024]")
  if not C.qm_browse_for_file(buf, 1024, filter, title) then return nil end
  return ffi.string(buf)
end

function shell.GetDiskFreespace(path)
  local free, total = ffi.new("double[1]"), ffi.new("double[1]")
  local ok = C.qm_disk_freespace(path, free, total)
  return free[0], total[0], ok
end

function shell.IsExe(path)
  if type(path) ~= "string" then return false end
  local kind = ffi.new("int32_t[1]")
  return C.qm_get_binary_type(path, kind) and (kind[0] == 0 or kind[0] == 6)
end

function shell.GetModuleFileName()
  local buf = ffi.new("char[257]")
  local n = C.GetModuleFileNameA(nil, buf, 256)
  if n == 0 then return nil end
  return ffi.string(buf)
end

function shell.Popen(cmd)
  local h = C.qm_popen(cmd)
  if h == nil then
    print("shell.Popen() failed:", cmd)
    return nil
  end
  local parts = {}
  local buf = ffi.new("char[1024]")
  while true do
    local n = C.qm_pread(h, buf, 1024)
    if n <= 0 then break end
    parts[#parts + 1] = ffi.string(buf, n)
  end
  C.qm_pclose(h)
  return table.concat(parts)
end

function shell.ZipAddMem(zipFileName, archiveName, buf)
  if zipFileName == nil then
    print("invalid zip file name")
    return false
  end
  if archiveName == nil then
    print("invalid archive name")
    return false
  end
  if type(buf) ~= "string" then
    print("buf is not string")
    return false
  end
  local status = C.qm_zip_add_mem_to_archive_file_in_place(zipFileName, archiveName, buf, #buf, nil, 0, 6)
  if status ~= 1 then
    print("failed to call ffi.C.qm_zip_add_mem_to_archive_file_in_place:", zipFileName, archiveName, #buf, status)
    return false
  end
  return true
end

function shell.ZipAddFile(zipFileName, archiveName, localFile)
  return shell.ZipAddMem(zipFileName, archiveName, util.ReadAll(localFile))
end

-- There is no command interpreter here: the trash folder is opened with
-- the desktop's opener.
function shell.OpenRecycleBin()
  C.qm_shell_execute("open", "trash:///", nil, nil, 0, 0, 0)
end

-------------------------------------------------------------------------------
-- Paths

-- The path canonicalisation is util's (util_files); shell keeps its name.
shell.PathCanonicalize = util.PathCanonicalize

function shell.NormalizeDir(dir)
  if type(dir) ~= "string" then return nil end
  return util.NormalizeDir(util.GbkLower(shell.PathCanonicalize(dir)))
end

function shell.NormalizeFile(file)
  if type(file) ~= "string" then return nil end
  return util.GbkLower(shell.PathCanonicalize(file))
end

function shell.IsFileInDir(file, dir)
  if type(file) ~= "string" or type(dir) ~= "string" then return false end
  local f, d = shell.NormalizeFile(file), shell.NormalizeDir(dir)
  return f:sub(1, #d) == d
end

function shell.VrbRunningInDir(dir)
  if dir == nil then return false end
  if #dir <= 2 then
    stp.AddScriptError("shell.VrbRunningInDir", "too short: " .. dir)
    return false
  end
  local module = shell.GetModuleFileName()
  if module == nil then return false end
  return shell.IsFileInDir(module, dir)
end

-------------------------------------------------------------------------------
-- Icons and folders

function shell.GetIcon(execFile)
  local folder = GetCacheFolder("resource\\")
  if not util.DirExists(folder) then Mkdir(folder) end
  local md5 = util.StrMd5sum(execFile)
  if md5 == nil then return nil end
  local base = folder .. md5
  local address = "http://quill-marsh-cache/resource/" .. md5
  if util.FileExists(base .. ".bmp") then return address .. ".bmp" end
  if util.FileExists(base .. ".png") then return address .. ".png" end
  if C.qm_extract_icon(execFile, base) then return address .. ".bmp" end
  if util.FileExists(base .. ".png") then return address .. ".png" end
  Log("failed call qm_extract_icon: " .. tostring(execFile))
  return nil
end

function shell.RmdirSafe(dir0, files)
  if dir0 == nil then return false end
  if files == nil or #files == 0 then
    Log("shell.RmdirSafe must specify files")
    return false
  end
  local dir = util.NormalizeDir(dir0)
  if not util.DirExists(dir) then return false end
  for _, name in ipairs(files) do
    if not util.FileExists(dir .. name) then
      Log(string.format("shell.RmdirSafe() failed: file %s doesn't exist", name))
      return false
    end
  end
  if Rmdir(dir) then
    Log(string.format("shell.RmdirSafe() %s successfully", dir))
  else
    Log(string.format("shell.RmdirSafe() %s failed", dir))
  end
  return true
end

-------------------------------------------------------------------------------
-- Ending the processes that run from a folder

local psapi, restrtmgr = nil, nil

function shell.GetPsapiDll()
  if psapi == nil then psapi = util.LoadSystemLibrary("psapi", "EnumProcesses") end
  return psapi
end

function shell.GetRestrtmgr()
  if restrtmgr == nil then restrtmgr = util.LoadSystemLibrary("Rstrtmgr", "RmStartSession") end
  return restrtmgr
end

local function Spared(path, exception)
  if type(exception) ~= "table" then return false end
  for _, pattern in ipairs(exception) do
    if path:find(pattern) then return true end
  end
  return false
end

-- Folders whose processes are never ended: the file-system root, drive
-- roots, the home folder, and any folder holding one of them or the
-- launcher itself.
local function Refused(dir, who)
  local d = shell.NormalizeDir(dir)
  local refused = d == "\\" or d:match("^%a:\\$") ~= nil
  if not refused then
    local f = (function()
      local ok, g = pcall(function() return C.qm_is_kill_protected_folder end)
      return ok and g or nil
    end)()
    refused = f == nil or f(dir)
  end
  if not refused then
    local module = shell.GetModuleFileName()
    refused = module == nil or shell.IsFileInDir(module, dir)
  end
  if refused then print(who, "refuses the folder", dir) end
  return refused
end

function shell.GetDirModules(dir, depth, exception)
  depth = depth or 0
  if depth > 9 then return nil end
  local data = ffi.new("struct WIN32_FIND_DATAA")
  local h = C.FindFirstFileA(dir .. "\\*", data)
  if IsInvalidHandle(h) then
    print("Failed to call FindFirstFileA with dir: ", dir)
    return nil
  end
  local list = {}
  repeat
    local name = ffi.string(data.cFileName)
    if bit.band(data.dwFileAttributes, kDirectory) ~= 0 then
      if name ~= "." and name ~= ".." then
        local sub = shell.GetDirModules(dir .. "\\" .. name, depth + 1, exception)
        if sub ~= nil then
          for _, p in ipairs(sub) do list[#list + 1] = p end
        end
      end
    else
      local lower = util.GbkLower(name)
      if lower:find("%.exe$") or lower:find("%.dll$") then
        local path = dir .. "\\" .. name
        if not Spared(path, exception) then list[#list + 1] = path end
      end
    end
  until C.FindNextFileA(h, data) == 0
  C.FindClose(h)
  return list
end

function shell.RmKillProcessInDir(dir, exception)
  if type(dir) ~= "string" or not util.DirExists(dir) then return false end
  if Refused(dir, "shell.RmKillProcessInDir") then return false end
  local rm = shell.GetRestrtmgr()
  if rm == nil or not (Has(rm, "RmStartSession") and Has(rm, "RmRegisterResources") and Has(rm, "RmGetList")) then
    print("Restart Manager not found.")
    return false
  end
  local modules = shell.GetDirModules(dir, 0, exception)
  if modules == nil then return false end
  local wide = {}
  local names = ffi.new("const uint16_t*[?]", #modules + 1)
  for i, m in ipairs(modules) do
    wide[i] = util.GBK2UTF16(m)
    names[i - 1] = wide[i]
  end
  local session = ffi.new("uint32_t[1]")
  local key = ffi.new("uint16_t[33]")
  local r = rm.RmStartSession(session, 0, key)
  if r ~= 0 then
    print("Failed to call RmStartSession(): ", r)
    return false
  end
  local result = false
  local ok = pcall(function()
    r = rm.RmRegisterResources(session[0], #modules, names, 0, nil, 0, nil)
    if r ~= 0 then
      print("Failed to call RmRegisterResources(): ", r)
      return
    end
    local needed, count, reasons = ffi.new("uint32_t[1]"), ffi.new("uint32_t[1]", 100), ffi.new("uint32_t[1]")
    local infos = ffi.new("struct RM_PROCESS_INFO[100]")
    r = rm.RmGetList(session[0], needed, count, infos, reasons)
    if r ~= 0 then
      print("Failed to call RmGetList(): ", r)
      return
    end
    local times = ffi.new("struct FILETIME[4]")
    for i = 0, count[0] - 1 do
      local info = infos[i]
      local h = C.OpenProcess(kProcessTerminate + kProcessQueryInformation, 0, info.Process.dwProcessId)
      if h ~= nil then
        if C.GetProcessTimes(h, times, times + 1, times + 2, times + 3) ~= 0 and
            C.CompareFileTime(times, info.Process.ProcessStartTime) == 0 then
          if C.TerminateProcess(h, 9) ~= 0 then
            result = true
          else
            print("Failed to kill process.")
          end
        end
        C.CloseHandle(h)
      end
    end
  end)
  if Has(rm, "RmEndSession") then rm.RmEndSession(session[0]) end
  return ok and result
end

function shell.KillProcessInDir(dir, exception)
  if type(dir) ~= "string" or not util.DirExists(dir) then return false end
  if Refused(dir, "shell.KillProcessInDir") then return false end
  if shell.RmKillProcessInDir(dir, exception) then return true end
  local lib = shell.GetPsapiDll()
  if lib == nil then
    print("KillProcessInDir", " no psapi found ")
    return false
  end
  local ids = ffi.new("uint32_t[1024]")
  local bytes = ffi.new("uint32_t[1]")
  if lib.EnumProcesses(ids, 1024 * 4, bytes) == 0 then
    print("KillProcessInDir", "EnumProcesses() failed")
    return false
  end
  local buf = ffi.new("char[1024]")
  for i = 0, bytes[0] / 4 - 1 do
    local h = C.OpenProcess(kProcessQueryInformation + kProcessVmRead + kProcessTerminate, 0, ids[i])
    if h ~= nil then
      local n = lib.GetModuleFileNameExA(h, nil, buf, 1024)
      if n > 0 then
        local path = ffi.string(buf, n)
        if not Spared(path, exception) and shell.IsFileInDir(path, dir) then
          print("KillProcessInDir", path)
          if C.TerminateProcess(h, 9) == 0 then print("KillProcessInDir", "failed to end", path) end
        end
      end
      C.CloseHandle(h)
    end
  end
  return true
end

-------------------------------------------------------------------------------
-- Scripts and network adapters

function shell.RunWshScript(script, timeout)
  local index = cef and cef.CURRENT_THREAD or 0
  local file = GetCacheFolder("wsh" .. index .. ".js")
  local f = io.open(file, "wb")
  if f == nil then return nil end
  f:write(script)
  f:close()
  local cmd
  if timeout ~= nil then
    cmd = string.format("cscript /nologo /T:%d", timeout) .. ' "' .. file .. '"'
  else
    cmd = 'cscript /nologo "' .. file .. '"'
  end
  return shell.Popen(cmd)
end

local function DottedQuads(list)
  local out = {}
  for _, item in ipairs(util.Split(util.Trim(list), ",", true)) do
    item = util.Trim(item)
    if item:match("%d+%.%d+.%d+.%d+") then out[#out + 1] = item end
  end
  return out
end

-- Entries from the lines "ip=... gateway=... dns=...", in order.
function shell.ParseAdaptorInfo(output)
  if output == nil or output == "" then return nil end
  local list = {}
  for line in output:gmatch("[^\r\n]+") do
    local ip, gateway, dns = line:match("ip=%s*(.+)%s+gateway=%s*(.+)%s+dns=%s*(.+)")
    if ip ~= nil then
      list[#list + 1] = { ip = DottedQuads(ip)[1], gateway = DottedQuads(gateway)[1], dns = DottedQuads(dns) }
    end
  end
  return list
end

-- The same lines made from the system's own tables: the IPv4 addresses of
-- each interface, its default gateways (/proc/net/route) and the DNS
-- servers (/etc/resolv.conf); interfaces lacking any of the three are
-- skipped.
local function AdaptorLines()
  local dns = {}
  for line in (util.ReadAll("/etc/resolv.conf") or ""):gmatch("[^\n]+") do
    local server = line:match("^%s*nameserver%s+(%d+%.%d+%.%d+%.%d+)")
    if server ~= nil then dns[#dns + 1] = server end
  end
  local gateways = {}
  for line in (util.ReadAll("/proc/net/route") or ""):gmatch("[^\n]+") do
    local iface, dest, gw = line:match("^(%S+)%s+(%x+)%s+(%x+)")
    if iface ~= nil and dest == "00000000" and gw ~= "00000000" then
      local n = tonumber(gw, 16)
      local text = string.format("%d.%d.%d.%d", n % 256, math.floor(n / 256) % 256,
                                 math.floor(n / 65536) % 256, math.floor(n / 16777216) % 256)
      gateways[iface] = gateways[iface] or {}
      table.insert(gateways[iface], text)
    end
  end
  local addresses, order = {}, {}
  for line in (shell.Popen("ip -o -4 addr show") or ""):gmatch("[^\n]+") do
    local iface, addr = line:match("^%d+:%s+(%S+)%s+inet%s+(%d+%.%d+%.%d+%.%d+)")
    if iface ~= nil then
      if addresses[iface] == nil then
        addresses[iface] = {}
        order[#order + 1] = iface
      end
      table.insert(addresses[iface], addr)
    end
  end
  local out = {}
  for _, iface in ipairs(order) do
    if gateways[iface] ~= nil and #dns > 0 then
      out[#out + 1] = "ip=" .. table.concat(addresses[iface], ",") .. " gateway=" ..
                      table.concat(gateways[iface], ",") .. " dns=" .. table.concat(dns, ",")
    end
  end
  return table.concat(out, "\n")
end

-- The setting "NetAdaptors" (setting.ini, Global) replaces the system's
-- tables: adaptors separated by "|", each "ip=... gateway=... dns=a,b" (a DNS
-- server may carry ":port"). Tests point the diagnosis at loopback with it.
function shell.GetAdaptorInfo()
  local given = util.GetSetting("NetAdaptors")
  if type(given) == "string" and given ~= "" then
    return shell.ParseAdaptorInfo((given:gsub("|", "\n")))
  end
  return shell.ParseAdaptorInfo(AdaptorLines())
end

return shell
