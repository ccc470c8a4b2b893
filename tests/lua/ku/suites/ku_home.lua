-- Homes, versions, editions and the game's settings files (worker 0).
local G = util.UTF82GBK
local home = "D:\\Games\\Wcx Home\\"

-- The home came from the launcher's "ku-home-dir" switch.
local h, forced = ku.GetHome()
eq("home from the switch", h, home)
eq("forced home", forced, true)
eq("valid home", ku.IsValidHome(), true)
check("settings made from the template at SetHome", util.FileExists(home .. "program\\wcx_setting.xml"))
eq("version", ku.GetCurrentVersion(), "01-02-03-04-05")
eq("version of another home", ku.GetCurrentVersion("D:\\Games\\mini"), "01-02-03-04-05")
eq("version of a missing home", ku.GetCurrentVersion("D:\\Games\\none\\"), nil)
local ok, name = ku.IsValidTEVHome()
check("editor home", ok and name == "MapEditor.exe", name)

-- Validity and editions, on the other instances (each keeps its own home).
local cases = {
  { "D:/Games/mini", true, true, false },
  { "D:\\Games\\dno\\", true, false, true },
  { "D:\\Games\\noupdater", false, false, false },
  { G("D:\\Games\\雾川行 客户端"), true, false, false },
}
for _, c in ipairs(cases) do
  kumini.SetHome(c[1])
  eq("valid " .. c[1], kumini.IsValidHome(), c[2])
  eq("mini " .. c[1], kumini.IsMiniClient(), c[3])
  eq("dno " .. c[1], kumini.IsDNOClient(), c[4])
end
eq("normalised home", (kumini.GetHome()), G("D:\\Games\\雾川行 客户端\\"))
eq("the full instance keeps its home", (ku.GetHome()), home)
eq("mini quality level", kumini.CalcSuitConfigure(), 2)
check("mini repair", kumini.RunRepair == kumini.RunMiniRepair and ku.RunRepair ~= ku.RunMiniRepair)
-- An updater that is not a program makes no home.
local f = io.open("D:\\Games\\noupdater\\program\\bin\\Release64\\wcx_patcher.exe", "wb")
f:write("not a program")
f:close()
kudno.SetHome("D:\\Games\\noupdater")
eq("invalid updater", kudno.IsValidHome(), false)
kudno.SetHome(nil)
eq("no home", kudno.IsValidHome(), false)
eq("no home: settings", kudno.LoadXml(), nil)
local started, msg = kudno.RunUpdater()
check("no home: update", started == false and msg == G("没有设置目录"), msg)

-- In-house markers of "wcx_patcher.ini".
eq("in-house home", kudno.IsInInner("D:\\Games\\inner\\"), true)
eq("public home", ku.IsInInner(), false)

-- The older settings file is copied to the new name.
kudno.SetHome("D:\\Games\\dno")
local t, from = kudno.LoadXml()
check("older settings copied", util.FileExists("D:\\Games\\dno\\program\\wcx_setting.xml"))
check("older settings kept their values", t ~= nil and t.Old ~= nil and t.Old.Kept == 1 and from == "0")

-- Template when the file is missing; round trip with a GBK value; a stale MD5.
local file = home .. "program\\wcx_setting.xml"
os.remove(file)
t, from = ku.LoadXml()
eq("from the template", from, "1")
eq("template value", t.Graphics.RenderLevel, 2)
t.Login = { Name = G("雾川 行"), LoginByQRCode = 0 }
eq("save", ku.SaveXml(t), true)
local md5 = util.Md5sum(file)
t, from = ku.LoadXml()
eq("GBK value back", t.Login.Name, G("雾川 行"))
eq("from the file", from, "0")
t.Login.Name = "changed"
local saved, why = ku.SaveXml(t, "00000000000000000000000000000000")
check("stale MD5 refused", saved == false and why == "md5 mismatched", why)
eq("file left alone", util.Md5sum(file), md5)
eq("current MD5 accepted", ku.SaveXml(t, md5), true)
ku.EnableQRCode(true)
eq("QR code", ku.IsQRCodeEnabled(), true)
ku.EnableQRCode(false)
eq("QR code off", ku.IsQRCodeEnabled(), false)

-- A read-only settings file of a home with a Chinese name.
kumini.SetHome(G("D:\\Games\\雾川行 客户端"))
kumini.SetDXVersion(nil, 1)
eq("DirectX 11", kumini.CheckDXVersion(), false)
kumini.SetDXVersion(nil, 2)
eq("DirectX 12", kumini.CheckDXVersion(), true)

-- The older INI settings and the editor's settings, with their MD5s.
local ini, imd5 = ku.LoadIni()
eq("INI value", ini.Main.Name, "one")
local s2, w2 = ku.SaveIni(ini, "bad")
check("INI stale MD5", s2 == false and w2 == "md5 mismatched")
ini.Main.Name = "two"
eq("INI save", ku.SaveIni(ini, imd5), true)
eq("INI back", ku.LoadIni().Main.Name, "two")
local e, emd5 = ku.MapEditorLoadXml()
check("editor settings", e.Graphics ~= nil and type(emd5) == "string")
e.Graphics.RenderLevel = 1
eq("editor save", ku.MapEditorSaveXml(e, emd5), true)
eq("editor back", ku.MapEditorLoadXml().Graphics.RenderLevel, 1)

-- Multi-client settings: the limits follow the machine's memory.
ku.SetMultiRunningOptim(1)
t = ku.LoadXml()
check("multi-client settings", t.quorvconfig.MultiRunningOptim == 1 and t.quorvconfig.DesignDataUseShareMem == 1
      and t.Graphics.RenderLevel == 1)
ku.SetMultiRunningOptim(0)
eq("multi-client off", ku.LoadXml().quorvconfig.MultiRunningOptimUseSharedMemFxo, 0)

-- Arguments: values are one argument each or refused.
local args = {
  { "plain", "plain" },
  { "a b", '"a b"' },
  { "D:\\x y\\", '"D:\\x y\\\\"' },
  { "", '""' },
  { 'a"b', nil },
  { "a\nb", nil },
  { "a \149\92", '"a \149\92"' },  -- a GBK character whose second byte is 0x5C
}
for _, c in ipairs(args) do eq("Arg " .. c[1], ku.Arg(c[1]), c[2]) end
local launch = {
  { '"h:1@0[n] __LOGIN__={u:p}__RESERVE__={}__CREATE_FACE__={}__MD5__={} -ProdEnv"',
    '"h:1@0[n] __RESERVE__={}__CREATE_FACE__={}__MD5__={} -ProdEnv"', "u:p" },
  { '"h:1@0[n] __RESERVE__={r}__CREATE_FACE__={}__MD5__={}"', '"h:1@0[n] __RESERVE__={r}__CREATE_FACE__={}__MD5__={}"', nil },
  { '"h:1@0[a" -x "] __RESERVE__={}"', nil, nil },
  { '"h:1@0[__LOGIN__={a}__RESERVE__={] __LOGIN__={u}__RESERVE__={}"', nil, nil },
  { 'h:1@0[n] __RESERVE__={}', nil, nil },
  { '"h:1@0[n\\"', nil, nil },
}
for i, c in ipairs(launch) do
  local text, login = ku.SplitLaunchText(c[1])
  eq("launch text " .. i, text, c[2])
  eq("login " .. i, login, c[3])
end
