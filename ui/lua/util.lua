-- The util module: gather lines and their log reports, settings and
-- diagnostics; files, folders, registry, processes and text.
-- Every text is GBK; this file is ASCII only.
local ffi = require("ffi")
local bit = require("bit")
local json = require("json")
local pp = require("pp")
local C = ffi.C

local util = {}

-- An export by name, or nil when the executable does not carry it (exports
-- of parts of the launcher that are not there yet).
local function Export(name)
  local ok, f = pcall(function() return C[name] end)
  if ok then return f end
  return nil
end

-- The system's records the find, process and restart-manager functions
-- fill, declared once per state (the export declarations name them).
local function Complete(tag, body)
  if ffi.sizeof("struct " .. tag) == nil then ffi.cdef("struct " .. tag .. " " .. body .. ";") end
end
Complete("FILETIME", "{ uint32_t dwLowDateTime; uint32_t dwHighDateTime; }")
Complete("WIN32_FIND_DATAA", [[{
  uint32_t dwFileAttributes;
  struct FILETIME ftCreationTime;
  struct FILETIME ftLastAccessTime;
  struct FILETIME ftLastWriteTime;
  uint32_t nFileSizeHigh;
  uint32_t nFileSizeLow;
  uint32_t dwReserved0;
  uint32_t dwReserved1;
  char cFileName[260];
  char cAlternateFileName[14];
}]])
Complete("RM_PROCESS_INFO", [[{
  struct { uint32_t dwProcessId; struct FILETIME ProcessStartTime; } Process;
  uint16_t strAppName[256];
  uint16_t strServiceShortName[64];
  int32_t ApplicationType;
  uint32_t AppStatus;
  uint32_t TSSessionId;
  int32_t bRestartable;
}]])

-- A system library by name; here the executable carries the functions
-- itself, so a library that does not load is the executable when it has
-- `probe`.
function util.LoadSystemLibrary(name, probe)
  local ok, lib = pcall(ffi.load, name)
  if ok then return lib end
  if probe ~= nil and Export(probe) ~= nil then return C end
  return nil
end

-------------------------------------------------------------------------------
-- GBK texts: the second byte of a double-byte character can be a
-- backslash (0x5C) or an ASCII letter, so separators and case are handled
-- a character at a time.

-- Every single-byte letter lower-cased; double-byte characters unchanged.
function util.GbkLower(s)
  return (s:gsub("[\129-\254]?.", function(c)
    if #c == 1 then return c:lower() end
  end))
end

-- The text with every backslash that is the second byte of a character
-- replaced by "\1" (never part of a path), so byte patterns see only real
-- separators; util.GbkRestore undoes it.
function util.GbkProtect(s)
  return (s:gsub("[\129-\254]?.", function(c)
    if #c == 2 and c:byte(2) == 92 then return c:sub(1, 1) .. "\1" end
  end))
end

function util.GbkRestore(s)
  return (s:gsub("[\129-\254]?.", function(c)
    if #c == 2 and c:byte(2) == 1 then return c:sub(1, 1) .. "\\" end
  end))
end

-------------------------------------------------------------------------------
-- Module flags and process-launcher settings.
util.MONITOR_SHELL_EXECUTE = true
util.USE_CREATE_PROCESS = false
util.ShellExecuteFlag = { ClientRepair = 1 }

-------------------------------------------------------------------------------
-- Text

function util.Split(str, del, plain)
  local out = {}
  local pos = 1
  while true do
    local s, e = str:find(del, pos, plain)
    if s == nil then
      out[#out + 1] = str:sub(pos)
      return out
    end
    if e < s then
      -- An empty match: one character per part.
      if s > #str then
        out[#out + 1] = str:sub(pos)
        return out
      end
      out[#out + 1] = str:sub(pos, s)
      pos = s + 1
    else
      out[#out + 1] = str:sub(pos, s - 1)
      pos = e + 1
    end
  end
end
util.SplitString = util.Split

function util.Trim(s)
  return (s:match("^%s*(.-)%s*$"))
end

function util.StripControlCharacter(s)
  if s == nil then return "" end
  return (s:gsub("%c", " "))
end

local url_codes = { ["+"] = "%2b", ["&"] = "%26", ["<"] = "%3c", [">"] = "%3e", ["\r"] = "%0d",
                    ["\n"] = "%0a", ["?"] = "%3f", ["/"] = "%2f", ["#"] = "%23", ["\\"] = "%5c",
                    ["%"] = "%25" }
local url_order = { { "%2b", "+" }, { "%26", "&" }, { "%3c", "<" }, { "%3e", ">" }, { "%0d", "\r" },
                    { "%0a", "\n" }, { "%3f", "?" }, { "%2f", "/" }, { "%23", "#" }, { "%5c", "\\" },
                    { "%25", "%" } }

function util.SimpleUrlEncode(str)
  if str == nil then return "" end
  return (str:gsub("[%+&<>\r\n%?/#\\%%]", url_codes))
end

local function ReplacePlain(s, from, to)
  local out, pos = {}, 1
  while true do
    local a, b = s:find(from, pos, true)
    if a == nil then break end
    out[#out + 1] = s:sub(pos, a - 1)
    out[#out + 1] = to
    pos = b + 1
  end
  out[#out + 1] = s:sub(pos)
  return table.concat(out)
end

function util.SimpleUrlDecode(str)
  if str == nil then return "" end
  for _, c in ipairs(url_order) do str = ReplacePlain(str, c[1], c[2]) end
  return str
end

local json_codes = { ["{"] = "%7B", ["}"] = "%7D", ["["] = "%5B", ["]"] = "%5D", ['"'] = "%22",
                     ["\\"] = "%5C", ["\n"] = "%0A", ["\r"] = "%0D" }
local json_order = { { "%7B", "{" }, { "%7D", "}" }, { "%5B", "[" }, { "%5D", "]" }, { "%22", '"' },
                     { "%5C", "\\" }, { "%0A", "\n" }, { "%0D", "\r" } }

function util.SimpleJsonEncode(str)
  if str == nil then return "" end
  return (str:gsub('[{}%[%]"\\\n\r]', json_codes))
end

function util.SimpleJsonDecode(str)
  if str == nil then return "" end
  for _, c in ipairs(json_order) do str = ReplacePlain(str, c[1], c[2]) end
  return str
end

function util.LuaTable2JsonStr(t)
  local all, seq = 0, 0
  for _ in pairs(t) do all = all + 1 end
  while t[seq + 1] ~= nil do seq = seq + 1 end
  local object = all ~= seq
  local parts = {}
  local function value(v)
    local n = tonumber(v)
    if n ~= nil and (type(v) == "number" or type(v) == "string") then
      if n == math.floor(n) then return string.format("%.0f", n) end
      return string.format("%.1f", n)
    elseif type(v) == "string" then
      return JsonString(v)
    elseif type(v) == "table" then
      return util.LuaTable2JsonStr(v)
    end
    return nil
  end
  if object then
    for k, v in pairs(t) do
      local text = value(v)
      if text ~= nil then parts[#parts + 1] = JsonString(tostring(k)) .. ":" .. text end
    end
    return "{" .. table.concat(parts, ",") .. "}"
  end
  for i = 1, seq do
    local text = value(t[i])
    if text ~= nil then parts[#parts + 1] = text end
  end
  return "[" .. table.concat(parts, ",") .. "]"
end

function util.GBK2UTF16(gbk)
  if type(gbk) ~= "string" then return nil end
  if gbk == "" then return ffi.new("uint16_t[1]"), 0 end
  local n = #gbk
  local buf = ffi.new("uint16_t[?]", n + 1)
  local len = C.MultiByteToWideChar(936, 0, gbk, n, buf, n + 1)
  if len == 0 then
    Log("ssssssssssssFailed to call MultiByteToWideChar():" .. gbk)
    return nil
  end
  return buf, len
end

function util.GBK2UTF8(gbk)
  local wide, n = util.GBK2UTF16(gbk)
  if wide == nil then return nil end
  local size = n * 3 + 1
  local out = ffi.new("char[?]", size)
  local len = C.WideCharToMultiByteFake(65001, 0, wide, n, out, size, nil, nil)
  if len == 0 then
    Log("Failed to call WideCharToMultiByteFake()")
    return nil
  end
  return out, len
end

function util.UTF82GBK(utf8)
  if type(utf8) ~= "string" then return "" end
  if utf8 == "" then return "" end
  local n = #utf8
  local wide = ffi.new("uint16_t[?]", n + 1)
  local wlen = C.MultiByteToWideChar(65001, 0, utf8, n, wide, n + 1)
  if wlen == 0 then
    Log("Failed to call MultiByteToWideChar()wwwwwwwwwwww" .. utf8)
    return ""
  end
  local size = wlen * 2 + 1
  local out = ffi.new("char[?]", size)
  local len = C.WideCharToMultiByteFake(936, 0, wide, wlen, out, size, nil, nil)
  return ffi.string(out, len)
end

-- A GBK text as a UTF-8 string ("" stays "").
local function ToUtf8(gbk)
  if gbk == "" then return "" end
  local buf, len = util.GBK2UTF8(gbk)
  if buf == nil then return nil end
  return ffi.string(buf, len)
end

function util.EncryptString(s)
  local size = #s * 2 + 16
  local buf = ffi.new("char[?]", size)
  C.qm_encrypt_string(s, #s, buf, size)
  return ffi.string(buf)
end

function util.DecryptString(s)
  local size = #s
  local buf = ffi.new("char[?]", size + 1)
  if not C.qm_decrypt_string(s, #s, buf, size) then return nil end
  return ffi.string(buf)
end

local function Hex(digest)
  local out = {}
  for i = 0, 15 do out[#out + 1] = string.format("%02x", digest[i]) end
  return table.concat(out)
end

function util.Md5sum(file)
  local digest = ffi.new("uint8_t[16]")
  if not C.qm_md5sum(file, digest) then return nil end
  return Hex(digest)
end

function util.StrMd5sum(str)
  if type(str) ~= "string" or str == "" then return nil end
  local digest = ffi.new("uint8_t[16]")
  if not C.qm_str_md5sum2(str, #str, digest) then return nil end
  return Hex(digest)
end

function util.CheckMd5(file, md5)
  return util.Md5sum(file) == md5
end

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

-- The whole source, written to the target in untranslated mode.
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

function util.BrowseForFolder(title)
  local buf = ffi.new("char[1024]")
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
  local canonical = shell and shell.PathCanonicalize and shell.PathCanonicalize(path) or path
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
-- Processes and the game's programs

local monitored = { "vjclient%.exe$", "vj_patcher%.exe$", "launcher%.exe$", "quorvrunner%.exe$",
                    "wcx_patcher%.exe$", "quorvrunnerng%.exe$" }

function util.IsProcessMonitered(app)
  if not (util.MONITOR_SHELL_EXECUTE or util.USE_CREATE_PROCESS) then return false end
  if type(app) ~= "string" then return false end
  local lower = util.GbkLower(app)
  for _, p in ipairs(monitored) do
    if lower:find(p) then return true end
  end
  return false
end

local function Canonical(p)
  if shell and shell.PathCanonicalize then return shell.PathCanonicalize(p) end
  return p
end

local function Flag(v, default)
  if v == nil then return default end
  if v == true then return 1 end
  if v == false then return 0 end
  return tonumber(v) or default
end

function util.CreateProcess(app, cmdline, curdir, showCmd, wait)
  local line = '"' .. tostring(app) .. '" ' .. (cmdline or "")
  return C.qm_create_process(app, line, curdir, Flag(showCmd, 1), Flag(wait, 0))
end

function util.RetryShellExecute(app, cmdline, curdir, showCmd, wait, flag)
  print("util.RetryShellExecute")
  local code = util.CreateProcess(app, cmdline, curdir, showCmd, wait)
  if code ~= 0 and flag == util.ShellExecuteFlag.ClientRepair then
    util.GatherPlainf(string.format("OpenClientRepair=%d", code))
  end
  return code
end

function util.ShellExecute(op, app, cmdline, curdir, showCmd, wait, flag, getexitcode)
  op = op or "open"
  showCmd = Flag(showCmd, 1)
  wait = Flag(wait, 0)
  getexitcode = Flag(getexitcode, 0)
  if type(app) == "string" and not app:find("^http") then app = Canonical(app) end
  if type(curdir) == "string" then curdir = Canonical(curdir) end
  local code
  if util.USE_CREATE_PROCESS and util.IsProcessMonitered(app) then
    code = util.CreateProcess(app, cmdline, curdir, showCmd, wait)
  else
    code = C.qm_shell_execute(op, app, cmdline, curdir, showCmd, wait, getexitcode)
  end
  if code ~= 0 then
    print("ShellExecute failed:", string.format(
      "qm_shell_execute() returns code=%d, app=%s, cmdline=%s, curdir=%s, showCmd=%d, wait=%d",
      code, tostring(app), tostring(cmdline), tostring(curdir), showCmd, wait))
    if util.IsProcessMonitered(app) then
      code = util.RetryShellExecute(app, cmdline, curdir, showCmd, wait, flag)
    elseif type(app) == "string" and app:match("^%s*https?://") then
      print("It's url, retry by using util.IEOpen")
      util.IEOpen(app)
    end
  end
  return code == 0, code
end

function util.IEOpen(url)
  local candidates = { "c:\\Program Files\\Internet Explorer\\iexplore.exe" }
  local pf = util.SHGetFolderPath(0x26)
  if pf ~= nil then
    if pf:find("(x86)", 1, true) then pf = pf:sub(1, -7) end
    candidates[#candidates + 1] = Canonical(pf .. "\\Internet Explorer\\iexplore.exe")
  end
  local pf86 = util.SHGetFolderPath(0x2a)
  if pf86 ~= nil then candidates[#candidates + 1] = Canonical(pf86 .. "\\Internet Explorer\\iexplore.exe") end
  for _, exe in ipairs(candidates) do
    if util.FileExists(exe) then
      return util.CreateProcess(exe, '"' .. tostring(url) .. '"') == 0
    end
  end
  stp.AddScriptError("util.IEOpen", "can't find path of ie")
  return false
end

function util.KillProcess(f)
  if f == nil then
    Log("error, f == nil")
    return false
  end
  Log("killing process " .. f)
  local r = C.qm_kill_process(f)
  if r < 0 then
    Log("error, return code: " .. r)
    return false
  elseif r > 0 then
    return true
  end
  Log("can't find the process")
  return false
end

function util.StartUpdater(id) return C.qm_start_updater(id) end
function util.GetUpdaterVersion(id) return C.qm_get_updater_version(id) end
function util.UpdateAccount(account, password) return C.qm_update_account(account, password) end
function util.PingUpdater(id) return C.qm_ping_updater(id) end
-- 7: the client's window is missing; 8: the launcher's own; else 0.
function util.PingClient(id, index) return C.qm_ping_client(id, index) end
-- Crashes the calling worker on purpose (tests of the crash guard).
function util.CrashMe() C.qm_crash_me() end

function util.EnterCS(index)
  if type(index) == "number" then C.qm_enter_cs(index) end
end

function util.LeaveCS(index)
  if type(index) == "number" then C.qm_leave_cs(index) end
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

-------------------------------------------------------------------------------
-- Gather lines and their reports

local GATHER_THREAD = 5
local kTimestampTimeout = 5  -- seconds
local kReportTimeout = 8     -- seconds
local kReportSchema = "example.quillmarsh.gather.v1.WcxVrbSystemInformation"
local kDefaultReportSalt = "QmGatherSalt2024abcd="

local localTimeDiff = nil
local s_unique = 0
local start_time, response_time = {}, {}
local report_salt = nil

function util.GetGatherId()
  local buf = ffi.new("char[256]")
  C.qm_get_gather_id(buf, 256)
  return ffi.string(buf)
end

-- The body of a GET, or nil; bounded by `timeout` seconds.
local function FetchText(url, timeout)
  local get, free = Export("qm_curl_get"), Export("qm_free")
  if get == nil or free == nil then return nil end
  local content = ffi.new("char*[1]")
  local length = ffi.new("size_t[1]")
  local r = get(url, timeout, nil, content, length)
  local body = nil
  if content[0] ~= nil then
    if r == 0 then body = ffi.string(content[0], tonumber(length[0])) end
    free(content[0])
  end
  return body
end

-- The report service's salt: a setting, with the service's value as the
-- default. Never written to the log.
local function ReportSalt()
  if report_salt == nil then
    local value = util.GetSetting("GatherReportSalt")
    report_salt = type(value) == "string" and value ~= "" and value or kDefaultReportSalt
  end
  return report_salt
end

local function TimestampUrl()
  local host = util.IsInInner() and ServiceHost("inner") or ServiceHost("api")
  return "https://" .. host .. "/tool/timestamp"
end

local function ReportUrl()
  local host = util.IsInInner() and ServiceHost("innerreport") or ServiceHost("report")
  return "https://" .. host .. "/gather/report"
end

-- The report's JSON text (UTF-8): schema, ts, uid, ver and log in order.
function util.GatherReportText(ts, uid, ver, log)
  local fields = { schema = kReportSchema, ts = ToUtf8(ts) or "", uid = ToUtf8(uid) or "",
                   ver = ToUtf8(ver) or "", log = ToUtf8(log) or "not uf8 please check the code mode" }
  return json.encode(fields, { keyorder = { "schema", "ts", "uid", "ver", "log" } })
end

-- The POST body carrying a report text.
function util.GatherReportBody(report)
  return json.encode({ game = "wcx", gather = report }, { keyorder = { "game", "gather" } })
end

-- Sends one report through the net module's report post; the result is
-- not looked at.
local function PostReport(body, ms, token)
  if net == nil or net.PostReportBody == nil then return false end
  local ok, r = pcall(net.PostReportBody, body, ms, token, util.IsInInner())
  return ok and r == true
end

local function Stamp(s)
  s_unique = s_unique + 1
  if s_unique >= 10000 then s_unique = 0 end
  local seconds = math.floor((os.time() * 1000 + localTimeDiff) / 1000)
  local ts = os.date("%Y-%m-%d %H:%M:%S", seconds)
  return ts, string.format("%s(%.4d)[%s][%s]%s", ts, s_unique, util.GetGatherId(), GetAppVersion(), s)
end

function util.GatherPlain(s)
  if localTimeDiff == nil then
    local before = os.time() * 1000
    local answer = FetchText(TimestampUrl(), kTimestampTimeout)
    local after = os.time() * 1000
    local payload = type(answer) == "string" and answer:match('"payload":%s*(%d+)') or nil
    if payload ~= nil then
      localTimeDiff = tonumber(payload) - math.floor((before + after) / 2)
    else
      localTimeDiff = 0
    end
  end
  s = tostring(s):gsub("\n", "")
  local ts, line = Stamp(s)
  C.qm_gather_plain(line)

  local key, value = s:match("^(.-)=([^%[%]]*)%[?([^%[%]]*)%]?%[?([^%[%]]*)%]?$")
  if key == "patchStart" then
    start_time[value] = os.time()
  elseif key == "updaterResponse" then
    response_time[value] = os.time()
  elseif key == "updateDone" then
    start_time[value] = nil
    response_time[value] = nil
  elseif key == "quit" then
    local now = os.time()
    for game, t in pairs(start_time) do
      util.GatherPlain(string.format("checkInterrupt=%s[%d]", game, now - t))
    end
    for game, t in pairs(response_time) do
      local started = start_time[game]
      util.GatherPlain(string.format("updateInterrupt=%s[%d][%d]", game, now - t, started and (now - started) or 0))
    end
  end

  local ms = os.time() * 1000 + localTimeDiff
  local token = util.StrMd5sum(string.format("%.0f", ms) .. ReportSalt())
  if token ~= nil then
    local report = util.GatherReportText(ts, util.GetGatherId(), GetAppVersion(), s)
    PostReport(util.GatherReportBody(report), string.format("%.0f", ms), token)
  end
end

function util.GatherPlainf(s)
  pcall(function() C.qm_gatherf_plain(s) end)
end

function util.Gather(...)
  local n = select("#", ...)
  local args = { ... }
  pcall(function()
    local parts = {}
    for i = 1, n do
      local v = args[i]
      if type(v) ~= "string" and type(v) ~= "number" then error("gather argument of type " .. type(v)) end
      parts[i] = tostring(v)
    end
    local line = table.concat(parts, ",")
    if cef ~= nil and cef.CURRENT_THREAD == GATHER_THREAD then
      util.GatherPlain(line)
    else
      util.GatherPlainf(line)
    end
  end)
end

function util.GatherForceSending() C.qm_gather_sending(true) end
function util.GatherForceSendingDone() C.qm_gather_sending(false) end

function util.GatherBuffer()
  local buf = ffi.new("char[1024]")
  C.qm_gather_name(buf, 1024)
  local f = io.open(ffi.string(buf), "rb")
  local lines = {}
  if f ~= nil then
    for line in f:lines() do
      lines[#lines + 1] = line
      if #lines > 30 then table.remove(lines, 1) end
    end
    f:close()
  end
  return util.SimpleUrlEncode(table.concat(lines, "\n"))
end

function util.LastTimeQuitException()
  if not util.Unzip(GetCacheFolder("gather.zip"), GetCacheFolder("temp\\")) then return nil end
  local file = GetCacheFolder("temp\\gather")
  local text = util.ReadAll(file)
  if text == nil then return nil end
  os.remove(file)
  return text:find("quit=1\r?\n$") == nil
end

-------------------------------------------------------------------------------
-- Start-up and diagnostics

function util.GetOSVersion()
  local major, minor, build = ffi.new("int32_t[1]"), ffi.new("int32_t[1]"), ffi.new("int32_t[1]")
  C.qm_get_os_version(major, minor, build)
  return string.format("%d.%d.%d", major[0], minor[0], build[0])
end

function util.Init()
  if cef == nil or cef.CURRENT_THREAD ~= 0 then return end
  util.RecoverInterruptedUpdate()
  Log("Current application version :" .. GetAppVersion())
  Log("Cef version :" .. GetCefVersion())
  Log("--disable-gpu flag: " .. tostring(IsCefGpuDisabled()))
  Log("Is in inner: " .. tostring(util.IsInInner()))
  Log("OS version: " .. util.GetOSVersion())
end

function util.DumpInfo()
  local memory, private, cpu, gdi = nil, nil, nil, nil
  if shell and shell.GetProcessInfo then memory, private, cpu, gdi = shell.GetProcessInfo() end
  if memory == nil then
    Log("util.DumpInfo(): no process information")
    return
  end
  Log(string.format("memory = %.1f M, private memory = %.1f M, cpu = %d, gdi = %d",
                    memory / 1048576, private / 1048576, cpu, gdi))
end

function util.CheckErrorReport()
  return util.FileExists(GetCacheFolder("0.dmp"))
end

function util.SendErrorReport(msg) end

-------------------------------------------------------------------------------
-- System and hardware queries. The caches are per worker (each worker's
-- state has its own copy of this module).

local infotbl = nil
local DisplaySetting = nil
local systemEncoding = nil

local function BufferText(fill, size)
  local buf = ffi.new("char[?]", size)
  fill(buf, size)
  return ffi.string(buf)
end

function util.GetClientKey() return BufferText(C.qm_get_client_key, 64) end
function util.GetMacStr() return BufferText(C.qm_get_mac_str, 32) end

local SM_CXSCREEN, SM_CYSCREEN = 0, 1

function util.GetDisplayResolution()
  return string.format("%dx%d", C.GetSystemMetrics(SM_CXSCREEN), C.GetSystemMetrics(SM_CYSCREEN))
end

function util.IsHiResDisplay()
  return C.GetSystemMetrics(SM_CXSCREEN) >= 3840 or C.GetSystemMetrics(SM_CYSCREEN) >= 3840
end

function util.EnumDisplay()
  if DisplaySetting ~= nil then return DisplaySetting end
  local room = 4096
  local width, height = ffi.new("int32_t[?]", room), ffi.new("int32_t[?]", room)
  local frequency, bits = ffi.new("int32_t[?]", room), ffi.new("int32_t[?]", room)
  local n = C.qm_enum_display(room, width, height, frequency, bits)
  local modes = {}
  for i = 0, n - 1 do
    modes[#modes + 1] = { width = width[i], height = height[i], bits = bits[i], frequency = frequency[i] }
  end
  DisplaySetting = modes
  return modes
end

local function OsVersionNumbers()
  local major, minor, build = ffi.new("int32_t[1]"), ffi.new("int32_t[1]"), ffi.new("int32_t[1]")
  C.qm_get_os_version(major, minor, build)
  return major[0], minor[0], build[0]
end

function util.GetOSAndResolution()
  return string.format("%s[%s]", util.GetOSVersion(), util.GetDisplayResolution())
end

function util.IsWin10()
  local major, _, build = OsVersionNumbers()
  Log(string.format("win major:%d, build%d", major, build))
  return major == 10
end

function util.IsOsWow64() return C.qm_is_os_wow64() end

-- "chcp" is a built-in of the Windows command interpreter; where it is
-- missing the file never appears and the answer is false.
function util.IsSystemEncodingUtf8()
  if systemEncoding == nil then
    C.qm_ExecCmdSilent("chcp >> wcxchcptmp")
    local text = util.ReadAll("wcxchcptmp") or ""
    os.remove("wcxchcptmp")
    text = text:lower()
    Log("SystemEncoding:" .. text)
    systemEncoding = text
  end
  local t = systemEncoding
  local utf8 = t:find("65001", 1, true) ~= nil or t:find("utf8", 1, true) ~= nil
      or t:find("utf-8", 1, true) ~= nil or t:find("utf_8", 1, true) ~= nil
  return utf8 and util.IsWin10()
end

function util.SSEAVXSupport()
  local flags = ffi.new("bool[9]")
  C.qm_sse_avx_support(flags + 0, flags + 1, flags + 2, flags + 3, flags + 4, flags + 5, flags + 6, flags + 7,
                       flags + 8)
  return flags[0], flags[1], flags[2], flags[3], flags[4], flags[5], flags[6], flags[7], flags[8]
end

function util.GolbalMemoryStatus()
  local load = ffi.new("int32_t[1]")
  local v = ffi.new("uint64_t[7]")
  C.qm_get_memory_status(load, v + 0, v + 1, v + 2, v + 3, v + 4, v + 5, v + 6)
  return load[0], tonumber(v[0]), tonumber(v[1]), tonumber(v[2]), tonumber(v[3]), tonumber(v[4]),
         tonumber(v[5]), tonumber(v[6])
end

-- 1 solid-state, 0 rotating, anything else no answer.
function util.IsSSD(drive) return C.qm_is_driver_ssd(drive) end

local function FloorTo3(x) return math.floor(x * 1000) / 1000 end

function util.GetAllFreeSpace()
  local ssdFree, ssdAll, hddFree, hddAll = 0, 0, 0, 0
  for code = string.byte("A"), string.byte("Z") do
    local letter = string.char(code)
    local kind = util.IsSSD("\\\\.\\" .. letter .. ":")
    if kind == 1 or kind == 0 then
      local free, total = shell.GetDiskFreespace(letter .. ":\\")
      if kind == 1 then
        ssdFree, ssdAll = ssdFree + free, ssdAll + total
      else
        hddFree, hddAll = hddFree + free, hddAll + total
      end
    end
  end
  return FloorTo3(ssdFree / 1024), FloorTo3(ssdAll / 1024), FloorTo3(hddFree / 1024), FloorTo3(hddAll / 1024)
end

local MEMORY_TYPE_NAMES = {
  [0x01] = "Other", [0x02] = "Unknown", [0x03] = "DRAM", [0x04] = "EDRAM", [0x05] = "VRAM", [0x06] = "SRAM",
  [0x07] = "RAM", [0x08] = "ROM", [0x09] = "FLASH", [0x0A] = "EEPROM", [0x0B] = "FEPROM   ", [0x0C] = "EPROM",
  [0x0D] = "CDRAM", [0x0E] = "3DRAM", [0x0F] = "SDRAM", [0x10] = "SGRAM", [0x11] = "RDRAM", [0x12] = "DDR",
  [0x13] = "DDR2", [0x14] = "DDR2 FB-DIMM", [0x15] = "Reserved", [0x16] = "Reserved", [0x17] = "Reserved",
  [0x18] = "DDR3", [0x19] = "FBD2", [0x1A] = "DDR4", [0x1B] = "LPDDR", [0x1C] = "LPDDR2", [0x1D] = "LPDDR3",
  [0x1E] = "LPDDR4",
}

function util.MemoryTypeName(t) return MEMORY_TYPE_NAMES[t] or tostring(t) end

function util.GetMemoryInfo()
  local speed, kind = ffi.new("int32_t[1]"), ffi.new("int32_t[1]")
  C.qm_get_memory_info(speed, kind)
  return speed[0], util.MemoryTypeName(kind[0])
end

-- The first number in braces of the system enclosure query's output.
function util.ChassisTypesFromText(text)
  return tonumber(tostring(text or ""):match("{%s*(%d+)")) or 0
end

-- The system enclosure query ("wmic systemenclosure Get ChassisTypes")
-- has no counterpart here; the firmware's chassis type, the number it
-- reports, is in this file.
util.CHASSIS_TYPE_FILE = "/sys/class/dmi/id/chassis_type"

function util.GetChassisTypes()
  local text = util.ReadAll(util.CHASSIS_TYPE_FILE)
  if text == nil then return 0 end
  return util.ChassisTypesFromText("{" .. text .. "}")
end

function util.GetSpeed()
  local recv, sent = ffi.new("uint32_t[1]"), ffi.new("uint32_t[1]")
  C.qm_get_speed(recv, sent)
  return recv[0]
end

-- "name:path|name:path..." to a table; entries that do not split into
-- exactly two parts at ':' are dropped.
function util.ParseFontPath(text)
  local fonts = {}
  for entry in (text .. "|"):gmatch("([^|]*)|") do
    local parts = util.Split(entry, ":", true)
    if #parts == 2 then fonts[parts[1]] = parts[2] end
  end
  return fonts
end

function util.BuildFontPath()
  if util.FontPathCache ~= nil then return util.FontPathCache end
  local size = 4096 * 400
  local buf = ffi.new("char[?]", size)
  local outLen = ffi.new("int32_t[1]")
  local r = C.qm_build_font_path(buf, size, outLen)
  if r == -2 then
    size = outLen[0] + 2
    buf = ffi.new("char[?]", size)
    r = C.qm_build_font_path(buf, size, outLen)
    if r < 0 then
      Log("failed to call qm_build_font_path(2nd)")
      return nil
    end
  elseif r < 0 then
    Log("failed to call qm_build_font_path")
    return nil
  end
  util.FontPathCache = util.ParseFontPath(ffi.string(buf))
  return util.FontPathCache
end

function util.GetClientInfo()
  if infotbl ~= nil then return infotbl end
  local t = {}
  local summary = BufferText(C.qm_get_client_info, 1024)
  for key, value in summary:gmatch("([%w%-]+)=([^;]*)") do t[key] = value end
  t.display = util.GetDisplayResolution()
  t.pagefile = util.RegGetValue("SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management\\",
                                "PagingFiles")
  t.clientid = util.GetClientKey()
  t.ChassisTypes = util.GetChassisTypes()
  t.ssd_free, t.ssd_all, t.hhd_free, t.hhd_all = util.GetAllFreeSpace()
  t.memory_speed, t.memory_type = util.GetMemoryInfo()
  infotbl = t
  return t
end

-- Graphics hardware.
local function Text(p) if p == nil then return "" end return ffi.string(p) end

function util.GetGpuVenderType() return C.qm_getGpuVenderType() end
function util.IsGpuNvidia() return C.qm_getGpuVenderType() == 0 end
function util.GetRarIrPerf() return C.qm_getRarIrPerf() end
function util.IsInWineEnv() return C.qm_IsInWine() end
function util.CheckMeshshader() return C.qm_check_meshshader() end
function util.IsSupportMeshShader() return C.qm_IsSupportMeshShader() end
function util.enableDLSS2() return C.qm_enable_dlss2() end

function util.GetDisplayMemory()
  local v = C.qm_get_display_memory()
  Log("Get Display Memory: " .. tostring(v))
  return v
end

function util.GetPhysicalMemory()
  local v = C.qm_get_physical_memory()
  Log("Get Physical Memory: " .. tostring(v))
  return v
end

function util.GetGpuDriverVersion()
  local v = Text(C.qm_get_gpu_driver_version())
  Log("GetGpuDriverVersion: " .. v)
  return v
end

function util.GetGPUDriverDate()
  local v = Text(C.qm_get_date_str())
  Log("GetGpuDriverDate: " .. v)
  return v
end

function util.GetGPUMenufacturer()
  local v = Text(C.qm_get_gpu_menufacturer())
  Log("GetGpuMenufacturer: " .. v)
  return v
end

function util.GetGPUDescription()
  local v = Text(C.qm_get_gpu_description())
  Log("GetGpuDriverDescription: " .. v)
  return v
end

-- Launcher switches, flags and the shell.
function util.CefGetSwitchValue(name)
  local buf = ffi.new("char[1024]")
  C.qm_cef_get_switch_value(name, buf, 1024)
  return ffi.string(buf)
end

function util.CefHasSwitch(name) return C.qm_cef_has_switch(name) end
function util.SetIsClassic(isclas) C.qm_SetIsRqo(isclas and true or false) end
function util.GetIsClassic() return C.qm_GetIsRqo() end
function util.SetIsNewRtSwitch(b) C.qm_SetIsNewRtSwitch(b and true or false) end

function util.ShowNotificationIconInfo(info)
  local f = Export("qm_show_notificationicon_info")
  if f ~= nil then return f(info) end
end

function util.CheckIsGameShelfHostExist() return C.qm_CheckIsGameShelfHostExist() end
function util.ScanQMGame(...) return scan.ScanQMGame(...) end
function util.ScanGame(...) return scan.ScanGame(...) end
function util.ManualAddGame(...) return scan.ManualAddGame(...) end

-- The publisher's network accelerator, when installed beside the launcher.
local VELOXA_EMBED_ID = "5f1c0a9e3b7d42c8a6e19f04"
local VELOXA_PATHS = {
  "..\\..\\tools\\HarrowinVeloxa.exe",
  "..\\..\\tools\\\186\204\180\168Veloxa.exe",  -- the Chinese name, in GBK
  "..\\..\\..\\Veloxa\\harrowin_veloxa.exe",
}

function util.GetVeloxaExe()
  if util.VeloxaExeChecked then return util.VeloxaExe end
  for _, p in ipairs(VELOXA_PATHS) do
    local path = shell.PathCanonicalize(GetProgramFolder(p))
    if util.FileExists(path) then
      util.VeloxaExe = path
      break
    end
  end
  util.VeloxaExeChecked = true
  return util.VeloxaExe
end

function util.StartVeloxa(...)
  local exe = util.GetVeloxaExe()
  if exe == nil then
    print("can't find veloxa")
    return false
  end
  return util.ShellExecute("open", exe, '/embed_id "' .. VELOXA_EMBED_ID .. '" /auto_acc', ...)
end

function util.IsVeloxaRunning()
  local exe = util.GetVeloxaExe()
  if exe == nil then return false end
  return (shell.IsProcessRunning(exe))
end

-------------------------------------------------------------------------------
-- Downloads: address lists tried in order, a fallback through the
-- launcher's own name resolution, retries verified by a digest.

-- Fixed addresses of the publisher's update servers and the host name each
-- must be asked for (documentation addresses: never reached from here).
util.RESOLVE_HOST_LIST = {
  ["192.0.2.10"] = SERVICE_HOSTS and SERVICE_HOSTS.cdn or "cdn.quill-marsh.example",
  ["192.0.2.11"] = SERVICE_HOSTS and SERVICE_HOSTS.oss1 or "oss1.quill-marsh.example",
}
util.ENABLE_CLEAR_RESOURCE_FOLDER = true
-- The self-update brings the executable with a patch from the installed one
-- (diff module) when this is true; shipped off: the main package is fetched.
util.ENABLE_DIFF_DOWNLOAD = false

function util.RandomizeUrl(url)
  local letters = {}
  for i = 1, 9 do letters[i] = string.char(string.byte("a") + C.qm_rand() % 26) end
  return url .. "?rand=" .. table.concat(letters)
end

-- Appends one query parameter with the separator the address needs.
function util.AddQuery(url, param)
  return url .. (url:find("?", 1, true) and "&" or "?") .. param
end

function util.ResolveIp(host)
  Log("Begin resolve Ip" .. tostring(host))
  if type(host) ~= "string" then return nil end
  if host:match("^%d+%.%d+%.%d+%.%d+$") then
    local name = util.RESOLVE_HOST_LIST[host]
    if name ~= nil then print("Using RESOLVE_HOST_LIST:", host, name) end
    return host, name
  end
  local resolve = Export("qm_resolve_ip")
  if resolve ~= nil then
    local buf = ffi.new("char[256]")
    if resolve(host, buf, 256) then
      local ip = ffi.string(buf)
      if ip ~= "" then return ip, nil end
    end
  end
  Log("ResolveIp() failed: " .. host)
  return nil
end

-- Fetches `url` with the host pinned to `ip` (a resolver entry for the
-- transfer), into `file`; the address, and so the name checked against the
-- server's certificate, stays the host name.
local function FetchPinned(url, resolve, file, timeout)
  local content, length = ffi.new("char*[1]"), ffi.new("size_t[1]")
  local r = C.qm_curl_get(url, timeout or 0, resolve, content, length)
  local body = nil
  if content[0] ~= nil then
    if r == 0 then body = ffi.string(content[0], tonumber(length[0])) end
    C.qm_free(content[0])
  end
  if body == nil then return false end
  local f = io.open(file, "wb")
  if f == nil then return false end
  local ok = f:write(body) ~= nil
  return f:close() and ok
end

function util.DownloadFileDns(url, file, cb, timeout, user_agent)
  url = util.Trim(url)
  local scheme, host, rest = url:match("^(https?)://([^/]+)(/.*)$")
  if host == nil then
    Log("can't find host on url = " .. url)
    return false
  end
  local name, port = host:match("^([^:]+):(%d+)$")
  name = name or host
  port = port or (scheme == "https" and "443" or "80")
  local ip, sendName = util.ResolveIp(name)
  if ip == nil then return false end
  if sendName ~= nil then name = sendName end
  local address = scheme .. "://" .. name .. ((host:find(":", 1, true)) and (":" .. port) or "") .. rest
  local resolve = name .. ":" .. port .. ":" .. ip
  print("new url with ip : ", address, resolve)
  local tmp = file .. ".tmp"
  if FetchPinned(address, resolve, tmp, timeout) then return util.MoveFile(tmp, file) end
  os.remove(tmp)
  Log("failed to download from (url with ip) " .. url .. " to file " .. file)
  return false
end

function util.DownloadFileMirror(urls, file, cb, timeout, user_agent)
  for _, u in ipairs(urls) do
    local url = util.Trim(u)
    local tmp = file .. ".tmp"
    if DownloadFile(url, tmp, cb, timeout, nil, user_agent) == 0 then return util.MoveFile(tmp, file) end
    if util.DownloadFileDns(url, tmp, cb, timeout, user_agent) then return util.MoveFile(tmp, file) end
    Log("failed to download from " .. url .. " to file " .. file)
  end
  return false
end

function util.DownloadFileMirrorCheck(urls, file, check, retry, cb, timeout)
  retry = retry or 3
  local test
  if type(check) == "string" then
    if util.CheckMd5(file, check) then
      print("file already downloaded, skip:", file)
      return true
    end
    test = function(f) return util.CheckMd5(f, check) end
  elseif type(check) == "function" then
    test = check
  else
    print("invalid parameter check:", tostring(check))
    return false
  end
  for _ = 1, retry do
    if util.DownloadFileMirror(urls, file, cb, timeout) then
      local ok, good = pcall(test, file)
      if ok and good then return true end
      print("util.DownloadFileMirrorCheck() failed")
    else
      print("util.DownloadFileMirror() failed, retry:", tostring(urls[1]))
    end
  end
  return false
end

function util.PostFile(url, file, timeout)
  local f = Export("qm_post_file")
  if f == nil then return false end
  return f(url, file, timeout or 30)
end

function util.UploadFile(url, file, timeout)
  local f = Export("qm_upload_file")
  if f == nil then return false end
  return f(url, file, timeout or 30)
end

function util.BtDownload(destDir, torrents, cb)
  Log("abandoned util.BtDownload")
end

function util.Sha256sum(file)
  local hex = ffi.new("char[65]")
  if not C.qm_sha256sum(file, hex, 65) then return nil end
  return ffi.string(hex)
end

-------------------------------------------------------------------------------
-- Self-update. A build list names the main and engine versions; a hash
-- list of SHA-256 digests, signed with the publisher's update key (setting
-- "UpdatePublicKey", the raw Ed25519 key in base64), names the packages, the
-- updater and every file of the main package ("Quillmarsh/<path>"). Nothing
-- is handed to the updater before every file has been checked against it.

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

local function DigestCheck(digest)
  return function(f)
    local got = util.Sha256sum(f)
    if got == digest:lower() then return true end
    Log("wrong digest of " .. f .. ": " .. tostring(got) .. ", listed " .. digest)
    return false
  end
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
  if not util.DownloadFileMirrorCheck({ url }, target, DigestCheck(digest), 3, nil, 30) then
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
  if not util.DownloadFileMirrorCheck({ updaterUrl }, updater, DigestCheck(hashes["update/updater.exe"]), 3, nil, 30) then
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

return util
