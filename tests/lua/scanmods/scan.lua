-- The scan module over the fixture the test wrote: registry store values,
-- desktop entries on the desktop and in the start menu, game folders on
-- drive D: (GBK names). Texts with Chinese characters are written in UTF-8
-- here and converted, as the module's own texts are when packed.
local G = util.UTF82GBK

local function keys(t)
  local out = {}
  for k in pairs(t) do out[#out + 1] = k end
  table.sort(out)
  return table.concat(out, ",")
end

scan.Init()
check("desktop folder", scan.deskTopPath ~= nil and util.DirExists(scan.deskTopPath), scan.deskTopPath)
check("start menu folder", scan.startMenuPath ~= nil and util.DirExists(scan.startMenuPath), scan.startMenuPath)

-- The listing helper: files or folders, patterns without case, entries
-- matched as shortcuts.
local found = scan.ScanUnderDir(scan.deskTopPath, { G(".*松烟旧梦.*%.lnk$") }, 0)
eq("ScanUnderDir shortcut", found and #found, 1)
eq("ScanUnderDir folders only", scan.ScanUnderDir(scan.deskTopPath, { ".*" }, 1), nil)
eq("ScanUnderDir missing folder", scan.ScanUnderDir(scan.deskTopPath .. "\\none", { ".*" }, 2), nil)
eq("ScanUnderDir no patterns", scan.ScanUnderDir(scan.deskTopPath, {}, 2), nil)
eq("GetExe", scan.GetExe("D:/a/" .. G("游戏") .. ".exe"), G("游戏") .. ".exe")
eq("FileExists of a non-program named exe", scan.FileExists("D:\\Frost\\data\\fake.exe"), false)
eq("FileExists of data", scan.FileExists("D:\\Frost\\data\\pack0.dat"), true)

-- Siblings: zq's key names a folder that moved away; a desktop entry points
-- at the new place, a start-menu entry at a half-uninstalled copy without a
-- version. gxvj is found through its key alone.
local result, links = scan.ScanQMGame(true)
eq("ScanQMGame games", keys(result), "gxvj,zq")
local moved = "D:\\Moved\\" .. G("松烟旧梦") .. "\\"
eq("zq folders", result.zq and #result.zq.dirs, 1)
eq("zq folder", result.zq and result.zq.dirs[1], moved)
eq("zq exe", result.zq and result.zq.exe, "Launcher.exe")
eq("zq links", links.zq and #links.zq, 2)
eq("gxvj folder", result.gxvj and result.gxvj.dirs[1], "D:\\" .. G("碧城遗卷") .. "\\")
local _, nolinks = scan.ScanQMGame(false)
eq("no links asked", nolinks.zq and #nolinks.zq, 0)

-- Everything: the uninstall entry with its uninstaller cut off, a key left
-- behind by an uninstall (no files), shortcut-only and store games.
local all = scan.ScanGame()
eq("ScanGame games", keys(all), "cloudferry,frostline,gxvj,inkhollow,zq")
eq("frostline", all.frostline and all.frostline.dir, "D:\\Frost\\")
eq("frostline exe", all.frostline and all.frostline.exe, "frostline.exe")
eq("inkhollow", all.inkhollow and all.inkhollow.dir, "D:\\" .. G("墨谷") .. "\\")
eq("inkhollow exe", all.inkhollow and all.inkhollow.exe, "ink.exe")
eq("cloudferry", all.cloudferry and all.cloudferry.dir, "steam")
eq("zq first folder", all.zq and all.zq.dir, moved)

-- A wrong uninstall value is dropped, not cut.
local wrong = scan.ScanGameByInfo({ subKey = "SOFTWARE\\Test\\WrongTail", valueName = "UninstallString",
                                    dirTail = "uninst.exe", shortcutRegs = {}, feature = {} }, false)
eq("wrong tail", wrong, nil)

-- Picking a program.
local picked = scan.ManualAddGame(moved .. "Launcher.exe")
eq("ManualAddGame zq", picked.code, "zq")
eq("ManualAddGame zq folder", picked.game and picked.game.dir, moved)
eq("ManualAddGame lower case", next(scan.ManualAddGame(moved .. "launcher.exe")), nil)
local frost = scan.ManualAddGame("D:\\Frost\\frostline.exe")
eq("ManualAddGame other", frost.code, "frostline")
eq("ManualAddGame nothing", next(scan.ManualAddGame("D:\\Nowhere\\x.exe")), nil)

-- Removing the shortcuts into the moved copy: the desktop entry goes, the
-- start-menu folder of the other copy stays.
eq("RmLnksInDir", scan.RmLnksInDir(moved), true)
eq("RmLnksInDir without home", scan.RmLnksInDir(nil), false)
eq("desktop entry removed", scan.ScanUnderDir(scan.deskTopPath, { G(".*松烟旧梦.*%.lnk$") }, 0), nil)
check("start menu entry kept", scan.ScanUnderDir(scan.startMenuPath, { G(".*松烟旧梦.*") }, 1) ~= nil)
local after = scan.ScanQMGame(false)
eq("zq gone after removal", after.zq, nil)
