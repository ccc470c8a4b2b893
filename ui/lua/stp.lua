-- Protected calls with detailed stack traces that go to the script-error
-- queue. Keep this file ASCII.
local ffi = require("ffi")

local stp = {}

stp.max_tb_output_len = 70
stp.DEFAULT_DETAIL_LEN = 2048

local last_error_time = 0
local known_tables = {}
local known_functions = {}

function stp.add_known_table(t, description)
  if known_tables[t] then error("Cannot override an already known table", 2) end
  known_tables[t] = description
end

function stp.add_known_function(f, description)
  if known_functions[f] then error("Cannot override an already known function", 2) end
  known_functions[f] = description
end

do
  local libs = { string = string, table = table, math = math, io = io, os = os,
                 coroutine = coroutine, debug = debug, package = package }
  known_tables[_G] = "_G (global table)"
  for name, lib in pairs(libs) do
    known_tables[lib] = name .. " module"
    for fname, f in pairs(lib) do
      if type(f) == "function" then known_functions[f] = name .. "." .. fname end
    end
  end
  for fname, f in pairs(_G) do
    if type(f) == "function" and known_functions[f] == nil then known_functions[f] = fname end
  end
end

-- Bytes of the buffer a drained error's title is copied into.
local kTitleLen = 256

function stp.AddScriptError(info, detail)
  if type(info) ~= "string" or type(detail) ~= "string" then
    print("invalid location or detail in AddScriptError()")
    return
  end
  ffi.C.qm_add_script_error(info, detail)
end

-- The oldest queued script error: info and detail, or nil when none.
function stp.DrainScriptError()
  local info = ffi.new("char[?]", kTitleLen)
  local detail = ffi.new("char[?]", stp.DEFAULT_DETAIL_LEN)
  if not ffi.C.qm_drain_script_error(info, kTitleLen, detail, stp.DEFAULT_DETAIL_LEN) then return nil end
  return ffi.string(info), ffi.string(detail)
end

-- Name of a function guessed from the line that defines it.
local function guess_name(source, line)
  local text
  if source:sub(1, 1) == "@" then
    local file = source:sub(2)
    local bytes, len = "", 0
    if GetResource then bytes, len = GetResource(file) end
    if len == 0 then
      print("file not found: " .. file)
      return "?"
    end
    text = bytes
  else
    text = source
  end
  local n = 0
  for l in (text .. "\n"):gmatch("([^\n]*)\n") do
    n = n + 1
    if n == line then
      local name = l:match("function%s+([%w_%.:]+)") or l:match("local%s+function%s+([%w_]+)") or
                   l:match("local%s+([%w_]+)%s*=%s*function")
      if name then return name end
      if l:find("function%s*%(") then return "(anonymous)" end
      return "(" .. l .. ")"
    end
  end
  return "?"
end

local function cut(s)
  if #s > stp.max_tb_output_len then return s:sub(1, stp.max_tb_output_len) .. " (more...)" end
  return s
end

local function value_line(prefix, name, value)
  local t = type(value)
  if t == "number" then
    return string.format("%s%s = number: %g", prefix, name, value)
  elseif t == "boolean" then
    return string.format("%s%s = boolean: %s", prefix, name, tostring(value))
  elseif t == "string" then
    return string.format("%s%s = string: %q", prefix, name, value)
  elseif t == "nil" then
    return string.format("%s%s = nil", prefix, name)
  elseif t == "userdata" or t == "cdata" then
    return string.format("%s%s = %s", prefix, name, tostring(value))
  elseif t == "table" then
    if known_tables[value] then
      return string.format("%s%s = %s", prefix, name, known_tables[value])
    end
    local parts = {}
    for k, v in pairs(value) do parts[#parts + 1] = tostring(k) .. ":" .. tostring(v) end
    return cut(string.format("%s%s = %s {%s}", prefix, name, tostring(value), table.concat(parts, ", ")))
  elseif t == "function" then
    local info = debug.getinfo(value, "S")
    if info.what == "C" then
      return string.format("%s%s = C %s", prefix, name,
                           "function: " .. (known_functions[value] or tostring(value)))
    end
    return string.format("%s%s = Lua function '%s' (defined at line %d of chunk %s)", prefix, name,
                         known_functions[value] or "?", info.linedefined, info.short_src)
  elseif t == "thread" then
    return string.format("%sthread %q = %s", prefix, name, tostring(value))
  end
  return string.format("%s%s = %s", prefix, name, tostring(value))
end

local function add_locals(out, thread, level)
  out[#out + 1] = "\tLocal variables:"
  local i = 1
  while true do
    local name, value
    if thread then name, value = debug.getlocal(thread, level, i) else name, value = debug.getlocal(level, i) end
    if name == nil then break end
    if name:sub(1, 1) ~= "(" then out[#out + 1] = value_line("\t ", name, value) end
    i = i + 1
  end
end

local function message_text(message)
  if type(message) == "table" then
    local parts = {}
    for k, v in pairs(message) do parts[#parts + 1] = tostring(k) .. ": " .. tostring(v) end
    return "an error object {" .. table.concat(parts, ",  ") .. "}"
  end
  return tostring(message)
end

-- stp.stacktrace([thread,] message, level)
function stp.stacktrace(thread, message, level)
  if type(thread) ~= "thread" then
    thread, message, level = nil, thread, message
  end
  level = level or 2
  local out = { message_text(message), "Stack Traceback", "===============" }
  -- Frames of the running thread are counted from this function's caller.
  local offset = thread and 0 or 1
  local n = level
  while true do
    local info
    if thread then info = debug.getinfo(thread, n, "nSlf") else info = debug.getinfo(n + offset, "nSlf") end
    if info == nil then break end
    local line
    if info.what == "main" then
      if info.source:sub(1, 1) == "@" then
        line = string.format("(%d) main chunk of file '%s' at line %d", n, info.source:sub(2), info.currentline)
      else
        line = string.format("(%d) main chunk of %s at line %d", n, info.short_src, info.currentline)
      end
    elseif info.what == "C" then
      line = string.format("(%d) %s C function '%s'", n, info.namewhat ~= "" and info.namewhat or "",
                           known_functions[info.func] or info.name or tostring(info.func))
    elseif info.what == "tail" then
      line = string.format("(%d) tail call", n)
    elseif info.what == "Lua" then
      local kind = info.namewhat ~= "" and info.namewhat or "function"
      local name, guess = info.name, ""
      if name == nil then
        name = known_functions[info.func]
        if name == nil then
          name = guess_name(info.source, info.linedefined)
          guess = " (best guess)"
        end
      end
      local first = info.source:sub(1, 1)
      if first == "@" then
        line = string.format("(%d) Lua %s '%s' at file '%s:%d'%s", n, kind, name, info.source:sub(2),
                             info.currentline, guess)
      elseif first == "#" then
        line = string.format("(%d) Lua %s '%s' at template '%s:%d'%s", n, kind, name, info.source:sub(2),
                             info.currentline, guess)
      else
        line = string.format("(%d) Lua %s '%s' at line %d of chunk '%s'", n, kind, name, info.currentline,
                             info.short_src)
      end
    else
      line = string.format("(%d) unknown frame %s", n, tostring(info.what))
    end
    out[#out + 1] = line
    if info.what == "Lua" or info.what == "main" or info.what == "tail" then
      if info.what ~= "tail" then
        -- add_locals runs one frame deeper than this function.
        add_locals(out, thread, thread and n or n + offset + 1)
      else
        out[#out + 1] = "\tLocal variables:"
      end
    end
    n = n + 1
  end
  return table.concat(out, "\n")
end

local function handler(message)
  local now = os.time()
  if now - last_error_time > 3 then
    local trace = stp.stacktrace(message, 2)
    local info = debug.getinfo(2, "Sl") or { source = "?", currentline = -1 }
    stp.AddScriptError(tostring(info.source) .. ":" .. tostring(info.currentline), trace)
    print(trace)
  end
  last_error_time = now
  return nil
end

-- Calls f with the given arguments (nils included) under a handler that
-- traces the error and queues it; returns true and f's results, or false
-- and nil.
function stp.pcall(f, ...)
  local n = select("#", ...)
  local args = { ... }
  return xpcall(function() return f(unpack(args, 1, n)) end, handler)
end

function stp.SetUpvalue(func, name, value)
  local i = 1
  while true do
    local n = debug.getupvalue(func, i)
    if n == nil then break end
    if n == name then
      if debug.setupvalue(func, i, value) == nil then print("debug.setupvalue() failed: " .. name) end
      return
    end
    i = i + 1
  end
  print("can't find upvalue with name:" .. name)
end

function stp.Test()
  local function fails(a, b)
    local t = { a = a, b = b }
    local missing = nil
    return t.a + missing.value
  end
  print(stp.pcall(fails, 1, "two"))
  print(stp.pcall(function() return 1, 2, 3 end))
  print(stp.pcall(function() return 1, nil, 3 end))
end

function stp.Crash()
  local t = nil
  return t.crash
end

return stp
