-- The service authority vouches for the service host names only: the same
-- server, reached by its address, is refused by every kind of transfer.
local env = dofile(GetResourceFolder("tests\\netsafety_env.lua"))
local byName = "https://p2p.quill-marsh.example/wcx-client.torrent"
local byAddress = "https://" .. env.double .. "/wcx-client.torrent"

check("HttpGet (pass-through) of a service host", net.HttpGet(byName) ~= nil)
check("CurlGet (qm_curl_get) of a service host", net.CurlGet(byName) ~= nil)
check("HttpHead of a service host", net.HttpHead(byName) ~= nil)
eq("HttpGet by address", net.HttpGet(byAddress), nil)
eq("CurlGet by address", net.CurlGet(byAddress), nil)
eq("HttpHead by address", net.HttpHead(byAddress), nil)
local file = GetCacheFolder("by_address.bin")
check("DownloadFile by address fails", DownloadFile(byAddress, file) ~= 0)
check("nothing downloaded by address", not util.FileExists(file))
