-- The companion game's install and updates through the home's repair tool,
-- and zq keeping its home while its launcher runs (worker 2). The test reads
-- what the doubles recorded.
local G = util.UTF82GBK

local games = "D:\\Games\\"
local wqHome = games .. G("遇见雾川行") .. " Home\\"

-- Both products differ from the double's seeds: the game first.
local pid, remote = kup.CheckUpdate()
eq("update for the game", pid, PID_WQWCX)
eq("remote game version", remote, "20-08-01-00-00")
eq("remote editor version", kup.GetRemoteVersion(PID_WQWCXTEV), "20-02-02-00-00")

-- The game's update (channel alias), then the editor's.
local ok, target = kup.RunUpdate(PID_WQWCX, "r2uvadirod")
eq("update started", ok, true)
eq("update target", target, "20-08-01-00-00")
check("old library removed", not util.FileExists(wqHome .. "dlsdk_shared.dll"))
local tool = wqHome .. "program\\bin\\Release64\\ClientRepair.exe"
local function calls() return line_count(tool .. ".calls") end
check("install recorded", wait_until(function() return calls() == 1 end, 5000))
ok, target = kup.RunUpdate(PID_WQWCXTEV)
eq("editor update started", ok, true)
eq("editor target", target, "20-02-02-00-00")
check("editor update recorded", wait_until(function() return calls() == 2 end, 5000))

-- Refusals: no home, a channel that would leave its argument, a home
-- without the repair tool.
eq("no home", (kup.RunInstall(nil, "xunlei")), false)
ok, target = kup.RunInstall(wqHome, 'x" -seed-url http://evil.invalid/')
eq("bad channel refused", ok, false)
eq("bad channel message", target, G("参数无效"))
ok, target = kup.RunInstall(games .. "zq2", "xunlei")
eq("no tool", ok, false)
eq("no tool message", target, G("获取安装修复工具失败"))
eq("nothing more started", calls(), 2)

-- zq keeps its home while the home's launcher runs.
local zqHome = games .. G("新松烟旧梦") .. "\\"
write(zqHome .. "Launcher.exe.stay", "15000")
check("launcher started", util.ShellExecute("open", zqHome .. "Launcher.exe", "", zqHome, 1, 0))
-- Running once the double has recorded its start (a start killed before
-- that would leave no record).
check("launcher recorded", wait_until(function() return (util.ReadAll(zqHome .. "Launcher.exe.calls") or "") ~= "" end, 5000))
check("launcher running", shell.IsProcessRunning(zqHome .. "Launcher.exe"))
eq("zq home kept while running", zq.SetHome(games .. "zq2"), false)
eq("zq home unchanged", (zq.GetHome()), zqHome)
util.KillProcess(zqHome .. "Launcher.exe")
check("launcher ended", wait_until(function() return not shell.IsProcessRunning(zqHome .. "Launcher.exe") end, 5000))
eq("zq home moves after", zq.SetHome(games .. "zq2"), true)
eq("zq moved", (zq.GetHome()), games .. "zq2\\")
eq("zq moved copy has no version", zq.GetCurrentVersion(), nil)
-- The copy is outside the internal network: its list comes from the public
-- mirrors (none answers here: no servers; the test reads the addresses asked).
eq("zq public copy", zq.IsInInner(), false)
eq("zq public list unanswered", #zq.GetServer(), 0)
