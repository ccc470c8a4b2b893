-- Cancel from the main worker, as the pages call it, while the P2P worker's
-- core downloads into a folder the user chose.
local home = util.NormalizeDir(GetCacheFolder("games\\"))
local mine = home .. "mine\\"
check("game file present before the cancel", util.FileExists(mine .. "Data\\lite.pak"))
check("KuminiCancel", installer.KuminiCancel())
check("the user's file survives", util.FileExists(mine .. "notes.txt"))
check("the user's file in a shared folder survives", util.FileExists(mine .. "Data\\own.sav"))
check("the chosen folder stays", util.DirExists(mine))
check("game file removed", not util.FileExists(mine .. "Data\\lite.pak"))
check("game file removed (top)", not util.FileExists(mine .. "version.txt"))
check("core's folder removed", not util.DirExists(mine .. ".r2uvadirod"))
