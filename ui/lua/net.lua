-- The net module: sockets, HTTP through the library pass-through, the gather
-- report post, a fetch that falls back to the launcher's own DNS lookup, and
-- the checks of the network diagnosis. The exports are declared by the
-- bootstrap (qm_cdef); numbers passed through the pass-through's variable
-- arguments carry their C type (int64_t for the library's long).
-- This file is ASCII only.
local ffi = require("ffi")
local json = require("json")
local C = ffi.C

local net = {}

net.FORCE_OWN_DNS = false
net.TIMEOUT = 4
-- The name the DNS server check asks for (the publisher's own domain).
net.DNS_CHECK_NAME = "update.quill-marsh.example"

local function CInt(n) return ffi.new("int", n) end
local function CLong(n) return ffi.new("int64_t", n) end

net.CURLOPT_URL = CInt(10002)
net.CURLOPT_NOPROGRESS = CInt(43)
net.CURLOPT_FOLLOWLOCATION = CInt(52)
net.CURLOPT_PROGRESSFUNCTION = CInt(20056)
net.CURLOPT_WRITEFUNCTION = CInt(20011)
net.CURLOPT_HEADERFUNCTION = CInt(20079)
net.CURLINFO_RESPONSE_CODE = CInt(0x200002)
net.CURLINFO_REDIRECT_URL = CInt(0x100000 + 31)
net.CURLOPT_USERAGENT = CInt(10018)
net.CURLOPT_HTTPPOST = CInt(10024)
net.CURLOPT_POSTFIELDS = CInt(10015)
net.CURLOPT_HTTPHEADER = CInt(10023)
net.CURLOPT_POSTFIELDSIZE = CInt(60)
net.CURLOPT_TIMEOUT = CInt(13)
local kFormNames = { "NOTHING", "COPYNAME", "PTRNAME", "NAMELENGTH", "COPYCONTENTS", "PTRCONTENTS",
                     "CONTENTSLENGTH", "FILECONTENT", "ARRAY", "OBSOLETE", "FILE", "BUFFER", "BUFFERPTR",
                     "BUFFERLENGTH", "CONTENTTYPE", "CONTENTHEADER", "FILENAME", "END", "OBSOLETE2", "STREAM",
                     "LASTENTR" }
for i, name in ipairs(kFormNames) do net["CURLFORM_" .. name] = CInt(i - 1) end

if not pcall(ffi.typeof, "WriteDataType") then
  ffi.cdef([[
typedef size_t (*WriteDataType)(void* ptr, size_t size, size_t nmemb, void* stream);
typedef size_t (*WriteHeaderType)(char* buffer, size_t size, size_t nitems, void* userdata);
]])
end

local ServiceHost = util.ServiceHost

local function Trim(s) return (tostring(s):match("^%s*(.-)%s*$")) end

-- Sockets ------------------------------------------------------------------

function net.Connect(ip, port)
  local s = ffi.new("uint32_t[1]")
  if C.qm_connect(ip, port, s) or C.qm_connect_udp(ip, port, s) then
    return { RemoteIp = ip, RemotePort = port, Socket = s[0] }
  end
  return nil, "qm_connect failed"
end

function net.Shutdown(conn, how)
  if conn == nil or (how ~= 0 and how ~= 1 and how ~= 2) then
    print("net.Shutdown, invalid parameter", conn, how)
    return false
  end
  return C.qm_shutdown(conn.Socket, how)
end

function net.Close(conn)
  if conn == nil then
    print("net.Close, invalid parameter")
    return false
  end
  return C.qm_closesocket(conn.Socket)
end

function net.Listen(ip, port)
  local s = ffi.new("uint32_t[1]")
  if C.qm_listen(ip, port, s) then return { LocalIp = ip, LocalPort = port, Socket = s[0] }, nil end
  return {}, "listen failed"
end

-- HTTP through the pass-through ----------------------------------------------

-- Runs `setup` on a new handle, performs it and answers the status (nil when
-- the transfer or the status read failed). The handle is always released.
-- Answers the HTTP status (nil when there is none), why nothing was sent
-- ("init"), and the library's codes of the perform and of the status read.
local function Perform(setup, after)
  local h = C.qm_curl_easy_init()
  if h == nil then return nil, "init" end
  local ok, err = pcall(setup, h)
  local status, rc, infoRc
  if ok then
    rc = C.qm_curl_easy_perform(h)
    local code = ffi.new("int64_t[1]")
    infoRc = C.qm_curl_easy_getinfo(h, net.CURLINFO_RESPONSE_CODE, code)
    if rc == 0 and infoRc == 0 then status = tonumber(code[0]) end
    if status ~= nil and after ~= nil then pcall(after, h) end
  else
    print("net transfer setup failed:", err)
  end
  C.qm_curl_easy_cleanup(h)
  return status, nil, rc, infoRc
end

local function Collector(parts)
  return ffi.cast("WriteDataType", function(p, size, n)
    parts[#parts + 1] = ffi.string(p, size * n)
    return size * n
  end)
end

function net.HttpGet(url)
  url = Trim(url)
  local parts = {}
  local cb = Collector(parts)
  local status, why = Perform(function(h)
    C.qm_curl_easy_setopt(h, net.CURLOPT_URL, url)
    C.qm_curl_easy_setopt(h, net.CURLOPT_WRITEFUNCTION, cb)
  end)
  cb:free()
  if why == "init" then print("ffi.C.qm_curl_easy_init() return nil") end
  if status == 200 then return table.concat(parts) end
  return nil
end

-- The host of an address, lower-cased, without user part and port.
local function UrlHost(url)
  local authority = tostring(url):match("^%a[%w+.-]*://([^/?#]*)")
  if authority == nil then return nil end
  authority = authority:gsub("^.*@", "")
  return (authority:match("^%[(.-)%]") or authority:match("^([^:]*)")):lower()
end

local function IsServiceHost(host)
  if host == nil then return false end
  for _, name in pairs(SERVICE_HOSTS) do
    if name:lower() == host then return true end
  end
  return false
end

local function IsHttps(url) return tostring(url):lower():match("^https://") ~= nil end

net.MAX_REDIRECTS = 10

-- The response headers of a GET of `url` (of every response on the way,
-- as they came), or nil. Redirects are followed here, one at a time: never
-- from https to http (once on https, every further step is https), and when
-- the call is to a service host, only to service hosts.
function net.HttpHead(url)
  url = Trim(url)
  local headers = {}
  local hcb = ffi.cast("WriteHeaderType", function(p, size, n)
    headers[#headers + 1] = ffi.string(p, size * n)
    return size * n
  end)
  local wcb = ffi.cast("WriteDataType", function(_, size, n) return size * n end)
  local secure, service = IsHttps(url), IsServiceHost(UrlHost(url))
  local status, why
  for _ = 0, net.MAX_REDIRECTS do
    local location = nil
    status, why = Perform(function(h)
      C.qm_curl_easy_setopt(h, net.CURLOPT_URL, url)
      C.qm_curl_easy_setopt(h, net.CURLOPT_FOLLOWLOCATION, CLong(0))
      C.qm_curl_easy_setopt(h, net.CURLOPT_USERAGENT,
        "Mozilla/5.0 (Windows; U; Windows NT 5.1; en-US; rv:1.8.1.1) Gecko/20061204 Firefox/2.0.0.1")
      C.qm_curl_easy_setopt(h, net.CURLOPT_HEADERFUNCTION, hcb)
      C.qm_curl_easy_setopt(h, net.CURLOPT_WRITEFUNCTION, wcb)
    end, function(h)
      local p = ffi.new("char*[1]")
      if C.qm_curl_easy_getinfo(h, net.CURLINFO_REDIRECT_URL, p) == 0 and p[0] ~= nil then
        location = ffi.string(p[0])
      end
    end)
    if status == nil or status < 300 or status > 399 or location == nil then break end
    local refused = nil
    if secure and not IsHttps(location) then
      refused = "from https to another scheme"
    elseif service and not IsServiceHost(UrlHost(location)) then
      refused = "off the service hosts"
    end
    if refused ~= nil then
      Log("net.HttpHead: redirect to " .. tostring(UrlHost(location)) .. " not followed (" .. refused .. ")")
      status = nil
      break
    end
    secure = secure or IsHttps(location)
    url = location
    status = nil
  end
  hcb:free()
  wcb:free()
  if why == "init" then print("ffi.C.qm_curl_easy_init() return nil") end
  if status == 200 then return table.concat(headers) end
  return nil
end

function net.HttpPostForm(url, timeout, kv, files)
  timeout = timeout or 0
  local post, last = ffi.new("void*[1]"), ffi.new("void*[1]")
  for k, v in pairs(kv or {}) do
    if type(k) ~= "string" or type(v) ~= "string" then
      Log("assert: " .. "net.HttpPost")
    elseif C.qm_curl_formadd(post, last, k, v) ~= 0 then
      print("invalid qm_curl_formadd", k, v)
    end
  end
  for k, v in pairs(files or {}) do
    if type(k) ~= "string" or type(v) ~= "string" then
      Log("assert: " .. "net.HttpPost")
    elseif C.qm_curl_formadd_file(post, last, k, v) ~= 0 then
      print("invalid qm_curl_formadd_file", k, v)
    end
  end
  local wcb = ffi.cast("WriteDataType", function(_, size, n) return size * n end)
  local status = Perform(function(h)
    C.qm_curl_easy_setopt(h, net.CURLOPT_WRITEFUNCTION, wcb)
    C.qm_curl_easy_setopt(h, net.CURLOPT_URL, url)
    C.qm_curl_easy_setopt(h, net.CURLOPT_HTTPPOST, post[0])
    C.qm_curl_easy_setopt(h, net.CURLOPT_TIMEOUT, CLong(timeout))
  end)
  wcb:free()
  C.qm_curl_formfree(post[0])
  return status == 200
end

-- A text post with the given header lines; the reply goes to a discarding
-- callback (the library's own sink would write it to standard output).
-- Answers the status and the library's perform and status-read codes.
local function PostText(url, timeout, body, headerLines)
  local list = nil
  for _, line in ipairs(headerLines) do list = C.qm_curl_slist_append(list, line) end
  local wcb = ffi.cast("WriteDataType", function(_, size, n) return size * n end)
  local status, _, rc, infoRc = Perform(function(h)
    C.qm_curl_easy_setopt(h, net.CURLOPT_HTTPHEADER, list)
    C.qm_curl_easy_setopt(h, net.CURLOPT_URL, url)
    C.qm_curl_easy_setopt(h, net.CURLOPT_POSTFIELDS, body)
    C.qm_curl_easy_setopt(h, net.CURLOPT_POSTFIELDSIZE, CLong(#body))
    C.qm_curl_easy_setopt(h, net.CURLOPT_TIMEOUT, CLong(timeout))
    C.qm_curl_easy_setopt(h, net.CURLOPT_WRITEFUNCTION, wcb)
  end)
  wcb:free()
  C.qm_curl_slist_free_all(list)
  return status, rc, infoRc
end

function net.HttpPost(url, timeout, body, bodyType)
  return PostText(url, timeout or 0, body, { "Content-Type: " .. (bodyType or "text/plain") }) == 200
end

-- The gather report post: `body` is the JSON text (UTF-8), sent to the
-- public or in-house report endpoint with its timestamp and token.
function net.PostReportBody(body, timestamp, token, bIsInner)
  local host = ServiceHost(bIsInner and "innerreport" or "report")
  local status, rc, infoRc = PostText("https://" .. host .. "/gather/report", 8, body,
    { "Content-Type: application/json", "Accept: " .. "application/json", "Connection: close",
      "timestamp: " .. timestamp, "token: " .. token })
  return status == 200, status, rc, infoRc
end

function net.HttpPostLogReport(strLog, timestamp, token, strGameIdentity, bIsInner, bCheckResult)
  -- util.GBK2UTF8 answers a buffer and its length.
  local buf, len = util.GBK2UTF8(strLog)
  local text = buf ~= nil and ffi.string(buf, len) or "not uf8 please check the code mode"
  -- Made by the JSON emitter: the text needs no escaping by the caller.
  local body = json.encode({ game = strGameIdentity, gather = text }, { keyorder = { "game", "gather" } })
  local ok, _, rc, infoRc = net.PostReportBody(body, timestamp, token, bIsInner)
  print("codeqm_curl_easy_perform", rc)
  print("codeqm_curl_easy_getinfo", infoRc)
  return ok
end

-- Fetch with the launcher's own DNS lookup -------------------------------------

local function ResolveIp(host) return (util.ResolveIp(host)) end

function net.CurlResolve(url)
  url = Trim(url)
  local scheme, hostPort = url:match("^(https?)://([^/]+)")
  if hostPort == nil then
    Log("can't find host on url = " .. url)
    return nil
  end
  local host, port = hostPort:match("^([^:]+):?(%d*)$")
  host = host or hostPort
  if port == nil or port == "" then port = scheme == "https" and "443" or "80" end
  local ip = ResolveIp(host)
  if ip == nil or ip == "" then
    Log("can't resolve " .. host)
    return nil
  end
  return host .. ":" .. port .. ":" .. ip
end

local function Fetch(url, resolve)
  local content, length = ffi.new("char*[1]"), ffi.new("size_t[1]")
  local rc = C.qm_curl_get(url, net.TIMEOUT, resolve, content, length)
  local body
  if content[0] ~= nil then
    if rc == 0 then body = ffi.string(content[0], tonumber(length[0])) end
    C.qm_free(content[0])
  end
  return rc, body
end

function net.CurlGet(url)
  if not net.FORCE_OWN_DNS then
    local rc, body = Fetch(url, nil)
    if rc == 0 then return body end
  end
  local rc, body = Fetch(url, net.CurlResolve(url))
  if rc == 0 then return body end
  return nil
end

function net.CurlGetCheck(url, check, retry)
  for _ = 1, retry or 3 do
    local body = net.CurlGet(url)
    if body ~= nil then
      local ok, good = pcall(check, body)
      if ok and good then return body end
      print("net.CurlGetCheck() failed:", ok, good)
    else
      print("net.CurlGet() return nil, retry")
    end
  end
  return nil
end

-- Resolver wrappers --------------------------------------------------------------

function net.AresQuery(host)
  local buf = ffi.new("char[65]")
  if C.qm_ares_query(host, buf, 65) ~= 0 then return nil end
  return ffi.string(buf)
end

function net.SetDnsServer(s1, s2, s3)
  C.qm_set_dns_server(s1, s2, s3)
  print("set dns servers to ", s1, s2, s3)
end

-- Diagnosis checks -------------------------------------------------------------------

-- A dotted IPv4 text or a host name: nothing else reaches a command line.
local function IsAddressText(s)
  return type(s) == "string" and #s > 0 and #s < 256 and s:match("^[%w%.%-:]+$") ~= nil and s:sub(1, 1) ~= "-"
end

-- The system's ping, four echoes a second apart; its statistics line says
-- how many were sent and received.
function net.Ping(ip)
  if ip == nil then
    print("invalid ip in net.Ping")
    return
  end
  if not IsAddressText(ip) then return false, false end
  local out = shell.Popen(string.format('ping -n -c 4 -i 0.2 -W 1 %s', ip))
  if out == nil or out == "" then return false, false end
  local sent, received
  for line in out:gmatch("[^\n]+") do
    local s, r = Trim(line):match("^(%d+) packets transmitted, (%d+) received")
    if s then sent, received = tonumber(s), tonumber(r) end
  end
  if sent == nil then return false, false end
  return received > 0, sent - received > 0
end

-- Asks the DNS server `ip` itself for the publisher's name (our own probe).
function net.CheckDnsServer(ip)
  if ip == nil then
    print("invalid ip in net.CheckDnsServer")
    return false
  end
  return C.qm_dns_check_server(ip, net.DNS_CHECK_NAME)
end

function net.CheckAdaptor(adaptor)
  for _, a in ipairs(adaptor) do
    a.gatewayCanReach = net.Ping(a.gateway) == true
    a.dnsCanReach = false
    if a.gatewayCanReach then
      for _, d in ipairs(a.dns or {}) do
        if net.CheckDnsServer(d) then
          a.dnsCanReach = true
          break
        end
      end
    end
  end
  return adaptor
end

function net.DiagnoseInner()
  local list = shell.GetAdaptorInfo()
  if list == nil then return nil end
  net.CheckAdaptor(list)
  local r = { ip = "", gateway = "", dns = "", gatewayCanReach = false, dnsCanReach = false }
  local chosen
  if #list == 1 then
    chosen = list[1]
  else
    for _, a in ipairs(list) do
      if a.dnsCanReach then
        chosen = a
        break
      end
    end
  end
  if chosen then
    r.ip, r.gateway, r.dns = chosen.ip or "", chosen.gateway or "", table.concat(chosen.dns or {}, ",")
    r.gatewayCanReach, r.dnsCanReach = chosen.gatewayCanReach, chosen.dnsCanReach
  end
  return r
end

-- The three games' patch lists and download bases, on their update hosts.
net.PATCH_SITES = {
  zq = { list = "https://" .. ServiceHost("update") .. "/zq/patchlist.txt",
         base = "https://" .. ServiceHost("cdn") .. "/zq/", pattern = "(patch_.+%.zqp)%s" },
  vj = { list = "https://" .. ServiceHost("update") .. "/vj/patchlist.txt",
         base = "https://" .. ServiceHost("cdn") .. "/vj/", pattern = "(patch_.+%.vjp)%s" },
  ku = { list = "https://" .. ServiceHost("update") .. "/ku/patchlist",
         base = "https://" .. ServiceHost("cdn") .. "/ku/", pattern = "(patch_.+%.wcxp)%s" },
}

function net.DiagnosePublic(game)
  local site = net.PATCH_SITES[game]
  if site == nil then
    print("invalid game code")
    return nil
  end
  local r = { canReachPatch = false }
  local list = net.CurlGet(site.list)
  if list == nil then return r end
  local lines = {}
  for line in list:gmatch("[^\r\n]+") do lines[#lines + 1] = line end
  if #lines == 0 then return r end
  local name = lines[math.random(#lines)]:match(site.pattern)
  if name then r.canReachPatch = net.HttpHead(site.base .. name) ~= nil end
  return r
end

function net.CheckTcp(ip, port)
  local conn = net.Connect(ip, port)
  if conn == nil then return false end
  net.Shutdown(conn, 1)
  net.Close(conn)
  return true
end

function net.TestNetSpeed(url)
  -- A fresh installation has no "temp" folder in its cache yet, and the
  -- download makes no folder of its own.
  Mkdir(GetCacheFolder("temp\\"))
  local file = GetCacheFolder("temp\\speed.test")
  local increments, last = {}, 0
  util.DownloadFileMirror({ url }, file, function(_, now)
    increments[#increments + 1] = now - last
    last = now
  end, TIMEOUT)
  for _, f in ipairs({ file, file .. ".tmp", file .. ".tmp.tmp" }) do os.remove(f) end
  if #increments == 0 then return 0 end
  local sum = 0
  for _, v in ipairs(increments) do sum = sum + v end
  return sum / #increments
end

return net
