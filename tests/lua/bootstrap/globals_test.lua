-- Run on every worker after check.lua: the state that init.lua leaves.
local names = { "util", "zq", "bq", "ku", "kumini", "kudno", "zy", "zqm", "kup", "shell", "installer",
                "config", "stp", "net", "skin", "scan" }
for _, n in ipairs(names) do eq("module " .. n, type(_G[n]), "table") end
check("three instances of the game module", ku ~= kumini and ku ~= kudno and kumini ~= kudno)
eq("ffi", type(ffi), "table")
eq("worker index", type(cef.CURRENT_THREAD), "number")

local ids = { PID_PLATFORM = 1, PID_ZQ = 2, PID_BQ = 3, PID_VJ = 3, PID_XG = 4, PID_XG2 = 5, PID_ZY = 6,
              PID_ZQM = 7, PID_KU = 8, PID_KUMINI = 9, PID_WQWCX = 14, PID_WQWCXTEV = 15, PID_KUDNO = 16,
              TIMEOUT = 30 }
for k, v in pairs(ids) do eq(k, _G[k], v) end

local functions = { "Log", "print", "LogPause", "LogResume", "GetResource", "InitDone", "GetLuaVersion",
  "DownloadFile", "ChangePicture", "SetWindow", "MinimizeWindow", "MaximizeWindow", "RestoreWindow",
  "CloseWindow", "ResizeWindow", "MoveCefWindow", "TaskbarHide", "TaskbarShow", "NavigateUrl",
  "QuitApplication", "Mkdir", "Rmdir", "Mvdir", "Cpdir", "GetResourceFolder", "GetProgramFolder",
  "GetCacheFolder", "ApplyPatch", "JsFeedback", "JsCallback", "JsonString", "JsonValue", "Assert",
  "GetAppVersion", "GetCefVersion", "GetCmdLine", "IsCefGpuDisabled", "StartListening",
  "WillFailForTesting", "GetJsHotpatch", "Initialize" }
for _, f in ipairs(functions) do eq("function " .. f, type(_G[f]), "function") end

eq("InitDone", InitDone(), "yes")
check("app version", GetAppVersion():find("81719", 1, true) ~= nil, GetAppVersion())
eq("GetResourceFolder joins", GetResourceFolder("ui\\x"), GetResourceFolder() .. "ui\\x")
check("program and cache folders", GetCacheFolder():sub(1, #GetProgramFolder()) == GetProgramFolder(), GetCacheFolder())
check("lua version", GetLuaVersion():find("LuaJIT") ~= nil, GetLuaVersion())
eq("mini-client configuration", kumini.CalcSuitConfigure(), 2)

-- JSON writer
local cases = {
  { 3, "3" }, { 0.5, "0.500000" }, { -2, "-2" }, { 0 / 0, "null" }, { 1 / 0, "null" }, { -1 / 0, "null" },
  { true, "true" }, { false, "false" }, { nil, "null" },
  { { 1, 2 }, "[1,2]" }, { {}, "{}" }, { { a = { "x" } }, '{"a": ["x"]}' },
  { 'q"b\\', '"q\\"b\\\\"' }, { "a\nb\tc\1", '"a\\nb\\tc\\u0001"' },
  { print, '{"error": 1, "msg": "JsonValue() failed"}' },
  -- GBK: a trail byte 0x5C stays one character; a lone lead byte never joins
  -- an escape's backslash.
  { '\169\92"\169\92', '"\169\92\\"\169\92"' }, { "\176\161\\", '"\176\161\\\\"' },
  { '\129"', '"?\\""' }, { "x\129", '"x?"' }, { "\128\255\129\127", '"???\\u007f"' },
}
for i, c in ipairs(cases) do eq("JsonValue case " .. i, JsonValue(c[1]), c[2]) end
check("JsonValue with a non-string key raises", not pcall(JsonValue, { [true] = 1 }))
-- The writer's buffer is kept between texts: a text cut by an error, a text
-- written while another is (a value whose tostring writes JSON) and a large
-- one leave nothing behind in the next.
eq("JsonValue after a raise", JsonValue({ 1, { a = "b" } }), '[1,{"a": "b"}]')
local inner = setmetatable({}, { __tostring = function() return JsonValue({ "in" }) end })
eq("JsonValue inside JsonString", JsonString(inner), '"[\\"in\\"]"')
local large = string.rep('x"\\\214\208', 400000)
local large_json = JsonValue({ s = large })
eq("large JsonValue", #large_json, 9 + #large + 2 * 400000)
eq("large JsonValue content", large_json:sub(1, 15), '{"s": "x\\"\\\\\214\208x')
eq("JsonValue after a large one", JsonValue({ "x" }), '["x"]')
-- A text with a NUL takes the script's own walk, any other the native writer:
-- both write the same text (the NUL adds only its escape at the end).
local function BothWriters(s)
  local native, walked = JsonString(s), JsonString(s .. "\0")
  return native:sub(1, -2) .. '\\u0000"' == walked, native, walked
end
local texts = {}
for _, lead in ipairs({ 0x7F, 0x80, 0x81, 0xA1, 0xD6, 0xFE, 0xFF }) do
  for trail = 1, 255 do texts[#texts + 1] = string.char(lead, trail) .. '"\\' end
end
for lead = 0x80, 0xFF do
  for _, tail in ipairs({ "", '"', "\\", "\92\"", "@", "\127", "\255", "\n" }) do
    texts[#texts + 1] = "a" .. string.char(lead) .. tail
  end
end
texts[#texts + 1] = string.rep("\214\208\129\92\"", 2000)
-- The longest form fills the native writer's second buffer exactly.
texts[#texts + 1] = "\1\1\1"
texts[#texts + 1] = string.rep("\31", 3000)
check("native JSON writer present", pcall(function() return ffi.C.json_emit_quoted_str end))
for _, s in ipairs(texts) do
  local same, native, walked = BothWriters(s)
  check("JsonString writers agree on " .. s:gsub("[^%w]", function(c) return "\\" .. c:byte() end), same,
        native .. " / " .. walked)
end

-- resources and the module loader
local text, len = GetResource("ui/lua/init.lua")
check("GetResource of init.lua", len > 0 and #text == len, len)
local none, nlen = GetResource("ui/lua/none.lua")
check("GetResource of a missing file", none == "" and nlen == 0)
eq("packed module chunk name", debug.getinfo(stp.pcall, "S").source, "@stp.lua")
eq("loose module under the resource folder", scan.loose, true)
local loader = package.loaders[#package.loaders]
eq("loader finds luapower modules", type(loader("glue")), "function")
eq("loader answers nil for missing modules", loader("no_such_module"), nil)
check("search path holds the resource folder",
      package.path:find(ToSystemPath(GetResourceFolder("ui/lua/?.lua")), 1, true) ~= nil, package.path)

-- the published JSON module and the pretty-printer
local json = require("json")
eq("json encode", json.encode({ 1, 2 }), "[1,2]")
eq("json decode", json.decode('{"a": [5]}').a[1], 5)
local pp = require("pp")
local value = { a = 1, b = { "x", "y" }, ["c d"] = "e\n\"f", [10] = false, g = 0.25 }
local back = loadstring("return " .. pp.pformat(value))()
eq("pp round trip", pp.pformat(back), pp.pformat(value))
check("pp round trip values", back[10] == false and back["c d"] == "e\n\"f" and back.b[2] == "y" and back.g == 0.25)
check("pp refuses functions", not pcall(pp.pformat, { f = print }))

-- stp.pcall keeps every argument, nils included
local ok, n, third = stp.pcall(function(...) return select("#", ...), (select(3, ...)) end, nil, true, nil, "x")
check("stp.pcall arguments", ok == true and n == 4 and third == nil, tostring(n))
local ok2, a, b, c = stp.pcall(function() return 1, nil, 3 end)
check("stp.pcall results", ok2 and a == 1 and b == nil and c == 3)

-- files through the launcher's path rule (GBK, backslashes)
local name = GetCacheFolder("w" .. cef.CURRENT_THREAD .. ".txt")
check("cache path is in the launcher's shape", name:find("\\", 1, true) ~= nil, name)
local f = io.open(name, "wb")
check("io.open for writing", f ~= nil, name)
if f then
  f:write("data") f:close()
  local moved = GetCacheFolder("m" .. cef.CURRENT_THREAD .. ".txt")
  check("os.rename", os.rename(name, moved))
  local g = io.open(moved, "rb")
  eq("read back", g and g:read("*a"), "data")
  if g then g:close() end
  local chunk = loadfile(moved)
  eq("loadfile of a non-chunk", chunk, nil)
  check("os.remove", os.remove(moved))
end
-- ApplyPatch gives its callback slots back: far more calls than the FFI has
-- slots still work, and the result callback hears every failure.
local failures_heard = 0
local many_ok, many_err = pcall(function()
  for i = 1, 1500 do
    ApplyPatch(GetCacheFolder("no_target" .. cef.CURRENT_THREAD), GetCacheFolder("no_such.patch"),
               function() end, function(code) failures_heard = failures_heard + 1 return true end)
  end
end)
check("ApplyPatch many times", many_ok, many_err)
check("ApplyPatch result callback", failures_heard >= 1500, failures_heard)
finish()
