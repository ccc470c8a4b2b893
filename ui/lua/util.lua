-- The util module, the base the other modules build on: the system records
-- the exports fill, system libraries, GBK texts, text codes and encodings,
-- string encryption and MD5 digests. It uses the bootstrap's globals only.
-- Its other parts extend this same table, each in a file of its own
-- (init.lua loads them in order): util_files, util_settings,
-- util_downloads, util_gather, util_process, util_system and util_update.
-- Every text is GBK; this file is ASCII only.
local ffi = require("ffi")
local C = ffi.C

local util = {}

-- An export by name, or nil when the executable does not carry it (exports
-- of parts of the launcher that are not there yet).
local function Export(name)
  local ok, f = pcall(function() return C[name] end)
  if ok then return f end
  return nil
end
util.Export = Export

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

-- Every occurrence of `from` replaced by `to`, both taken as plain text.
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
util.ReplacePlain = ReplacePlain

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
util.ToUtf8 = ToUtf8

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

return util
