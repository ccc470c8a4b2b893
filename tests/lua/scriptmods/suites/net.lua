-- The net module on a worker, loopback only: sockets, the connect that
-- reports a refusing port as unreachable, the system's ping, and the
-- pass-through's numbers going out with their C types.
local ffi = require("ffi")
local C = ffi.C

-- A listener on a free loopback port, and a connection to it.
local server, err = net.Listen("127.0.0.1", 0)
check("Listen", err == nil and server.Socket ~= nil, err)
do
  local conn = net.Connect("127.0.0.1", 1)
  check("Connect to a closed port is nil", conn == nil)
  check("CheckTcp to a closed port", net.CheckTcp("127.0.0.1", 1) == false)
end
eq("Close nil", net.Close(nil), false)
eq("Shutdown bad how", net.Shutdown(server, 5), false)
eq("Close listener", net.Close(server), true)
eq("Close twice", net.Close(server), false)

-- A listener on a fixed high port, then a TCP check against it.
local port = 20000 + math.random(0, 20000)
local l = net.Listen("127.0.0.1", port)
if l.Socket ~= nil then
  check("CheckTcp to a listening port", net.CheckTcp("127.0.0.1", port) == true)
  net.Close(l)
end

-- ping: loopback answers all four echoes.
local reach, bad = net.Ping("127.0.0.1")
eq("Ping reach", reach, true)
eq("Ping quality", bad, false)
reach, bad = net.Ping("127.0.0.1; rm -rf /")
eq("Ping refuses a text that is no address", reach, false)

-- The services are not reachable in this run (closed port): every
-- pass-through transfer fails cleanly and frees its callbacks.
eq("HttpGet", net.HttpGet("https://cdn.quill-marsh.example/demo/hello.txt"), nil)
eq("HttpHead", net.HttpHead("https://cdn.quill-marsh.example/demo/hello.txt"), nil)
eq("HttpPost", net.HttpPost("https://cdn.quill-marsh.example/sink/x", 2, "{}", "application/json"), false)
-- The report post logs the library's codes of the perform and of the status read.
eq("HttpPostLogReport", net.HttpPostLogReport("crash=1", "1700000000000", "token", "ku", false, true), false)
eq("HttpPostForm", net.HttpPostForm("https://cdn.quill-marsh.example/sink/x", 2, { a = "b" }, {}), false)
eq("CurlResolve without host", net.CurlResolve("nohost"), nil)
-- The pinned address names the port the transfer connects to.
eq("CurlResolve https", net.CurlResolve("https://127.0.0.1/x"), "127.0.0.1:443:127.0.0.1")
eq("CurlResolve http", net.CurlResolve("http://127.0.0.1/x"), "127.0.0.1:80:127.0.0.1")
eq("CurlResolve port", net.CurlResolve("https://127.0.0.1:8443/x"), "127.0.0.1:8443:127.0.0.1")
-- The launcher's own options stay its own, also through the pass-through.
local h = C.qm_curl_easy_init()
eq("verify off refused", C.qm_curl_easy_setopt(h, ffi.new("int", 64), ffi.new("int64_t", 0)), 43)
eq("long option", C.qm_curl_easy_setopt(h, net.CURLOPT_TIMEOUT, ffi.new("int64_t", 3)), 0)
C.qm_curl_easy_cleanup(h)
eq("form constants", tonumber(net.CURLFORM_END), 17)
