// Prints, as JSON, every script function the pages' bridge wrappers call:
// { "<module>.<Function>": "<page object>.<member>" }. It runs ui/js/init.js
// (the wrappers, the game objects) and ui/js/ui/Installer.js in a bare
// context with a stand-in jQuery, replaces util.$exec with a recorder and
// calls every function member of util, skin and each game object once, and
// the installer's size and version asks for every game code. Used by
// check_callers.py.
'use strict';
const vm = require('vm');
const fs = require('fs');
const path = require('path');

const root = process.argv[2];
const calls = {};
let current = '';

function Deferred() {
  const d = {};
  for (const k of ['resolve', 'reject', 'notify', 'then', 'done', 'fail', 'always', 'promise', 'progress']) d[k] = () => d;
  d.state = () => 'pending';
  return d;
}
// Any jQuery chain on the page's elements does nothing and goes on.
const chain = new Proxy(function () {}, { get: () => () => chain, apply: () => chain });
const $ = (x) => (typeof x === 'function' ? undefined : chain);
$.Deferred = Deferred;
$.when = Deferred;
$.ajax = Deferred;
$.extend = (t, ...more) => {
  if (t === true) t = more.shift();
  for (const o of more) Object.assign(t, o || {});
  return t;
};
const win = { jQuery: $, $, setTimeout() {}, clearTimeout() {}, location: { href: '' }, document: {} };
win.window = win;
win.top = win;
win.util = { monitorJsErr() {}, log() {}, config: {} };
const ctx = vm.createContext(win);
for (const file of ['ui/js/init.js', 'ui/js/ui/Installer.js']) {
  if (!fs.existsSync(path.join(root, file))) continue;
  vm.runInContext(fs.readFileSync(path.join(root, file), 'utf8'), ctx, { filename: file });
}
win.util.$exec = (cmd) => {
  if (typeof cmd === 'string' && !(cmd in calls)) calls[cmd] = current;
  return Deferred();
};
if (win.lua) win.lua.runLuaCode = () => {};

const games = Object.keys(win.VRB_GAME_MAP || {});
const objects = { util: win.util, skin: win.skin || {} };
for (const code of games) if (win[code]) objects[code] = win[code];
// Helpers that take the script function's name from their caller.
const byCaller = new Set(['util.setGameHome', 'util.downloadFile']);
for (const [name, o] of Object.entries(objects)) {
  for (const k of Object.keys(o)) {
    if (typeof o[k] !== 'function' || k === '$exec' || byCaller.has(name + '.' + k)) continue;
    current = name + '.' + k;
    try {
      o[k]('D:\\Games\\x\\', '127.0.0.1', 1, 'n', 'a', 1, 'm', '', '');
    } catch (e) {
      // a page helper that needs a page: it calls no script
    }
  }
}
for (const code of win.Installer ? games : []) {
  for (const k of ['getSize', 'getVersion']) {
    current = 'Installer.' + k + "('" + code + "')";
    try { win.Installer[k](code); } catch (e) { /* as above */ }
  }
}
process.stdout.write(JSON.stringify(calls) + '\n');
