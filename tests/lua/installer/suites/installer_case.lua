-- Two folders whose names differ only in case are two folders. The launcher
-- made "Case" for a game; the player has "case" with their own files. An
-- install into "Case" never writes into "case", and a cancel of an install
-- into "case" removes only what the install put there.
local home = util.NormalizeDir(GetCacheFolder("games\\"))
local made, theirs = home .. "Case\\", home .. "case\\"
installer.SetSpeed(1048576, 1048576)

-- The installer makes "Case" (its record says so), which is gone again
-- when the install starts; the player's "case" is there.
check("KuSetPath of a new folder", installer.KuSetPath(made))
check("Case removed", Rmdir(made))
Mkdir(theirs)
write(theirs .. "own.txt", "the player's")
check("KuStart into Case", installer.KuStart())
local r = wait_done("Ku", 60)
check("install into Case done", r.Done, r.State .. " " .. r.Error)
check("installed into Case", util.FileExists(made .. "version.txt"))
check("nothing written into case", not util.FileExists(theirs .. "version.txt"))
check("KuStop", installer.KuStop())

-- The player chooses "case"; the cancel leaves the folder and its file.
check("KuSetPath of the player's folder", installer.KuSetPath(theirs))
check("KuStart into case", installer.KuStart())
r = wait_done("Ku", 60)
check("install into case done", r.Done, r.State .. " " .. r.Error)
check("game file in case", util.FileExists(theirs .. "version.txt"))
check("KuCancel", installer.KuCancel())
check("the player's folder stays", util.DirExists(theirs))
check("the player's file survives", util.FileExists(theirs .. "own.txt"))
check("game file removed from case", not util.FileExists(theirs .. "version.txt"))
check("Case untouched by the cancel", util.FileExists(made .. "version.txt"))

-- An uninstall of a third spelling finds no such folder and removes nothing.
eq("KuUninstall of CASE", installer.KuUninstall(home .. "CASE\\"), false)
check("case still there after the uninstall", util.FileExists(theirs .. "own.txt"))
check("Case still there after the uninstall", util.FileExists(made .. "version.txt"))
