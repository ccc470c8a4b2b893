-- The diff module on a worker of the real launcher, against the services
-- double's update set: the set's old files make a demo game folder; spoiled
-- patches (no bsdiff stream; a byte changed in transit; a patch that applies
-- but yields another file) are refused with the folder left as it was; then
-- the whole set is applied in place and every file has its new digest.
local diff = require("diff")
local json = require("json")
local cdn = "https://" .. util.ServiceHost("cdn")

local set = json.decode(net.CurlGet(cdn .. "/diffset/" .. "24-06-01-12-00" .. "/set.json") or "null")
check("set list fetched", type(set) == "table")
local version = set.version

local home = GetCacheFolder("games\\diffgame\\")
local function local_path(rel) return home .. rel:gsub("/", "\\") end
for rel in pairs(set.files) do
  local url = cdn .. "/diffset/" .. version .. "/old/" .. rel
  local folder = local_path(rel):match("^(.*\\)")
  Mkdir(folder)
  check("old file " .. rel, util.DownloadFileMirror({ url }, local_path(rel)))
end

-- Every file of the folder with its digest, and the cache's diff folder.
local function snapshot()
  local out = {}
  for _, f in ipairs(util.ListDirRec(util.NormalizeDir(home):sub(1, -2))) do out[f] = util.Md5sum(f) end
  return out
end
local function same(a, b)
  for k, v in pairs(a) do if b[k] ~= v then return false, k end end
  for k in pairs(b) do if a[k] == nil then return false, k end end
  return true
end
local function in_diff_cache(name)
  for _, e in ipairs(util.ListDir(GetCacheFolder("diff"))) do
    if e.name == name then return true end
  end
  return false
end

-- Before any list is fetched: a missing old file, and a file that already
-- has its digest (no download).
eq("missing old file", diff.Download(home .. "nothing.pak", home .. "nothing.pak", set.files["Data/ui.pak"], version), false)
check("no list fetched for a missing old file", diff.Meta == nil)
eq("already at the digest", diff.Download(local_path("Data/ui.pak"), local_path("Data/ui.pak"),
                                         util.Md5sum(local_path("Data/ui.pak")), version), true)
check("no list fetched for a file at its digest", diff.Meta == nil)

-- A list without its header is refused; the empty list stays cached.
eq("list without header", next(diff.GetMeta("bad")), nil)
check("empty list cached", diff.Meta ~= nil and next(diff.Meta) == nil)
eq("no patch with the empty list", diff.Download(local_path("Data/ui.pak"), local_path("Data/ui.pak"),
                                                 set.files["Data/ui.pak"], version), false)
diff.Meta = nil  -- a new release: its list is fetched

local before = snapshot()
local spoiled = {
  { "no bsdiff stream", "Data/broken.pak", set.files["Data/broken.pak"] },
  { "changed in transit", "Data/mangled.pak", set.files["Data/mangled.pak"] },
  { "applies to another file", set.wrongTarget.path, set.wrongTarget.md5 },
}
for _, case in ipairs(spoiled) do
  local p = local_path(case[2])
  eq("refused: " .. case[1], diff.Download(p, p, case[3], version), false)
  check("no .tmp left: " .. case[1], not util.FileExists(p .. ".tmp"))
end
local ok, which = same(before, snapshot())
check("folder left as it was", ok, which)
check("list of the release read", diff.Meta[util.Md5sum(local_path("Data/ui.pak")) .. "-" .. set.files["Data/ui.pak"]] ~= nil)

-- The set applied in place: every patch that is sound brings its file to
-- the new digest; the patches are removed from the cache.
for _, rel in ipairs({ "Binaries/Win32/wcx.exe", "Data/ui.pak" }) do
  local p = local_path(rel)
  local key = util.Md5sum(p) .. "-" .. set.files[rel]
  eq("applied: " .. rel, diff.Download(p, p, set.files[rel], version), true)
  check("patch removed from the cache: " .. rel, not in_diff_cache(key))
  eq("new digest: " .. rel, util.Md5sum(p), set.files[rel])
  check("no .tmp left: " .. rel, not util.FileExists(p .. ".tmp"))
end
-- Into a second file beside the old one (the old one stays).
local old = local_path("Data/mangled.pak")
local before_old = util.Md5sum(old)
eq("spoiled patch into a new name", diff.Download(old, old .. ".new", set.files["Data/mangled.pak"], version), false)
check("no new file", not util.FileExists(old .. ".new"))
eq("old file untouched", util.Md5sum(old), before_old)
