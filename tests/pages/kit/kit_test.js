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

// A test program killed from outside (as CTest ends one at its timeout)
// leaves its root and a process of it; the next root made under the same
// temporary folder removes both. The root of a program still running stays.
test('the root of a killed test program goes at the next start; a live one stays', async () => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-stale-'));
  const kit = path.join(__dirname, 'launcher');
  const owner = async () => {
    const child = spawn(process.execPath, ['-e', `
      const fs = require('fs'), path = require('path'), { spawn } = require('child_process');
      const { Root } = require(${JSON.stringify(kit)});
      const root = new Root(${JSON.stringify(launcher)});
      const home = path.join(root.dir, 'home');
      const w = spawn('/bin/sh', ['-c', 'while :; do mkdir -p "$HOME/again"; sleep 0.05; done'],
        { cwd: home, env: { PATH: '/usr/bin:/bin', HOME: home }, detached: true, stdio: 'ignore' });
      w.unref();
      console.log(JSON.stringify({ dir: root.dir, writer: w.pid }));
      setInterval(() => {}, 1000);`], { env: { ...process.env, TMPDIR: tmp }, stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    await waitFor(async () => out.includes('\n'), 60000, 'the owner\'s root');
    return { child, ...JSON.parse(out) };
  };
  const killed = await owner(), live = await owner();
  const writers = [killed.writer, live.writer];
  try {
    await waitFor(async () => fs.existsSync(path.join(killed.dir, 'home/again')), 30000, 'the killed root\'s writer');
    const gone = new Promise((r) => killed.child.on('exit', r));
    killed.child.kill('SIGKILL');
    await gone;
    assert.ok(fs.existsSync(killed.dir), 'nothing removes a killed program\'s root itself');
    const saved = process.env.TMPDIR;
    process.env.TMPDIR = tmp;
    let next;
    try { next = new Root(launcher); } finally { if (saved === undefined) delete process.env.TMPDIR; else process.env.TMPDIR = saved; }
    assert.ok(!fs.existsSync(killed.dir), killed.dir);
    await waitFor(async () => ended(killed.writer), 10000, 'the killed root\'s process to end');
    assert.ok(fs.existsSync(path.join(live.dir, 'home/again')), live.dir);
    assert.ok(!ended(live.writer), 'a live root\'s process was ended');
    next.remove();
  } finally {
    live.child.kill('SIGKILL');
    for (const w of writers) { try { process.kill(w, 'SIGKILL'); } catch (e) { /* ended */ } }
    await waitFor(async () => live.child.exitCode !== null || live.child.signalCode !== null, 10000, 'the live owner to end');
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});

// The kit's order of cases and its keeper (cases.js), on a sample without a
// launcher: each case starts from the baseline whatever ran before it; a
// case that leaves its steering fails, one that puts it back in t.after
// does not; the launcher's own writing is put back without a failure; a
// change the keeper accepts (closing what the start had open) becomes the
// baseline.
test('cases run in order, in reverse and alone, each from the baseline', () => {
  const sample = path.join(__dirname, 'cases_sample.js');
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-cases-'));
  const run = (env) => {
    const out = path.join(tmp, 'notes-' + Object.values(env).join('-').replace(/\W+/g, '_'));
    const r = spawnSync(process.execPath, [sample, out], { env: { ...process.env, QM_CASES: '', QM_CASE: '', QM_CASES_REVERSE: '', ...env },
      encoding: 'utf8', timeout: 60000 });
    const notes = fs.existsSync(out) ? fs.readFileSync(out, 'utf8').trim().split('\n') : [];
    return { status: r.status, stdout: r.stdout, notes };
  };
  try {
    const cases = [
      { env: {}, notes: ['one calm first 1', 'two calm first 0', 'three calm first 0', 'three after'] },
      { env: { QM_CASES: 'reverse' }, notes: ['three calm first 1', 'three after', 'two calm first 1', 'one calm first 1'] },
      { env: { QM_CASES_REVERSE: 'other.js,cases_sample.js' }, notes: ['three calm first 1', 'three after', 'two calm first 1', 'one calm first 1'] },
      { env: { QM_CASE: 'three puts its steering back' }, notes: ['three calm first 1', 'three after'], passes: true },
      { env: { QM_CASES: 'list' }, notes: [], passes: true, stdout: 'one\ntwo leaves its steering\nthree puts its steering back\n' }
    ];
    for (const c of cases) {
      const r = run(c.env);
      assert.deepStrictEqual(r.notes, c.notes, JSON.stringify(c.env));
      if (c.stdout !== undefined) assert.strictEqual(r.stdout, c.stdout);
      if (c.passes) { assert.strictEqual(r.status, 0, r.stdout); continue; }
      // Only the case that left its steering fails, and says what it left.
      assert.notStrictEqual(r.status, 0);
      assert.match(r.stdout, /not ok \d+ - two leaves its steering[\s\S]*the steered value: \/: "stormy" \(was "calm"\)/);
      assert.doesNotMatch(r.stdout, /not ok \d+ - (one|three)/);
      if (!c.env.QM_CASES && !c.env.QM_CASES_REVERSE) assert.match(r.stdout, /put back: the written value: \/: "by one" \(was "first"\)/);
    }
    const alone = run({ QM_CASE: 'no such case' });
    assert.notStrictEqual(alone.status, 0);
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});
