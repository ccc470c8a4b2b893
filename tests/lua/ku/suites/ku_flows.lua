-- Launch, update, repair, slimming and editor flows against the game
-- program doubles (worker 2). The test reads what each double recorded.
local G = util.UTF82GBK
local C = ffi.C
local env = dofile(GetResourceFolder("tests\\ku_env.lua"))
local function put(name, text) write(env.files .. "/wcx/" .. name, text) end

local home = "D:\\Games\\Wcx Home\\"
local bin = home .. "program\\bin\\Release64\\"
local secret = "acct77:Tok3nOfTheRun"
ku.SetHome(home)

-- The runner named by the weights, the launch text as one argument, the
-- login in the environment; the runner answers pings.
put("LaunchDefine.json", '{"x64_b": 1}')
write(bin .. "QuorvRunnerNGx64_b.exe.stay", "60000")  -- ended by KillQuorvRunner below
local text = '"127.0.0.1:9001@0[' .. G("一区服") .. '] __LOGIN__={' .. secret ..
             '}__RESERVE__={}__CREATE_FACE__={}__MD5__={abc} -ProdEnv"'
local ok, msg = ku.RunQuorvRunner(text)
check("runner started", ok, msg)
check("runner answers on the channel", wait_until(function() return util.PingClient(8, 0) == 0 end, 30000))
-- A sent ping is not yet a read one: end the runner only once it noted it.
check("runner read the ping", wait_until(function()
  return (util.ReadAll(bin .. "QuorvRunnerNGx64_b.exe.channel") or ""):find("got ping 8 0", 1, true) ~= nil
end, 10000))
check("game running", ku.IsGameRunning())
ku.KillQuorvRunner()
check("runner ended", wait_until(function() return not ku.IsGameRunning() end, 5000))
check("no runner window to ping", wait_until(function() return util.PingClient(8, 0) == 7 end, 5000))

-- A server text that would leave its argument is refused; nothing starts.
ok, msg = ku.RunQuorvRunner('"127.0.0.1:1@0[a" -evil "x] __RESERVE__={}__CREATE_FACE__={}__MD5__={}"')
check("hostile server name refused", ok == false, msg)
eq("nothing started for it", line_count(bin .. "QuorvRunnerNGx64_b.exe.calls"), 1)
-- A hostile suffix from the weights: the plain runner.
put("LaunchDefine.json", '{"x/../../../../../bin/sh": 1}')
ok = ku.RunQuorvRunner('"127.0.0.1:9002@0[Two] __RESERVE__={}__CREATE_FACE__={}__MD5__={}"')
check("plain runner", ok)
check("plain runner started", wait_until(function() return line_count(bin .. "QuorvRunnerNG.exe.calls") == 1 end, 5000))
-- The multi-client host.
ok = ku.RunGameShelfHost(text)
check("multi-client host", ok)
check("host started", wait_until(function() return line_count(bin .. "GameShelfHost.exe.calls") == 1 end, 5000))
-- A host missing from the game folder: refused with the reason the player
-- is shown; nothing started.
check("host ended", wait_until(function() return not util.CheckIsGameShelfHostExist() end, 5000))
util.OsRemove(bin .. "GameShelfHost.exe")
ok, msg = ku.RunGameShelfHost(text)
check("missing host refused", ok == false, msg)
eq("missing host reason", msg, G("游戏目录中缺少GameShelfHost.exe，请修复游戏后重试"))
eq("nothing started without the host", line_count(bin .. "GameShelfHost.exe.calls"), 1)

-- The updater: channel and CDN from the weights; it answers pings, the
-- version request and the start order on the channel.
put("ChannelDefine.json", '{"yunfan": 1}')
put("CDNDefine.json", '{"ronghe x": 1}')
write(bin .. "wcx_patcher.exe.stay", "20000")
ok, msg = ku.RunUpdater()
check("update started", ok, msg)
check("updater answers pings", wait_until(function() return util.PingUpdater(8) == 0 end, 30000))
check("version request", util.GetUpdaterVersion(8))
check("start order", util.StartUpdater(8))
check("updater ended", wait_until(function() return not (shell.IsProcessRunning(bin .. "wcx_patcher.exe")) end, 30000))
-- A home's temporary files are gone after the update's clean-up.
write(home .. "patch\\x.tmp", "t")
ku.CleanUp()
check("clean-up", not util.FileExists(home .. "patch\\x.tmp"))

-- Slimming: the account in the environment; the tools' exit codes.
put("SlimDefine.json", '{"slim_open": 1, "slim_repair": 1}')
ok, msg = ku.RunVrelSlim(nil, "GlpSecret991")
check("slimming started", ok and msg == G("瘦身成功"), msg)
check("slimming recorded", wait_until(function() return line_count(bin .. "ClientSlim.exe.calls") == 1 end, 5000))
local codes = {
  { ku.RunSlimRevert, "0", 0 }, { ku.RunSlimRevert, "5", 3 }, { ku.CheckSlimState, "2", 2 },
  { ku.GetSlimAdvice, "4", 4 }, { ku.GetEstimateSlimSize, "77", 77 },
}
for i, c in ipairs(codes) do
  write(bin .. "ClientSlim.exe.exit", c[2])
  eq("slimming code " .. i, c[1](), c[3])
end
kudno.SetHome(nil)
eq("revert without home", kudno.RunSlimRevert(), 1)
eq("size without home", kudno.GetEstimateSlimSize(), -1)
kumini.SetHome("D:\\Games\\mini")
ok, msg = kumini.RunVrelSlim()
check("no slimming for the mini client", ok == false and msg == G("瘦身功能暂未开启"), msg)

-- Repair of a home with a Chinese name and a blank; a channel name from the
-- weights with blanks stays one argument.
put("ChannelDefine.json", '{"evil -seed-url https://evil.invalid/x": 1}')
put("CDNDefine.json", '{"com": 1}')
local gbk = G("D:\\Games\\雾川行 客户端\\")
local started, target = ku.RunRepair(gbk)
check("repair started", started, target)
eq("target version", target, "07-08-09-10-11")
local dump
started, dump = ku.AnalyzeDump(gbk)
check("dump advice", started and dump == '"line one; line two; "', dump)
check("advice file removed", not util.FileExists(gbk .. "artist\\res\\dumpadvice_tmp.txt"))
-- A home whose artist\res is a link: the advice is read, but nothing is
-- removed in the folder the link leads to.
started, dump = ku.AnalyzeDump("D:\\Games\\linked\\")
check("dump advice through a link", started == true and type(dump) == "string", dump)
check("nothing removed through the link", util.FileExists("D:\\elsewhere\\dumpadvice_tmp.txt"))
-- Editions: the mini repair, then a repair of the mini home as the full
-- client, which removes the mini settings file.
local mini = "D:\\Games\\mini\\"
started = kumini.RunRepair(mini)
check("mini repair", started)
check("mini settings kept by its own repair", util.FileExists(mini .. "program\\wcx_setting.xml"))
started = ku.RunRepair(mini)
check("full repair of a mini home", started)
check("mini settings removed", not util.FileExists(mini .. "program\\wcx_setting.xml"))
started = ku.RunRepair("D:\\Games\\inner\\")
eq("no repair in-house", started, false)
ku.SetHome(home)

-- Editor: update through the copied updater, clean-up and unpacking.
put("ChannelDefine.json", '{"yunfan": 1}')
put("CDNDefine.json", '{"ronghe x": 1}')
ok, msg = ku.RunMapEditorUpdate()
check("editor update", ok, msg)
check("editor updater recorded", wait_until(function() return line_count(bin .. "wcx_editor_patcher.exe.calls") == 1 end, 5000))
eq("editor installed", ku.IsMapEditorInstalled(), true)
eq("editor version", ku.GetMapEditorVersion(), "01-01-01-01-01")
eq("editor needs update", ku.IfMapEditorNeedsUpdate(), true)
ok = ku.InstallMapEditor()  -- the package the test left in the home
check("editor unpacked", ok)
-- A damaged package: the unpacker fails and so does the installation.
write(home .. "mapeditor.install", "PK\3\4 the rest of this package was lost")
ok = ku.InstallMapEditor()
eq("damaged editor package fails", ok, false)
local refused = { "../../x", "D:\\x", "\\x", "program\\bin\\Release64\\wcx_patcher.exe", "program/bin/EditorData/../../a",
                  "program\\bin\\EditorData\\" }
for _, rel in ipairs(refused) do eq("editor path refused " .. rel, ku.EditorPath(home, rel), nil) end
eq("editor path", ku.EditorPath(home, "program/bin/EditorData/x.txt"), home .. "program\\bin\\EditorData\\x.txt")

-- Mods: the remote list, the selection file and the space check.
local all = ku.GetAllMods()
check("mods listed", type(all) == "string", all)
ku.SetMods("hd_01,2;", home)
check("selection file", util.FileExists(home .. "patch\\vrbmodlist"))
eq("space for small mods", ku.CheckMods("hd_01;", home), true)
local mods = '<mods>\n<mod name="pathtracing_01" showname="PT" sizeKB="102400"/>\n' ..
             '<mod name="hd_01" showname="HD" sizeKB="204800" bMicroendMod="1"/>\n'
put("clienti_mods_data.xml", mods .. '<mod name="huge" showname="H" sizeKB="1000000000000000"/>\n</mods>\n')
check("mods listed again", type(ku.GetAllMods()) == "string")
eq("no space for huge mods", ku.CheckMods("huge;", home), false)
eq("the mod sizes are this instance's", kumini.CheckMods("huge;", home), true)
put("clienti_mods_data.xml", mods .. "</mods>\n")

-- The launcher's copy of itself: exactly the files its list names, under
-- their own names; nothing else of the root (its tools, the test services'
-- keys) goes along; a list that leaves the root, or none, copies nothing.
local inst = "D:\\Inst Root\\"
Mkdir(inst .. "out\\Release\\")
Mkdir(inst .. "tools\\")
write(inst .. "out\\Release\\Quillmarsh.exe", util.ReadAll(bin .. "wcx_patcher.exe"))
C.qm_make_executable(inst .. "out\\Release\\Quillmarsh.exe")
write(inst .. "out\\Release\\Extra Data.Bin", "data")
write(inst .. "out\\Release\\server.key", "private")
write(inst .. "tools\\run.sh", "script")
write(inst .. "out\\Release\\installation.list", "out/Release/Quillmarsh.exe\nout/Release/Extra Data.Bin\r\nout/Release/installation.list\n")
local copy = "D:\\Inst Copy\\"
ok, msg = ku.CopyInstallation(inst, copy)
eq("installation copied", ok, true)
eq("installation files", msg, 3)
check("program name kept", util.FileExists(copy .. "out\\Release\\Quillmarsh.exe") and shell.IsExe(copy .. "out\\Release\\Quillmarsh.exe"))
eq("data name kept", util.ReadAll(copy .. "out\\Release\\Extra Data.Bin"), "data")
check("no lower-cased copy", not util.FileExists(copy .. "out\\Release\\quillmarsh.exe"))
check("unlisted key not copied", not util.FileExists(copy .. "out\\Release\\server.key"))
check("tools not copied", not util.DirExists(copy .. "tools"))
for _, bad in ipairs({ "../escaped.txt", "out/../../escaped.txt", "/etc/passwd", "C:\\x", "" }) do
  write(inst .. "out\\Release\\installation.list", bad == "" and "" or (bad .. "\n"))
  ok, msg = ku.CopyInstallation(inst, "D:\\Inst Bad\\")
  eq("list refused: " .. bad, ok, false)
end
check("nothing written for a bad list", not util.FileExists("D:\\Inst Bad\\escaped.txt") and not util.FileExists("D:\\escaped.txt"))
os.remove(inst .. "out\\Release\\installation.list")
ok, msg = ku.CopyInstallation(inst, "D:\\Inst None\\")
eq("no list, no copy", ok, false)
