-- Text functions of the util module. GBK samples: "\211\206\207\183" (two
-- characters), "\129\92" (second byte a backslash), "\129\65" (second byte
-- an upper-case letter).
local json = require("json")

local function same_list(what, got, want)
  local ok = #got == #want
  for i = 1, #want do ok = ok and got[i] == want[i] end
  check(what, ok, table.concat(got, "|"))
end

-- Split: empty parts stay, patterns or plain text.
local splits = {
  { "a,,b,", ",", true, { "a", "", "b", "" } },
  { "a.b", ".", true, { "a", "b" } },
  { "a1b22c", "%d+", false, { "a", "b", "c" } },
  { "", ",", true, { "" } },
  { "x\129\92y", "\\", true, { "x\129", "y" } },  -- plain bytes: the caller's pattern decides
}
for i, c in ipairs(splits) do same_list("Split case " .. i, util.Split(c[1], c[2], c[3]), c[4]) end
check("SplitString is Split", util.SplitString == util.Split)

eq("Trim", util.Trim(" \t a b \n"), "a b")
eq("StripControlCharacter nil", util.StripControlCharacter(nil), "")
eq("StripControlCharacter", util.StripControlCharacter("a\tb\1c\r"), "a b c ")

-- URL and JSON-like encodings: exact forms and round trips.
eq("SimpleUrlEncode", util.SimpleUrlEncode('C:\\a b\\100%+&<>?#/"\r\n'),
   'C:%5ca b%5c100%25%2b%26%3c%3e%3f%23%2f"%0d%0a')
eq("SimpleUrlEncode nil", util.SimpleUrlEncode(nil), "")
eq("SimpleUrlDecode nil", util.SimpleUrlDecode(nil), "")
for i, s in ipairs({ "D:\\games\\100%\\x+y.txt", "D:\\\211\206\207\183\\\129\92\\a%2b", "%25%2b" }) do
  eq("url round trip " .. i, util.SimpleUrlDecode(util.SimpleUrlEncode(s)), s)
end
eq("SimpleJsonEncode", util.SimpleJsonEncode('{"a":[1,2]}\\\n\r'), "%7B%22a%22:%5B1,2%5D%7D%5C%0A%0D")
for i, s in ipairs({ "line1\nline2\r\n{x}", "[\129\92]\"q\"" }) do
  eq("json-like round trip " .. i, util.SimpleJsonDecode(util.SimpleJsonEncode(s)), s)
end

-- LuaTable2JsonStr: numbers with %.0f or one decimal, texts quoted (and
-- escaped), booleans left out, arrays and objects.
local obj = util.LuaTable2JsonStr({ a = 1.26, b = "x" })
check("object holds a", obj:find('"a":1.3', 1, true) ~= nil, obj)
check("object holds b", obj:find('"b":"x"', 1, true) ~= nil, obj)
eq("empty table", util.LuaTable2JsonStr({}), "[]")
eq("array", util.LuaTable2JsonStr({ 1, 2.5, "x", { 3 } }), '[1,2.5,"x",[3]]')
eq("numeric text", util.LuaTable2JsonStr({ "12" }), "[12]")
eq("booleans left out", util.LuaTable2JsonStr({ k = true, n = 1 }), '{"n":1}')
local quoted = util.LuaTable2JsonStr({ q = 'say "hi" \\ \129\92' })
local decoded = json.decode(ffi.string(util.GBK2UTF8(quoted)))
check("quoted text parses", decoded ~= nil and decoded.q == 'say "hi" \\ ' .. ffi.string(util.GBK2UTF8("\129\92")), quoted)

-- Conversions.
local utf8 = "\230\184\184\230\136\143"  -- the two characters in UTF-8
local buf, len = util.GBK2UTF8("\211\206\207\183")
eq("GBK2UTF8", buf and ffi.string(buf, len), utf8)
eq("UTF82GBK", util.UTF82GBK(utf8), "\211\206\207\183")
eq("UTF82GBK empty", util.UTF82GBK(""), "")
local wide, wlen = util.GBK2UTF16("a\211\206")
check("GBK2UTF16", wide ~= nil and wlen == 2 and wide[0] == 97 and wide[1] == 0x6e38 and wide[2] == 0, wlen)
local empty, elen = util.GBK2UTF16("")
check("GBK2UTF16 empty", empty ~= nil and elen == 0 and empty[0] == 0)
eq("GBK2UTF16 non-text", util.GBK2UTF16(5), nil)

-- Lower case and separators of GBK texts.
eq("GbkLower", util.GbkLower("AB\129\65C"), "ab\129\65c")
eq("NormalizeDir", util.NormalizeDir("D:/x/\129\92"), "D:\\x\\\129\92\\")
eq("NormalizeDir keeps", util.NormalizeDir("D:\\x\\"), "D:\\x\\")
eq("NormalizeFile", util.NormalizeFile("a/b\\c"), "a\\b\\c")
eq("GetDir", util.GetDir("D:/g/\129\92/f.txt"), "D:\\g\\\129\92\\")
eq("GetDir of a name ending in a GBK backslash byte", util.GetDir("D:\\g\\\129\92"), "D:\\g\\")
eq("GetDir without folder", util.GetDir("f.txt"), "f.txt")

-- Digests and the scrambler.
eq("StrMd5sum", util.StrMd5sum("abc"), "900150983cd24fb0d6963f7d28e17f72")
eq("StrMd5sum empty", util.StrMd5sum(""), nil)
local secret = "pass\211\206word"
local enc = util.EncryptString(secret)
check("EncryptString changes the text", enc ~= secret and #enc > 0, enc)
eq("DecryptString", util.DecryptString(enc), secret)

-- A gather line from another worker: posted to the gather worker and
-- stamped there (the test finds it in the gather file).
util.Gather("offworker=1]=====]x]]", 7)
