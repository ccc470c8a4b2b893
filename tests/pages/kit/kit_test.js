// The kit's roots: under the temporary folder (TMPDIR when set), removed
// with every process of theirs, and removed when the test program ends when
// a test did not remove its own.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, spawnSync } = require('child_process');
const { Root, waitFor } = require('./launcher');

const launcher = process.argv[2];
const ended = (pid) => { try { process.kill(pid, 0); return false; } catch (e) { return e.code === 'ESRCH'; } };

test('a root lies under TMPDIR', () => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-tmpdir-'));
  const saved = process.env.TMPDIR;
  process.env.TMPDIR = tmp;
  let root;
  try { root = new Root(launcher); } finally { if (saved === undefined) delete process.env.TMPDIR; else process.env.TMPDIR = saved; }
  assert.ok(root.dir.startsWith(tmp + '/qm-pages-'), root.dir);
  root.remove();
  assert.deepStrictEqual(fs.readdirSync(tmp), []);
  fs.rmSync(tmp, { recursive: true, force: true });
});

// A process of the root the test did not start, which outlives the launcher
// (as a launcher started again by the launcher does) and writes into the
// root until it is ended.
test('a root goes with a process that outlives its launcher', async () => {
  const root = new Root(launcher);
  const home = path.join(root.dir, 'home');
  const writer = spawn('/bin/sh', ['-c', 'echo $$ >"$HOME/writer.pid"; while :; do mkdir -p "$HOME/again"; sleep 0.05; done'],
    { cwd: home, env: { PATH: '/usr/bin:/bin', HOME: home }, detached: true, stdio: 'ignore' });
  writer.unref();
  try {
    await waitFor(async () => fs.existsSync(path.join(home, 'again')), 30000, 'the writer');
    root.remove();
    await waitFor(async () => ended(writer.pid) || writer.exitCode !== null || writer.signalCode !== null, 10000,
      'the root\'s process to end');
    assert.ok(!fs.existsSync(root.dir), root.dir);
  } finally {
    try { process.kill(writer.pid, 'SIGKILL'); } catch (e) { /* ended */ }
  }
});

test('a root a test left goes when the test program ends', () => {
  const kit = path.join(__dirname, 'launcher');
  const r = spawnSync(process.execPath, ['-e',
    `const { Root } = require(${JSON.stringify(kit)}); console.log(new Root(${JSON.stringify(launcher)}).dir);`],
  { encoding: 'utf8', timeout: 60000 });
  assert.strictEqual(r.status, 0, r.stderr);
  const dir = r.stdout.trim();
  assert.ok(dir.includes('qm-pages-'), dir);
  assert.ok(!fs.existsSync(dir), dir);
});
