-- The self-update of the util module, and the module's start-up (Init).
-- Built on every util part below it and the diff module (loaded when a patch
-- is used); this file is ASCII only.
local ffi = require("ffi")
local util = require("util")
local C = ffi.C

-------------------------------------------------------------------------------
-- Self-update. A build list names the main and engine versions; a hash
-- list of SHA-256 digests, signed with the publisher's update key (setting
-- "UpdatePublicKey", the raw Ed25519 key in base64), names the packages, the
-- updater and every file of the main package ("Quillmarsh/<path>"). Nothing
-- is handed to the updater before every file has been checked against it.

util.ENABLE_CLEAR_RESOURCE_FOLDER = true
-- The self-update brings the executable with a patch from the installed one
-- (diff module) when this is true; shipped off: the main package is fetched.
util.ENABLE_DIFF_DOWNLOAD = false
util.SelfUpdateCalledCount = 0
util.UpdateToHiresCalledCount = 0

local function UpdateSources(hi)
  if util.IsInInner() then
    local base = "https://" .. SERVICE_HOSTS.build .. "/" .. (hi and "update5/" or "update3/")
    return { list = base .. "file.list", cdn = base .. "file.list", packages = base }
  end
  local name = hi and "file.kuhi.list" or "file.ku.list"
  return {
    list = "https://" .. SERVICE_HOSTS.oss1 .. "/xt/vrb/" .. name,
    cdn = "https://" .. SERVICE_HOSTS.cdn .. "/" .. name,
    packages = "https://" .. SERVICE_HOSTS.cdn .. (hi and "/VRBHI/update/" or "/VRB/update/"),
  }
end

function util.ParseFileList(text)
  local main, cef = nil, nil
  for line in tostring(text or ""):gmatch("[^\r\n]+") do
    local first, second = line:match("^%s*(%S+)%s+(%S+)")
    if first ~= nil then
      first = first:gsub("%*", "")
      if first == "main.zip" then main = second elseif first == "cef.zip" then cef = second end
    end
  end
  return main, cef
end

function util.ParseHashList(text)
  local t = {}
  for line in tostring(text or ""):gmatch("[^\r\n]+") do
    local digest, path = line:match("^(.-) %*(.*)$")
    if digest ~= nil then t[path] = digest end
  end
  return t
end

local function IsDigest(d) return type(d) == "string" and d:match("^%x+$") ~= nil and #d == 64 end

-- Compares two dotted version texts ("2.0.81719") part by part as numbers:
-- -1, 0 or 1; nil when either is not such a text.
function util.CompareVersions(a, b)
  local function parts(v)
    if type(v) ~= "string" or not v:match("^%d+[%d%.]*$") or v:find("%.%.") or v:sub(-1) == "." then return nil end
    local t = {}
    for p in v:gmatch("%d+") do t[#t + 1] = p:gsub("^0+", "") end
    return t
  end
  local x, y = parts(a), parts(b)
  if x == nil or y == nil then return nil end
  for i = 1, math.max(#x, #y) do
    local p, q = x[i] or "", y[i] or ""
    if #p ~= #q then return #p < #q and -1 or 1 end
    if p ~= q then return p < q and -1 or 1 end
  end
  return 0
end

-- Why a build list must not be taken, or nil: the launcher never goes back
-- to an older build than it runs (a replayed old list, however genuinely
-- signed, is refused; a bad release is undone by publishing the old build
-- under a newer version). Same main version: only a newer engine is taken.
-- A running build without a version (a development build) has none to keep.
local function OlderBuild(main, cef, localMain, localCef)
  if util.CompareVersions(localMain, localMain) == nil then return nil end
  local order = util.CompareVersions(main, localMain)
  if order == nil then return "unreadable main version " .. tostring(main) end
  if order < 0 then return "main version " .. main .. " is older than " .. localMain end
  if order == 0 and cef ~= localCef then
    local e = util.CompareVersions(cef, localCef)
    if e == nil or e < 0 then return "engine version " .. tostring(cef) .. " is older than " .. tostring(localCef) end
  end
  return nil
end

-- The signed hash list of `version`, or nil and why. The list and its
-- signature are kept in the cache as `name` and `name`.sig.
local function FetchSignedHashList(packages, version, name)
  local key = util.GetSetting("UpdatePublicKey")
  if type(key) ~= "string" or key == "" then return nil, "no update key (setting UpdatePublicKey)" end
  local file = GetCacheFolder(name)
  local urls = { packages .. "hash.list." .. version }
  if not util.DownloadFileMirror(urls, file, nil, 30) then return nil, "hash list not downloaded" end
  if not util.DownloadFileMirror({ urls[1] .. ".sig" }, file .. ".sig", nil, 30) then
    return nil, "hash list signature not downloaded"
  end
  local v = C.qm_verify_update_signature(file, file .. ".sig", key)
  if v ~= 1 then return nil, v == 0 and "hash list signature does not verify" or "hash list signature not checked" end
  return util.ParseHashList(util.ReadAll(file))
end

-- The hash lists of this process, one per build (main and high
-- resolution): fetched and checked once, kept even when that failed (then
-- empty, so later checks in this process find no digests).
util.HashList, util.HashListHi = nil, nil
local keptVersion = {}

local function GetHashListOf(hi, mainVersion)
  local field = hi and "HashListHi" or "HashList"
  local name = hi and "util.GetHashListHi()" or "util.GetHashList()"
  if util[field] ~= nil and keptVersion[field] == mainVersion then return util[field] end
  if mainVersion == nil or mainVersion == "" then
    print(name .. " failed, mainVersion is invalid")
    return {}
  end
  util[field], keptVersion[field] = {}, mainVersion
  local hashes, why = FetchSignedHashList(UpdateSources(hi).packages, mainVersion, "file.list.hash")
  local exe = hashes and hashes["Quillmarsh/out/Release/Quillmarsh.exe"]
  if type(exe) ~= "string" or #exe <= 8 then
    Log("invalid hash: " .. tostring(why or "no digest of the executable") .. " (" .. name .. ")")
    return util[field]
  end
  util[field] = hashes
  return hashes
end

-- The signed hash list of a build's main version (kept for the process).
function util.GetHashList(mainVersion) return GetHashListOf(false, mainVersion) end
function util.GetHashListHi(mainVersion) return GetHashListOf(true, mainVersion) end

local function VerifySignedCopy(name)
  local key = util.GetSetting("UpdatePublicKey")
  local file = GetCacheFolder(name)
  if type(key) ~= "string" or C.qm_verify_update_signature(file, file .. ".sig", key) ~= 1 then
    return nil, "kept hash list signature does not verify"
  end
  return util.ParseHashList(util.ReadAll(file))
end

-- Every file below `dir` with its path relative to it ('/' separators).
local function FilesBelow(dir)
  local out = {}
  local function walk(rel)
    local here = rel == "" and dir or (dir .. rel:gsub("/", "\\"))
    for _, e in ipairs(util.ListDir(here)) do
      if e.name ~= "." and e.name ~= ".." and e.name ~= "" then
        local r = rel == "" and e.name or (rel .. "/" .. e.name)
        if e.isDir then walk(r .. "/") else out[#out + 1] = r end
      end
    end
  end
  walk("")
  for i, r in ipairs(out) do out[i] = r:gsub("//", "/") end
  return out
end

-- Every file of the update folder must be listed with its digest.
local function VerifyUpdateFolder(dir, hashes)
  local count = 0
  for _, rel in ipairs(FilesBelow(dir)) do
    local want = hashes["Quillmarsh/" .. rel]
    if not IsDigest(want) then return false, "unlisted file in the update: " .. rel end
    if util.Sha256sum(dir .. rel:gsub("/", "\\")) ~= want:lower() then return false, "wrong digest: " .. rel end
    count = count + 1
  end
  return true, count
end

function util.ClearBeforeUpdate()
  if util.KillProcess(GetProgramFolder("7z.exe")) then Log("7z.exe killed before updating") end
end

function util.UsingProductUiFolder()
  if C.qm_cef_has_switch("qm-resource-folder") then return false end
  if GetAppVersion() == "development build" then return false end
  if util.DirExists(GetResourceFolder("ui\\.svn\\")) then return false end
  return true
end

function util.ClearResourceFolder()
  if not util.UsingProductUiFolder() then
    print("util.UsingProductUiFolder() return false, skip")
    return
  end
  if util.ENABLE_CLEAR_RESOURCE_FOLDER then Rmdir(GetResourceFolder("ui\\")) end
end

local function Fail(gatherKey, failure, message, logged)
  Log(logged or message)
  if failure ~= nil then util.Gather(gatherKey .. "=" .. failure) end
  return false, message
end

-- The record of the last update handed to the updater: its versions, then
-- the digest of every file it brings, root-relative ("<sha256> *Quillmarsh/<path>").
-- A build whose files are all in the root with those digests is installed:
-- a build list that names it again (the running program reporting an older
-- version than the list) finds nothing to apply. Files put back by a rolled
-- back or never started update do not match, so such an update is tried again.
local kAppliedRecord = "update.applied"

local function AppliedKey(main, cef, hi) return "version " .. main .. " " .. cef .. (hi and " hi" or " main") end

local function RecordApplied(key, dir, hashes)
  local lines = { key }
  for _, rel in ipairs(FilesBelow(dir)) do lines[#lines + 1] = hashes["Quillmarsh/" .. rel] .. " *Quillmarsh/" .. rel end
  local file = GetCacheFolder(kAppliedRecord)
  local f = util.IoOpen(file .. ".tmp", "wb")
  if f == nil then return false end
  local ok = f:write(table.concat(lines, "\n"), "\n")
  f:close()
  return ok and util.MoveFile(file .. ".tmp", file)
end

local function AlreadyApplied(key)
  local text = util.ReadAll(GetCacheFolder(kAppliedRecord))
  if text == nil or text:match("^[^\r\n]*") ~= key then return false end
  local root = GetProgramFolder("..\\..\\")
  local count = 0
  for digest, rel in text:gmatch("\n(%x+) %*Quillmarsh/([^\r\n]+)") do
    if util.Sha256sum(root .. rel:gsub("/", "\\")) ~= digest:lower() then return false end
    count = count + 1
  end
  return count > 0
end

-- Starts the updater on a prepared update after checking it once more.
local function ApplyUpdate(k)
  local cache = GetCacheFolder()
  if not util.FileExists(cache .. "file.list.update") then
    return Fail(k.failed, "NothingPrepared", "no prepared update")
  end
  local hashes, why = VerifySignedCopy("file.list.update.hash")
  if hashes == nil then return Fail(k.failed, "ApplyCheck", "update not applied: " .. why) end
  -- A prepared update kept from before is never older than what now runs.
  local main, cef = util.ParseFileList(util.ReadAll(cache .. "file.list.update"))
  local older = OlderBuild(main, cef, GetAppVersion(), GetCefVersion())
  if older ~= nil then return Fail(k.failed, "ApplyCheck", "update not applied: " .. older) end
  local ok, detail = VerifyUpdateFolder(cache .. "update\\", hashes)
  if not ok then return Fail(k.failed, "ApplyCheck", "update not applied: " .. detail) end
  local updater = cache .. "pre-update\\updater.exe"
  if not IsDigest(hashes["update/updater.exe"]) or util.Sha256sum(updater) ~= hashes["update/updater.exe"]:lower() then
    return Fail(k.failed, "ApplyCheck", "update not applied: wrong digest: updater.exe")
  end
  -- Packages and downloads carry no permissions here: the programs get theirs.
  local exe = cache .. "update\\out\\Release\\Quillmarsh.exe"
  if not C.qm_make_executable(updater) or (util.FileExists(exe) and not C.qm_make_executable(exe)) then
    return Fail(k.failed, "ApplyCheck", "update not applied: programs cannot be made executable")
  end
  if main == nil or cef == nil or not RecordApplied(AppliedKey(main, cef, k.hi), cache .. "update\\", hashes) then
    return Fail(k.failed, "ApplyCheck", "update not applied: its record cannot be written")
  end
  util.Gather(k.apply)
  util.ClearBeforeUpdate()
  util.ClearResourceFolder()
  local program = GetProgramFolder()
  local cmdline = '"' .. program .. "Quillmarsh.exe\" \"" .. cache .. "update\\*\" \"" .. program .. '..\\.."'
  Log("executing with command line : " .. cmdline)
  util.ShellExecute("open", updater, cmdline, cache .. "update\\", 0, 0)
  QuitApplication(true)
  return true
end

local function FetchPackage(sources, hashes, file, version, updateDir)
  local digest = hashes["update/" .. file .. "." .. version]
  local cache = GetCacheFolder()
  local target = cache .. "pre-update\\" .. file .. "." .. version
  local url = util.RandomizeUrl(sources.packages .. file .. "." .. version)
  if not util.DownloadFileMirrorCheck({ url }, target, digest, 3, nil, 30) then
    local msg = string.format("\207\194\212\216 %s \181\189 %s \202\167\176\220", url, target)
    print(msg)
    return false, msg
  end
  Log(string.format("trying to unzip %s to dir %s", target, updateDir))
  if not util.Unzip(target, updateDir) then
    local msg = string.format("\189\226\209\185\203\245\206\196\188\254%s\181\189\196\191\194\188%s\202\167\176\220",
                              target, updateDir)
    Log(msg)
    return false, msg
  end
  return true
end

-- The new build made from the installed one instead of the main package:
-- every file the signed list names for the build is copied from the
-- installation when the installed copy already has the listed digest, and
-- the executable is brought to the new version with a patch (diff module).
-- True only when every listed file is so in place; the caller then skips
-- the main package. Whatever is built here is checked against the signed
-- list again with the rest of the update folder.
local PatchExecutable

local function BuildFromInstalled(hashes, main, updateDir)
  local root = GetProgramFolder("..\\..\\")
  local exeRel = "out/Release/Quillmarsh.exe"
  for path, digest in pairs(hashes) do
    local rel = path:match("^Quillmarsh/(.+)$")
    if rel ~= nil and IsDigest(digest) and rel ~= "out/Release/libcef.dll" then
      local winRel = rel:gsub("/", "\\")
      local target = updateDir .. winRel
      local folder = target:match("^(.*\\)[^\\]*$")
      if folder ~= nil and not util.DirExists(folder) then Mkdir(folder) end
      if rel == exeRel then
        if not PatchExecutable(root .. winRel, target, digest, main) then return false end
      else
        if util.Sha256sum(root .. winRel) ~= digest:lower() or not util.CopyFile(root .. winRel, target) then
          Log("diff update: " .. rel .. " is not in the installation as listed")
          return false
        end
      end
    end
  end
  Log("diff update: the new build was made from the installed one")
  return true
end

-- The executable of the new build from the installed one with the release's
-- patch. The patch list names the pair by MD5s; the result must have the
-- signed SHA-256 digest.
PatchExecutable = function(exe, target, digest, main)
  local ok, diff = pcall(require, "diff")
  if not ok then Log("diff update: no diff module: " .. tostring(diff)) return false end
  local oldMd5 = util.Md5sum(exe)
  if oldMd5 == nil then return false end
  diff.Init()
  local newMd5 = nil
  for key in pairs(diff.GetMeta(main)) do
    local from, to = key:match("^(%x+)%-(%x+)$")
    if from == oldMd5 then newMd5 = to break end
  end
  if newMd5 == nil then
    Log("diff update: no patch from " .. oldMd5)
    return false
  end
  local patched = diff.Download(exe, target, newMd5, main)
  if not patched or util.Sha256sum(target) ~= digest:lower() then
    Log("diff update: the patched executable is not the listed one")
    os.remove(target)
    return false
  end
  return true
end

local function PrepareUpdate(k, hi, testFlag)
  local sources = UpdateSources(hi)
  local cache = GetCacheFolder()
  local stamp = "timestamp=" .. math.floor(os.time() / 300)
  local listFile = cache .. (hi and "file.hi.list" or "file.list")
  local urls = { util.AddQuery(util.RandomizeUrl(sources.cdn), stamp), util.AddQuery(util.RandomizeUrl(sources.list), stamp) }
  local parsed = function(f)
    local m, c = util.ParseFileList(util.ReadAll(f))
    return m ~= nil and c ~= nil
  end
  local failedList = "\207\194\212\216file.list\202\167\176\220"
  if not util.DownloadFileMirrorCheck(urls, listFile, parsed, 5, nil, 30) then
    Log(failedList)
    return false, failedList
  end
  Log("\207\194\212\216file.list\179\201\185\166 " .. urls[1])
  local main, cef = util.ParseFileList(util.ReadAll(listFile))
  if main == nil or cef == nil then
    return Fail(k.failed, "WrongFileList", "\207\194\212\216file.list\202\167\176\220\187\242\213\223\184\241\202\189\180\237\206\243",
                "\207\194\212\216\181\196file.list\184\241\202\189\180\237\206\243\163\172\187\242\213\223\202\199404")
  end
  local localMain, localCef = GetAppVersion(), GetCefVersion()
  if not hi then
    if main == localMain and cef == localCef then
      Log("no update for main.zip and cef.zip")
      if util.DirExists(cache .. "pre-update\\") and not Rmdir(cache .. "pre-update\\") then
        print("\206\222\183\168\201\190\179\253\196\191\194\188:", cache .. "pre-update\\")
      end
      return false
    end
    if localMain == "development build" then
      Log("development build, skip updating")
      return false, "development build"
    end
  end
  local older = OlderBuild(main, cef, localMain, localCef)
  if older ~= nil then
    return Fail(k.failed, "OlderVersion", "update refused: " .. older)
  end
  if AlreadyApplied(AppliedKey(main, cef, hi)) then
    Log("update " .. main .. " " .. cef .. " was applied already, not again")
    return false
  end
  local hashes = (hi and util.GetHashListHi or util.GetHashList)(main)
  local noHash = "\206\222\183\168\187\241\200\161Hash\202\253\190\221"
  for _, p in ipairs({ "update/main.zip." .. main, "update/cef.zip." .. cef, "update/updater.exe",
                       "Quillmarsh/out/Release/Quillmarsh.exe" }) do
    if not IsDigest(hashes[p]) then return Fail(k.failed, "CannotGetHash", noHash, "invalid hash: " .. p) end
  end
  os.remove(cache .. "file.list.update")
  local updateDir = cache .. "update\\"
  if util.DirExists(updateDir) and not Rmdir(updateDir) then Log("\206\222\183\168\201\190\179\253\196\191\194\188" .. updateDir) end
  for _, d in ipairs({ cache .. "pre-update\\", updateDir }) do
    if not util.DirExists(d) and not Mkdir(d) then
      return Fail(k.failed, "CannotCreateDir", "\206\222\183\168\180\180\189\168\196\191\194\188" .. d)
    end
  end
  if hi or main ~= localMain then
    Log(hi and "switching to hi res" or string.format("update required for main.zip %s(local) vs %s(remote)", localMain, main))
    local built = not hi and util.ENABLE_DIFF_DOWNLOAD and BuildFromInstalled(hashes, main, updateDir)
    if not built then
      if util.ENABLE_DIFF_DOWNLOAD and not hi then
        Log("diff update not possible, downloading main.zip")
        if util.DirExists(updateDir) then Rmdir(updateDir) end
        Mkdir(updateDir)
      end
      local ok, msg = FetchPackage(sources, hashes, "main.zip", main, updateDir)
      if not ok then return false, msg end
    end
    if util.Sha256sum(updateDir .. "out\\Release\\Quillmarsh.exe") ~= hashes["Quillmarsh/out/Release/Quillmarsh.exe"]:lower() then
      return Fail(k.failed, "UnzipExe", "\189\226\209\185\203\245\214\247\179\204\208\242\206\196\188\254\179\246\180\237")
    end
  end
  if cef ~= localCef then
    Log(string.format("update required for cef.zip %s(local) vs %s(remote)", localCef, cef))
    local ok, msg = FetchPackage(sources, hashes, "cef.zip", cef, updateDir)
    if not ok then return false, msg end
    local lib = hashes["Quillmarsh/out/Release/libcef.dll"]
    if not IsDigest(lib) or util.Sha256sum(updateDir .. "out\\Release\\libcef.dll") ~= lib:lower() then
      return Fail(k.failed, "UnzipCef", "\189\226\209\185\203\245libcef.dll\206\196\188\254\179\246\180\237")
    end
  end
  local ok, detail = VerifyUpdateFolder(updateDir, hashes)
  if not ok then return Fail(k.failed, "UnzipExe", "\189\226\209\185\203\245\214\247\179\204\208\242\206\196\188\254\179\246\180\237", detail) end
  local updaterUrl = util.RandomizeUrl(sources.packages .. "updater.exe." .. main)
  local updater = cache .. "pre-update\\updater.exe"
  if not util.DownloadFileMirrorCheck({ updaterUrl }, updater, hashes["update/updater.exe"], 3, nil, 30) then
    return Fail(k.failed, "DownloadUpdater", string.format("\180\211%s\207\194\212\216\214\195\206\196\188\254(\180\230\183\197\206\170%s)\202\167\176\220", updaterUrl, updater))
  end
  if not (util.CopyFile(cache .. "file.list.hash", cache .. "file.list.update.hash")
          and util.CopyFile(cache .. "file.list.hash.sig", cache .. "file.list.update.hash.sig")
          and util.MoveFile(listFile, cache .. "file.list.update")) then
    return Fail(k.failed, "CannotCreateDir", "\206\222\183\168\180\180\189\168\196\191\194\188" .. cache)
  end
  return true, ""
end

local SELF_UPDATE_KEYS = {
  apply = "SelfUpdateInfo=Apply", failed = "SelfUpdateFailed",
}
local HIRES_KEYS = {
  apply = "UpdateToHires=Apply", failed = "UpdateToHiresFailed", hi = true,
}

function util.SelfUpdate(needApply)
  if needApply then return ApplyUpdate(SELF_UPDATE_KEYS) end
  if util.SelfUpdateCalledCount > 3 then return false, "called > 3" end
  util.SelfUpdateCalledCount = util.SelfUpdateCalledCount + 1
  return PrepareUpdate(SELF_UPDATE_KEYS, false)
end

function util.UpdateToHires(needApply, testFlag)
  if needApply then return ApplyUpdate(HIRES_KEYS) end
  if not testFlag and not util.IsHiResDisplay() then
    Log("no need switch to hi res")
    return false
  end
  if util.UpdateToHiresCalledCount > 3 then return false, "called > 3" end
  util.UpdateToHiresCalledCount = util.UpdateToHiresCalledCount + 1
  return PrepareUpdate(HIRES_KEYS, true, testFlag)
end

-- An updater killed while replacing files leaves its journal in the root
-- ("replace <path>" or "new <path>" a line, root-relative): the files it
-- had moved aside come back, the ones it had added go, so the launcher is
-- the one from before the update.
function util.RecoverInterruptedUpdate()
  local root = GetProgramFolder("..\\..\\")
  local journal = root .. "update.journal"
  local text = util.ReadAll(journal)
  if text == nil then return false end
  local restored, removed = 0, 0
  for kind, rel in text:gmatch("(%a+) ([^\r\n]+)") do
    local target = root .. rel
    if util.FileExists(target .. ".qmold") then
      os.remove(target)
      if util.MoveFile(target .. ".qmold", target) then restored = restored + 1 end
    elseif kind == "new" and util.FileExists(target) then
      os.remove(target)
      removed = removed + 1
    end
    os.remove(target .. ".qmnew")
  end
  os.remove(journal)
  Log(string.format("an interrupted update was rolled back: %d files restored, %d removed", restored, removed))
  util.Gather("SelfUpdateFailed=Interrupted")
  return true
end

-------------------------------------------------------------------------------
-- Start-up of the module on the main worker: an interrupted update is
-- rolled back first, then the versions are logged.

function util.Init()
  if cef == nil or cef.CURRENT_THREAD ~= 0 then return end
  util.RecoverInterruptedUpdate()
  Log("Current application version :" .. GetAppVersion())
  Log("Cef version :" .. GetCefVersion())
  Log("--disable-gpu flag: " .. tostring(IsCefGpuDisabled()))
  Log("Is in inner: " .. tostring(util.IsInInner()))
  Log("OS version: " .. util.GetOSVersion())
end

return util
