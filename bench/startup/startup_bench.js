// Start-up: exec to the start page's load event, the real launcher (test
// mode, offscreen) against a bare Qt WebEngine view loading the same page
// over HTTP from the same kind of server (bare_view.cpp). The figure is one
// ratio, always the launcher's time over the bare view's (above 1 the
// launcher is slower), taken per pair and given as the median and range of
// the pairs, with every pair listed. A pair is one start of each side, one
// after the other; each pair changes which goes first. One warm-up start
// each comes first, not counted.
// Time: the page's own performance.timing (wall clock, read over the
// DevTools protocol after the fact, so polling adds nothing) minus the wall
// clock just before the spawn. Beside each time: the page faults (minor and
// major) the process tree took and its peak resident memory (VmHWM summed
// over the tree), once the tree is idle after the load (under 5% of one core
// over 500 ms, at most 8 s); PSS and private memory then too (smaps_rollup
// of every process of the tree). The load average is printed before the
// first start and after the last.
// The launcher runs with "--test-startup-animation" as well, so that the
// first-load hand-over comes only 11.5 s after the load (and without the
// developer tools that test mode would open there: QM_TEST_NO_DEVTOOLS):
// both are measured in the state before it, main window hidden.
// Warm (the default): both sides start in one root that stays for the run,
// as a player's installation does: the launcher's profile and settings
// written by earlier starts, the files in the system's page cache. With
// "cold" every start gets a root of its own, made just before it: no
// profile, no cache folder, no log yet (the system's page cache is not
// dropped: that would slow every other program on the machine). With
// "file" the bare view loads a one-line file page instead of the start
// page: the engine's start alone, which the launcher's whole first screen
// is then set against (the ratio grows by the page's own work).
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
// With "list", the first timed start of each kind also prints its requests
// before load: start and end in ms from navigation, by name.
// With QM_BENCH_BEFORE=<another build's launcher> that launcher is started as
// a third kind ("before"), in a root of its own, in turn with the other two,
// so that a change is measured against the tree before it in one run; its
// ratio to the bare view of the same round is given the same way.
//   node --experimental-websocket startup_bench.js <source dir> <launcher> <bare view> [runs] [list] [cold] [file]
'use strict';
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');
const { Root, Cdp, waitFor, sleep } = require(path.join(__dirname, '../../tests/pages/kit/launcher'));
const { debuggingPort, cpus, tree } = require(path.join(__dirname, '../common/bench_host'));

const [, , , launcher, bareView, ...options] = process.argv;
const runs = Number(options.find((o) => /^\d+$/.test(o)) || 10);
const listRequests = options.includes('list');
const cold = options.includes('cold');
const filePage = options.includes('file');
const SETTINGS = '[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\n';

// A root for starts: the launcher (or the build before) and the bare view
// beside it, the settings a player's installation has.
function makeRoot(exe) {
  const root = new Root(exe);
  root.writeSettings(SETTINGS);
  root.bare = path.join(root.dir, 'out/Release/qm_startup_bare_view');
  fs.copyFileSync(bareView, root.bare);
  fs.chmodSync(root.bare, 0o755);
  return root;
}

// The bare view's file page ("file"): one line of text, written into the root.
function filePageUrl(root) {
  const file = path.join(root.dir, 'bare-page.html');
  if (!fs.existsSync(file)) fs.writeFileSync(file, '<!DOCTYPE html><html><body>Quill Marsh</body></html>\n');
  return 'file://' + file;
}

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
  const env = root.environment();
  let exe, args;
  const shown = shownAfterMs !== undefined;
  if (kind === 'launcher' || kind === 'before') {
    exe = root.exe;
    args = shown ? [] : ['--test-mode', '--test-startup-animation'];
    if (!shown) Object.assign(env, { QM_REMOTE_DEBUGGING_PORT: String(port), QM_TEST_NO_DEVTOOLS: '1' });
  } else {
    exe = root.bare;
    args = shown ? ['--show'] : [];
    if (!shown && filePage) args.push('--url=' + filePageUrl(root));
    if (!shown) env.QTWEBENGINE_REMOTE_DEBUGGING = '127.0.0.1:' + port;
  }
  const cwd = root.dir;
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
      const page = kind === 'bare' && filePage ? /^file:/ : /^http:\/\/quill-marsh\//;
      return (await r.json()).find((t) => t.type === 'page' && page.test(t.url));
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
const spread = (a, digits) => `${Math.min(...a).toFixed(digits || 0)}-${Math.max(...a).toFixed(digits || 0)}`;
const loadAverage = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const figures = (r) => `load ${r.load} ms (navigation ${r.navigation} ms), ${r.faults} page faults, peak RSS ${r.peak.toFixed(0)} MiB`;

(async () => {
  const kinds = ['launcher', 'bare'];
  if (process.env.QM_BENCH_BEFORE) kinds.push('before');
  const exeOf = (kind) => kind === 'before' ? process.env.QM_BENCH_BEFORE : launcher;
  // Warm: one root for the launcher and the bare view, one for the build
  // before; cold: a new root for every start.
  const kept = {};
  const rootFor = (kind) => {
    if (cold) return makeRoot(exeOf(kind));
    const key = kind === 'before' ? 'before' : 'launcher';
    if (!kept[key]) kept[key] = makeRoot(exeOf(kind));
    return kept[key];
  };
  const start = async (kind, shownAfterMs, list) => {
    const root = rootFor(kind);
    try {
      return await startOne(root, kind, shownAfterMs, list);
    } finally {
      if (cold) root.remove();
    }
  };
  // Each round turns the order, so every kind is started first as often.
  const order = (i) => kinds.map((_, j) => kinds[(i + j) % kinds.length]);
  const got = {}, shown = {};
  for (const k of kinds) { got[k] = []; shown[k] = []; }
  const pairs = [];
  const shownRuns = Math.max(3, Math.ceil(runs / 2));
  const loadBefore = loadAverage();
  console.log(`start-up bench: ${runs} pairs, ${cold ? 'cold (a new root for every start)' : 'warm (one root for the run)'}, ` +
              `bare view loading ${filePage ? 'a one-line file page' : 'the same start page'}, on cpus ${cpus()}, ` +
              `load average ${loadBefore}`);
  try {
    for (const k of kinds) await start(k);
    for (let i = 0; i < runs; ++i) {
      const round = {};
      for (const kind of order(i)) {
        const r = await start(kind, undefined, listRequests && i === 0);
        got[kind].push(r);
        round[kind] = r;
        console.log(`  ${kind.padEnd(8)} navigation ${r.navigation} ms, load ${r.load} ms, ${r.requests} requests before load, ` +
                    `PSS ${r.pss.toFixed(1)} MiB, private ${r.private.toFixed(1)} MiB (${r.processes} processes), ` +
                    `${r.faults} page faults (` + Object.entries(r.faultsByKind).map(([k, v]) => `${k} ${v}`).join(', ') +
                    `), peak RSS ${r.peak.toFixed(0)} MiB`);
      }
      round.first = order(i)[0];
      pairs.push(round);
    }
    const slowest = (k) => Math.max(...got[k].map((r) => r.load));
    const after = { launcher: slowest('launcher') + 1500 + 500, bare: slowest('bare') + 500 };
    for (let i = 0; i < shownRuns; ++i) {
      for (const kind of i % 2 ? ['bare', 'launcher'] : ['launcher', 'bare']) {
        const r = await start(kind, after[kind]);
        shown[kind].push(r);
        console.log(`  ${kind.padEnd(8)} window shown, idle: PSS ${r.pss.toFixed(1)} MiB, private ${r.private.toFixed(1)} MiB ` +
                    `(${r.processes} processes; private dirty ` +
                    Object.entries(r.dirty).map(([k, v]) => `${k} ${v.toFixed(1)}`).join(', ') + ' MiB)');
      }
    }
  } finally {
    for (const r of Object.values(kept)) r.remove();
  }
  const loadAfter = loadAverage();
  const m = {};
  for (const k of kinds) {
    m[k] = { nav: median(got[k].map((r) => r.navigation)), load: median(got[k].map((r) => r.load)),
             pss: median(got[k].map((r) => r.pss)), private: median(got[k].map((r) => r.private)) };
    console.log(`${k}: exec to navigation median ${m[k].nav} ms (${spread(got[k].map((r) => r.navigation))}), ` +
                `exec to load median ${m[k].load} ms (${spread(got[k].map((r) => r.load))}), ` +
                `page faults median ${median(got[k].map((r) => r.faults))} (${spread(got[k].map((r) => r.faults))}), ` +
                `peak RSS median ${median(got[k].map((r) => r.peak)).toFixed(0)} MiB ` +
                `(${spread(got[k].map((r) => r.peak))}, summed over the tree), ` +
                `PSS median ${m[k].pss.toFixed(1)} MiB (${spread(got[k].map((r) => r.pss))}), ` +
                `private median ${m[k].private.toFixed(1)} MiB (${spread(got[k].map((r) => r.private))})`);
  }
  for (const k of kinds) {
    const page = got[k].map((r) => r.load - r.navigation);
    const req = got[k].map((r) => r.requests);
    console.log(`${k}: navigation to load median ${median(page)} ms (${spread(page)}), ` +
                `requests before load median ${median(req)} (${spread(req)})`);
  }
  console.log(`start-up split: exec to navigation launcher - bare ${(m.launcher.nav - m.bare.nav).toFixed(0)} ms; ` +
              `navigation to load, launcher / bare ${(median(got.launcher.map((r) => r.load - r.navigation)) /
                                     median(got.bare.map((r) => r.load - r.navigation))).toFixed(3)}`);
  // The one figure: launcher / bare view, per pair.
  for (const k of kinds.filter((x) => x !== 'bare')) {
    const name = k === 'launcher' ? 'launcher' : 'build before';
    console.log(`${name} / bare view, exec to the start page's load, each pair (the kind started first in its round named):`);
    pairs.forEach((p, i) => {
      console.log(`  pair ${String(i + 1).padStart(2)} (${p.first} first): ${(p[k].load / p.bare.load).toFixed(3)}  ` +
                  `${k} ${figures(p[k])}; bare ${figures(p.bare)}`);
    });
    const ratios = pairs.map((p) => p[k].load / p.bare.load);
    const faults = pairs.map((p) => p[k].faults / p.bare.faults);
    const peaks = pairs.map((p) => p[k].peak / p.bare.peak);
    console.log(`START-UP ${name} / bare view: median ${median(ratios).toFixed(3)} (range ${spread(ratios, 3)}, ` +
                `${ratios.filter((r) => r < 1).length} of ${ratios.length} pairs below 1; goal <= 1.10), ` +
                `${cold ? 'cold' : 'warm'}, bare view on ${filePage ? 'a file page' : 'the start page'}, ` +
                `on cpus ${cpus()}; page faults ${median(got[k].map((r) => r.faults))} against ` +
                `${median(got.bare.map((r) => r.faults))} (ratio median ${median(faults).toFixed(3)}), ` +
                `peak RSS ${median(got[k].map((r) => r.peak)).toFixed(0)} against ` +
                `${median(got.bare.map((r) => r.peak)).toFixed(0)} MiB (ratio median ${median(peaks).toFixed(3)}); ` +
                `load average ${loadBefore} before, ${loadAfter} after`);
  }
  console.log(`memory once idle, window hidden: launcher / bare view PSS ${(m.launcher.pss / m.bare.pss).toFixed(3)} ` +
              `(goal <= 1.05), private ${(m.launcher.private / m.bare.private).toFixed(3)}; ` +
              `excess ${(m.launcher.pss - m.bare.pss).toFixed(1)} MiB PSS, ` +
              `${(m.launcher.private - m.bare.private).toFixed(1)} MiB private`);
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
              `load average ${loadAverage()}`);
  for (const k of ['launcher', 'bare']) {
    const kinds = [...new Set(shown[k].flatMap((r) => Object.keys(r.dirty)))].sort();
    console.log(`${k}: idle private dirty per process, window shown (median MiB; absent counts 0): ` +
                kinds.map((kind) => `${kind} ${median(shown[k].map((r) => r.dirty[kind] || 0)).toFixed(1)}`).join(', '));
  }
})().catch((e) => { console.error(e); process.exit(1); });
