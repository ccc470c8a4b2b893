-- Settings of the util module: the launcher's "setting.ini" (written by the
-- test before the start) and the INI reader on its own files.
local settings_file = GetProgramFolder("..\\..\\setting.ini")

eq("GetSetting number", util.GetSetting("InstalledFromPID"), 8)
eq("InstalledFromPID", util.InstalledFromPID(), 8)
eq("GetSetting missing key", util.GetSetting("NoSuchKey"), nil)
eq("GetSetting whole section", type(util.GetSetting()), "table")
eq("IsInInner", util.IsInInner(), false)
eq("IsNoDLPatcher", util.IsNoDLPatcher(), true)
eq("ModSkipHardWareCheck", util.ModSkipHardWareCheck(), false)
eq("GetModDataXMLUrl", util.GetModDataXMLUrl(), "https://mods.test/list.xml")
eq("IsEnableMod", util.IsEnableMod(), true)
eq("FirstTimeLaunched", type(util.FirstTimeLaunched()), "boolean")

-- AddSetting rewrites the file; the next read sees the value.
check("AddSetting", util.AddSetting("AddedKey", "v 1"))
eq("GetSetting after AddSetting", util.GetSetting("AddedKey"), "v 1")
eq("other values kept", util.GetSetting("InstalledFromPID"), 8)

-- Without the file: nil and false, and nothing is created.
check("move the settings away", os.rename(settings_file, settings_file .. ".away"))
eq("GetSetting without a file", util.GetSetting("InstalledFromPID"), nil)
eq("AddSetting without a file", util.AddSetting("x", 1), false)
check("no file created", not util.FileExists(settings_file))
check("move the settings back", os.rename(settings_file .. ".away", settings_file))

-- The reader on a file of cases.
local ini = GetCacheFolder("cases.ini")
local f = io.open(ini, "wb")
f:write("top=1\r\n[S]\r\na=b=c\r\n  n = 42 \r\nt=true\r\nfl=false\r\nempty=\r\nwrong line = x\r\n",
        "[ Other ]\r\nk=v\tw\r\n[S]\r\nlater=\1x\r\n")
f:close()
local t = util.LoadIni(ini)
check("sections", t.S ~= nil and t.Other ~= nil and t[""] == nil)
eq("a=b=c", t.S.a, "b=c")
eq("number", t.S.n, 42)
eq("true", t.S.t, true)
eq("false", t.S.fl, false)
eq("empty value", t.S.empty, "")
eq("wrong line skipped", t.S["wrong line"], nil)
eq("control characters become blanks", t.Other.k, "v w")
eq("section continued", t.S.later, "x")
eq("LoadIni of a missing file", util.LoadIni(GetCacheFolder("none.ini")), nil)
check("SaveIni", util.SaveIni(ini, { One = { k = "v" } }))
eq("SaveIni text", util.ReadAll(ini), "[One]\nk=v\n\n")
eq("SaveIni into a missing folder", util.SaveIni(GetCacheFolder("none\\x.ini"), {}), false)
