-- The scripts' own settings, kept as "config.lua" in the cache folder.
-- Keep this file ASCII.
local ffi = require("ffi")
local pp = require("pp")

local config = { Instance = {} }

local function file_name() return GetCacheFolder("config.lua") end

local function enter(i)
  if util and util.EnterCS then util.EnterCS(i) else ffi.C.qm_enter_cs(i) end
end
local function leave(i)
  if util and util.LeaveCS then util.LeaveCS(i) else ffi.C.qm_leave_cs(i) end
end

-- Reads the file again and makes its table the state's configuration. The
-- read waits on script lock 0, so it never sees a file another worker is
-- still writing.
function config.Load()
  local instance
  enter(0)
  local chunk, err = loadfile(file_name())
  leave(0)
  if chunk == nil then
    Log("failed in config.Load(): " .. tostring(err))
    instance = {}
  else
    local ok, result = pcall(chunk)
    if not ok then
      Log("failed in config.Load(): " .. tostring(result))
      instance = {}
    elseif result == nil then
      Log("config.Instance is nil, specify an empty one")
      instance = {}
    else
      instance = result
    end
  end
  config.Instance = instance
  return instance
end

local function open(name, mode)
  if util and util.IoOpen then return util.IoOpen(name, mode) end
  return io.open(name, mode)
end

-- Writes the state's configuration; writers on other workers wait on
-- script lock 0, so the file is never written by two at once.
function config.Save()
  local ok, text = pcall(pp.pformat, config.Instance)
  if not ok then
    Log("failed in config.Save(): " .. tostring(text))
    return
  end
  enter(0)
  local wrote, err = pcall(function()
    local f = open(file_name(), "wb")
    if f == nil then
      Log("can't open file in config.Save()")
      return
    end
    f:write("local ci = ", text, "\n", "return ci", "\n")
    f:close()
  end)
  leave(0)
  if not wrote then Log("failed in config.Save(): " .. tostring(err)) end
end

function config.Init() end

return config
