-- Edition skins: where a game's skin archive is kept, how it is fetched and
-- applied, and the logo and picture overlays of the main window.
--
-- A downloaded archive is applied only when its detached signature
-- (archive path .. ".sig", Ed25519 over the whole file) verifies against the
-- public key of the setting "SkinPublicKey" (hex). Without that key, without
-- the signature, or without the verifier, the archive is refused and the
-- built-in look stays.
--
-- The two user texts below are GBK once packed.

local ffi = require("ffi")
local C = ffi.C

local skin = {}

skin.BGInfo = {
  common = { 20, 20 },
  zq = { 369, 135 },
}

skin.LogoInfo = {}
for _, code in ipairs({ "zq", "bq", "zqm", "zy", "zqp", "ku" }) do
  skin.LogoInfo[code] = { 40, 30, "ui/" .. code .. "html/css/images/game-logo-" .. code .. ".png" }
end

local INNER_BUILD_HOST = "http://build.quill-marsh.internal/skins/"
skin.INNER_URL = {
  common = INNER_BUILD_HOST .. "common.resource",
  zq = INNER_BUILD_HOST .. "zq.resource",
}
skin.URL = {}

local function Export(name)
  local ok, f = pcall(function() return C[name] end)
  if ok then return f end
  return nil
end

function skin.Init() end

local function Settings()
  return config and config.Instance
end

function skin.GetRes(game)
  local s = Settings()
  if s == nil then return nil end
  return s[game .. "SkinPath"]
end

-- The archive's signature check. Returns true only for a verified archive.
function skin.VerifyArchive(path)
  local verify = Export("qm_verify_file_signature")
  if verify == nil then
    Log(string.format("skin archive %s refused: no signature verifier", tostring(path)))
    return false
  end
  local key = util.GetSetting and util.GetSetting("SkinPublicKey")
  if type(key) ~= "string" or not key:match("^%x+$") or #key ~= 64 then
    Log(string.format("skin archive %s refused: no public key set", tostring(path)))
    return false
  end
  if not util.FileExists(path .. ".sig") then
    Log(string.format("skin archive %s refused: no signature", tostring(path)))
    return false
  end
  if not verify(path, path .. ".sig", key) then
    Log(string.format("skin archive %s refused: bad signature", tostring(path)))
    return false
  end
  return true
end

function skin.SetRes(game, path)
  if type(path) ~= "string" or not util.FileExists(path) then return false end
  path = util.NormalizeFile(path)
  local s = Settings()
  if s == nil then return false end
  s[game .. "SkinPath"] = path
  if config.Save then config.Save() end
  Log(string.format("%s skin path is being set to %s.", game, path))
  return true
end

function skin.SetSkin(game)
  local path = skin.GetRes(game)
  if path == nil or not util.FileExists(path) or skin.BGInfo[game] == nil then
    Log(string.format("%s skin path %s not found.", tostring(game), tostring(path)))
    return false, "找不到皮肤文件"
  end
  if not skin.VerifyArchive(path) or not C.qm_load_resource_file(path) then
    Log(string.format("%s skin path %s is invalid.", game, path))
    return false, "皮肤文件错误"
  end
  return true
end

function skin.DownloadSkin(game)
  local url = skin.URL[game]
  if util.IsInInner() then url = skin.INNER_URL[game] end
  if url == nil or url == "" then return false end
  local path = GetCacheFolder(game .. ".resource")
  local ok = util.DownloadFileMirror({ url }, path, nil, TIMEOUT)
  -- The signature comes from the same place; a missing one leaves the
  -- archive unusable (SetSkin refuses it).
  if ok then util.DownloadFileMirror({ url .. ".sig" }, path .. ".sig", nil, TIMEOUT) end
  if not ok then
    Log(string.format("%s skin download from %s failed.", game, url))
    return false
  end
  Log(string.format("%s skin download from %s successfully.", game, url))
  skin.SetRes(game, path)
  return true
end

function skin.ChangeBG(game) end

function skin.ChangeLogo(game)
  local info = skin.LogoInfo[game]
  local show = Export("qm_show_logo")
  if info and show then show(info[1], info[2], info[3]) end
end

function skin.CloseLogo()
  local close = Export("qm_close_logo")
  if close then close() end
end

local function Picture(name)
  if ChangePicture then ChangePicture("ui/animation/" .. name, 130, 1) end
end

function skin.PlayAnimation(game) if game == "zq" then Picture("bg2.png") end end
function skin.ShowPic(game) if game == "zq" then Picture("bg2.png") end end
function skin.StopAnimation() Picture("bg0.png") end
function skin.ClosePic() Picture("bg0.png") end

function skin.PauseAnimation()
  local f = Export("qm_pause_animation")
  if f then f() end
end

function skin.ContinueAnimation()
  local f = Export("qm_continue_animation")
  if f then f() end
end

-- Account data the pages keep: sealed with the user's own key by the
-- launcher (qm_protect_text / qm_unprotect_text). No sealer, no value: the
-- pages then keep nothing rather than clear text.
local function Sealed(name, text)
  local f = Export(name)
  if f == nil or type(text) ~= "string" then return nil end
  local size = #text * 2 + 128
  local buf = ffi.new("char[?]", size)
  local n = f(text, #text, buf, size)
  if n < 0 or n >= size then return nil end
  return ffi.string(buf, n)
end

function skin.ProtectText(text) return Sealed("qm_protect_text", text) end
function skin.UnprotectText(text) return Sealed("qm_unprotect_text", text) end

return skin
