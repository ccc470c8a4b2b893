// The call texts of ui/js/init.js run by LuaJIT: every page value arrives in
// Lua as the same data, whatever its text holds.
//   node call_text_test.js <source dir>
'use strict';
const fs = require('fs');
const path = require('path');
const os = require('os');
const { execFileSync } = require('child_process');

const source = process.argv[2];
const window = {};
new Function('window', '$', fs.readFileSync(path.join(source, 'ui/js/init.js'), 'utf8'))(window, undefined);
const lua = window.lua;

// In Lua: the arguments as a JSON text (dkjson), functions called.
const prelude = `
package.path = "/usr/share/lua/5.1/?.lua;" .. package.path
local json = require("dkjson")
local function plain(v)
  if type(v) == "function" then return "<function " .. tostring(v()) .. ">" end
  if type(v) == "table" then
    local t = {}
    for k, e in pairs(v) do
      if type(k) ~= "string" then error("non-string key " .. tostring(k)) end
      t[k] = plain(e)
    end
    return setmetatable(t, { __jsontype = "object" })
  end
  if v == nil then return json.null end
  return v
end
function Capture(...)
  local t = { count = select("#", ...) }
  for i = 1, t.count do t[tostring(i)] = plain((select(i, ...))) end
  return json.encode(t)
end
stp = { pcall = pcall }
function JsonValue(t) return json.encode(t) end
function JsCallback(s) io.write(s, "\\n") end
`;

function expected(v) {
  if (v === undefined || v === null) return null;
  if (typeof v === 'number' && !isFinite(v)) return null;
  if (typeof v === 'object') {
    const o = {};
    // nil members do not exist in a Lua table
    for (const k of Object.keys(v)) if (v[k] !== undefined && v[k] !== null) o[k] = expected(v[k]);
    return o;
  }
  return v;
}

function deepEqual(a, b) { return JSON.stringify(sorted(a)) === JSON.stringify(sorted(b)); }
function sorted(v) {
  if (v === null || typeof v !== 'object') return v;
  const o = {};
  for (const k of Object.keys(v).sort()) o[k] = sorted(v[k]);
  return o;
}

const strings = [
  '', 'plain', ']==]', ']]', ']=]', ']===]', 'a]==]b]===]c]====]d', 'ends ]==', 'ends ]', 'ends ]=',
  '[==[ opens', '"double" and \'single\' quotes', 'back\\slash\\', 'new\nline', '\nleading newline',
  '\r\nleading crlf', 'cr\rinside', 'crlf\r\ninside', 'tab\there', 'nul\u0000inside', 'bell\u0007\u001f\u007f',
  'function() return 1 end', 'function (x) os.exit(3) end', ']==] os.exit(3) --[==[', '" .. os.exit(3) .. "',
  '\u4e2d\u6587', 'long ' + 'x'.repeat(5000),
];
const cases = [
  [undefined, true, 2.5, 'a string'],
  [null, false, 0, -7, 1e21, 0.1, NaN, Infinity, -Infinity],
  strings,
  [[7, 8], [], {}, { a: 1, b: [true, null, 'x'], ']==]': { '"k"': 'v\n' } }],
  [{ nested: { deeper: [strings] } }],
];

let failures = 0;
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-call-text-'));
cases.forEach((args, n) => {
  const text = lua.genLuaCall.apply(null, ['Capture'].concat(args));
  const file = path.join(dir, 'case' + n + '.lua');
  fs.writeFileSync(file, prelude + text);
  let out;
  try {
    out = execFileSync('luajit', [file], { encoding: 'utf8' });
  } catch (e) {
    console.error('case ' + n + ': luajit failed: ' + e.message);
    failures++;
    return;
  }
  const answer = JSON.parse(out.trim());
  if (answer.msg !== 'MSG_Capture_DONE' || answer.success !== true) {
    console.error('case ' + n + ': bad answer ' + out);
    failures++;
    return;
  }
  const got = JSON.parse(answer.param1);
  const want = { count: args.length };
  args.forEach((a, i) => { want[String(i + 1)] = expected(a); });
  if (!deepEqual(got, want)) {
    console.error('case ' + n + ':\n got  ' + JSON.stringify(sorted(got)) + '\n want ' + JSON.stringify(sorted(want)));
    failures++;
  }
});

// Lua code passes only when marked.
{
  const text = lua.genLuaCall('Capture', lua.code('function() return 41 + 1 end'), 'function() return 1 end');
  const file = path.join(dir, 'code.lua');
  fs.writeFileSync(file, prelude + text);
  const got = JSON.parse(JSON.parse(execFileSync('luajit', [file], { encoding: 'utf8' }).trim()).param1);
  if (got['1'] !== '<function 42>' || got['2'] !== 'function() return 1 end') {
    console.error('marked code: ' + JSON.stringify(got));
    failures++;
  }
}

// Only function names reach the call text as code.
for (const bad of ['os.exit(3) --', 'a b', 'x"', '', 'util..Run', '1abc']) {
  let threw = false;
  try { lua.genLuaCall(bad); } catch (e) { threw = true; }
  if (!threw) { console.error('accepted function name: ' + bad); failures++; }
}
if (lua.genLuaCall('util.ScanGame', undefined, true, 2.5, 'x') !==
    'local s, ret1, ret2, ret3 = stp.pcall(util.ScanGame,nil,true,2.5,[==[x]==])  ' +
    'JsCallback(JsonValue{msg = "MSG_util.ScanGame_DONE", success = s, param1 = ret1, param2 = ret2, param3 = ret3}) ') {
  console.error('call text: ' + lua.genLuaCall('util.ScanGame', undefined, true, 2.5, 'x'));
  failures++;
}

fs.rmSync(dir, { recursive: true, force: true });
if (failures) {
  console.error(failures + ' failure(s)');
  process.exit(1);
}
console.log('call texts: all cases arrive as data');
