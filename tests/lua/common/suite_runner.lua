-- The suite runner of the launcher-driven Lua tests, copied into each test's
-- resource folder by its harness (as a file the page loads, or as the loose
-- scan module). RunSuite runs one suite file (under "tests\" in the resource
-- folder) with a fresh set of checks and answers "OK" or the failed checks,
-- one a line; a suite that ran no check at all fails (a suite whose checks
-- were never reached proves nothing); SuiteReport writes a text to a file in the cache.
function RunSuite(name)
  local failures = {}
  local checks = 0
  local env = setmetatable({}, { __index = _G })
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
