-- The installer module on the P2P worker, against the services double (its
-- demo games "ku" and "kumini"): versions from the manifest, an install into
-- a folder the installer makes, a repair of damaged files, an uninstall, and
-- the start of a slow install into a folder the user chose, which the next
-- suite cancels from the main worker.
-- The manifest's files: path -> md5 (from the copy the torrent scan fetched).
local function manifest_files()
  local out = {}
  for line in (read(GetCacheFolder("torrent.data")) or ""):gmatch("[^\n]+") do
    local md5, path = line:match('^File size="%d+" md5="(%x+)" path="(.-)"$')
    if md5 then out[path:gsub("/", "\\")] = md5 end
  end
  return out
end

local home = GetCacheFolder("games\\")
Mkdir(home)
check("SetHome", installer.SetHome(home))
eq("GetHome", installer.GetHome(), util.NormalizeDir(home))
installer.SetSpeed(1048576, 1048576)
local d, u = installer.GetSpeed()
eq("GetSpeed download", d, 1048576)
eq("GetSpeed upload", u, 1048576)
installer.SetSpeed(nil, 5)
eq("SetSpeed with nil keeps the speed", (installer.GetSpeed()), 1048576)

-- Versions and sizes come from the manifest over HTTPS.
eq("KuGetVersion", installer.KuGetVersion(), "24-05-01-12-00")
eq("KuGetSize (KiB)", installer.KuGetSize(), 3036)
local files = manifest_files()
check("manifest read", files["Data\\base.pak"] ~= nil)

-- The edition whose start needs an export this launcher lacks fails cleanly.
eq("ZyStart without its export", installer.ZyStart(), false)

-- The core's state numbers and the texts the install pages show for them.
local state_texts = {
  [0] = "初始状态", "分析命令行参数", "分析命令行参数错误", "初始化环境", "初始化环境错误",
  "正在获取种子MD5", "获取种子MD5失败", "检查种子文件", "下载最新种子文件", "下载种子文件失败",
  "分析种子", "注册和创建文件", "全文件检查MD5", "分析种子失败", "正在下载所需文件",
  "文件下载完成, 正在安装", "正在退出", "成功退出",
}
for n = 0, 17 do eq("state text " .. n, installer.getP2PState(n), util.UTF82GBK(state_texts[n])) end
eq("state past the table", installer.getP2PState(18), "unknown")

-- Install into the default folder, which does not exist yet.
local dir = installer.KuGetPath()
check("default folder under the home", dir ~= nil and dir:sub(1, #home) == util.NormalizeDir(home), dir)
check("default folder not there yet", not util.DirExists(dir))
check("KuStart", installer.KuStart())
local r = wait_done("Ku", 60)
check("install done", r.Done, r.State .. " " .. r.Error)
eq("install state text", r.State, installer.getP2PState(15))
eq("install error text", r.Error, "")
eq("install percent", r.CompletePercent, 100)
eq("TotalKByte", r.TotalKByte, 3036)
eq("DownloadKByte", r.DownloadKByte, 3036)
for path, md5 in pairs(files) do eq("installed " .. path, util.Md5sum(dir .. path), md5) end
-- (this file is read as UTF-8; the module's texts are GBK)
check("program written to the cache", util.FileExists(GetCacheFolder() .. "\\ku\\" .. util.UTF82GBK("雾川行安装和修复.exe")))
check("KuStop", installer.KuStop())
eq("KuStop again", installer.KuStop(), false)

-- Repair: a changed, a shortened and a missing file come back.
local pak = read(dir .. "Data\\base.pak")
write(dir .. "Data\\base.pak", pak:sub(1, 1000) .. string.rep("x", 5000) .. pak:sub(6001))
write(dir .. "Data\\ui.pak", read(dir .. "Data\\ui.pak"):sub(1, 1234))
os.remove(dir .. "version.txt")
check("KuStart repair", installer.KuStart("repair"))
r = wait_done("Ku", 60)
check("repair done", r.Done, r.State .. " " .. r.Error)
for path, md5 in pairs(files) do eq("repaired " .. path, util.Md5sum(dir .. path), md5) end
check("KuStop after repair", installer.KuStop())

-- Uninstall: the folder was made by the install, so all of it goes.
write(dir .. "Saved.log", "written by the game later")
check("KuUninstall", installer.KuUninstall(dir))
check("installed folder removed", not util.DirExists(dir))

-- A slow install into a folder the user chose, which holds the user's own
-- files (one in a folder the game writes into too); left running for the
-- cancel on the main worker.
local mine = home .. "mine\\"
Mkdir(mine .. "Data\\")
write(mine .. "notes.txt", "the user's")
write(mine .. "Data\\own.sav", "the user's too")
check("KuminiSetPath", installer.KuminiSetPath(mine))
installer.SetSpeed(10, 10)
check("KuminiStart", installer.KuminiStart())
local started = false
for _ = 1, 150 do
  r = installer.KuminiQuery()
  if r.State == installer.getP2PState(14) and util.FileExists(mine .. "Data\\lite.pak") then
    started = true
    break
  end
  sleep(200)
end
check("slow install under way", started, r.State .. " " .. r.Error)
check("slow install not done", not r.Done)
