// A start page (the "url" switch) on a server that takes the connection and
// never answers: the launcher's window shows all the same, at the bound from
// its creation, instead of only when the engine gives the load up.
//   node --experimental-websocket start_bound_test.js <source dir> <launcher>
'use strict';
const { test } = require('../kit/cases');
const assert = require('node:assert');
const fs = require('fs');
const net = require('net');
const path = require('path');
const { spawn } = require('child_process');
const { Root, waitFor, keepLauncherState } = require('../kit/launcher');

const [, launcher] = process.argv.slice(2);

if (!fs.existsSync(launcher)) {
  test('launcher built', { skip: 'launcher not built' }, () => {});
  return;
}

const root = new Root(launcher);
const held = [];
let silent, child, exited;

test.before(async () => {
  silent = net.createServer((socket) => { held.push(socket); socket.on('error', () => {}); });
  await new Promise((r) => silent.listen(0, '127.0.0.1', r));
  root.writeSettings('[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\n');
});
// The player's start a case made ends with the case.
async function endStart() {
  if (child && child.exitCode === null && child.signalCode === null) {
    child.kill('SIGINT');
    let timer;
    const r = await Promise.race([exited, new Promise((res) => { timer = setTimeout(() => res('timeout'), 30000); })]);
    clearTimeout(timer);
    if (r === 'timeout') { child.kill('SIGKILL'); await exited; }
  }
  child = null;
}

keepLauncherState(test, root);

test.after(async () => {
  await endStart();
  for (const s of held) s.destroy();
  if (silent) silent.close();
  root.remove();
});

test('a start page whose server never answers: the window shows at the bound from its creation', async (t) => {
  t.after(endStart);
  const start = `http://127.0.0.1:${silent.address().port}/start.html`;
  const out = fs.openSync(path.join(root.dir, 'launcher.out'), 'a');
  // A player's start (no test mode): no developer tools, nothing but the window.
  child = spawn(root.exe, ['--url=' + start], { cwd: root.dir, env: root.environment(), stdio: ['ignore', out, out] });
  fs.closeSync(out);
  exited = new Promise((r) => child.on('exit', (code, sig) => r(code === null ? sig : code)));
  await waitFor(async () => held.length > 0, 60000, 'the start page asked');
  // The engine gives such a load up after about 30 s; the window must not wait for that.
  const log = await waitFor(async () => {
    if (child.exitCode !== null || child.signalCode !== null) throw new Error('the launcher ended');
    const text = root.log();
    return /main window shown/.test(text) ? text : null;
  }, 60000, 'the main window shown');
  assert.match(log, /no load has ended 15000 ms after the main window was made: it shows all the same/);
  assert.match(log, /main window shown \d+ ms after the first load \(first picture: -?\d+ ms\)/);
  // The start page's load is still waiting: the window came without it.
  assert.ok(held.some((s) => !s.destroyed), 'the start page load still open');
});
