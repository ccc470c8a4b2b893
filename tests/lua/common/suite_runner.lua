-- The suite runner of the launcher-driven Lua tests, copied into each test's
-- resource folder by its harness (as a file the page loads, or as the loose
-- scan module). RunSuite runs one suite file (under "tests\" in the resource
-- folder) with a fresh set of checks and answers "OK" or the failed checks,
-- one a line; a suite that ran no check at all fails (a suite whose checks
-- were never reached proves nothing); SuiteReport writes a text to a file in the cache.
--
-- Every suite also sees the shared helpers: write and read a whole file,
-- count its lines, sleep, and the bounded waits wait_until and wait_done.
pcall(ffi.cdef, "int poll(void* fds, unsigned long nfds, int timeout);")

local helpers = {}

-- Writes `text` as the whole file.
function helpers.write(path, text)
  local f = io.open(path, "wb")
  f:write(text)
  f:close()
end

-- The whole file, or nil.
function helpers.read(path)
  local f = io.open(path, "rb")
  if f == nil then return nil end
  local t = f:read("*a")
  f:close()
  return t
end

-- The number of lines the file holds (0 when it cannot be read), such as
-- the starts a program double recorded.
function helpers.line_count(path)
  local n = 0
  for _ in (helpers.read(path) or ""):gmatch("\n") do n = n + 1 end
  return n
end

function helpers.sleep(ms) ffi.C.poll(nil, 0, ms) end

-- Waits for cond, at most about `ms` milliseconds: true, or cond's answer
-- after the last wait.
function helpers.wait_until(cond, ms)
  for _ = 1, math.ceil(ms / 20) do
    if cond() then return true end
    helpers.sleep(20)
  end
  return cond()
end

-- Asks the installer's <code>Query until it is done or failed, at most
-- about `seconds`; answers the last record.
function helpers.wait_done(code, seconds)
  local r
  for _ = 1, seconds * 5 do
    r = installer[code .. "Query"]()
    if r.Done or r.Error ~= "" then return r end
    helpers.sleep(200)
  end
  return r
end

function RunSuite(name)
  local failures = {}
  local checks = 0
  local env = setmetatable({}, { __index = _G })
  for k, f in pairs(helpers) do env[k] = f end
  function env.check(what, cond, detail)
    checks = checks + 1
    if not cond then
      failures[#failures + 1] = what .. (detail ~= nil and (": " .. tostring(detail)) or "")
    end
  end
  function env.eq(what, got, want)
    env.check(what, got == want, "got [" .. tostring(got) .. "] want [" .. tostring(want) .. "]")
  end
  local chunk, err = loadfile(GetResourceFolder("tests\\" .. name .. ".lua"))
  if chunk == nil then return "load failed: " .. tostring(err) end
  setfenv(chunk, env)
  local ok, e = pcall(chunk)
  if not ok then failures[#failures + 1] = "raised: " .. tostring(e) end
  if #failures == 0 and checks == 0 then return "no checks ran" end
  if #failures == 0 then return "OK" end
  return table.concat(failures, "\n")
end

function SuiteReport(name, text)
  local f = io.open(GetCacheFolder(name), "wb")
  if f == nil then return false end
  f:write(text)
  f:close()
  return true
end
