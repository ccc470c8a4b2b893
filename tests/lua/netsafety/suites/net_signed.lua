-- Downloads of signed addresses (the token service signs them): one that
-- arrives and one the host does not have; the log shows neither signature.
local ok = DownloadFile("https://patch.quill-marsh.example/demo/patch_01-02-03-04-05_01-02-03-04-06.wcxp",
                        GetCacheFolder("signed.bin"))
eq("signed download", ok, 0)
check("signed download arrived", util.FileExists(GetCacheFolder("signed.bin")))
local missing = DownloadFile("https://patch.quill-marsh.example/demo/patch_01-02-03-04-05_01-02-03-04-07.wcxp",
                             GetCacheFolder("missing.bin"))
check("signed download of a missing file fails", missing ~= 0)
Log("signed downloads done")
