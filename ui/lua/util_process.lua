-- Processes of the util module: starting programs (with a retry for the
-- game's monitored programs), ending them, the updater and client pings and
-- the launcher's critical sections.
-- Built on util, util_files, util_gather and stp; this file is ASCII only.
local ffi = require("ffi")
local util = require("util")
local C = ffi.C

-------------------------------------------------------------------------------
-- Module flags and process-launcher settings.
util.MONITOR_SHELL_EXECUTE = true
util.USE_CREATE_PROCESS = false
util.ShellExecuteFlag = { ClientRepair = 1 }

-------------------------------------------------------------------------------
-- Processes and the game's programs

local monitored = { "vjclient%.exe$", "vj_patcher%.exe$", "launcher%.exe$", "quorvrunner%.exe$",
                    "wcx_patcher%.exe$", "quorvrunnerng%.exe$" }

function util.IsProcessMonitered(app)
  if not (util.MONITOR_SHELL_EXECUTE or util.USE_CREATE_PROCESS) then return false end
  if type(app) ~= "string" then return false end
  local lower = util.GbkLower(app)
  for _, p in ipairs(monitored) do
    if lower:find(p) then return true end
  end
  return false
end

local function Canonical(p) return util.PathCanonicalize(p) end

local function Flag(v, default)
  if v == nil then return default end
  if v == true then return 1 end
  if v == false then return 0 end
  return tonumber(v) or default
end

function util.CreateProcess(app, cmdline, curdir, showCmd, wait)
  local line = '"' .. tostring(app) .. '" ' .. (cmdline or "")
  return C.qm_create_process(app, line, curdir, Flag(showCmd, 1), Flag(wait, 0))
end

function util.RetryShellExecute(app, cmdline, curdir, showCmd, wait, flag)
  print("util.RetryShellExecute")
  local code = util.CreateProcess(app, cmdline, curdir, showCmd, wait)
  if code ~= 0 and flag == util.ShellExecuteFlag.ClientRepair then
    util.GatherPlainf(string.format("OpenClientRepair=%d", code))
  end
  return code
end

function util.ShellExecute(op, app, cmdline, curdir, showCmd, wait, flag, getexitcode)
  op = op or "open"
  showCmd = Flag(showCmd, 1)
  wait = Flag(wait, 0)
  getexitcode = Flag(getexitcode, 0)
  if type(app) == "string" and not app:find("^http") then app = Canonical(app) end
  if type(curdir) == "string" then curdir = Canonical(curdir) end
  local code
  if util.USE_CREATE_PROCESS and util.IsProcessMonitered(app) then
    code = util.CreateProcess(app, cmdline, curdir, showCmd, wait)
  else
    code = C.qm_shell_execute(op, app, cmdline, curdir, showCmd, wait, getexitcode)
  end
  if code ~= 0 then
    print("ShellExecute failed:", string.format(
      "qm_shell_execute() returns code=%d, app=%s, cmdline=%s, curdir=%s, showCmd=%d, wait=%d",
      code, tostring(app), tostring(cmdline), tostring(curdir), showCmd, wait))
    if util.IsProcessMonitered(app) then
      code = util.RetryShellExecute(app, cmdline, curdir, showCmd, wait, flag)
    elseif type(app) == "string" and app:match("^%s*https?://") then
      print("It's url, retry by using util.IEOpen")
      util.IEOpen(app)
    end
  end
  return code == 0, code
end

function util.IEOpen(url)
  local candidates = { "c:\\Program Files\\Internet Explorer\\iexplore.exe" }
  local pf = util.SHGetFolderPath(0x26)
  if pf ~= nil then
    if pf:find("(x86)", 1, true) then pf = pf:sub(1, -7) end
    candidates[#candidates + 1] = Canonical(pf .. "\\Internet Explorer\\iexplore.exe")
  end
  local pf86 = util.SHGetFolderPath(0x2a)
  if pf86 ~= nil then candidates[#candidates + 1] = Canonical(pf86 .. "\\Internet Explorer\\iexplore.exe") end
  for _, exe in ipairs(candidates) do
    if util.FileExists(exe) then
      return util.CreateProcess(exe, '"' .. tostring(url) .. '"') == 0
    end
  end
  stp.AddScriptError("util.IEOpen", "can't find path of ie")
  return false
end

function util.KillProcess(f)
  if f == nil then
    Log("error, f == nil")
    return false
  end
  Log("killing process " .. f)
  local r = C.qm_kill_process(f)
  if r < 0 then
    Log("error, return code: " .. r)
    return false
  elseif r > 0 then
    return true
  end
  Log("can't find the process")
  return false
end

function util.StartUpdater(id) return C.qm_start_updater(id) end
function util.GetUpdaterVersion(id) return C.qm_get_updater_version(id) end
function util.UpdateAccount(account, password) return C.qm_update_account(account, password) end
function util.PingUpdater(id) return C.qm_ping_updater(id) end
-- 7: the client's window is missing; 8: the launcher's own; else 0.
function util.PingClient(id, index) return C.qm_ping_client(id, index) end
-- Crashes the calling worker on purpose (tests of the crash guard).
function util.CrashMe() C.qm_crash_me() end

function util.EnterCS(index)
  if type(index) == "number" then C.qm_enter_cs(index) end
end

function util.LeaveCS(index)
  if type(index) == "number" then C.qm_leave_cs(index) end
end

return util
