-- The diff module: brings one large file from a version to the next with a
-- bsdiff 4 patch made for exactly that pair of files, instead of the whole
-- new file. The patch is looked up in the release's list on the diff server
-- (key: old MD5 "-" new MD5), downloaded into the cache folder's "diff\",
-- checked against the list's digest, applied with qm_bspatch to a ".tmp"
-- file, and the result replaces the file only when its MD5 is the one asked
-- for. Every failure returns false (and logs why); the caller then falls back
-- to a whole-file download.
-- This file is ASCII only.
local ffi = require("ffi")
local C = ffi.C

local diff = {}

local kHeader = "OldFileMd5-NewFileMd5 Md5 Size Method"

local function DiffFolder(host) return "https://" .. util.ServiceHost(host) .. "/VRB/diff/" end

diff.BaseUrl = DiffFolder("cdn")
diff.MetaUrl = diff.BaseUrl .. "meta"
diff.Meta = nil

local initialised = false

-- Once per state: the in-house build server's diff folder when the launcher
-- runs in-house.
function diff.Init()
  if initialised then return end
  initialised = true
  if util.IsInInner() then
    diff.BaseUrl = DiffFolder("build")
    diff.MetaUrl = diff.BaseUrl .. "meta"
  end
end

function diff.CheckMeta(content)
  return type(content) == "string" and content:sub(1, #kHeader) == kHeader
end

-- The list of this release, fetched once per state; a failed fetch leaves
-- an empty list cached.
function diff.GetMeta(remoteMainVersion)
  if diff.Meta ~= nil then return diff.Meta end
  diff.Meta = {}
  local url = diff.MetaUrl .. "." .. tostring(remoteMainVersion)
  local content = net.CurlGetCheck(url, diff.CheckMeta, 2)
  if content == nil then
    print("diff.GetMeta failed:", url)
    return diff.Meta
  end
  local first = true
  for line in content:gmatch("[^\n]+") do
    if first then
      first = false
    else
      local fields = {}
      for field in line:gmatch("%S+") do fields[#fields + 1] = field end
      if #fields >= 4 then
        diff.Meta[fields[1]] = { md5 = fields[2], size = tonumber(fields[3]), method = fields[4] }
      end
    end
  end
  return diff.Meta
end

function diff.Download(oldFile, newFile, newFileMd5, remoteMainVersion)
  if newFileMd5 ~= nil and util.Md5sum(newFile) == newFileMd5 then return true end
  local oldMd5 = util.Md5sum(oldFile)
  if oldMd5 == nil then
    print("diff.Download, can't find old file:", oldFile)
    return false
  end
  diff.Init()
  local meta = diff.GetMeta(remoteMainVersion)
  local key = oldMd5 .. "-" .. newFileMd5
  local record = meta[key]
  if record == nil then
    print("can't find the md5 of file:", key)
    return false
  end
  local folder = GetCacheFolder("diff\\")
  Mkdir(folder)
  local patch = folder .. key
  local url = diff.BaseUrl .. key
  if not util.DownloadFileMirrorCheck({ url }, patch, record.md5) then
    print("can't find diff file:", url)
    return false
  end
  local tmp = newFile .. ".tmp"
  local result
  local rc = C.qm_bspatch(oldFile, tmp, patch)
  if rc ~= 0 then
    print("qm_bspatch() failed: ", oldFile, tmp, patch)
    result = false
  elseif util.Md5sum(tmp) == newFileMd5 then
    result = util.MoveFile(tmp, newFile)
    if not result then print("diff.Download(), util.MoveFile failed") end
  else
    print("qm_bspatch() failed, md5 mismatched")
    result = false
  end
  os.remove(tmp)
  os.remove(patch)
  return result
end

return diff
