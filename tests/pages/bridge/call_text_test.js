// The call texts of ui/js/init.js as a worker gets them: each becomes a page
// query ("--lua thread index:0\n" + call), goes through the launcher's own
// UTF-16 to GBK conversion of queries (the helper program given as the second
// argument), and runs in LuaJIT as a chunk of its own. Every page value must
// arrive as the same data: strings as the GBK conversion of the page's text,
// whatever its characters. The table of hostile cases covers every character
// whose GBK form ends in 0x5C ('\') or 0x5D (']'), in each quoting form.
//   node call_text_test.js <source dir> <qm_lua_text_convert>
'use strict';
const fs = require('fs');
const path = require('path');
const os = require('os');
const { spawnSync } = require('child_process');

const source = process.argv[2];
const convertTool = process.argv[3];
const window = {};
new Function('window', '$', fs.readFileSync(path.join(source, 'ui/js/init.js'), 'utf8'))(window, undefined);
const lua = window.lua;

// The launcher's conversion of texts (each its own text), as GBK buffers.
function convert(mode, texts) {
  if (!texts.length) return [];
  for (const t of texts) if (t.indexOf('\0') >= 0) throw new Error('NUL in a converted text');
  const r = spawnSync(convertTool, [mode], { input: Buffer.from(texts.join('\0'), 'utf8'), maxBuffer: 1 << 28 });
  if (r.status !== 0) throw new Error('conversion failed: ' + r.stderr);
  const out = [];
  let start = 0;
  for (let i = 0; i <= r.stdout.length; ++i) {
    if (i === r.stdout.length || r.stdout[i] === 0) {
      out.push(r.stdout.subarray(start, i));
      start = i + 1;
    }
  }
  if (out.length !== texts.length) throw new Error('conversion gave ' + out.length + ' texts for ' + texts.length);
  return out;
}

// LuaJIT runs each chunk of a NUL-separated GBK file and prints one line per
// chunk: "<n>\tok\t<JSON of the captured arguments>", or why it did not run.
// Strings arrive as "s:" + the hex of their bytes; Pwned() records code that
// escaped its literal.
const driver = `
package.path = "/usr/share/lua/5.1/?.lua;" .. package.path
local json = require("dkjson")
local function hex(s) return (s:gsub(".", function(c) return string.format("%02x", c:byte()) end)) end
local function plain(v)
  if type(v) == "function" then return "<function " .. tostring(v()) .. ">" end
  if type(v) == "string" then return "s:" .. hex(v) end
  if type(v) == "table" then
    local t = {}
    for k, e in pairs(v) do
      if type(k) ~= "string" then error("non-string key " .. tostring(k)) end
      t["s:" .. hex(k)] = plain(e)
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
function JsonValue(t) return t end
local answer, pwned
function JsCallback(t) answer = t end
function Pwned() pwned = true end
local f = assert(io.open(arg[1], "rb"))
local all = f:read("*a")
f:close()
local n, start = 0, 1
while start <= #all + 1 do
  local stop = all:find("\\0", start, true) or (#all + 1)
  local chunk = all:sub(start, stop - 1)
  start = stop + 1
  n = n + 1
  answer, pwned = nil, false
  local fn, err = loadstring(chunk, "=case")
  local line
  if not fn then
    line = "load\\t" .. tostring(err)
  else
    local ok, e = pcall(fn)
    if pwned then line = "pwned"
    elseif not ok then line = "run\\t" .. tostring(e)
    elseif not answer then line = "noanswer"
    elseif answer.msg ~= "MSG_Capture_DONE" or answer.success ~= true then line = "bad\\t" .. tostring(answer.param1)
    else line = "ok\\t" .. answer.param1 end
  end
  io.write(n, "\\t", (line:gsub("\\n", " ")), "\\n")
end
`;

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-call-text-'));
const driverFile = path.join(dir, 'driver.lua');
fs.writeFileSync(driverFile, driver);

// Runs call texts as queries; returns one [status, payload] per text.
function runQueries(calls) {
  const chunks = convert('lua', calls.map(c => '--lua thread index:0\n' + c));
  const file = path.join(dir, 'chunks.lua');
  const parts = [];
  chunks.forEach((c, i) => { if (i) parts.push(Buffer.from([0])); parts.push(c); });
  fs.writeFileSync(file, Buffer.concat(parts));
  const r = spawnSync('luajit', [driverFile, file], { encoding: 'utf8', maxBuffer: 1 << 28 });
  if (r.status !== 0) throw new Error('luajit exited ' + r.status + ' (code ran?): ' + r.stderr);
  const lines = r.stdout.split('\n').filter(l => l.length);
  if (lines.length !== calls.length) throw new Error('luajit answered ' + lines.length + ' of ' + calls.length);
  return lines.map(l => {
    const f = l.split('\t');
    return [f[1], f.slice(2).join('\t')];
  });
}

// The expected capture: strings as "s:" + hex of their plain GBK conversion.
function collectStrings(v, into) {
  if (typeof v === 'string') into.add(v);
  else if (v && typeof v === 'object') for (const k of Object.keys(v)) { into.add(k); collectStrings(v[k], into); }
}
const gbkHex = new Map();
function learn(values) {
  const set = new Set();
  values.forEach(v => collectStrings(v, set));
  const texts = [...set].filter(t => !gbkHex.has(t));
  // NUL separates the texts the helper converts: a NUL inside a text is
  // converted around (it stays one zero byte).
  const parts = [];
  texts.forEach(t => parts.push(...t.split('\0')));
  const bytes = convert('plain', parts);
  let k = 0;
  texts.forEach(t => {
    const pieces = t.split('\0').map(() => bytes[k++].toString('hex'));
    gbkHex.set(t, 's:' + pieces.join('00'));
  });
}
function expected(v) {
  if (v === undefined || v === null) return null;
  if (typeof v === 'number' && !isFinite(v)) return null;
  if (typeof v === 'string') return gbkHex.get(v);
  if (typeof v === 'object') {
    const o = {};
    // nil members do not exist in a Lua table
    for (const k of Object.keys(v)) if (v[k] !== undefined && v[k] !== null) o[gbkHex.get(k)] = expected(v[k]);
    return o;
  }
  return v;
}
function sorted(v) {
  if (v === null || typeof v !== 'object') return v;
  const o = {};
  for (const k of Object.keys(v).sort()) o[k] = sorted(v[k]);
  return o;
}

let failures = 0;
function fail(text) {
  if (failures < 40) console.error(text);
  failures++;
}

// Runs each argument list through genLuaCall and checks what arrives.
function checkCases(name, cases) {
  learn(cases.map(args => args.filter(a => a !== undefined)));
  const answers = runQueries(cases.map(args => lua.genLuaCall.apply(null, ['Capture'].concat(args))));
  cases.forEach((args, n) => {
    const [status, payload] = answers[n];
    const want = { count: args.length };
    args.forEach((a, i) => { want[String(i + 1)] = expected(a); });
    if (status !== 'ok') {
      fail(name + ' ' + n + ' ' + JSON.stringify(args) + ': ' + status + ' ' + payload);
      return;
    }
    const got = JSON.parse(payload);
    if (JSON.stringify(sorted(got)) !== JSON.stringify(sorted(want)))
      fail(name + ' ' + n + ' ' + JSON.stringify(args) + ':\n got  ' + JSON.stringify(sorted(got)) +
           '\n want ' + JSON.stringify(sorted(want)));
  });
}

const strings = [
  '', 'plain', ']==]', ']]', ']=]', ']===]', 'a]==]b]===]c]====]d', 'ends ]==', 'ends ]', 'ends ]=',
  '[==[ opens', '"double" and \'single\' quotes', 'back\\slash\\', 'new\nline', '\nleading newline',
  '\r\nleading crlf', 'cr\rinside', 'crlf\r\ninside', 'tab\there', 'nul\u0000inside', 'bell\u0007\u001f\u007f',
  'function() return 1 end', 'function (x) os.exit(3) end', ']==] os.exit(3) --[==[', '" .. os.exit(3) .. "',
  '\u4e2d\u6587', '\n\u4e2d\r\n\u6587\r', 'long ' + 'x'.repeat(5000), 'long \u4e2d' + '\u6587'.repeat(3000),
  'no GBK \u0e01 \ud83d\ude00 \ud800', '\u4e2d\\\u6587\\', '\u4e2d\n',
];
checkCases('case', [
  [undefined, true, 2.5, 'a string'],
  [null, false, 0, -7, 1e21, 0.1, NaN, Infinity, -Infinity],
  strings,
  [[7, 8], [], {}, { a: 1, b: [true, null, 'x'], ']==]': { '"k"': 'v\n' }, '\u4e2d': { '\n\u6587': '\u4e2d' } }],
  [{ nested: { deeper: [strings] } }],
]);

// Every BMP character whose GBK form has the trail byte 0x5C or 0x5D, found
// through the launcher's own conversion.
const bmp = [];
for (let c = 0x80; c <= 0xffff; ++c) if (c < 0xd800 || c > 0xdfff) bmp.push(String.fromCharCode(c));
const trail = [];
convert('plain', bmp).forEach((b, i) => {
  if (b.length === 2 && (b[1] === 0x5c || b[1] === 0x5d)) trail.push(bmp[i]);
});
if (trail.length < 200 || trail.indexOf('\u4e5a') < 0 || trail.indexOf('\u4e57') < 0)
  fail('trail-byte characters: ' + trail.length + ', U+4E5A and U+4E57 expected among them');

// Each character followed by hostile tails, in each form the page side
// writes: long bracket, quoted string (a leading newline forces it), table
// key in both forms, table value and array member.
const tails = ['==])', '=])', '])', '"', '\'', ']]', ']==]', '\\', '\\"', '==]) Pwned() --',
               '") Pwned() --', '\u4e5a==]) Pwned() --[==['];
const hostile = [];
for (const ch of trail) {
  for (const tail of tails) {
    const text = ch + tail;
    hostile.push([text]);
    hostile.push(['\n' + text]);
    hostile.push([{ [text]: 1, ['\n' + text]: 2 }]);
    hostile.push([{ k: text, q: '\n' + text }, [text, '\r' + text]]);
  }
}
checkCases('trail', hostile);

// Every BMP character arrives as its plain conversion, in a long bracket
// and in a quoted string (the query conversion looks each one up once and
// keeps its bytes; the plain conversion runs iconv over the whole text).
const everyCharacter = [];
for (let k = 0; k < bmp.length; k += 4096) {
  const text = bmp.slice(k, k + 4096).join('');
  everyCharacter.push([text, '\n' + text, { [text]: text }]);
}
checkCases('bmp', everyCharacter);
console.log('trail-byte characters: ' + trail.length + ', hostile call texts: ' + hostile.length);

// Lua code passes only when marked.
{
  const answers = runQueries([lua.genLuaCall('Capture', lua.code('function() return 41 + 1 end'),
                                             'function() return 1 end')]);
  learn(['function() return 1 end']);
  const got = answers[0][0] === 'ok' ? JSON.parse(answers[0][1]) : {};
  if (got['1'] !== '<function 42>' || got['2'] !== expected('function() return 1 end'))
    fail('marked code: ' + JSON.stringify(answers[0]));
}

// Only function names reach the call text as code.
for (const bad of ['os.exit(3) --', 'a b', 'x"', '', 'util..Run', '1abc', '\u4e5a']) {
  let threw = false;
  try { lua.genLuaCall(bad); } catch (e) { threw = true; }
  if (!threw) fail('accepted function name: ' + bad);
}
if (lua.genLuaCall('util.ScanGame', undefined, true, 2.5, 'x') !==
    'local s, ret1, ret2, ret3 = stp.pcall(util.ScanGame,nil,true,2.5,[==[x]==])  ' +
    'JsCallback(JsonValue{msg = "MSG_util.ScanGame_DONE", success = s, param1 = ret1, param2 = ret2, param3 = ret3}) ') {
  fail('call text: ' + lua.genLuaCall('util.ScanGame', undefined, true, 2.5, 'x'));
}

fs.rmSync(dir, { recursive: true, force: true });
if (failures) {
  console.error(failures + ' failure(s)');
  process.exit(1);
}
console.log('call texts: all cases arrive as data');
