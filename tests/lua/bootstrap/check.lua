-- Tiny checking helpers for the bootstrap tests; the test answers "OK" or
-- the failed checks, one a line.
failures = {}
function check(name, cond, detail)
  if not cond then failures[#failures + 1] = name .. (detail ~= nil and (": " .. tostring(detail)) or "") end
end
function eq(name, got, want)
  check(name, got == want, "got [" .. tostring(got) .. "] want [" .. tostring(want) .. "]")
end
function finish()
  JsCallback(#failures == 0 and "OK" or table.concat(failures, "\n"))
end
