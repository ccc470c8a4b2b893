-- Home detection, versions, in-house flags, settings and server lists of
-- the sibling game modules (worker 0). The homes came from the launcher's
-- command line; Chinese names are GBK here.
local G = util.UTF82GBK
local games = "D:\\Games\\"

-- zq: installed where its switch says; version head; in-house through the
-- list address of its launcher.ini.
local zqHome = games .. G("新松烟旧梦") .. "\\"
local home, force = zq.GetHome()
eq("zq home from the switch", home, zqHome)
eq("zq forced", force, true)
eq("zq valid", zq.IsValidHome(), true)
eq("zq version", zq.GetCurrentVersion(), "24-01-31-10-00")
eq("zq in-house by its list address", zq.IsInInner(), true)
eq("zq.GetVersion of a bad file", zq.GetVersion(games .. "zq2\\version.txt"), nil)
eq("zq.GetVersion of no file", zq.GetVersion(games .. "none.txt"), nil)

-- Settings: QR login written only when it changes; a stale digest refused.
eq("zq QR off", zq.IsQRCodeEnabled(), false)
check("zq QR on", zq.EnableQRCode(true))
eq("zq QR read back", zq.IsQRCodeEnabled(), true)
local t, md5 = zq.LoadIni()
check("zq ini digest", type(md5) == "string" and #md5 == 32, md5)
t.Graphic = { UIFont = "fonts\\SimHei.ttf" }
check("zq save", zq.SaveIni(t, md5))
local saved = zq.LoadIni()
eq("zq font normalised", saved.Graphic and saved.Graphic.UIFont, "C:\\Windows\\Fonts\\simhei.ttf")
local ok, msg = zq.SaveIni(t, md5)
eq("zq stale digest", ok, false)
eq("zq stale digest message", msg, "md5 mismatched")

-- bq: through the launcher's kept switch; public list from the double with
-- its blank line skipped.
local bqHome = games .. G("碧城遗卷") .. "\\"
eq("bq home", (bq.GetHome()), bqHome)
eq("bq valid", bq.IsValidHome(), true)
eq("bq version", bq.GetCurrentVersion(), "23-05-06-07-08")
eq("bq public", bq.IsInInner(), false)
local servers = bq.GetServer()
eq("bq servers", #servers, 2)
eq("bq server ip", servers[1] and servers[1].ip, "127.0.0.1:7001")
eq("bq server name", servers[2] and servers[2].name, "South")
eq("bq server status", servers[2] and servers[2].status, 1)

-- zy: the switch names a folder that moved away: kept (forced) but not
-- valid, no version; the new place is valid.
local zyOld = "D:\\Old\\" .. G("星河回响") .. "\\"
home, force = zy.GetHome()
eq("zy moved home kept", home, zyOld)
eq("zy moved forced", force, true)
eq("zy moved invalid", zy.IsValidHome(), false)
eq("zy moved version", zy.GetCurrentVersion(), nil)
eq("zy moved in-house", zy.IsInInner(), false)
eq("zy launch args without a home file", zy.GetLaunchArgs(), zy.DefaultLaunchArgs)
check("zy default args hold no login token", not zy.DefaultLaunchArgs:find("loginToken", 1, true), zy.DefaultLaunchArgs)
local builtInVrb = zy.TorrentUrlWithVRB
zy.SetHome(games .. G("星河回响"))
eq("zy new home valid", zy.IsValidHome(), true)
eq("zy version found in the text", zy.GetCurrentVersion(), "03-04-05-06-07")
eq("zy in-house by release.ini", zy.IsInInner(), true)
eq("zy torrent from release.ini", zy.TorrentUrl, "http://127.0.0.1:1/inner.data")
eq("zy torrent with launcher kept", zy.TorrentUrlWithVRB, builtInVrb)
eq("zy launch args from the home", zy.GetLaunchArgs(), "-fromfile -x")

-- zqm: the parent folder becomes the game's folder; always in-house;
-- a folder without the game answers no home.
local zqmHome = games .. "Mobile\\" .. G("松烟旧梦手游") .. "\\"
eq("zqm home is the game folder", (zqm.GetHome()), zqmHome)
eq("zqm version", zqm.GetCurrentVersion(), "3.2.1")
eq("zqm in-house", zqm.IsInInner(), true)
zqm.SetHome(games .. "zq2")
eq("zqm invalid home answers none", zqm.GetHome(), nil)
zqm.SetHome(games .. "Mobile\\")
eq("zqm back", (zqm.GetHome()), zqmHome)

-- kup: valid home, never in-house, both products' versions.
local wqHome = games .. G("遇见雾川行") .. " Home\\"
eq("kup home", (kup.GetHome()), wqHome)
eq("kup public", kup.IsInInner(), false)
eq("kup game version", kup.GetCurrentVersion(PID_WQWCX), "20-01-01-00-00")
eq("kup editor version", kup.GetCurrentVersion(PID_WQWCXTEV), "20-02-02-00-00")
eq("kup shares the channel of the main game", kup.GetInstallChannel, ku.GetInstallChannel)
