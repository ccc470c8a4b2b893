-- Back on the P2P worker: the cancel stopped the core and dropped its shell.
eq("KuminiStop after the cancel", installer.KuminiStop(), false)
check("no core runs", not installer.KuminiIsRunning())
-- A second cancel finds no record: the folder holds the user's files, so
-- nothing is removed.
local mine = util.NormalizeDir(GetCacheFolder("games\\")) .. "mine\\"
eq("second cancel", installer.KuminiCancel(), false)
check("the user's file still there", util.FileExists(mine .. "notes.txt"))
