-- Run on one worker after check.lua: failing protected calls and the
-- script-error queue (errors 3 s or less after the previous are not queued).
while stp.DrainScriptError() do end
local real_time = os.time
local now = 1000000
os.time = function() return now end

local function raise() local t = nil; return t.field end
local ok, r = stp.pcall(raise)
check("failing call", ok == false and r == nil)
local info, detail = stp.DrainScriptError()
check("first error queued", info ~= nil)
if info then
  check("error title names the failing line", info:find(":%d+$") ~= nil, info)
  check("trace header", detail:find("Stack Traceback\n===============", 1, true) ~= nil, detail)
  check("trace names the function", detail:find("raise", 1, true) ~= nil, detail)
  check("trace lists locals", detail:find("Local variables:", 1, true) ~= nil, detail)
end
now = now + 2
stp.pcall(raise)
eq("second error within 3 s not queued", stp.DrainScriptError(), nil)
now = now + 4
-- (the queue keeps one entry per title: raise from another line)
local function raise_again() local t = nil; return t.other end
stp.pcall(raise_again)
check("third error 4 s later queued", stp.DrainScriptError() ~= nil)
now = now + 10
stp.pcall(error, { code = 7 })
local _, obj = stp.DrainScriptError()
check("error object written", obj and obj:find("an error object {code: 7}", 1, true) ~= nil, obj)
os.time = real_time

-- the trace's frame and local lines
local function traced()
  local n, s, b, z, g = 5, "hi", true, nil, _G
  local trace = stp.stacktrace("boom", 1)  -- not a tail call: this frame stays
  return trace
end
local tr = traced()
check("trace head", tr:sub(1, 37) == "boom\nStack Traceback\n===============\n", tr)
check("trace frame line", tr:find("\n%(1%) Lua local 'traced' at line %d+ of chunk '") ~= nil, tr)
for _, want in ipairs({ "\tLocal variables:", "\t n = number: 5", '\t s = string: "hi"', "\t b = boolean: true",
                        "\t z = nil", "\t g = _G (global table)" }) do
  check("trace has " .. want, tr:find(want, 1, true) ~= nil, tr)
end

check("known table rule", not pcall(stp.add_known_table, _G, "again"))
local up = 1
local function uses() return up end
stp.SetUpvalue(uses, "up", 5)
eq("SetUpvalue", uses(), 5)
finish()
