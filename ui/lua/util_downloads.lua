-- Downloads of the util module: address lists tried in order, a fallback
-- through the launcher's own name resolution, retries verified by a digest,
-- posts and uploads of files.
-- Built on util, util_files and util_settings; this file is ASCII only.
local ffi = require("ffi")
local util = require("util")
local C = ffi.C

local Export = util.Export

-------------------------------------------------------------------------------
-- Downloads: address lists tried in order, a fallback through the
-- launcher's own name resolution, retries verified by a digest.

-- Fixed addresses of the publisher's update servers and the host name each
-- must be asked for (documentation addresses: never reached from here).
util.RESOLVE_HOST_LIST = {
  ["192.0.2.10"] = SERVICE_HOSTS and SERVICE_HOSTS.cdn or "cdn.quill-marsh.example",
  ["192.0.2.11"] = SERVICE_HOSTS and SERVICE_HOSTS.oss1 or "oss1.quill-marsh.example",
}

function util.RandomizeUrl(url)
  local letters = {}
  for i = 1, 9 do letters[i] = string.char(string.byte("a") + C.qm_rand() % 26) end
  return url .. "?rand=" .. table.concat(letters)
end

-- Appends one query parameter with the separator the address needs.
function util.AddQuery(url, param)
  return url .. (url:find("?", 1, true) and "&" or "?") .. param
end

function util.ResolveIp(host)
  Log("Begin resolve Ip" .. tostring(host))
  if type(host) ~= "string" then return nil end
  if host:match("^%d+%.%d+%.%d+%.%d+$") then
    local name = util.RESOLVE_HOST_LIST[host]
    if name ~= nil then print("Using RESOLVE_HOST_LIST:", host, name) end
    return host, name
  end
  local resolve = Export("qm_resolve_ip")
  if resolve ~= nil then
    local buf = ffi.new("char[256]")
    if resolve(host, buf, 256) then
      local ip = ffi.string(buf)
      if ip ~= "" then return ip, nil end
    end
  end
  Log("ResolveIp() failed: " .. host)
  return nil
end

-- Fetches `url` with the host pinned to `ip` (a resolver entry for the
-- transfer), into `file`; the address, and so the name checked against the
-- server's certificate, stays the host name.
local function FetchPinned(url, resolve, file, timeout)
  local content, length = ffi.new("char*[1]"), ffi.new("size_t[1]")
  local r = C.qm_curl_get(url, timeout or 0, resolve, content, length)
  local body = nil
  if content[0] ~= nil then
    if r == 0 then body = ffi.string(content[0], tonumber(length[0])) end
    C.qm_free(content[0])
  end
  if body == nil then return false end
  local f = io.open(file, "wb")
  if f == nil then return false end
  local ok = f:write(body) ~= nil
  return f:close() and ok
end

function util.DownloadFileDns(url, file, cb, timeout, user_agent)
  url = util.Trim(url)
  local scheme, host, rest = url:match("^(https?)://([^/]+)(/.*)$")
  if host == nil then
    Log("can't find host on url = " .. url)
    return false
  end
  local name, port = host:match("^([^:]+):(%d+)$")
  name = name or host
  port = port or (scheme == "https" and "443" or "80")
  local ip, sendName = util.ResolveIp(name)
  if ip == nil then return false end
  if sendName ~= nil then name = sendName end
  local address = scheme .. "://" .. name .. ((host:find(":", 1, true)) and (":" .. port) or "") .. rest
  local resolve = name .. ":" .. port .. ":" .. ip
  print("new url with ip : ", address, resolve)
  local tmp = file .. ".tmp"
  if FetchPinned(address, resolve, tmp, timeout) then return util.MoveFile(tmp, file) end
  os.remove(tmp)
  Log("failed to download from (url with ip) " .. url .. " to file " .. file)
  return false
end

function util.DownloadFileMirror(urls, file, cb, timeout, user_agent)
  for _, u in ipairs(urls) do
    local url = util.Trim(u)
    local tmp = file .. ".tmp"
    if DownloadFile(url, tmp, cb, timeout, nil, user_agent) == 0 then return util.MoveFile(tmp, file) end
    if util.DownloadFileDns(url, tmp, cb, timeout, user_agent) then return util.MoveFile(tmp, file) end
    Log("failed to download from " .. url .. " to file " .. file)
  end
  return false
end

function util.DownloadFileMirrorCheck(urls, file, check, retry, cb, timeout)
  retry = retry or 3
  local test
  if type(check) == "string" then
    -- A digest: MD5, or SHA-256 (64 hex digits, the self-update's list).
    local has
    if #check == 64 then
      has = function(f) return util.Sha256sum(f) == check:lower() end
      test = function(f)
        if has(f) then return true end
        Log("wrong digest of " .. f .. ": " .. tostring(util.Sha256sum(f)) .. ", listed " .. check)
        return false
      end
    else
      has = function(f) return util.CheckMd5(f, check) end
      test = has
    end
    if util.FileExists(file) and has(file) then
      print("file already downloaded, skip:", file)
      return true
    end
  elseif type(check) == "function" then
    test = check
  else
    print("invalid parameter check:", tostring(check))
    return false
  end
  for _ = 1, retry do
    if util.DownloadFileMirror(urls, file, cb, timeout) then
      local ok, good = pcall(test, file)
      if ok and good then return true end
      print("util.DownloadFileMirrorCheck() failed")
    else
      print("util.DownloadFileMirror() failed, retry:", tostring(urls[1]))
    end
  end
  return false
end

function util.PostFile(url, file, timeout)
  local f = Export("qm_post_file")
  if f == nil then return false end
  return f(url, file, timeout or 30)
end

function util.UploadFile(url, file, timeout)
  local f = Export("qm_upload_file")
  if f == nil then return false end
  return f(url, file, timeout or 30)
end

function util.BtDownload(destDir, torrents, cb)
  Log("abandoned util.BtDownload")
end

function util.Sha256sum(file)
  local hex = ffi.new("char[65]")
  if not C.qm_sha256sum(file, hex, 65) then return nil end
  return ffi.string(hex)
end

return util
