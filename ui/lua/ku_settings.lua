-- The main game's settings files: the game's XML settings (and its
-- template), setting.ini, the editor's settings, the client channel file,
-- the QR-code sign-in and the graphics API level.
-- A part of the main game module: ku.lua calls it for each instance (ku,
-- kumini, kudno) with the instance's table and the base's shared helpers
-- and state, so every local here is per instance. Texts are GBK at run
-- time (the build converts this UTF-8 file).
return function(ku, shared)
  local ReadAll, status, SettingsFile = shared.ReadAll, shared.status, shared.SettingsFile

  local clientChannelLoaded = false

  local function LoadWithTemplate(file, template)
    local t = util.LoadConfigXml(file)
    if next(t) == nil then
      return util.LoadConfigXml(template), "1"
    end
    return t, "0"
  end

  local function SaveChecked(file, t, md5, save)
    if md5 ~= nil and md5 ~= util.Md5sum(file) then return false, "md5 mismatched" end
    return save(file, t)
  end

  function ku.LoadXml()
    local home = status.HomeDir
    if home == nil then
      Log("GetHome nil!!!")
      return nil
    end
    local file = SettingsFile()
    local older = home .. "program\\setting.xml"
    if not util.FileExists(file) and util.FileExists(older) then util.CopyFile(older, file) end
    return LoadWithTemplate(file, home .. "program\\settingTemplate.xml")
  end

  function ku.SaveXml(t, md5)
    if status.HomeDir == nil then return nil end
    return SaveChecked(SettingsFile(), t, md5, util.SaveConfigXml)
  end

  function ku.LoadIni()
    if status.HomeDir == nil then return nil end
    local file = status.HomeDir .. "program\\setting.ini"
    return util.LoadIni(file), util.Md5sum(file)
  end

  function ku.SaveIni(t, md5)
    if status.HomeDir == nil then return nil end
    return SaveChecked(status.HomeDir .. "program\\setting.ini", t, md5, util.SaveIni)
  end

  local function EditorSettings() return status.HomeDir .. "program\\bin\\EditorData\\setting.xml" end

  function ku.MapEditorLoadXml()
    if status.HomeDir == nil then return nil end
    return util.LoadConfigXml(EditorSettings()), util.Md5sum(EditorSettings())
  end

  function ku.MapEditorSaveXml(t, md5)
    if status.HomeDir == nil then return nil end
    return SaveChecked(EditorSettings(), t, md5, util.SaveConfigXml)
  end

  -- Sets section.key in the settings and saves (nothing without a home).
  local function SetSetting(section, key, value)
    local t = ku.LoadXml()
    if t == nil then return false end
    t[section] = t[section] or {}
    t[section][key] = value
    return ku.SaveXml(t)
  end

  local kClientChannels = { Default = 0, ShunWang = 1, YiYou = 2, YunGengXin = 3, AliYunGame = 4 }

  local function LoadClientChannel()
    if clientChannelLoaded or status.HomeDir == nil then return end
    clientChannelLoaded = true
    local text = ReadAll(status.HomeDir .. "artist\\res\\clientchannel")
    if text == nil then return end
    for name, number in pairs(kClientChannels) do
      local hex = name:gsub(".", function(c) return string.format("%02X", c:byte()) end)
      if text == hex then
        util.Gather("kuChannel=" .. number)
        return
      end
    end
  end
  ku.LoadClientChannel = LoadClientChannel

  function ku.IsQRCodeEnabled()
    LoadClientChannel()
    local t = ku.LoadXml()
    return t ~= nil and t.Login ~= nil and t.Login.LoginByQRCode == 1
  end

  function ku.EnableQRCode(v)
    return SetSetting("Login", "LoginByQRCode", v and "1" or "0")
  end
  function ku.CheckDXVersion(home)
    if home ~= nil then status.HomeDir = util.NormalizeDir(home) end
    local t = ku.LoadXml()
    if t == nil or t.Graphics == nil then return false end
    local g = t.Graphics
    return g.RenderLevel == 2 and g.DlssV3 ~= 1 and g.RenderRt ~= 1
  end

  function ku.SetDXVersion(home, version)
    if home ~= nil then status.HomeDir = util.NormalizeDir(home) end
    return SetSetting("Graphics", "RenderLevel", tonumber(version))
  end
end
