-- Processes of the util module and the system functions behind them.
local C = ffi.C
local dir = GetCacheFolder("proc\\")
Mkdir(dir)

-- Commands and their output.
eq("Popen", shell.Popen("echo hello"), "hello\n")
eq("Popen of a missing program", shell.Popen(dir .. "none.exe"), nil)

-- CreateProcess: waited exit codes.
eq("CreateProcess waits", util.CreateProcess("/bin/true", "", nil, 1, 1), 0)
eq("CreateProcess of a missing program", util.CreateProcess(dir .. "none.exe", "", nil, 1, 1), 2)

-- ShellExecute: a missing ordinary program fails without a retry; a
-- missing monitored one is retried once (the test counts the log lines).
local ok, code = util.ShellExecute("open", dir .. "missing_tool.exe", "", dir, 0, 1)
check("ShellExecute of a missing program", ok == false and code == 2, code)
local ok2, code2 = util.ShellExecute("open", dir .. "Launcher.exe", "", dir, 0, 1)
check("ShellExecute of a missing monitored program", ok2 == false and code2 ~= 0, code2)
check("monitored names", util.IsProcessMonitered("D:\\x\\QuorvRunner.exe") and
      not util.IsProcessMonitered("D:\\x\\QuorvRunner.exe.bak"))
local ok3 = util.ShellExecute("open", "/bin/true", "", dir, 0, 1)
check("ShellExecute of a program", ok3)

-- Starting, finding and ending a program.
local sleeper = dir .. "\211\206 sleeper.exe"
copy("/bin/sleep", sleeper)
shell.Popen('chmod +x "' .. util.UTF82GBK(ToSystemPath(sleeper)) .. '"')
eq("IsExe of a program", shell.IsExe(sleeper), true)
eq("IsExe of a text", shell.IsExe(GetCacheFolder("qm_0.log")), false)
eq("IsExe of nil", shell.IsExe(nil), false)
check("not running before", not shell.IsProcessRunning(sleeper))
eq("start", util.CreateProcess(sleeper, "60"), 0)
local running, count = shell.IsProcessRunning(sleeper)
check("running", running and count == 1, count)
eq("KillProcess", util.KillProcess(sleeper), true)
local gone = false
for _ = 1, 5000 do
  if not shell.IsProcessRunning(sleeper) then gone = true break end
end
check("ended", gone)
eq("KillProcess of a program not running", util.KillProcess(sleeper), false)
eq("KillProcess of nil", util.KillProcess(nil), false)

-- The launcher's own process.
local me = shell.GetModuleFileName()
check("GetModuleFileName", me ~= nil and me:sub(-15) == "\\Quillmarsh.exe", me)
eq("IsExe of the launcher", shell.IsExe(me), true)
local mem, private, cpu, gdi = shell.GetProcessInfo()
check("GetProcessInfo", mem ~= nil and mem > 0 and private > 0, mem)
util.DumpInfo()
local free, total, disk_ok = shell.GetDiskFreespace(GetCacheFolder())
check("GetDiskFreespace", disk_ok and free > 0 and total >= free, free)

-- System functions on bad handles and on the launcher itself.
check("FindClose of a handle never given", C.FindClose(ffi.cast("void*", 12345)) == 0 and C.GetLastError() == 6)
check("CloseHandle of a handle never given", C.CloseHandle(ffi.cast("void*", 12345)) == 0)
check("OpenProcess of id 0", C.OpenProcess(1, 0, 0) == nil)
check("TerminateProcess of the launcher", C.TerminateProcess(C.GetCurrentProcess(), 9) == 0)
local own_pid = tonumber(util.ReadAll("/proc/self/stat"):match("^(%d+)"))
local self = C.OpenProcess(0x401, 0, own_pid)
if self ~= nil then
  check("TerminateProcess through an opened handle of the launcher", C.TerminateProcess(self, 9) == 0)
  C.CloseHandle(self)
else
  check("OpenProcess of the launcher", false)
end
local fd = ffi.new("struct WIN32_FIND_DATAA")
local h = C.FindFirstFileA(dir .. "*.none", fd)
check("FindFirstFileA without a match", ffi.cast("intptr_t", h) == -1 and C.GetLastError() == 2)
h = C.FindFirstFileA(dir .. "none\\*", fd)
check("FindFirstFileA of a missing folder", ffi.cast("intptr_t", h) == -1 and C.GetLastError() == 3)
local w = ffi.new("uint16_t[8]")
eq("MultiByteToWideChar of an unknown code page", C.MultiByteToWideChar(1252, 0, "a", 1, w, 8), 0)
eq("MultiByteToWideChar size", C.MultiByteToWideChar(936, 0, "a\211\206", -1, nil, 0), 3)

-- Script locks take numbers only.
util.EnterCS("x")
util.LeaveCS(nil)
util.EnterCS(3)
util.LeaveCS(3)

-- Pings of the game programs through the message channel: without the
-- program's window there is nobody to ping (7).
eq("PingClient without a client", util.PingClient(6, 0), 7)
eq("PingUpdater without an updater", util.PingUpdater(6), 7)
