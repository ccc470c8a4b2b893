-- Gather lines on the gather worker: stamping, numbering, the interrupt
-- lines of a quit, the report text, the buffer for the feedback page.
local json = require("json")
local gather_file = (function()
  local buf = ffi.new("char[1024]")
  ffi.C.qm_gather_name(buf, 1024)
  return ffi.string(buf)
end)()

local function lines()
  local out = {}
  for line in io.lines(gather_file) do out[#out + 1] = line end
  return out
end
local function last(n)
  local all = lines()
  local out = {}
  for i = math.max(1, #all - n + 1), #all do out[#out + 1] = all[i] end
  return out
end
local function number(line) return tonumber(line:match("^[%d%- :]+%((%d%d%d%d)%)")) end
local function text(line) return line:match("^.-%(%d%d%d%d%)%[[^%]]*%]%[[^%]]*%](.*)$") end

eq("worker", cef.CURRENT_THREAD, 5)
local id = util.GetGatherId()
check("gather id", id:match("^qm%-%x+$") ~= nil and #id == 35, id)

-- Stamped line: time, number, id, version, text without newlines.
util.GatherPlain("a=1\nb\n")
local line = last(1)[1]
check("stamped line", line:match("^%d%d%d%d%-%d%d%-%d%d %d%d:%d%d:%d%d%(%d%d%d%d%)%[" .. id:gsub("%-", "%%-") ..
      "%]%[" .. GetAppVersion():gsub("%p", "%%%0") .. "%]a=1b$") ~= nil, line)
local n0 = number(line)

-- Joined arguments; an argument of another type loses the line.
util.Gather("k=1", 2)
eq("Gather joins", text(last(1)[1]), "k=1,2")
util.Gather("lost=1", {})
eq("Gather with a table", text(last(1)[1]), "k=1,2")
eq("consecutive numbers", number(last(1)[1]), n0 + 1)

-- A quit while an update runs: interrupt lines follow the quit line.
util.GatherPlain("patchStart=ku")
util.GatherPlain("patchStart=zq")
util.GatherPlain("updaterResponse=zq")
util.GatherPlain("updateDone=zq")
util.GatherPlain("patchStart=bq")
util.GatherPlain("updaterResponse=bq")
util.GatherPlain("quit=1")
local tail = last(4)
eq("quit line", text(tail[1]), "quit=1")
local rest = { text(tail[2]), text(tail[3]), text(tail[4]) }
table.sort(rest)
-- Seconds since the start and the response: 0, or 1 across a second.
check("check interrupt bq", rest[1]:match("^checkInterrupt=bq%[[01]%]$"), rest[1])
check("check interrupt ku", rest[2]:match("^checkInterrupt=ku%[[01]%]$"), rest[2])
check("update interrupt bq", rest[3]:match("^updateInterrupt=bq%[[01]%]%[[01]%]$"), rest[3])
util.GatherPlain("updateDone=ku")
util.GatherPlain("updateDone=bq")
util.GatherPlain("quit=1")
eq("no interrupts after updateDone", text(last(1)[1]), "quit=1")

-- Numbers wrap from 9999 to 0000.
local start = number(last(1)[1])
for i = start + 1, 9999 do util.GatherPlain("n=" .. i) end
eq("line 9999", number(last(1)[1]), 9999)
util.GatherPlain("n=wrap")
eq("after 9999", number(last(1)[1]), 0)
util.GatherPlain("n=next")
eq("then 0001", number(last(1)[1]), 1)

-- The feedback page's buffer: the last 30 lines, URL-encoded.
local buffer = util.SimpleUrlDecode(util.GatherBuffer())
local parts = util.Split(buffer, "\n", true)
eq("GatherBuffer lines", #parts, 30)
eq("GatherBuffer last line", text(parts[30]), "n=next")

-- The report text: the JSON emitter's, fields in order, text as data.
local log = 'say "hi" \\ \129\92 [x]'
local report = util.GatherReportText("2026-01-02 03:04:05", id, GetAppVersion(), log)
local doc = json.decode(report)
check("report parses", doc ~= nil, report)
if doc then
  eq("report log", doc.log, 'say "hi" \\ ' .. ffi.string(util.GBK2UTF8("\129\92")) .. " [x]")
  eq("report uid", doc.uid, id)
  eq("report ts", doc.ts, "2026-01-02 03:04:05")
  check("report schema", doc.schema:match("%.v1%.WcxVrbSystemInformation$") ~= nil, doc.schema)
end
local p1, p2, p3, p4, p5 = report:find('"schema"'), report:find('"ts"'), report:find('"uid"'), report:find('"ver"'),
                           report:find('"log"')
check("report key order", p1 == 2 and p1 < p2 and p2 < p3 and p3 < p4 and p4 < p5, report)
local body = json.decode(util.GatherReportBody(report))
check("report body", body ~= nil and body.game == "wcx" and body.gather == report)

-- The last run's gather archive.
eq("LastTimeQuitException without an archive", util.LastTimeQuitException(), nil)
local zip = GetCacheFolder("gather.zip")
shell.ZipAddMem(zip, "gather", "x\nquit=1\n")
eq("LastTimeQuitException after a normal quit", util.LastTimeQuitException(), false)
check("extracted file removed", not util.FileExists(GetCacheFolder("temp\\gather")))
os.remove(zip)
shell.ZipAddMem(zip, "gather", "x\npatchStart=ku\n")
eq("LastTimeQuitException after a crash", util.LastTimeQuitException(), true)
os.remove(zip)

-- Off the gather worker lines travel through the native post (see the
-- util_text suite's worker); here only the error check.
util.GatherPlainf(nil)
