-- The shell module: paths, folders, icons, archives, adapters, and ending
-- the processes that run from a folder.
local C = ffi.C

local canon = {
  { "a/b/../c", "a\\c" },
  { "\\\\server\\share\\..\\x", "\\\\server\\x" },
  { "..", ".." },
  { "", "." },
  { "A\\\\B", "A\\B" },
  { "A\\.\\B", "A\\B" },
  { "A\\foo\\..\\B", "A\\B" },
  { "x\\\129\92\\..\\y", "x\\y" },      -- a name whose second byte is a backslash
  { "x\\\129\92\\y", "x\\\129\92\\y" },
}
for i, c in ipairs(canon) do eq("PathCanonicalize case " .. i, shell.PathCanonicalize(c[1]), c[2]) end
eq("PathCanonicalize nil", shell.PathCanonicalize(nil), nil)

local inside = {
  { "C:\\Game\\x.exe", "c:/game", true },
  { "C:\\Gamex\\a.exe", "c:\\game", false },
  { "D:\\\129\65\\x.exe", "d:\\\129\65", true },
  { "D:\\\129\65\\x.exe", "d:\\\129\97", false },  -- another character, not the same one lower-cased
  { "D:\\a\\..\\b\\x.exe", "D:\\b\\", true },
}
for i, c in ipairs(inside) do eq("IsFileInDir case " .. i, shell.IsFileInDir(c[1], c[2]), c[3]) end
eq("IsFileInDir without a folder", shell.IsFileInDir("x", nil), false)
eq("NormalizeDir", shell.NormalizeDir("C:/Game/./X"), "c:\\game\\x\\")
eq("NormalizeDir of a non-text", shell.NormalizeDir(3), nil)
eq("NormalizeFile", shell.NormalizeFile("C:/Game/../X.EXE"), "c:\\x.exe")

-- The launcher's own folder.
check("VrbRunningInDir of the program folder", shell.VrbRunningInDir(GetProgramFolder()))
check("VrbRunningInDir of the cache folder", not shell.VrbRunningInDir(GetCacheFolder()))
eq("VrbRunningInDir of nil", shell.VrbRunningInDir(nil), false)
eq("VrbRunningInDir of a short text", shell.VrbRunningInDir("C:"), false)

-- RmdirSafe.
local dir = GetCacheFolder("shell\\\211\206\\")
Mkdir(dir)
write(dir .. "keep.txt", "k")
eq("RmdirSafe without files", shell.RmdirSafe(dir, {}), false)
eq("RmdirSafe of nil", shell.RmdirSafe(nil, { "keep.txt" }), false)
eq("RmdirSafe with a missing file", shell.RmdirSafe(dir, { "keep.txt", "none.txt" }), false)
check("folder still there", util.FileExists(dir .. "keep.txt"))
eq("RmdirSafe", shell.RmdirSafe(dir, { "keep.txt" }), true)
check("folder removed", not util.DirExists(dir))

-- Icons: extracted once, then found in the cache.
local me = shell.GetModuleFileName()
local first = shell.GetIcon(me)
check("GetIcon", first ~= nil and first:find("^http://quill%-marsh%-cache/resource/%x+%.%a+$") ~= nil, first)
local picture = GetCacheFolder("resource\\" .. util.StrMd5sum(me) .. ".bmp")
check("icon picture written", util.FileExists(picture), picture)
if util.FileExists(picture) then
  local f = io.open(picture, "wb") f:write("cached") f:close()
  eq("GetIcon again", shell.GetIcon(me), first)
  eq("cached picture untouched", util.ReadAll(picture), "cached")
end

-- Archives.
eq("ZipAddMem without a zip name", shell.ZipAddMem(nil, "a", "x"), false)
eq("ZipAddMem without an archive name", shell.ZipAddMem(dir .. "a.zip", nil, "x"), false)
eq("ZipAddMem of a non-text", shell.ZipAddMem(GetCacheFolder("z.zip"), "a", 5), false)
check("ZipAddFile", shell.ZipAddFile(GetCacheFolder("z.zip"), "log.txt", GetCacheFolder("qm_0.log")))

-- Adapters: the parser on lines of the script's shape, and the system's.
local list = shell.ParseAdaptorInfo("ip=10.0.0.5,fe80::1 gateway=10.0.0.1 dns=8.8.8.8, 1.1.1.1,::1\r\n" ..
                                    "garbage\nip=192.168.1.2 gateway=192.168.1.1 dns=192.168.1.1\n")
check("ParseAdaptorInfo", list ~= nil and #list == 2 and list[1].ip == "10.0.0.5" and
      list[1].gateway == "10.0.0.1" and #list[1].dns == 2 and list[1].dns[2] == "1.1.1.1" and
      list[2].ip == "192.168.1.2", list and #list)
eq("ParseAdaptorInfo of nothing", shell.ParseAdaptorInfo(""), nil)
local adapters = shell.GetAdaptorInfo()
check("GetAdaptorInfo", adapters == nil or type(adapters) == "table")
eq("RunWshScript without a script host", shell.RunWshScript("WScript.Echo(1)", 3), nil)
check("script file written", util.FileExists(GetCacheFolder("wsh" .. cef.CURRENT_THREAD .. ".js")))

-- Modules of a folder.
local mods = GetCacheFolder("mods\\")
Mkdir(mods .. "sub\\deeper\\")
for _, n in ipairs({ "a.exe", "B.DLL", "c.txt", "sub\\d.exe", "sub\\deeper\\spare.exe" }) do write(mods .. n, "x") end
local found = shell.GetDirModules(mods:sub(1, -2), 0, { "spare%.exe$" })
table.sort(found)
local m = mods:sub(1, -2)
check("GetDirModules", #found == 3 and found[1] == m .. "\\B.DLL" and found[2] == m .. "\\a.exe" and
      found[3] == m .. "\\sub\\d.exe", table.concat(found, "|"))
eq("GetDirModules too deep", shell.GetDirModules(m, 10), nil)
eq("GetDirModules of a missing folder", shell.GetDirModules(m .. "\\none"), nil)

-- Ending the processes of a folder: real children in a GBK-named folder.
local kill = GetCacheFolder("kill\\\211\206\207\183\\")
Mkdir(kill)
local programs = { child = kill .. "child.exe", spare = kill .. "spare.exe", tool = kill .. "tool.bin" }
for _, p in pairs(programs) do
  copy("/bin/sleep", p)
  shell.Popen('chmod +x "' .. util.UTF82GBK(ToSystemPath(p)) .. '"')
end
local function started(p)
  return util.CreateProcess(p, "60") == 0 and shell.IsProcessRunning(p)
end
local function ended(p)
  for _ = 1, 5000 do
    if not shell.IsProcessRunning(p) then return true end
  end
  return false
end
check("children started", started(programs.child) and started(programs.spare))
eq("RmKillProcessInDir", shell.RmKillProcessInDir(kill, { "spare%.exe$" }), true)
check("child ended", ended(programs.child))
check("spared child still running", shell.IsProcessRunning(programs.spare))
check("tool started", started(programs.tool))
-- Not a module name: only the process-list pass finds it.
eq("RmKillProcessInDir of a folder whose processes are no modules", shell.RmKillProcessInDir(kill, { "spare" }), false)
eq("KillProcessInDir", shell.KillProcessInDir(kill, { "spare%.exe$" }), true)
check("tool ended", ended(programs.tool))
check("spared child still running after the second pass", shell.IsProcessRunning(programs.spare))
eq("KillProcessInDir without exceptions", shell.KillProcessInDir(kill), true)
check("spare ended", ended(programs.spare))
eq("KillProcessInDir of a missing folder", shell.KillProcessInDir(kill .. "none\\"), false)
eq("KillProcessInDir of a non-text", shell.KillProcessInDir(nil), false)

-- Refused folders. The native check comes first: should it fail, the
-- calls are not made at all (they would end processes of other tests).
local home = util.SHGetFolderPath(0x28)
local program = GetProgramFolder()
local link = GetCacheFolder("to_program")
shell.Popen('ln -s "' .. util.UTF82GBK(ToSystemPath(program)) .. '" "' .. util.UTF82GBK(ToSystemPath(link)) .. '"')
local refused = { "/", "\\", home, "C:\\", "c:", program, GetProgramFolder("..\\"), link }
for i, d in ipairs(refused) do
  if C.qm_is_kill_protected_folder(d) then
    eq("KillProcessInDir refuses case " .. i, shell.KillProcessInDir(d), false)
    eq("RmKillProcessInDir refuses case " .. i, shell.RmKillProcessInDir(d), false)
  else
    check("protected folder case " .. i, false, d)
  end
end
check("an ordinary folder is not protected", not C.qm_is_kill_protected_folder(kill))
