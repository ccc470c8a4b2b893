-- The main game's mods: the local and the published lists, the hardware
-- each mod needs, the choice the page makes and the room it takes.
-- A part of the main game module: ku.lua calls it for each instance (ku,
-- kumini, kudno) with the instance's table and the base's shared helpers
-- and state, so every local here is per instance. Texts are GBK at run
-- time (the build converts this UTF-8 file).
local ffi = require("ffi")
local C = ffi.C

return function(ku, shared)
  local ToUtf8, Download, status, FreeMB = shared.ToUtf8, shared.Download, shared.status, shared.FreeMB
  local GpuMaker, InWine = shared.GpuMaker, shared.InWine

  local modSizeMB = {}  -- the published size of each mod, from the last list read
  local knownMods = {}

  function ku.ReadLocalMods(home)
    local list = {}
    local f = io.open(home .. "artist\\res\\modlist.txt", "rb")
    if f == nil then return list end
    for line in f:lines() do
      local name, enabled, downloaded = line:match("^([^,]+),(%d),(%d)")
      if name ~= nil then list[name] = { enabled = enabled == "1", downloaded = downloaded == "1" } end
    end
    f:close()
    return list
  end

  function ku.ReadRemoteMods(file)
    local f = io.open(file, "rb")
    if f == nil then return nil end
    local list = {}
    for line in f:lines() do
      local name = line:match('name="([^"]*)"')
      local show = line:match('showname="([^"]*)"')
      local size = line:match('sizeKB="([^"]*)"')
      if name ~= nil and show ~= nil and size ~= nil then
        list[#list + 1] = { name = name, showname = show, sizeKB = tonumber(size) or 0,
                            microend = line:find("bMicroendMod", 1, true) ~= nil }
      end
    end
    f:close()
    return list
  end

  function ku.MODCheckHardWare(name, memGB)
    if util.ModSkipHardWareCheck() then return true end
    if name == "meshshader_01" then
      C.qm_check_meshshader()
      local t = ku.LoadXml() or {}
      local vendor = C.qm_getGpuVenderType()
      local amd = vendor == 1 and t.Graphics ~= nil and t.Graphics.EnableAMDMeshShader == 1
      return (GpuMaker():find("NVIDIA", 1, true) ~= nil or amd or vendor == 2) and C.qm_IsSupportMeshShader()
             and memGB >= 16
    elseif name == "pathtracing_01" then
      return ku.IsSupportPt()
    end
    return false
  end

  function ku.GetAllMods()
    Log("Get all mods")
    if InWine() then
      Log("working on wine env!")
      util.Gather("IsInWineEnv=1")
    end
    if not util.IsEnableMod() then return "" end
    local home = status.HomeDir
    if home == nil then return "" end
    Mkdir(home .. "patch")
    Mkdir(home .. "artist\\res")
    local localMods = ku.ReadLocalMods(home)
    local anyEnabled = false
    for _, m in pairs(localMods) do
      if m.enabled then anyEnabled = true end
    end
    local url = ku.UPDATE_BASE.wcx .. "clienti_mods_data.xml"
    if util.IsInInner() and util.GetModDataXMLUrl() ~= "" then url = util.GetModDataXMLUrl() end
    local file = home .. "patch\\moddata.xml"
    local remote
    if not Download(url, file, 1000) then
      if anyEnabled then
        util.Gather("ModDataXml=DLfailed")
        return "[error]"
      end
      return ""
    end
    remote = ku.ReadRemoteMods(file)
    if remote == nil then
      if anyEnabled then
        util.Gather("ModDataXml=ReadError")
        return "[error]"
      end
      return ""
    end
    local memGB = math.ceil((tonumber(util.GetPhysicalMemory()) or 0) / 1024)
    local free = math.floor(FreeMB(home))
    for _, m in ipairs(remote) do
      m.hardware = ku.MODCheckHardWare(m.name, memGB) and true or false
      modSizeMB[m.name] = m.sizeKB / 1024
      if localMods[m.name] == nil and m.hardware then free = free - m.sizeKB / 1024 end
    end
    local hideNew = free < 2 * 1024
    local mini = ku.IsMiniClient()
    local entries = {}
    knownMods = {}
    for _, m in ipairs(remote) do
      local l = localMods[m.name]
      local visible = not (hideNew and l == nil and m.hardware)
      if visible then
        if not mini and m.hardware and not m.microend then
          -- The answer separates items by ";" and fields by ","; a display name
          -- holding either would shift every field after it.
          entries[#entries + 1] = table.concat({ m.name, (m.showname:gsub("[,;]", " ")), (l and l.enabled) and 1 or 0,
                                                 m.sizeKB, l == nil and 1 or 0 }, ",")
        end
        if not mini or m.microend then
          knownMods[m.name] = { enabled = (l ~= nil and l.enabled and m.hardware) and true or false,
                                microend = m.microend }
        end
      end
    end
    return util.UTF82GBK(table.concat(entries, ";"))
  end

  function ku.SetMods(text, home)
    if not util.IsEnableMod() then return end
    home = home and util.NormalizeDir(home) or status.HomeDir
    if home == nil or type(text) ~= "string" then return end
    local utf8 = ToUtf8(text) or ""
    for name, state in utf8:gmatch("([^,;]+),(%d);") do
      if knownMods[name] ~= nil then knownMods[name].state = tonumber(state) end
    end
    local lines = {}
    for name, m in pairs(knownMods) do
      local state = m.state or (m.enabled and 1 or 0)
      lines[#lines + 1] = name .. "," .. state .. (m.microend and "!" or "")
    end
    table.sort(lines)
    local path = home .. "patch\\vrbmodlist"
    local f = util.IoOpen(path, "wb")
    if f == nil then
      Log("[error]:open " .. path .. "failed...")
      return
    end
    f:write(table.concat(lines, "\n"))
    f:close()
  end

  function ku.CheckMods(text, home)
    home = home and util.NormalizeDir(home) or status.HomeDir
    if home == nil or type(text) ~= "string" then return false end
    local total = 0
    for name in text:gmatch("([^;]+);") do total = total + (modSizeMB[name] or 0) end
    local free = FreeMB(home)
    if free > 0 and free < total + 300 then return false end
    local t = ku.LoadXml() or {}
    local resDir = t.MicroEnd and t.MicroEnd.ResDir
    if type(resDir) == "string" and resDir ~= "" then
      local other = FreeMB(util.SimpleUrlDecode(resDir))
      if other > 0 and other < total + 300 then return false end
    end
    return true
  end

  function ku.AlreadyDownloadMicroendMod(home, name)
    home = home and util.NormalizeDir(home) or status.HomeDir
    if home == nil then return false end
    local m = ku.ReadLocalMods(home)[name]
    return m ~= nil and m.downloaded
  end
end
