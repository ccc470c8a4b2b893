-- Gather lines of the util module and their reports: every line goes to the
-- gather file; on the gather worker it is also posted as a report through
-- the net module.
-- Built on util, util_files, util_settings and net; this file is ASCII only.
local ffi = require("ffi")
local json = require("json")
local util = require("util")
local C = ffi.C

local Export = util.Export
local ToUtf8 = util.ToUtf8
local ServiceHost = util.ServiceHost

-------------------------------------------------------------------------------
-- Gather lines and their reports

local GATHER_THREAD = 5
local kTimestampTimeout = 5  -- seconds
local kReportTimeout = 8     -- luacheck: ignore 211 (seconds; the report upload's, not sent yet)
local kReportSchema = "example.quillmarsh.gather.v1.WcxVrbSystemInformation"
local kDefaultReportSalt = "QmGatherSalt2024abcd="

local localTimeDiff = nil
local s_unique = 0
local start_time, response_time = {}, {}
local report_salt = nil

function util.GetGatherId()
  local buf = ffi.new("char[256]")
  C.qm_get_gather_id(buf, 256)
  return ffi.string(buf)
end

-- The body of a GET, or nil; bounded by `timeout` seconds.
local function FetchText(url, timeout)
  local get, free = Export("qm_curl_get"), Export("qm_free")
  if get == nil or free == nil then return nil end
  local content = ffi.new("char*[1]")
  local length = ffi.new("size_t[1]")
  local r = get(url, timeout, nil, content, length)
  local body = nil
  if content[0] ~= nil then
    if r == 0 then body = ffi.string(content[0], tonumber(length[0])) end
    free(content[0])
  end
  return body
end

-- The report service's salt: a setting, with the service's value as the
-- default. Never written to the log.
local function ReportSalt()
  if report_salt == nil then
    local value = util.GetSetting("GatherReportSalt")
    report_salt = type(value) == "string" and value ~= "" and value or kDefaultReportSalt
  end
  return report_salt
end

local function TimestampUrl()
  local host = util.IsInInner() and ServiceHost("inner") or ServiceHost("api")
  return "https://" .. host .. "/tool/timestamp"
end

local function ReportUrl()  -- luacheck: ignore 211 (the report upload's, not sent yet)
  local host = util.IsInInner() and ServiceHost("innerreport") or ServiceHost("report")
  return "https://" .. host .. "/gather/report"
end

-- The report's JSON text (UTF-8): schema, ts, uid, ver and log in order.
function util.GatherReportText(ts, uid, ver, log)
  local fields = { schema = kReportSchema, ts = ToUtf8(ts) or "", uid = ToUtf8(uid) or "",
                   ver = ToUtf8(ver) or "", log = ToUtf8(log) or "not uf8 please check the code mode" }
  return json.encode(fields, { keyorder = { "schema", "ts", "uid", "ver", "log" } })
end

-- The POST body carrying a report text.
function util.GatherReportBody(report)
  return json.encode({ game = "wcx", gather = report }, { keyorder = { "game", "gather" } })
end

-- Sends one report through the net module's report post; the result is
-- not looked at.
local function PostReport(body, ms, token)
  if net == nil or net.PostReportBody == nil then return false end
  local ok, r = pcall(net.PostReportBody, body, ms, token, util.IsInInner())
  return ok and r == true
end

local function Stamp(s)
  s_unique = s_unique + 1
  if s_unique >= 10000 then s_unique = 0 end
  local seconds = math.floor((os.time() * 1000 + localTimeDiff) / 1000)
  local ts = os.date("%Y-%m-%d %H:%M:%S", seconds)
  return ts, string.format("%s(%.4d)[%s][%s]%s", ts, s_unique, util.GetGatherId(), GetAppVersion(), s)
end

function util.GatherPlain(s)
  if localTimeDiff == nil then
    local before = os.time() * 1000
    local answer = FetchText(TimestampUrl(), kTimestampTimeout)
    local after = os.time() * 1000
    local payload = type(answer) == "string" and answer:match('"payload":%s*(%d+)') or nil
    if payload ~= nil then
      localTimeDiff = tonumber(payload) - math.floor((before + after) / 2)
    else
      localTimeDiff = 0
    end
  end
  s = tostring(s):gsub("\n", "")
  local ts, line = Stamp(s)
  C.qm_gather_plain(line)

  local key, value = s:match("^(.-)=([^%[%]]*)%[?([^%[%]]*)%]?%[?([^%[%]]*)%]?$")
  if key == "patchStart" then
    start_time[value] = os.time()
  elseif key == "updaterResponse" then
    response_time[value] = os.time()
  elseif key == "updateDone" then
    start_time[value] = nil
    response_time[value] = nil
  elseif key == "quit" then
    local now = os.time()
    for game, t in pairs(start_time) do
      util.GatherPlain(string.format("checkInterrupt=%s[%d]", game, now - t))
    end
    for game, t in pairs(response_time) do
      local started = start_time[game]
      util.GatherPlain(string.format("updateInterrupt=%s[%d][%d]", game, now - t, started and (now - started) or 0))
    end
  end

  local ms = os.time() * 1000 + localTimeDiff
  local token = util.StrMd5sum(string.format("%.0f", ms) .. ReportSalt())
  if token ~= nil then
    local report = util.GatherReportText(ts, util.GetGatherId(), GetAppVersion(), s)
    PostReport(util.GatherReportBody(report), string.format("%.0f", ms), token)
  end
end

function util.GatherPlainf(s)
  pcall(function() C.qm_gatherf_plain(s) end)
end

function util.Gather(...)
  local n = select("#", ...)
  local args = { ... }
  pcall(function()
    local parts = {}
    for i = 1, n do
      local v = args[i]
      if type(v) ~= "string" and type(v) ~= "number" then error("gather argument of type " .. type(v)) end
      parts[i] = tostring(v)
    end
    local line = table.concat(parts, ",")
    if cef ~= nil and cef.CURRENT_THREAD == GATHER_THREAD then
      util.GatherPlain(line)
    else
      util.GatherPlainf(line)
    end
  end)
end

function util.GatherForceSending() C.qm_gather_sending(true) end
function util.GatherForceSendingDone() C.qm_gather_sending(false) end

function util.GatherBuffer()
  local buf = ffi.new("char[1024]")
  C.qm_gather_name(buf, 1024)
  local f = io.open(ffi.string(buf), "rb")
  local lines = {}
  if f ~= nil then
    for line in f:lines() do
      lines[#lines + 1] = line
      if #lines > 30 then table.remove(lines, 1) end
    end
    f:close()
  end
  return util.SimpleUrlEncode(table.concat(lines, "\n"))
end

function util.LastTimeQuitException()
  if not util.Unzip(GetCacheFolder("gather.zip"), GetCacheFolder("temp\\")) then return nil end
  local file = GetCacheFolder("temp\\gather")
  local text = util.ReadAll(file)
  if text == nil then return nil end
  os.remove(file)
  return text:find("quit=1\r?\n$") == nil
end

return util
