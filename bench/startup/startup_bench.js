// Start-up: exec to the start page's load event, the real launcher (test
// mode, offscreen) against a bare Qt WebEngine view loading the same page
// over HTTP from the same kind of server (bare_view.cpp). Both are started
// alternately (one warm-up start each first, not counted); each pair
// changes which goes first. Time: the page's own performance.timing
// (wall clock, read over the DevTools protocol after the fact, so polling
// adds nothing) minus the wall clock just before the spawn. Memory: PSS
// summed over the process tree (/proc/<pid>/smaps_rollup of the process and
// every descendant) once the tree is idle after the load (under 5% of one
// core over 500 ms, at most 8 s); private memory, the page faults taken so
// far and the peak resident memory (VmHWM, summed) beside it. The launcher runs with
// "--test-startup-animation" as well, so that the first-load hand-over comes
// only 11.5 s after the load (and without the developer tools that test mode
// would open there: QM_TEST_NO_DEVTOOLS): both are measured in the state
// before it, main window hidden.
// A last row, idle memory with the window shown: a few more starts of each,
// the launcher as players start it (no test mode, so no debugging port and
// no developer tools) and the bare view with "--show"; each tree is measured
// once it is idle after the slowest load of the timed starts plus the
// launcher's 1.5 s hand-over to the main window; its private dirty memory is
// also given per process (by the engine's process type), medians.
// The idle-memory row itself compares the program's own process (the
// launcher's against the bare view's), private dirty, goal under 1.2.
// The start-up time is also split: exec to navigation (the program's own
// start), navigation to load (the page), and the requests the page made
// before its load event (the document and every resource fetch that began
// before it).
// With "list" after the runs, the first timed start of each kind also prints
// its requests before load: start and end in ms from navigation, by name.
// With QM_BENCH_BEFORE=<another build's launcher> that launcher is started as
// a third kind ("before"), in a root of its own, in turn with the other two,
// so that a change is measured against the tree before it in one run.
//   node --experimental-websocket startup_bench.js <source dir> <launcher> <bare view> [runs] [list]
'use strict';
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');
const { Root, Cdp, waitFor, sleep, LOOPBACK_DNS } = require(path.join(__dirname, '../../tests/pages/kit/launcher'));
const { debuggingPort, cpus, tree } = require(path.join(__dirname, '../common/bench_host'));

const [, , , launcher, bareView, runsArg, listArg] = process.argv;
const runs = Number(runsArg || 10);
const listRequests = listArg === 'list';

function cpuTicks(pids) {
  let sum = 0;
  for (const p of pids) {
    try {
      const s = fs.readFileSync(`/proc/${p}/stat`, 'utf8');
      const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
      sum += Number(f[11]) + Number(f[12]);  // utime, stime
    } catch (e) { /* gone */ }
  }
  return sum;
}

// PSS and private memory (Private_Clean + Private_Dirty) of the tree, KiB.
// Both move with whatever else on the machine maps the same libraries (a
// page shared with another program is neither whole in PSS nor private), so
// the bench also prints the launcher's excess over the bare view in MiB,
// which moves much less.
function memoryKiB(pids) {
  const sum = { pss: 0, private: 0, dirty: {} };
  const field = (text, name) => Number((new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(text) || [0, 0])[1]);
  for (const p of pids) {
    try {
      const text = fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      sum.pss += field(text, 'Pss');
      sum.private += field(text, 'Private_Clean') + field(text, 'Private_Dirty');
      const kind = processKind(p);
      sum.dirty[kind] = (sum.dirty[kind] || 0) + field(text, 'Private_Dirty');
    } catch (e) { /* gone */ }
  }
  return sum;
}

// The program's name, with the engine's "--type=" (and utility
// sub-type) for its helpers: "launcher", "renderer", "utility:audio"...
function processKind(pid) {
  let argv = [];
  try { argv = fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1').split('\0'); } catch (e) { return '?'; }
  const arg = (name) => { const a = argv.find((x) => x.startsWith(name)); return a ? a.slice(name.length) : null; };
  const type = arg('--type=');
  if (!type) return path.basename(argv[0] || '?') === 'Quillmarsh.exe' ? 'launcher' : path.basename(argv[0] || '?');
  const sub = arg('--utility-sub-type=');
  return sub ? `${type}:${sub.replace(/^.*\./, '').replace(/\.mojom\..*$/, '')}` : type;
}

// Waits until the tree used under 5% of one core over 500 ms (ticks of
// 10 ms), at most 8 s; then its PSS in MiB and the processes counted.
async function idlePss(pid) {
  const end = Date.now() + 8000;
  let last = cpuTicks(tree(pid));
  for (;;) {
    await sleep(500);
    const now = cpuTicks(tree(pid));
    if (now - last <= 2 || Date.now() > end) break;
    last = now;
  }
  const pids = tree(pid);
  const m = memoryKiB(pids);
  const dirty = {};
  for (const [k, v] of Object.entries(m.dirty)) dirty[k] = v / 1024;
  const f = faultsAndPeak(pids);
  return { mib: m.pss / 1024, private: m.private / 1024, processes: pids.length, dirty, faults: f.faults, peak: f.peak,
           faultsByKind: f.byKind };
}

// Page faults (minor + major) taken so far by the processes of the tree, and
// their peak resident memory (VmHWM) summed, MiB.
function faultsAndPeak(pids) {
  let faults = 0, peak = 0;
  const byKind = {};
  for (const p of pids) {
    try {
      const s = fs.readFileSync(`/proc/${p}/stat`, 'utf8');
      const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
      const n = Number(f[7]) + Number(f[9]);  // minflt, majflt
      faults += n;
      const kind = processKind(p);
      byKind[kind] = (byKind[kind] || 0) + n;
      peak += Number((/^VmHWM:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${p}/status`, 'utf8')) || [0, 0])[1]);
    } catch (e) { /* gone */ }
  }
  return { faults, peak: peak / 1024, byKind };
}

async function startOne(root, kind, shownAfterMs, list) {
  const port = await debuggingPort();
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (/^(XDG_|HOME$|QT_QPA_PLATFORM$|DISPLAY$|WAYLAND_DISPLAY$|QTWEBENGINE_REMOTE_DEBUGGING$|QM_)/.test(k)) continue;
    env[k] = v;
  }
  Object.assign(env, {
    XDG_RUNTIME_DIR: root.dir + '/run', HOME: root.dir + '/home', XDG_DATA_HOME: root.dir + '/data',
    XDG_CACHE_HOME: root.dir + '/cache', XDG_CONFIG_HOME: root.dir + '/config', QM_DRIVE_ROOT: root.dir + '/drives',
    QT_QPA_PLATFORM: 'offscreen', QM_MESSAGE_BOX_AUTO: '1'
  }, LOOPBACK_DNS);
  if (process.getuid && process.getuid() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
  let exe, args;
  const shown = shownAfterMs !== undefined;
  if (kind === 'launcher' || kind === 'before') {
    exe = kind === 'before' ? root.before.exe : root.exe;
    args = shown ? [] : ['--test-mode', '--test-startup-animation'];
    if (!shown) Object.assign(env, { QM_REMOTE_DEBUGGING_PORT: String(port), QM_TEST_NO_DEVTOOLS: '1' });
  } else {
    exe = root.bare;
    args = shown ? ['--show'] : [];
    if (!shown) env.QTWEBENGINE_REMOTE_DEBUGGING = '127.0.0.1:' + port;
  }
  const cwd = kind === 'before' ? root.before.dir : root.dir;
  if (kind === 'before') Object.assign(env, root.before.environment());
  const out = fs.openSync(path.join(cwd, kind + '.out'), 'a');
  const t0 = Date.now();
  const child = spawn(exe, args, { cwd, env, stdio: ['ignore', out, out] });
  fs.closeSync(out);
  const exited = new Promise((r) => child.on('exit', (code, sig) => r(code === null ? sig : code)));
  let cdp;
  try {
    if (shown) {
      await sleep(shownAfterMs);
      if (child.exitCode !== null || child.signalCode !== null) throw new Error(kind + ' ended before it was measured');
      const mem = await idlePss(child.pid);
      return { pss: mem.mib, private: mem.private, processes: mem.processes, dirty: mem.dirty };
    }
    const target = await waitFor(async () => {
      if (child.exitCode !== null || child.signalCode !== null) return { ended: true };
      const r = await fetch(`http://127.0.0.1:${port}/json/list`);
      return (await r.json()).find((t) => t.type === 'page' && /^http:\/\/quill-marsh\//.test(t.url));
    }, 60000, kind + ' page on the debugging port');
    if (target.ended) throw new Error(kind + ' ended before its page showed');
    cdp = await Cdp.connect(target.webSocketDebuggerUrl);
    const t = await cdp.waitEval(
      '(function(){var t=performance.timing;if(!(t.loadEventStart>0))return null;' +
      'var l=performance.now()-(Date.now()-t.loadEventStart),n=1;' +
      'performance.getEntriesByType("resource").forEach(function(e){if(e.startTime<=l)n++;});' +
      'var a=[];if(' + (list ? 1 : 0) + ')performance.getEntriesByType("resource").forEach(function(e){' +
      'if(e.startTime<=l)a.push([Math.round(e.startTime),Math.round(e.responseEnd),e.initiatorType,e.name]);});' +
      'return [t.navigationStart,t.loadEventStart,n,a,t.responseEnd-t.navigationStart,t.loadEventStart-t.navigationStart]})()',
      60000, kind + ' load event');
    if (list) {
      console.log(`  ${kind} requests before load (ms from navigation; load at ${t[5]}):`);
      console.log(`    ${'0'.padStart(5)} ${String(t[4]).padStart(5)}  document`);
      for (const [s, e, type, name] of t[3]) console.log(`    ${String(s).padStart(5)} ${String(e).padStart(5)}  ${type.padEnd(6)} ${name.replace(/^https?:\/\/[^/]*/, '')}`);
    }
    cdp.close();
    cdp = null;
    const mem = await idlePss(child.pid);
    return { navigation: t[0] - t0, load: t[1] - t0, requests: t[2], pss: mem.mib, private: mem.private,
             processes: mem.processes, faults: mem.faults, peak: mem.peak, faultsByKind: mem.faultsByKind };
  } finally {
    if (cdp) cdp.close();
    child.kill('SIGINT');
    const r = await Promise.race([exited, sleep(20000).then(() => 'timeout')]);
    if (r === 'timeout') { child.kill('SIGKILL'); await exited; }
  }
}

const median = (a) => { const s = [...a].sort((x, y) => x - y); const n = s.length; return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2; };
const spread = (a) => `${Math.min(...a).toFixed(0)}-${Math.max(...a).toFixed(0)}`;

(async () => {
  const root = new Root(launcher);
  root.writeSettings('[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\n');
  root.bare = path.join(root.dir, 'out/Release/qm_startup_bare_view');
  fs.copyFileSync(bareView, root.bare);
  fs.chmodSync(root.bare, 0o755);
  const kinds = ['launcher', 'bare'];
  if (process.env.QM_BENCH_BEFORE) {
    root.before = new Root(process.env.QM_BENCH_BEFORE);
    root.before.writeSettings('[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\n');
    kinds.push('before');
  }
  // Each round turns the order, so every kind is started first as often.
  const order = (i) => kinds.map((_, j) => kinds[(i + j) % kinds.length]);
  const got = {}, shown = {};
  for (const k of kinds) { got[k] = []; shown[k] = []; }
  const shownRuns = Math.max(3, Math.ceil(runs / 2));
  try {
    await startOne(root, 'launcher');
    await startOne(root, 'bare');
    if (root.before) await startOne(root, 'before');
    for (let i = 0; i < runs; ++i) {
      for (const kind of order(i)) {
        const r = await startOne(root, kind, undefined, listRequests && i === 0);
        got[kind].push(r);
        console.log(`  ${kind.padEnd(8)} navigation ${r.navigation} ms, load ${r.load} ms, ${r.requests} requests before load, ` +
                    `PSS ${r.pss.toFixed(1)} MiB, private ${r.private.toFixed(1)} MiB (${r.processes} processes), ` +
                    `${r.faults} page faults (` + Object.entries(r.faultsByKind).map(([k, v]) => `${k} ${v}`).join(', ') +
                    `), peak RSS ${r.peak.toFixed(0)} MiB`);
      }
    }
    const slowest = (k) => Math.max(...got[k].map((r) => r.load));
    const after = { launcher: slowest('launcher') + 1500 + 500, bare: slowest('bare') + 500 };
    for (let i = 0; i < shownRuns; ++i) {
      for (const kind of i % 2 ? ['bare', 'launcher'] : ['launcher', 'bare']) {
        const r = await startOne(root, kind, after[kind]);
        shown[kind].push(r);
        console.log(`  ${kind.padEnd(8)} window shown, idle: PSS ${r.pss.toFixed(1)} MiB, private ${r.private.toFixed(1)} MiB ` +
                    `(${r.processes} processes; private dirty ` +
                    Object.entries(r.dirty).map(([k, v]) => `${k} ${v.toFixed(1)}`).join(', ') + ' MiB)');
      }
    }
  } finally {
    root.remove();
    if (root.before) root.before.remove();
  }
  const m = {};
  for (const k of kinds) {
    m[k] = { nav: median(got[k].map((r) => r.navigation)), load: median(got[k].map((r) => r.load)),
             pss: median(got[k].map((r) => r.pss)), private: median(got[k].map((r) => r.private)) };
    console.log(`${k}: exec to navigation median ${m[k].nav} ms (${spread(got[k].map((r) => r.navigation))}), ` +
                `exec to load median ${m[k].load} ms (${spread(got[k].map((r) => r.load))}), ` +
                `PSS median ${m[k].pss.toFixed(1)} MiB (${spread(got[k].map((r) => r.pss))}), ` +
                `private median ${m[k].private.toFixed(1)} MiB (${spread(got[k].map((r) => r.private))}), ` +
                `page faults median ${median(got[k].map((r) => r.faults))}, ` +
                `peak RSS median ${median(got[k].map((r) => r.peak)).toFixed(0)} MiB (summed over the tree)`);
  }
  for (const k of kinds) {
    const page = got[k].map((r) => r.load - r.navigation);
    const req = got[k].map((r) => r.requests);
    console.log(`${k}: navigation to load median ${median(page)} ms (${spread(page)}), ` +
                `requests before load median ${median(req)} (${spread(req)})`);
  }
  console.log(`start-up split, on cpus ${cpus()}: exec to navigation launcher - bare ${(m.launcher.nav - m.bare.nav).toFixed(0)} ms; ` +
              `navigation to load ${(median(got.launcher.map((r) => r.load - r.navigation)) /
                                     median(got.bare.map((r) => r.load - r.navigation))).toFixed(3)} of the bare view; ` +
              `load average ${fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);
  console.log(`start-up, ${runs} starts each, on cpus ${cpus()}: time ratio bare/launcher ${(m.bare.load / m.launcher.load).toFixed(2)}x ` +
              `(launcher ${(m.launcher.load / m.bare.load).toFixed(3)} of the bare view, goal <= 1.10), ` +
              `memory ratio bare/launcher ${(m.bare.pss / m.launcher.pss).toFixed(2)}x ` +
              `(launcher ${(m.launcher.pss / m.bare.pss).toFixed(3)} of the bare view, goal <= 1.05; ` +
              `private ${(m.launcher.private / m.bare.private).toFixed(3)}; ` +
              `excess ${(m.launcher.pss - m.bare.pss).toFixed(1)} MiB PSS, ` +
              `${(m.launcher.private - m.bare.private).toFixed(1)} MiB private)`);
  if (root.before) {
    const r = (k) => median(got[k].map((x) => x.load)) / m.bare.load;
    console.log(`start-up against the build before, ${runs} starts each: launcher ${r('launcher').toFixed(3)}, ` +
                `before ${r('before').toFixed(3)} of the bare view; page faults ` +
                `${median(got.launcher.map((x) => x.faults))} against ${median(got.before.map((x) => x.faults))}, ` +
                `peak RSS ${median(got.launcher.map((x) => x.peak)).toFixed(0)} against ` +
                `${median(got.before.map((x) => x.peak)).toFixed(0)} MiB`);
  }
  const sp = { launcher: median(shown.launcher.map((r) => r.private)), bare: median(shown.bare.map((r) => r.private)) };
  console.log(`idle private memory with the window shown, ${shownRuns} starts each, on cpus ${cpus()}: ` +
              `launcher median ${sp.launcher.toFixed(1)} MiB (${spread(shown.launcher.map((r) => r.private))}), ` +
              `bare median ${sp.bare.toFixed(1)} MiB (${spread(shown.bare.map((r) => r.private))}): ` +
              `launcher ${(sp.launcher / sp.bare).toFixed(3)} of the bare view, goal <= 1.3; ` +
              `excess ${(sp.launcher - sp.bare).toFixed(1)} MiB`);
  // The row's own figure: the program's process (the launcher against the
  // bare view's), private dirty, without the engine's helpers.
  const own = (r) => r.dirty.launcher !== undefined ? r.dirty.launcher : (r.dirty.qm_startup_bare_view || 0);
  const op = { launcher: median(shown.launcher.map(own)), bare: median(shown.bare.map(own)) };
  console.log(`idle private dirty of the program's own process, window shown, on cpus ${cpus()}: ` +
              `launcher median ${op.launcher.toFixed(1)} MiB (${spread(shown.launcher.map(own))}), ` +
              `bare view median ${op.bare.toFixed(1)} MiB (${spread(shown.bare.map(own))}): ` +
              `launcher ${(op.launcher / op.bare).toFixed(3)} of the bare view, goal < 1.2; ` +
              `load average ${fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);
  for (const k of ['launcher', 'bare']) {
    const kinds = [...new Set(shown[k].flatMap((r) => Object.keys(r.dirty)))].sort();
    console.log(`${k}: idle private dirty per process, window shown (median MiB; absent counts 0): ` +
                kinds.map((kind) => `${kind} ${median(shown[k].map((r) => r.dirty[kind] || 0)).toFixed(1)}`).join(', '));
  }
})().catch((e) => { console.error(e); process.exit(1); });
