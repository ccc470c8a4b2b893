-- Files, folders and paths of the util module: existence, moves and copies
-- that clear a read-only attribute when they must, listings, the path
-- canonicalisation, the system's known folders and the folders a game's
-- shortcuts go into, and the game's configuration XML.
-- Built on util; every text is GBK; this file is ASCII only.
local ffi = require("ffi")
local bit = require("bit")
local util = require("util")
local C = ffi.C

local ReplacePlain = util.ReplacePlain
local ToUtf8 = util.ToUtf8

-------------------------------------------------------------------------------
-- Files and folders

function util.FileExists(file) return C.qm_file_exists(file) end
-- Whether a UI path is served (a loose file, the archive or the built-in
-- resources), without reading it.
function util.HasResource(path) return C.qm_get_resource(path, nil, 0) > 0 end
function util.DirExists(dir) return C.qm_dir_exists(dir) end

local kInvalidAttributes = 0xFFFFFFFF
local kReadOnly = 0x1
local kDirectory = 0x10

local function IsReadOnly(file)
  local a = C.GetFileAttributesA(file)
  return a ~= kInvalidAttributes and bit.band(a, kReadOnly) ~= 0
end

function util.MoveFile(old, new)
  if not util.FileExists(old) then return false end
  local flags = 0x8 + 0x1 + 0x2  -- write-through, replace existing, copy allowed
  if C.MoveFileExA(old, new, flags) ~= 0 then return true end
  print("MoveFileEx() failed, remove readonly:", old, new)
  C.qm_remove_readonly(old)
  C.qm_remove_readonly(new)
  if C.MoveFileExA(old, new, flags) ~= 0 then return true end
  local code = C.GetLastError()
  if code ~= 2 then print("MoveFileEx() still failed, GetLastError() returned " .. tostring(code)) end
  return false
end

-- A file that carries the read-only attribute is not opened for writing
-- until the attribute is cleared (the system refuses it there too).
function util.IoOpen(file, mode)
  local writing = type(mode) == "string" and mode:find("[wa+]") ~= nil
  local f = nil
  if not (writing and IsReadOnly(file)) then f = io.open(file, mode) end
  if f == nil then
    print("failed to io.open(), try to remove readonly.")
    C.qm_remove_readonly(file)
    f = io.open(file, mode)
    if f == nil then print("failed to io.open()", file) end
  end
  return f
end

function util.OsRemove(file)
  if not util.FileExists(file) then return true end
  local ok, msg = os.remove(file)
  if ok then return ok, msg end
  print("failed to call os.remove(), remove readonly:", file)
  C.qm_remove_readonly(file)
  return os.remove(file)
end

function util.ReadAll(file)
  local f = io.open(file, "rb")
  if f == nil then return nil end
  local data = f:read("*a")
  f:close()
  return data
end

function util.ReadFile(path)
  local data = util.ReadAll(path)
  if data == nil then return end
  return util.SimpleJsonEncode(util.UTF82GBK(data))
end

function util.WriteFile(path, content)
  local f = io.open(path, "wb")
  if f == nil then return end
  local utf8 = ToUtf8(content or "") or ""
  f:write(util.SimpleJsonDecode(utf8))
  f:close()
end

function util.CopyFile(srcPath, dstPath)
  local src = io.open(srcPath, "rb")
  if src == nil then
    print("Source file not found: " .. tostring(srcPath))
    return
  end
  local dst = io.open(dstPath, "wb")
  if dst == nil then
    src:close()
    print("Cannot write to destination: " .. tostring(dstPath))
    return
  end
  while true do
    local block = src:read(4096)
    if block == nil then break end
    dst:write(block)
  end
  src:close()
  dst:close()
  print("Copy " .. srcPath .. " to " .. dstPath)
  return true
end

-- The whole source, written to the target in untranslated mode. A global
-- of its own: the main game's module and the tool scripts call it by name.
function copy(src, target)
  local f = io.open(src, "rb")
  if f == nil then return end
  local data = f:read("*a")
  f:close()
  local out = util.IoOpen(target, "wb")
  if out == nil then return end
  out:write(data)
  out:close()
end

function util.NormalizeFile(file)
  return (file:gsub("/", "\\"))
end

function util.NormalizeDir(dir)
  dir = util.NormalizeFile(dir)
  if util.GbkProtect(dir):sub(-1) ~= "\\" then dir = dir .. "\\" end
  return dir
end

function util.GetDir(file)
  local p = util.GbkProtect(util.NormalizeFile(file))
  local cut = p:match("^(.*\\)")
  if cut == nil then return util.GbkRestore(p) end
  return util.GbkRestore(cut)
end

-- The path with '/' turned into '\', empty and '.' parts dropped and '..'
-- parts resolved (a leading '\\' kept); "." when nothing is left.
function util.PathCanonicalize(p)
  if p == nil then return nil end
  local lead = ""
  if p:sub(1, 2) == "\\\\" then
    lead = "\\\\"
    p = p:sub(3)
  end
  p = util.GbkProtect((p:gsub("/", "\\")))
  repeat
    local before = p
    p = p:gsub("\\+%.?\\", "\\")
  until p == before
  repeat
    local before = p
    p = p:gsub("[^\\]+\\%.%.\\?", "", 1)
  until p == before
  p = lead .. util.GbkRestore(p)
  if p == "" then return "." end
  return p
end

function util.RenameFile(dirPath, fileName, targetName)
  Log("rename: " .. dirPath .. " : old " .. fileName .. "; new " .. targetName)
  local dir = util.NormalizeDir(dirPath)
  local from, to = dir .. fileName, dir .. targetName
  if not util.FileExists(from) and not util.DirExists(from) then return false end
  if util.FileExists(to) or util.DirExists(to) then return false end
  return os.rename(from, to)
end

function util.ListDir(dir)
  local data = ffi.new("struct WIN32_FIND_DATAA")
  local h = C.FindFirstFileA(dir .. "\\*", data)
  local list = {}
  -- A search that failed leaves the record empty: one entry with an empty
  -- name, which the callers expect.
  repeat
    list[#list + 1] = {
      name = ffi.string(data.cFileName),
      isDir = bit.band(data.dwFileAttributes, kDirectory) ~= 0,
      size = data.nFileSizeHigh * 4294967296 + data.nFileSizeLow,
    }
  until C.FindNextFileA(h, data) == 0
  C.FindClose(h)
  return list
end

function util.ListDirRec(dir)
  local out = {}
  local function walk(rel)
    local here = rel == "" and dir or (dir .. "\\" .. rel)
    for _, e in ipairs(util.ListDir(here)) do
      if e.name ~= "." and e.name ~= ".." then
        local r = rel == "" and e.name or (rel .. "\\" .. e.name)
        if e.isDir then
          walk(r)
        else
          out[#out + 1] = util.GbkLower(util.NormalizeFile(dir .. "\\" .. r))
        end
      end
    end
  end
  walk("")
  return out
end

-- Copies source\dirname into target\dirname; the copies get lower-cased
-- names, the source is read under its own.
function util.CopyDirRec(source, target, dirname)
  target = util.NormalizeDir(target)
  local function walk(rel)
    local dest = target .. util.GbkLower(rel)
    print(dest)
    Mkdir(dest)
    for _, e in ipairs(util.ListDir(source .. "\\" .. rel)) do
      if e.name ~= "." and e.name ~= ".." and e.name ~= "" then
        local r = rel .. "\\" .. e.name
        if e.isDir then
          walk(r)
        else
          copy(source .. "\\" .. r, target .. util.GbkLower(r))
        end
      end
    end
  end
  walk(dirname)
end

function util.Unzip(zipFile, dir)
  return C.qm_unzip(zipFile, dir) == 0
end

function util.GetFullPathName(file)
  local buf = ffi.new("char[1024]")
  local part = ffi.new("char*[1]")
  local n = C.GetFullPathNameA(file, 1024, buf, part)
  if n == 0 or n >= 1024 then return nil end
  local name = nil
  if part[0] ~= nil then name = ffi.string(part[0]) end
  return ffi.string(buf, n), name
end

function util.GetFinalPath(symbolicLink)
  local buf = ffi.new("char[1024]")
  if not C.qm_get_final_path(symbolicLink, buf, 1024) then return nil end
  local target = ffi.string(buf)
  if util.FileExists(target) or util.DirExists(target) then return target end
  local other = ReplacePlain(target, "Program Files (x86)", "Program Files")
  if other ~= target and (util.FileExists(other) or util.DirExists(other)) then return other end
  return nil
end

function util.SHGetFolderPath(id)
  local lib = util.LoadSystemLibrary("shell32", "SHGetFolderPathA")
  if lib == nil then return nil end
  local buf = ffi.new("char[260]")
  if lib.SHGetFolderPathA(nil, id, nil, 0, buf) ~= 0 then return nil end
  return ffi.string(buf)
end

function util.GetQuickLaunchPath()
  local roaming = util.SHGetFolderPath(0x1a)
  if roaming == nil then return nil end
  return roaming .. "\\Microsoft\\Internet Explorer\\Quick Launch\\"
end

-- The folders a game's shortcuts go into: the start menu's programs, then
-- the desktop and the quick-launch folder when asked; a folder the system
-- does not name is nil.
function util.LinkFolders(desktop, quickLaunch)
  local out = { util.SHGetFolderPath(0x0002) }
  if desktop then out[#out + 1] = util.SHGetFolderPath(0x0000) end
  if quickLaunch then out[#out + 1] = util.GetQuickLaunchPath() end
  return out
end

-- The folder chooser, opened at `start` (the game's folder) when given.
function util.BrowseForFolder(title, start)
  local buf = ffi.new("char[1024]")
  if type(start) == "string" and #start > 0 and #start < 1024 then ffi.copy(buf, start) end
  if not C.qm_browse_for_folder(buf, 1024, title) then return nil end
  return ffi.string(buf)
end

function util.MoveFileToRecycle(file)
  return C.qm_move_to_recycle_bin(file)
end

-- The game's configuration file: <GameConfig>, one element per section,
-- one <Key value="..."/> line per entry.
local function ConfigValue(text)
  if text == "true" then return true end
  if text == "false" then return false end
  local n = tonumber(text)
  if n ~= nil then return n end
  return util.SimpleUrlEncode(text)
end

function util.LoadConfigXml(name)
  local t = {}
  local f = io.open(name, "rb")
  if f == nil then return t end
  local ok, err = pcall(function()
    local section = nil
    for line in f:lines() do
      if line ~= "" then
        line = util.UTF82GBK(line)
        if not (line:find("</", 1, true) or line:find("GameConfig", 1, true)) then
          local open = line:match("^%s*<([%w_]+)%s*>")
          if open ~= nil then
            section = open
            t[section] = t[section] or {}
          else
            local key, value = line:match('<([%w_]+)%s+value%s*=%s*"(.-)"%s*/>')
            if key ~= nil and section ~= nil then t[section][key] = ConfigValue(value) end
          end
        end
      end
    end
  end)
  f:close()
  if not ok then print("util.LoadIni() failed:", name, err) end
  return t
end

function util.SaveConfigXml(name, t)
  local out = { "<GameConfig>\n" }
  for section, entries in pairs(t) do
    out[#out + 1] = string.format("\t<%s>\n", section)
    for key, value in pairs(entries) do
      out[#out + 1] = "\t\t<" .. key .. " value=\"" .. util.SimpleUrlDecode(tostring(value)) .. "\"/>\n"
    end
    out[#out + 1] = string.format("\t</%s>\n", section)
  end
  out[#out + 1] = "</GameConfig>"
  Log("util.SaveConfigXml(name, t)")
  local text = ToUtf8(table.concat(out)) or ""
  local f = util.IoOpen(name, "wb")
  if f == nil then return false end
  f:write(text)
  f:close()
  return true
end

local function GameTemplate(path)
  if type(path) ~= "string" then return nil end
  local canonical = util.PathCanonicalize(path)
  local file = util.NormalizeDir(canonical) .. "program\\settingTemplate.xml"
  if not util.FileExists(file) then return nil end
  local t = util.LoadConfigXml(file)
  if next(t) == nil then return nil end
  return t
end

function util.IsPathKuMini(path)
  local t = GameTemplate(path)
  return t ~= nil and t.LiteConfig ~= nil and t.LiteConfig.LiteFlag == 1
end

function util.IsPathKuDNO(path)
  local t = GameTemplate(path)
  return t ~= nil and t.DNOSetting ~= nil and t.DNOSetting.DNOFLag == 1
end

return util
