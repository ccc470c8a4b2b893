-- The main game module, the base of its parts: the module table, the
-- publisher's addresses, the per-instance state and the helpers the parts
-- share. Its parts, one concern each, add the module's functions to the
-- same table (this file loads them, for every instance, at its end):
-- ku_home, ku_settings, ku_servers, ku_channels, ku_launch, ku_machine,
-- ku_update, ku_repair, ku_slim, ku_mods and ku_editor.
--
-- Loaded three times (ku, kumini, kudno): every local below and in the
-- parts is per instance. Texts are GBK at run time (the build converts this
-- UTF-8 file).
--
-- Starting the game's programs: every value that comes from outside (a home,
-- a channel or CDN name from the weight files, a server's text, an account)
-- goes to the program as one argument of its own, never as words of a
-- command text, and a value that cannot be one argument (a double quote, a
-- line break) is refused. The account's login text never reaches a command
-- line or the log: it travels in the started program's environment.
local ffi = require("ffi")
local C = ffi.C

local ku = {}

ku.ProductName = "雾川行"

-------------------------------------------------------------------------------
-- Helpers

local function Export(name)
  local ok, f = pcall(function() return C[name] end)
  if ok then return f end
  return nil
end

local function Worker()
  return cef and cef.CURRENT_THREAD or 0
end

local Host = require("sibling").Host

local function ToUtf8(gbk)
  if gbk == nil or gbk == "" then return gbk end
  local buf, len = util.GBK2UTF8(gbk)
  if buf == nil then return nil end
  return ffi.string(buf, len)
end

local function ReadAll(file)
  return util.ReadAll(file)
end

local function Download(url, file, timeout)
  if url == nil then return false end
  return DownloadFile(url, file, nil, timeout or TIMEOUT) == 0
end

-- A copy of a program that stays a program.
local function CopyProgram(from, to)
  local f = Export("qm_copy_program")
  if f == nil then return util.CopyFile(from, to) end
  return f(from, to)
end

local function Gather(fmt, ...)
  util.Gather(string.format(fmt, ...))
end

local kDate = "%d%d%-%d%d%-%d%d%-%d%d%-%d%d"

-- One argument of a command text: as it is when it has no blank, else in
-- double quotes with its trailing backslashes doubled (so the closing quote
-- stays a quote). nil for a value that cannot be one argument.
function ku.Arg(v)
  if v == nil then return nil end
  v = tostring(v)
  if v:find('"', 1, true) or v:find("[%c]") then return nil end
  if v ~= "" and not v:find("[ ]") then return v end
  local p = util.GbkProtect(v)
  local body, tail = p:match("^(.-)(\\*)$")
  return '"' .. util.GbkRestore(body) .. tail .. tail .. '"'
end

-- A command text from parts: plain strings are the module's own fixed
-- words, {value} a value to pass as one argument. nil and the bad value when
-- a value cannot be one argument.
local function Command(parts)
  local out = {}
  for _, p in ipairs(parts) do
    if type(p) == "table" then
      local a = ku.Arg(p[1])
      if a == nil then return nil, tostring(p[1]) end
      out[#out + 1] = a
    elseif p ~= "" then
      out[#out + 1] = p
    end
  end
  return table.concat(out, " ")
end

-- Starts a program; with env (a table of NAME -> value) those entries are
-- added to its environment. Returns started, code (exit code when waited
-- and asked).
local function Start(app, params, curdir, show, wait, flag, getexitcode, env)
  if env == nil then return util.ShellExecute("open", app, params, curdir, show, wait, flag, getexitcode) end
  local f = Export("qm_shell_execute_env")
  if f == nil then
    Log("can't hand the account to the game: no qm_shell_execute_env")
    return false, -1
  end
  local lines = {}
  for k, v in pairs(env) do lines[#lines + 1] = k .. "=" .. v end
  local code = f(app, params, curdir, table.concat(lines, "\n"), wait and 1 or 0, getexitcode and 1 or 0)
  if getexitcode then return code == 0, code end
  return code == 0, code
end

-------------------------------------------------------------------------------
-- Addresses (the publisher's services; routed by the launcher's settings)

local cdn = Host("cdn")
ku.UPDATE_BASE = {
  wcx = cdn .. "/wcx/",
  mapeditor = cdn .. "/wcx/",
  wcxlow = cdn .. "/wcxlite/",
  wcxdno = cdn .. "/wcxdno/",
}
ku.INSTALL_SEED_BASE = ku.UPDATE_BASE
ku.INNER_BASE = Host("inner") .. "/wcx/"
ku.PATCH_BASE = cdn .. "/wcx/patcher/"
ku.INNER_PATCH_BASE = Host("inner") .. "/wcx/patcher/"
ku.DOWNLOAD_BASE = cdn .. "/wcx/download/"
ku.INNER_DOWNLOAD_BASE = Host("inner") .. "/wcx/download/"
ku.REPAIR_SEED_BASE = cdn .. "/wcx/seeds/"
ku.INNER_REPAIR_SEED_BASE = Host("inner") .. "/wcx/seeds/"
ku.GROUPS_URL = cdn .. "/xt/vrb/wcxGroups/groups.json"
ku.INNER_GROUPS_URL = Host("inner") .. "/xt/vrb/wcxGroups/groups.json"
ku.INNER_SERVER_LIST = Host("inner") .. "/wcx/vrblist.txt"
ku.INNER_PATCH_LIST = Host("inner") .. "/wcx/versionList.ver"
ku.CLOUD_ENV_URL = Host("inner") .. "/wcx/vrb_resources.zip"
ku.GATHER_URL = Host("api") .. "/gather"
ku.INNER_GATHER_URL = Host("inner") .. "/query-server-wcx/gather"
ku.YUYUE_URL = nil
ku.INNER_YUYUE_URL = nil
-- Backup addresses: the game's update and download hosts, each on a server
-- of its own.
ku.BACKUP_HOSTS = {
  { "update.quill-marsh.example", "oss2.quill-marsh.example" },
  { "cdn.quill-marsh.example", "oss1.quill-marsh.example" },
  { "patch.quill-marsh.example", "oss1.quill-marsh.example" },
  { "patchlite.quill-marsh.example", "oss1.quill-marsh.example" },
  { "editor.quill-marsh.example", "oss1.quill-marsh.example" },
}

local function Base()
  if util.IsInInner() then return ku.INNER_BASE end
  return ku.UPDATE_BASE.wcx
end

-------------------------------------------------------------------------------
-- State

-- One table for the instance's life: the parts keep it, so a reset clears
-- it in place.
local status = { UsingBt = true, forceUseHome = false }

local function InitStatus()
  local kept = { UsingBt = true, forceUseHome = status.forceUseHome, IsInInner = status.IsInInner }
  for k in pairs(status) do status[k] = nil end
  for k, v in pairs(kept) do status[k] = v end
end

local function Release64(home)
  return (home or status.HomeDir) .. "program\\bin\\Release64\\"
end

local function SettingsFile(home) return (home or status.HomeDir) .. "program\\wcx_setting.xml" end

local kNoHome = "没有设置目录"
local kBadValue = "参数无效"

-------------------------------------------------------------------------------
-- Helpers of several parts

local function IsClassic()
  return util.GetIsClassic() and true or false
end

local function InWine()
  return util.IsInWineEnv() and true or false
end

-- A home as the game's tools take it: no blanks around, no closing
-- separator.
local function RepairHome(home)
  home = util.Trim(home)
  local p = util.GbkProtect(home)
  if p:sub(-1) == "\\" or p:sub(-1) == "/" then home = util.GbkRestore(p:sub(1, -2)) end
  return home
end

local function FreeMB(path)
  local free, _, ok = shell.GetDiskFreespace(path)
  if not ok then return 0 end
  return free
end

local function GpuMaker()
  local f = Export("qm_get_gpu_menufacturer")
  if f == nil then return "" end
  local p = f()
  return p ~= nil and ffi.string(p) or ""
end

-------------------------------------------------------------------------------
-- The parts

-- Each part's file answers a function that adds its part to an instance.
local shared = {
  Export = Export, Worker = Worker, ToUtf8 = ToUtf8, ReadAll = ReadAll, Download = Download,
  CopyProgram = CopyProgram, Gather = Gather, kDate = kDate, Command = Command, Start = Start, Base = Base,
  status = status, InitStatus = InitStatus, Release64 = Release64, SettingsFile = SettingsFile,
  kNoHome = kNoHome, kBadValue = kBadValue, IsClassic = IsClassic, InWine = InWine, RepairHome = RepairHome,
  FreeMB = FreeMB, GpuMaker = GpuMaker,
}
require("ku_home")(ku, shared)
require("ku_settings")(ku, shared)
require("ku_servers")(ku, shared)
require("ku_channels")(ku, shared)
require("ku_launch")(ku, shared)
require("ku_machine")(ku, shared)
require("ku_update")(ku, shared)
require("ku_repair")(ku, shared)
require("ku_slim")(ku, shared)
require("ku_mods")(ku, shared)
require("ku_editor")(ku, shared)

return ku
