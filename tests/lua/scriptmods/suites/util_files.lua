-- File and folder functions of the util module, on real files under a
-- folder with a GBK name in the cache folder.
local base = GetCacheFolder("files\\\211\206\207\183\\")
Rmdir(base)
check("make the GBK folder", Mkdir(base) and util.DirExists(base), base)

local function chmod_read_only(path)
  shell.Popen('chmod a-w "' .. util.UTF82GBK(ToSystemPath(path)) .. '"')
end

-- Existence.
write(base .. "a.txt", "alpha")
check("FileExists", util.FileExists(base .. "a.txt"))
check("FileExists of a folder", not util.FileExists(base))
check("DirExists", util.DirExists(base) and not util.DirExists(base .. "none\\"))

-- MoveFile: missing source, plain move, onto a read-only target.
check("MoveFile of a missing file", not util.MoveFile(base .. "none.txt", base .. "b.txt"))
check("MoveFile", util.MoveFile(base .. "a.txt", base .. "b.txt"))
eq("moved content", util.ReadAll(base .. "b.txt"), "alpha")
check("source gone", not util.FileExists(base .. "a.txt"))
write(base .. "target.txt", "old")
chmod_read_only(base .. "target.txt")
check("target is read-only", bit.band(ffi.C.GetFileAttributesA(base .. "target.txt"), 1) == 1)
check("MoveFile onto a read-only target", util.MoveFile(base .. "b.txt", base .. "target.txt"))
eq("target replaced", util.ReadAll(base .. "target.txt"), "alpha")

-- IoOpen clears the attribute of a file it must write.
chmod_read_only(base .. "target.txt")
local f = util.IoOpen(base .. "target.txt", "wb")
check("IoOpen of a read-only file", f ~= nil)
if f then f:write("new") f:close() end
eq("written", util.ReadAll(base .. "target.txt"), "new")
eq("IoOpen in a missing folder", util.IoOpen(base .. "none\\x.txt", "wb"), nil)

-- OsRemove, ReadAll, CopyFile, RenameFile.
eq("OsRemove of a missing file", util.OsRemove(base .. "none.txt"), true)
check("OsRemove", util.OsRemove(base .. "target.txt") and not util.FileExists(base .. "target.txt"))
eq("ReadAll of a missing file", util.ReadAll(base .. "none.txt"), nil)
write(base .. "src.bin", string.rep("\0\1\2\255", 3000))
eq("CopyFile of a missing source", util.CopyFile(base .. "none.bin", base .. "dst.bin"), nil)
eq("CopyFile into a missing folder", util.CopyFile(base .. "src.bin", base .. "none\\dst.bin"), nil)
eq("CopyFile", util.CopyFile(base .. "src.bin", base .. "dst.bin"), true)
eq("copied bytes", util.ReadAll(base .. "dst.bin"), util.ReadAll(base .. "src.bin"))
check("RenameFile onto an existing file", not util.RenameFile(base, "src.bin", "dst.bin"))
check("RenameFile of a missing file", not util.RenameFile(base, "none.bin", "x.bin"))
check("RenameFile", util.RenameFile(base, "src.bin", "\129\92.bin") and util.FileExists(base .. "\129\92.bin"))

-- ReadFile / WriteFile: UTF-8 on disk, GBK and %-codes in the script.
util.WriteFile(base .. "page.txt", "\211\206\207\183%0A{x}")
eq("WriteFile writes UTF-8", util.ReadAll(base .. "page.txt"), "\230\184\184\230\136\143\n{x}")
eq("ReadFile", util.ReadFile(base .. "page.txt"), "\211\206\207\183%0A%7Bx%7D")
eq("ReadFile of a missing file", util.ReadFile(base .. "none.txt"), nil)

-- ListDir, ListDirRec, CopyDirRec.
Mkdir(base .. "tree\\Sub\\")
write(base .. "tree\\One.TXT", "12345")
write(base .. "tree\\Sub\\\129\65.dat", "x")
local names = {}
for _, e in ipairs(util.ListDir(base .. "tree")) do names[e.name] = e end
check("ListDir dots", names["."] and names["."].isDir and names[".."] and names[".."].isDir)
check("ListDir file", names["One.TXT"] and not names["One.TXT"].isDir and names["One.TXT"].size == 5)
check("ListDir folder", names["Sub"] and names["Sub"].isDir)
local missing = util.ListDir(base .. "none")
check("ListDir of a missing folder", #missing == 1 and missing[1].name == "" and not missing[1].isDir and
      missing[1].size == 0, #missing)
local rec = util.ListDirRec(base .. "tree")
table.sort(rec)
local lbase = util.GbkLower(base)
eq("ListDirRec count", #rec, 2)
eq("ListDirRec file", rec[1], lbase .. "tree\\one.txt")
eq("ListDirRec GBK name kept", rec[2], lbase .. "tree\\sub\\\129\65.dat")
local none = util.ListDirRec(base .. "None")
check("ListDirRec of a missing folder", #none == 1 and none[1] == lbase .. "none\\", none[1])
util.CopyDirRec(base, base .. "copy/", "tree")
eq("CopyDirRec file", util.ReadAll(base .. "copy\\tree\\one.txt"), "12345")
eq("CopyDirRec nested", util.ReadAll(base .. "copy\\tree\\sub\\\129\65.dat"), "x")

-- Zip archives: made by the shell module, opened by util.Unzip.
check("ZipAddMem", shell.ZipAddMem(base .. "a.zip", "in/z.txt", "zipped"))
check("Unzip", util.Unzip(base .. "a.zip", base .. "out\\"))
eq("unzipped", util.ReadAll(base .. "out\\in\\z.txt"), "zipped")
check("Unzip of a missing archive", not util.Unzip(base .. "none.zip", base .. "out\\"))

-- Full paths and shell folders.
local full, part = util.GetFullPathName("C:\\a\\..\\b\\.\\c.txt")
eq("GetFullPathName", full, "C:\\b\\c.txt")
eq("GetFullPathName file part", part, "c.txt")
local rel = util.GetFullPathName("x\\y")
check("GetFullPathName of a relative path", rel ~= nil and rel:sub(-4) == "\\x\\y", rel)
local home = util.SHGetFolderPath(0x28)
check("home folder", home ~= nil and home:sub(-5) == "\\home", home)
eq("unknown shell folder", util.SHGetFolderPath(0x77), nil)
local quick = util.GetQuickLaunchPath()
check("quick launch", quick ~= nil and quick:find("\\Microsoft\\Internet Explorer\\Quick Launch\\$") ~= nil, quick)
eq("GetFinalPath of a missing shortcut", util.GetFinalPath(base .. "none.lnk"), nil)
shell.makeLink(base .. "tree\\One.TXT", base .. "one.lnk", "", "", base, "")
eq("GetFinalPath", util.GetFinalPath(base .. "one.lnk"), base .. "tree\\One.TXT")

-- The game's configuration file and the edition checks.
local game = base .. "game\\"
Mkdir(game .. "program\\")
local xml = "<GameConfig>\n\t<LiteConfig>\n\t\t<LiteFlag value=\"1\"/>\n\t\t<Name value=\"\230\184\184 a/b\"/>\n" ..
            "\t\t<On value=\"true\"/>\n\t</LiteConfig>\n</GameConfig>"
write(game .. "program\\settingTemplate.xml", xml)
local t = util.LoadConfigXml(game .. "program\\settingTemplate.xml")
eq("LoadConfigXml number", t.LiteConfig and t.LiteConfig.LiteFlag, 1)
eq("LoadConfigXml text", t.LiteConfig and t.LiteConfig.Name, "\211\206 a%2fb")
eq("LoadConfigXml boolean", t.LiteConfig and t.LiteConfig.On, true)
check("LoadConfigXml of a missing file", next(util.LoadConfigXml(game .. "none.xml")) == nil)
check("IsPathKuMini", util.IsPathKuMini(game) and util.IsPathKuMini(game .. "program\\..\\"))
check("IsPathKuDNO", not util.IsPathKuDNO(game))
check("IsPathKuMini of a folder without the file", not util.IsPathKuMini(base))
check("SaveConfigXml", util.SaveConfigXml(base .. "saved.xml", { DNOSetting = { DNOFLag = 1 } }))
local saved = util.ReadAll(base .. "saved.xml")
eq("SaveConfigXml text", saved, "<GameConfig>\n\t<DNOSetting>\n\t\t<DNOFLag value=\"1\"/>\n" ..
   "\t</DNOSetting>\n</GameConfig>")
check("SaveConfigXml with texts", util.SaveConfigXml(game .. "program\\settingTemplate.xml",
      { DNOSetting = { DNOFLag = 1, P = "\211\206 a%2fb" } }))
local back = util.LoadConfigXml(game .. "program\\settingTemplate.xml")
eq("SaveConfigXml round trip", back.DNOSetting and back.DNOSetting.P, "\211\206 a%2fb")
check("IsPathKuDNO after saving", util.IsPathKuDNO(game))

-- Registry: a value that is not there.
eq("RegGetValue of a missing value", util.RegGetValue("Software\\QmTestNone", "x"), nil)

-- The global copy.
copy(base .. "saved.xml", base .. "copied.xml")
eq("copy", util.ReadAll(base .. "copied.xml"), saved)
copy(base .. "none.xml", base .. "copied2.xml")
check("copy of a missing file", not util.FileExists(base .. "copied2.xml"))
