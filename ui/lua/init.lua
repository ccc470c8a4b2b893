-- Start-up script of every script worker: search paths and the resource
-- loader, product ids, the global functions every module uses, the modules
-- under their global names and their Init calls.
--
-- Keep this file ASCII: it is read packed (GBK) or loose, and both must give
-- the same bytes.

ffi = require("ffi")
-- Every export of the executable, declared once from the export headers.
require("qm_cdef")
local C = ffi.C

-- An export by name, or nil when the executable does not carry it.
local function Export(name)
  local ok, f = pcall(function() return C[name] end)
  if ok then return f end
  return nil
end

-- The system form (UTF-8, '/') of a launcher path (GBK, Windows shape).
local path_buffer_size = 4096
function ToSystemPath(path, game_folder)
  if type(path) ~= "string" then return path end
  local size = path_buffer_size
  while true do
    local buf = ffi.new("char[?]", size)
    local n = C.qm_to_system_path(path, game_folder and true or false, buf, size)
    if n < 0 then return path end
    if n < size then return ffi.string(buf, n) end
    size = n + 1
  end
end

local function FolderText(fn, p)
  local buf = ffi.new("char[?]", 1024)
  local len = ffi.new("int32_t[1]", 1024)
  fn(p or "", buf, len)
  return ffi.string(buf)
end

-- Search paths: loose modules under the resource folder come first.
do
  local root = ToSystemPath(FolderText(C.qm_resource_folder, ""))
  if root ~= "" and root:sub(-1) ~= "/" then root = root .. "/" end
  package.cpath = "./?.dll"
  package.path = "./?.lua;" .. root .. "ui/lua/?.lua;" .. root .. "ui/lua/luapower/?.lua"
end

-- Callback types handed to exports.
ffi.cdef [[
typedef void (*ProgressFunctionType2)(int32_t percent, double dlnow);
typedef void (*patch_call_back)(double percent, double speed, void* context);
typedef bool (*patch_result_call_back)(int32_t code, const char* msg, void* context);
]]

-- Files the scripts open themselves go through the launcher's path rule.
do
  local raw_open, raw_lines = io.open, io.lines
  local raw_remove, raw_rename = os.remove, os.rename
  local raw_loadfile, raw_dofile = loadfile, dofile
  io.open = function(path, mode) return raw_open(ToSystemPath(path), mode) end
  io.lines = function(path, ...)
    if path == nil then return raw_lines() end
    return raw_lines(ToSystemPath(path), ...)
  end
  os.remove = function(path) return raw_remove(ToSystemPath(path)) end
  os.rename = function(from, to) return raw_rename(ToSystemPath(from), ToSystemPath(to)) end
  loadfile = function(path)
    if path == nil then return raw_loadfile() end
    return raw_loadfile(ToSystemPath(path))
  end
  dofile = function(path)
    if path == nil then return raw_dofile() end
    return raw_dofile(ToSystemPath(path))
  end
end

-- Product ids, time-out, logging and resources.
PID_PLATFORM = 1
PID_ZQ = 2
PID_BQ = 3
PID_VJ = 3
PID_XG = 4
PID_XG2 = 5
PID_ZY = 6
PID_ZQM = 7
PID_KU = 8
PID_KUMINI = 9
PID_WQWCX = 14
PID_WQWCXTEV = 15
PID_KUDNO = 16
TIMEOUT = 30

-- The publisher's services: one host per kind, under the reserved domain
-- "quill-marsh.example". This is the one list of service host names: the
-- native layer's routing table and the services double are made from it.
-- Keep one "kind = \"host\"," per line.
SERVICE_HOSTS = {
  api = "api.quill-marsh.example",             -- public API, timestamp
  vexa = "vexa.quill-marsh.example",           -- report collection (login reports)
  inner = "inner.quill-marsh.example",         -- in-house API, timestamp
  login = "login.quill-marsh.example",         -- sign-in
  xq = "xq.quill-marsh.example",               -- social-site account checks (sign-in)
  report = "report.quill-marsh.example",       -- gather-log reports
  innerreport = "innerreport.quill-marsh.example", -- in-house gather-log reports
  clientlog = "clientlog.quill-marsh.example", -- client-log report lines
  dump = "dump.quill-marsh.example",           -- crash dumps
  build = "build.quill-marsh.example",         -- build server's advice file
  token = "token.quill-marsh.example",         -- signs patch and editor addresses
  update = "update.quill-marsh.example",       -- gzip list files
  cdn = "cdn.quill-marsh.example",             -- packages and other downloads
  patch = "patch.quill-marsh.example",         -- full client's patches (signed)
  patchlite = "patchlite.quill-marsh.example", -- lite client's patches (signed)
  editor = "editor.quill-marsh.example",       -- editor downloads (signed)
  oss1 = "oss1.quill-marsh.example",           -- object storage
  oss2 = "oss2.quill-marsh.example",           -- object storage
  p2p = "p2p.quill-marsh.example",             -- fast-download server: game manifests, torrents, web seeds, tracker
  www = "www.quill-marsh.example",             -- publisher's site: update notices, patch-list pages, pre-download records, link page
  fz = "fz.quill-marsh.example",               -- advertisement lists of the news carousels
  captcha = "captcha.quill-marsh.example",     -- captcha provider: its verification frame and token checks
}

local kLogLimit = 1024

function Log(s)
  if type(s) ~= "string" then
    C.qm_log_plain("failed to log with type = " .. type(s))
    return
  end
  if #s > kLogLimit then s = s:sub(1, kLogLimit) .. " ... [deleted]" end
  C.qm_log_plain(s)
end

function print(...)
  local parts = { "[print]" }
  for i = 1, select("#", ...) do
    parts[#parts + 1] = tostring((select(i, ...)))
  end
  Log(table.concat(parts, " "))
end

function LogPause() C.qm_log_pause() end
function LogResume() C.qm_log_resume() end

function GetResource(file)
  local len = C.qm_get_resource(file, nil, 0)
  if len <= 0 then return "", 0 end
  local buf = ffi.new("char[?]", len)
  len = C.qm_get_resource(file, buf, len)
  if len <= 0 then return "", 0 end
  return ffi.string(buf, len), len
end

-- Modules missing as loose files come from the UI resources.
table.insert(package.loaders, function(name)
  for _, prefix in ipairs({ "ui/lua/", "ui/lua/luapower/" }) do
    local text, len = GetResource(prefix .. name .. ".lua")
    if len > 0 then
      local chunk, err = loadstring(text, "@" .. name .. ".lua")
      if chunk == nil then error(err, 0) end
      return chunk
    end
  end
  return nil
end)

-- Modules, each under its global name, in this order. A module uses only
-- the ones above it (the util parts extend the util table; diff is loaded
-- on demand by util_update; ku.lua loads ku's parts into each of its
-- instances); a test reads this list and every module's globals, requires
-- and util functions.
--   util            base: system records, GBK texts, text, encodings, MD5
--   util_files      files, folders, paths, shortcut folders, game XML
--   util_settings   the registry, setting.ini, the in-house flag, hosts
--   util_downloads  address lists, own name resolution, digest checks
--   stp             protected calls and the script-error queue
--   shell           processes, icons, dialogs, disks, shortcuts, zips
--   net             sockets, HTTP, report posts, network diagnosis
--   util_gather     gather lines and their reports (through net)
--   util_process    starting and ending programs, pings
--   util_system     diagnostics, hardware, switches, the accelerator
--   diff            patches of the executable
--   util_update     the self-update and util's start-up (Init)
--   config          the scripts' settings
--   sibling         the sibling games' skeleton and the helpers they share
--   zq              the sibling game zq
--   bq              the sibling game bq
--   ku_home         ku's part: homes, in-house flag, versions, editions, shortcuts
--   ku_settings     ku's part: the game's settings files
--   ku_servers      ku's part: server lists, merges, the last players
--   ku_channels     ku's part: weight-file draws and the tools' channel words
--   ku_launch       ku's part: starting the game, its running programs
--   ku_machine      ku's part: machine checks, the client summary
--   ku_update       ku's part: updates, the in-house switch, the launcher's copy
--   ku_repair       ku's part: repairs, seed files, crash advice
--   ku_slim         ku's part: slimming
--   ku_mods         ku's part: mods
--   ku_editor       ku's part: the editor
--   ku              the main game's base (three instances: ku, kumini, kudno)
--   zy              the sibling game zy
--   zqm             the sibling game zqm
--   wq              the companion game kup and its editor
--   installer       installs, repairs, uninstalls through the core
--   skin            the window's skins
--   scan            installed games found (util's scan names call it)
util = require("util")
require("util_files")
require("util_settings")
require("util_downloads")
stp = require("stp")
shell = require("shell")
net = require("net")
require("util_gather")
require("util_process")
require("util_system")
require("util_update")
config = require("config")
require("sibling")
zq = require("zq")
bq = require("bq")
ku = require("ku")
package.loaded["ku"] = nil
kumini = require("ku")
package.loaded["ku"] = nil
kudno = require("ku")
zy = require("zy")
zqm = require("zqm")
kup = require("wq")
installer = require("installer")
skin = require("skin")
scan = require("scan")
-- The pages ask for the scans under util's names; whichever scan module is
-- loaded answers them.
function util.ScanQMGame(...) return scan.ScanQMGame(...) end
function util.ScanGame(...) return scan.ScanGame(...) end
function util.ManualAddGame(...) return scan.ManualAddGame(...) end

-- Global functions.

-- Calls an export that belongs to the window and browser layer; a build
-- without it logs and answers nil.
local function Forward(name)
  return function(...)
    local f = Export(name)
    if f == nil then
      Log("export not available: " .. name)
      return nil
    end
    return f(...)
  end
end

InitDone = function() return "yes" end
function GetLuaVersion() return ffi.string(C.qm_lua_version()) end

function DownloadFile(url, file, cb, timeout, host, user_agent)
  local f = Export("qm_curl_download_file")
  if f == nil then
    Log("export not available: qm_curl_download_file")
    return -1
  end
  -- Only a function (or a callback the caller made) becomes the progress
  -- callback; anything else would be cast to a code address.
  local progress = nil
  if type(cb) == "function" then
    progress = ffi.cast("ProgressFunctionType2", cb)
  elseif cb ~= nil then
    Log("DownloadFile: progress callback ignored, not a function: " .. type(cb))
  end
  local ok, result = pcall(f, url, file, progress, timeout or 0, host, user_agent)
  -- The download ends before the export returns: give the callback slot back
  -- (the FFI has only a few hundred).
  if progress ~= nil then progress:free() end
  if not ok then error(result, 0) end
  return result
end

ChangePicture = Forward("qm_change_picture")
SetWindow = Forward("qm_set_window")
MinimizeWindow = Forward("qm_minimize_window")
MaximizeWindow = Forward("qm_maximize_window")
RestoreWindow = Forward("qm_restore_window")
CloseWindow = Forward("qm_close_window")
ResizeWindow = Forward("qm_resize_window")
MoveCefWindow = Forward("qm_move_cef_window")
TaskbarHide = Forward("qm_taskbar_hide")
TaskbarShow = Forward("qm_taskbar_show")
NavigateUrl = Forward("qm_navigate_url")
QuitApplication = Forward("qm_quit_application")

function Mkdir(dir) return C.qm_mkdir(dir) == 0 end
function Rmdir(dir) return C.qm_rmdir(dir) == 0 end
function Mvdir(from, to) return C.qm_mvdir(from, to) == 0 end
function Cpdir(from, to) return C.qm_cpdir(from, to) == 0 end

function GetResourceFolder(p) return FolderText(C.qm_resource_folder, p) end
function GetProgramFolder(p) return FolderText(C.qm_program_folder, p) end
function GetCacheFolder(p) return FolderText(C.qm_cache_folder, p) end

function ApplyPatch(targetDir, patchFile, percentCb, resultCb)
  local pcb = percentCb and ffi.cast("patch_call_back", percentCb) or nil
  local rcb = resultCb and ffi.cast("patch_result_call_back", resultCb) or nil
  local ok, err = pcall(C.qm_apply_patch, targetDir, patchFile, pcb, rcb, nil)
  -- The package is applied when the export returns: free the callbacks.
  if pcb ~= nil then pcb:free() end
  if rcb ~= nil then rcb:free() end
  if not ok then error(err, 0) end
end

-- JSON text of a string: quotes and backslashes escaped, and control
-- characters too, so that every answer parses. The text is GBK and the page
-- reads the answer after a conversion to UTF-16: the bytes go character by
-- character, so a trail byte 0x5C of a double-byte character is left alone,
-- and a lead byte without a trail becomes '?' (it would join with the next
-- byte, an escape's backslash, and free a quote).
local json_escapes = { ['"'] = '\\"', ["\\"] = "\\\\", ["\b"] = "\\b", ["\f"] = "\\f",
                       ["\n"] = "\\n", ["\r"] = "\\r", ["\t"] = "\\t" }
local function JsonByte(c)
  if c:byte() >= 0x80 then return "?" end
  if c:find('[%c"\\]') then return json_escapes[c] or string.format("\\u%04x", c:byte()) end
  return c
end
local function JsonCharacter(c)
  if #c == 1 then return JsonByte(c) end
  local trail = c:byte(2)
  if trail >= 0x40 and trail ~= 0x7F and trail ~= 0xFF then return c end
  return "?" .. JsonByte(c:sub(2))
end
-- The native writer (json_emit_quoted_str, runtime/json.h) writes the same
-- text much faster; it stops at a NUL byte, so texts holding one take the
-- walk below.
local json_emit = Export("json_emit_quoted_str")
local has_buffer, string_buffer = pcall(require, "string.buffer")
if not has_buffer then string_buffer = nil end

-- Writes the quoted text of s into the string buffer out with the native
-- writer: first room for the usual case (an escape or a '?' now and then),
-- then for the longest form (6 bytes per input byte, the quotes and the NUL).
-- False when it cannot (a NUL in s, no native writer, too long).
local function PutNativeJsonString(out, s)
  if json_emit == nil or s:find("\0", 1, true) then return false end
  local n = #s
  for _, size in ipairs({ n * 2 + 3, n * 6 + 3 }) do
    if size > 0x7fffffff then return false end
    local buf = ffi.cast("char *", (out:reserve(size)))
    local len = json_emit(buf, size, s)
    -- A cut text fills the room and has no NUL after it.
    if len < size - 1 or buf[len] == 0 then
      out:commit(len)
      return true
    end
  end
  return false
end

local function WalkedJsonString(s)
  if not s:find("[\128-\255]") then
    return '"' .. s:gsub('[%c"\\]', function(c)
      return json_escapes[c] or string.format("\\u%04x", c:byte())
    end) .. '"'
  end
  return '"' .. s:gsub("[\129-\254]?.", JsonCharacter) .. '"'
end

local function PutJsonString(out, s)
  s = tostring(s)
  if not PutNativeJsonString(out, s) then out:put(WalkedJsonString(s)) end
end

local kJsonFailed = '{"error": 1, "msg": "JsonValue() failed"}'

-- Writes the JSON text of v into out: the pieces go straight into one buffer,
-- so a large value (a page's answer can be megabytes) is copied once, when
-- the text is taken out of it, not at every level.
local function PutJsonValue(out, v)
  local t = type(v)
  if t == "string" then
    PutJsonString(out, v)
  elseif t == "boolean" then
    out:put(v and "true" or "false")
  elseif t == "number" then
    -- NaN and the infinities have no JSON form.
    if v ~= v or v == math.huge or v == -math.huge then
      out:put("null")
    elseif v == math.floor(v) then
      out:put(string.format("%.0f", v))
    else
      out:put(string.format("%f", v))
    end
  elseif t == "nil" then
    out:put("null")
  elseif t == "table" then
    if #v > 0 then
      out:put("[")
      for i, e in ipairs(v) do
        if i > 1 then out:put(",") end
        PutJsonValue(out, e)
      end
      out:put("]")
      return
    end
    out:put("{")
    local first = true
    for k, e in pairs(v) do
      assert(type(k) == "string")
      if not first then out:put(",") end
      first = false
      PutJsonString(out, k)
      out:put(": ")
      PutJsonValue(out, e)
    end
    out:put("}")
  elseif t == "function" then
    Log("assert: " .. "JsonValue() can't support function")
    out:put(kJsonFailed)
  else
    Log("assert: " .. "JsonValue() can't support type " .. t)
    out:put(kJsonFailed)
  end
end

-- Without string buffers (an older LuaJIT) the pieces go into a list that is
-- joined once.
local function ListBuffer()
  local parts = {}
  return {
    put = function(_, piece) parts[#parts + 1] = piece end,
    reserve = function(self, size)
      self.room = ffi.new("char[?]", size)
      return self.room
    end,
    commit = function(self, len) parts[#parts + 1] = ffi.string(self.room, len) self.room = nil end,
    tostring = function() return table.concat(parts) end,
  }
end

-- One buffer is kept for the next texts while it is at most kJsonKept bytes:
-- a new one is zeroed page by page, which for a large answer costs more than
-- writing it. A text written while another is being written (tostring of a
-- value that writes JSON itself) gets a buffer of its own.
local kJsonKept = 8 * 1024 * 1024
local json_kept = nil
local function TakeBuffer()
  if json_kept ~= nil then
    local out = json_kept
    json_kept = nil
    return out
  end
  return string_buffer and string_buffer.new() or ListBuffer()
end
local function GiveBack(out)
  if string_buffer == nil then return end
  if #out > kJsonKept then
    out:free()
    return
  end
  out:reset()
  json_kept = out
end

local function JsonText(put, v)
  local out = TakeBuffer()
  local ok, err = pcall(put, out, v)
  local text = ok and out:tostring() or nil
  GiveBack(out)
  if not ok then error(err, 0) end
  return text
end

function JsonString(s) return JsonText(PutJsonString, s) end
function JsonValue(v) return JsonText(PutJsonValue, v) end

function JsFeedback(err, msg)
  cef.Callback("{" .. '"error"' .. ": " .. tostring(err) .. ", " .. '"msg"' .. ": " ..
               JsonString(msg) .. "}")
end

function JsCallback(json)
  if type(json) ~= "string" then
    Log("assert: " .. "invalid type of JsCallback, should be string")
  end
  cef.Callback(json)
end

function Assert(b, msg)
  if not b then Log("assert: " .. tostring(msg)) end
end

local function ExportText(name)
  local f = Export(name)
  if f == nil then return "" end
  local p = f()
  if p == nil then return "" end
  return ffi.string(p)
end
function GetAppVersion() return ExportText("qm_get_app_version") end
function GetCefVersion() return ExportText("qm_get_cef_version") end
function GetCmdLine() return ExportText("qm_get_cmdline") end
function IsCefGpuDisabled()
  local f = Export("qm_cef_gpu_disabled")
  return f ~= nil and f() or false
end

-- Message boxes (GBK texts): the worker waits for the answer. Without the
-- window exports a confirmation is refused and a notice only logged.
function ShowConfirmMessageBox(title, msg)
  local f = Export("ShowConfirmMessageBox")
  if f == nil then Log("ShowConfirmMessageBox: " .. tostring(msg)) return false end
  return f(title and tostring(title) or "", msg and tostring(msg) or "")
end
function ShowSimpleMessageBox(title, msg)
  local f = Export("ShowSimpleMessageBox")
  if f == nil then Log("ShowSimpleMessageBox: " .. tostring(msg)) return end
  f(title and tostring(title) or "", msg and tostring(msg) or "")
end

function StartListening()
  Log("StartListening()...")
end

function WillFailForTesting()
  local t = nil
  return t.fail
end

-- The page's hot-patch address ("no patch" when there is none); nil until
-- the hot-patch thread is done.
function GetJsHotpatch()
  local f = Export("qm_get_js_hotpatch")
  if f == nil then return nil end
  local buf = ffi.new("char[1024]")
  if f(buf, 1024) ~= 0 then return nil end
  return ffi.string(buf)
end

-- Hosts of the client-address query: service hosts, so the query goes where
-- the services are routed and never to a name lookup.
CLIENT_ADDRESS_HOSTS = CLIENT_ADDRESS_HOSTS or {
  inner = "https://" .. SERVICE_HOSTS.inner,
  public = "https://" .. SERVICE_HOSTS.api,
}

-- Run once per worker after the hot patches; only the gather worker acts.
function Initialize()
  if cef.CURRENT_THREAD ~= 5 then return end
  local gather = util.GatherPlain or function(s) C.qm_gather_plain(s) end
  local inner = util.IsInInner and util.IsInInner()
  local host = inner and CLIENT_ADDRESS_HOSTS.inner or CLIENT_ADDRESS_HOSTS.public
  local answer = nil
  if net.CurlGet then answer = net.CurlGet(host .. "/vrb/query") end
  if type(answer) == "string" and answer ~= "" then
    gather((answer:gsub("[\r\n]", "")))
  else
    gather("ip=servererror")
  end
  local chassis = util.GetChassisTypes and util.GetChassisTypes() or 0
  gather(string.format("ChassisTypes=%d", tonumber(chassis) or 0))
end

-- Module start-up, each protected; a module without Init is skipped.
-- The scripts' settings are read first, so every Init and every later page
-- call of this state starts from what was saved before (the installer's home
-- and speed limits across a restart).
stp.pcall(config.Load)
for _, m in ipairs({ util, zq, bq, installer, config, ku, kumini, kudno, zy, zqm, kup, skin, scan }) do
  if type(m) == "table" and m.Init ~= nil then stp.pcall(m.Init) end
end

-- The mini-client instance's own repair and configuration.
kumini.RunRepair = kumini.RunMiniRepair
kumini.CalcSuitConfigure = function() return 2 end
