-- Settings of the util module: the registry, the launcher's "setting.ini"
-- and what is read from it (the in-house flag, the service hosts).
-- Built on util and util_files; this file is ASCII only.
local ffi = require("ffi")
local util = require("util")
local C = ffi.C

-------------------------------------------------------------------------------
-- Registry

function util.RegGetValue(subkey, name)
  local buf = ffi.new("char[1024]")
  local len = ffi.new("uint32_t[1]", 1024)
  if not C.qm_reg_query_string(subkey, name, buf, len) then return nil end
  return ffi.string(buf, math.min(len[0], 1024))
end

function util.RegSetCurUserValue(subkey, name, value)
  return C.qm_reg_write_curuser_value(subkey, name, value)
end

-------------------------------------------------------------------------------
-- Settings ("setting.ini" two folders above the program folder, "Global")

function util.LoadIni(name)
  local f = io.open(name, "rb")
  if f == nil then return nil end
  local t = {}
  local ok, err = pcall(function()
    local section = ""
    t[section] = {}
    for line in f:lines() do
      line = util.Trim(util.StripControlCharacter(line))
      local head = line:match("^%[(.*)%]$")
      if head ~= nil then
        section = util.Trim(head)
        t[section] = t[section] or {}
      else
        local key, value = line:match("^([%w_]+)%s*=%s*(.-)$")
        if key ~= nil and value ~= "" then
          if value == "true" then
            t[section][key] = true
          elseif value == "false" then
            t[section][key] = false
          else
            t[section][key] = tonumber(value) or value
          end
        elseif key ~= nil then
          t[section][key] = ""
        elseif line:find("=", 1, true) then
          print("wrong ini line found", line)
        end
      end
    end
  end)
  f:close()
  if not ok then print("util.LoadIni() failed:", name, err) end
  t[""] = nil
  return t
end

function util.SaveIni(name, t)
  local f = util.IoOpen(name, "w")
  if f == nil then return false end
  for section, keys in pairs(t) do
    f:write(string.format("[%s]\n", section))
    for k, v in pairs(keys) do f:write(string.format("%s=%s\n", k, tostring(v))) end
    f:write("\n")
  end
  f:close()
  return true
end

local function SettingsPath()
  local path = util.GetFullPathName(GetProgramFolder("..\\..\\setting.ini"))
  return path or GetProgramFolder("..\\..\\setting.ini")
end

local settings = nil  -- per worker, filled by the first util.IsInInner

function util.IsInInner()
  if settings ~= nil then return settings.IsInInner end
  local path = SettingsPath()
  local ok, t = pcall(util.LoadIni, path)
  if not ok then
    Log("loading ini file failed: " .. path .. " msg: " .. tostring(t))
    return false
  end
  if t == nil then
    settings = { IsInInner = false }
    return false
  end
  local g = t.Global
  if g == nil then
    settings = { IsInInner = false, IsNoDLPatcher = false, IsEnableMod = false, ModDataXMLUrl = "",
                 ModSkipHardWareCheck = false }
    return false
  end
  settings = {
    IsInInner = g.IsInInner == 1,
    IsNoDLPatcher = g.NoDownloadPatcher == 1,
    IsEnableMod = g.IsEnableMod == 1,
    ModDataXMLUrl = g.ModDataXMLUrl or "",
    ModSkipHardWareCheck = g.ModSkipHardWareCheck == 1,
  }
  C.qm_SetInInner(settings.IsInInner)
  return settings.IsInInner
end

local function Cached(key)
  if settings == nil then util.IsInInner() end
  if settings == nil then return nil end
  return settings[key]
end

function util.IsNoDLPatcher() return Cached("IsNoDLPatcher") end
function util.ModSkipHardWareCheck() return Cached("ModSkipHardWareCheck") end
function util.IsEnableMod() return true end

-- The host name of one of the publisher's services (SERVICE_HOSTS).
function util.ServiceHost(kind)
  local hosts = SERVICE_HOSTS or {}
  return hosts[kind] or (kind .. ".quill-marsh.example")
end
local ServiceHost = util.ServiceHost

function util.GetModDataXMLUrl()
  local url = Cached("ModDataXMLUrl")
  if url == "" and util.IsInInner() then
    return "https://" .. ServiceHost("inner") .. "/mod/clienti_mods_data.xml"
  end
  return url
end

function util.GetSetting(key)
  local t = util.LoadIni(SettingsPath())
  if t == nil or t.Global == nil then return nil end
  if key == nil then return t.Global end
  return t.Global[key]
end

function util.AddSetting(key, value)
  local path = SettingsPath()
  local t = util.LoadIni(path)
  if t == nil or t.Global == nil then return false end
  t.Global[key] = value
  return util.SaveIni(path, t)
end

function util.InstalledFromPID() return util.GetSetting("InstalledFromPID") end
function util.FirstTimeLaunched() return C.qm_first_time_launched() end

return util
