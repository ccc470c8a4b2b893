// Layer opening: time from the main page's action (the menu entry's handler)
// to the layer frame's load event in the real launcher (offscreen, test mode,
// the services double on loopback), for the bulletin, feedback, preference
// and about layers; median over the rounds (one warm-up round first, not
// counted). Beside the total, where the time went, read from the frame's own
// navigation and resource timing after the load:
//   create   action to the frame's navigation start (frame creation, layout)
//   html     navigation start to the end of the page's HTML answer
//   scripts  HTML answer to DOM interactive (parsing, the blocking scripts)
//   ready    DOM interactive to the end of the DOM-ready handlers
//   load     DOM ready to the load event (pictures, style sheets, fonts)
// and the slowest resource answers. "services ready" is the action to the
// moment the layer's own loading state is gone (bulletin: the first notice
// shown; feedback: the kinds filled), with the services double answering.
//
// Given a second launcher (--against <launcher>, or QM_BENCH_AGAINST), both
// run side by side on the same processors and every opening alternates
// between them (which goes first changes each round); the figures of each and
// their ratio (the other's time / this one's, above 1 = this one is faster)
// are printed. With --trace the engine's own trace of a few more openings
// (the main page's renderer thread, from the action to the load) is summed
// by event: script compile and run, HTML parse, style, layout, paint, and
// the time that thread was idle, waiting for something else.
//
// The bench pins itself (and so the launchers) to two processors unless
// QM_BENCH_CPUS names others ("0-7", "2,3"); it prints the ones it ran on.
//   node --experimental-websocket layer_open_bench.js <source dir> <launcher> [rounds]
//        [--against <launcher>] [--trace] [--trace-file <file>]
// (--trace-file keeps each layer's trace, for the engine's own viewer, as
// <file>-<layer>.json.)
'use strict';
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');

function allowedCpus() {
  const m = /^Cpus_allowed_list:\s*(\S+)/m.exec(fs.readFileSync('/proc/self/status', 'utf8'));
  return m ? m[1] : '?';
}
function expand(list) {
  const out = [];
  for (const part of list.split(',')) {
    const [a, b] = part.split('-').map(Number);
    for (let i = a; i <= (b === undefined ? a : b); ++i) out.push(i);
  }
  return out;
}

// Re-run under taskset once, pinned.
if (!process.env.QM_BENCH_PINNED) {
  const cpus = process.env.QM_BENCH_CPUS || expand(allowedCpus()).slice(0, 2).join(',');
  const r = spawnSync('taskset', ['-c', cpus, process.execPath, ...process.execArgv, ...process.argv.slice(1)],
    { stdio: 'inherit', env: Object.assign({}, process.env, { QM_BENCH_PINNED: '1' }) });
  if (r.error) { console.error('taskset: ' + r.error.message); process.exit(1); }
  process.exit(r.status === null ? 1 : r.status);
}

const { Root, waitFor, startServices } = require(path.join(__dirname, '../../tests/pages/kit/launcher'));
const argv = process.argv.slice(2);
const flag = (name) => { const i = argv.indexOf(name); if (i < 0) return false; argv.splice(i, 1); return true; };
const option = (name) => { const i = argv.indexOf(name); if (i < 0) return null; const v = argv[i + 1]; argv.splice(i, 2); return v; };
const against = option('--against') || process.env.QM_BENCH_AGAINST || null;
const traceFile = option('--trace-file');
const trace = flag('--trace') || !!traceFile;
const [source, launcher, roundsArg] = argv;
const rounds = Number(roundsArg || 15);
const LAYERS = ['bulletin', 'feedback', 'preference', 'about'];

// Opens one layer in the main page, answers the timings once it has loaded.
// The two time stamps bracket the opening in the engine's trace.
const OPEN = (name) => `new Promise(function (resolve, reject) {
  console.timeStamp('qm-layer-open');
  var t0 = performance.now();
  uiEvents[${JSON.stringify(name)}]();
  var f = document.querySelector('iframe.${name}-frame');
  if (!f) return reject(new Error('no frame'));
  f.addEventListener('load', function () {
    var t1 = performance.now(), w = f.contentWindow, p = w.performance;
    console.timeStamp('qm-layer-loaded');
    var n = p.getEntriesByType('navigation')[0];
    var off = p.timeOrigin - performance.timeOrigin;
    var res = p.getEntriesByType('resource').map(function (r) {
      return [r.name.replace(/^https?:\\/\\/[^\\/]+/, ''), Math.round(r.responseEnd - r.startTime)];
    }).sort(function (a, b) { return b[1] - a[1]; }).slice(0, 3);
    resolve({ total: t1 - t0, create: off - t0, html: n.responseEnd, scripts: n.domInteractive - n.responseEnd,
              ready: n.domContentLoadedEventEnd - n.domInteractive, load: n.loadEventStart - n.domContentLoadedEventEnd,
              slowest: res, count: p.getEntriesByType('resource').length });
  }, { once: true });
})`;

// The layer's own loading state is over.
const READY = {
  bulletin: `(function(){ var f = document.querySelector('iframe.bulletin-frame'); var d = f && f.contentDocument;
    return !!(d && d.querySelector('.bulletin-state.hidden') && d.querySelector('.bulletin-notice').children.length); })()`,
  feedback: `(function(){ var f = document.querySelector('iframe.feedback-frame'); var d = f && f.contentDocument;
    return !!(d && d.querySelector('.fb-tabs') && d.querySelector('.fb-tabs').children.length); })()`
};

// Processor time (user and system, ms) and page faults (minor and major) of
// a process and every process below it: the launcher, the engine's helper
// processes and their threads. Less bent by other programs on the same
// processors than the time on the clock. With peak set, also the sum of the
// processes' peak resident sizes (KiB).
const TICK_MS = 1000 / Number(require('child_process').execSync('getconf CLK_TCK').toString().trim() || 100);
function treeUsage(pid, peak) {
  const parent = new Map(), own = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let text;
    try { text = fs.readFileSync(`/proc/${name}/stat`, 'utf8'); } catch (e) { continue; }
    const f = text.slice(text.lastIndexOf(')') + 2).split(' ');
    parent.set(Number(name), Number(f[1]));
    own.set(Number(name), { cpu: (Number(f[11]) + Number(f[12])) * TICK_MS, faults: Number(f[7]) + Number(f[9]) });
  }
  const total = { cpu: 0, faults: 0, peakKiB: 0, kinds: {} };
  for (const [p, u] of own) {
    for (let q = p; q > 1; q = parent.get(q)) {
      if (q === pid) {
        total.cpu += u.cpu;
        total.faults += u.faults;
        // By kind of process: the launcher, or the engine's --type=... helper.
        let kind = 'launcher';
        try {
          const m = /--type=([a-z-]+)/.exec(fs.readFileSync(`/proc/${p}/cmdline`, 'utf8'));
          if (m) kind = m[1] === 'zygote' ? 'renderer' : m[1];  // renderers keep the zygote's command line
        } catch (e) { /* gone */ }
        total.kinds[kind] = (total.kinds[kind] || 0) + u.cpu;
        if (peak) {
          try {
            const m = /^VmHWM:\s*(\d+)/m.exec(fs.readFileSync(`/proc/${p}/status`, 'utf8'));
            if (m) total.peakKiB += Number(m[1]);
          } catch (e) { /* gone */ }
        }
        break;
      }
      if (!parent.has(q)) break;
    }
  }
  return total;
}
const treeCpuMs = (pid) => treeUsage(pid).cpu;

const median = (a) => { const s = [...a].sort((x, y) => x - y); const n = s.length; return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2; };

// One opening and closing of a layer; answers its timings, and the processor
// time the launcher's processes took for it when pid is given.
async function openOnce(cdp, name, pid) {
  const u0 = pid ? treeUsage(pid) : null;
  const t = await cdp.eval(OPEN(name), true);
  if (pid) {
    const u1 = treeUsage(pid);
    t.cpu = u1.cpu - u0.cpu;
    t.faults = u1.faults - u0.faults;
    t.kinds = {};
    for (const k of Object.keys(u1.kinds)) t.kinds[k] = u1.kinds[k] - (u0.kinds[k] || 0);
  }
  if (READY[name]) {
    const start = Date.now();
    await waitFor(() => cdp.eval(READY[name]), 20000, name + ' ready');
    t.services = t.total + (Date.now() - start);
  }
  await cdp.eval(`LayerManager.hide('../html/${name}.html'), 1`);
  await cdp.waitEval(`!document.querySelector('iframe.${name}-frame')`, 10000);
  return t;
}

// The renderer main thread's events while one layer opens, summed by name
// (time inside a named event counts once, for the outermost one of the list).
const TRACE_CATEGORIES = 'devtools.timeline,v8,blink,loading,disabled-by-default-devtools.timeline';
const TRACED = ['v8.compile', 'v8.compileModule', 'v8.produceCache', 'v8.consumeCache', 'v8.deserializeCodeCache',
  'EvaluateScript', 'v8.run', 'FunctionCall', 'EventDispatch', 'TimerFire', 'FireAnimationFrame', 'ParseHTML',
  'ParseAuthorStyleSheet', 'UpdateLayoutTree', 'Layout', 'UpdateLayerTree', 'Paint', 'PrePaint', 'CompositeLayers',
  'Decode Image', 'ResourceReceivedData', 'ResourceFinish', 'XHRReadyStateChange', 'MarkDOMContent', 'MarkLoad'];
async function traceOpenings(cdp, name, count) {
  const events = [];
  let complete;
  const done = new Promise((r) => { complete = r; });
  const listener = (msg) => {
    if (msg.method === 'Tracing.dataCollected') events.push(...msg.params.value);
    else if (msg.method === 'Tracing.tracingComplete') complete();
  };
  cdp.listeners.push(listener);
  await cdp.send('Tracing.start', { categories: TRACE_CATEGORIES, transferMode: 'ReportEvents' });
  const totals = [];
  for (let i = 0; i < count; ++i) totals.push((await openOnce(cdp, name)).total);
  await cdp.send('Tracing.end');
  await done;
  cdp.listeners.splice(cdp.listeners.indexOf(listener), 1);
  if (traceFile) fs.writeFileSync(traceFile.replace(/(\.json)?$/, `-${name}.json`), JSON.stringify({ traceEvents: events }));
  // The thread that ran the time stamps is the main page's renderer thread.
  const stamps = events.filter((e) => e.name === 'TimeStamp' && e.args && e.args.data &&
                                    /^qm-layer-(open|loaded)$/.test(e.args.data.message)).sort((a, b) => a.ts - b.ts);
  const windows = [];
  for (let i = 0; i + 1 < stamps.length; ++i) {
    if (stamps[i].args.data.message === 'qm-layer-open' && stamps[i + 1].args.data.message === 'qm-layer-loaded') {
      windows.push({ pid: stamps[i].pid, tid: stamps[i].tid, from: stamps[i].ts, to: stamps[i + 1].ts });
    }
  }
  const sums = {};
  let busy = 0, span = 0;
  for (const w of windows) {
    span += w.to - w.from;
    const own = events.filter((e) => e.pid === w.pid && e.tid === w.tid && e.ph === 'X' && e.ts < w.to && e.ts + (e.dur || 0) > w.from)
      .sort((a, b) => a.ts - b.ts || (b.dur || 0) - (a.dur || 0));
    // Busy: the union of the thread's top-level tasks inside the window.
    let end = w.from;
    for (const e of own) {
      if (!/RunTask|ThreadControllerImpl|ThreadPool_RunTask|TaskAnnotator/.test(e.name)) continue;
      const a = Math.max(e.ts, end), b = Math.min(e.ts + e.dur, w.to);
      if (b > a) { busy += b - a; end = b; }
    }
    // Named events: count the outermost of each kind only.
    const open = {};
    for (const e of own) {
      if (!TRACED.includes(e.name)) continue;
      const a = Math.max(e.ts, w.from), b = Math.min(e.ts + e.dur, w.to);
      if (open[e.name] && a < open[e.name]) continue;
      sums[e.name] = (sums[e.name] || 0) + Math.max(0, b - a);
      open[e.name] = b;
    }
  }
  const n = windows.length || 1;
  const parts = Object.entries(sums).sort((a, b) => b[1] - a[1]).filter(([, v]) => v / n >= 500)
    .map(([k, v]) => `${k} ${(v / n / 1000).toFixed(1)}`).join(', ');
  return { count: windows.length, total: median(totals), span: span / n / 1000, busy: busy / n / 1000, parts };
}

async function startLauncher(exe, services, label) {
  const root = new Root(exe);
  const subject = { label, root, cdp: null };
  root.writeSettings('[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\n');
  try {
    subject.cdp = await root.start(['--url=http://quill-marsh/ui/html/main.html'],
      { QM_SERVICE_HOSTS: services.address, QM_SERVICE_CA_FILE: services.ca, QM_TEST_NO_DEVTOOLS: '1' });
    await subject.cdp.waitEval('!!window.mainReady', 60000, 'the main page ready');
  } catch (e) {
    await root.stop();
    root.remove();
    throw e;
  }
  return subject;
}

const KEYS = ['total', 'create', 'html', 'scripts', 'ready', 'load'];

const loadAverage = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

(async () => {
  const cpus = allowedCpus();
  const loadBefore = loadAverage();
  const subjects = [];
  let services, dir;
  try {
    dir = require('fs').mkdtempSync(path.join(require('os').tmpdir(), 'qm-layers-bench-'));
    services = await startServices(source, path.join(dir, 'services'));
    subjects.push(await startLauncher(launcher, services, against ? 'this' : ''));
    if (against) subjects.push(await startLauncher(against, services, 'against'));
    // A launcher keeps working for some seconds after its main page is ready
    // (its start-up checks and lists): the rounds begin once each is quiet
    // (under 50 ms of processor time in a second; at most 30 s).
    for (const s of subjects) {
      const end = Date.now() + 30000;
      for (;;) {
        const c0 = treeCpuMs(s.root.launcherPid());
        await new Promise((r) => setTimeout(r, 1000));
        if (treeCpuMs(s.root.launcherPid()) - c0 < 50 || Date.now() > end) break;
      }
    }
    for (const s of subjects) {
      s.got = {};
      for (const name of LAYERS) s.got[name] = { cpu: [], faults: [], kinds: {}, total: [], create: [], html: [], scripts: [], ready: [], load: [], services: [], slowest: {} };
    }
    for (let round = 0; round <= rounds; ++round) {
      for (const name of LAYERS) {
        const order = round % 2 ? [...subjects].reverse() : subjects;
        for (const s of order) {
          const t = await openOnce(s.cdp, name, s.root.launcherPid());
          if (round === 0) continue;
          const g = s.got[name];
          g.cpu.push(t.cpu);
          g.faults.push(t.faults);
          for (const [k, v] of Object.entries(t.kinds)) g.kinds[k] = (g.kinds[k] || 0) + v;
          for (const k of KEYS) g[k].push(t[k]);
          if (t.services !== undefined) g.services.push(t.services);
          for (const [url, ms] of t.slowest) (g.slowest[url] = g.slowest[url] || []).push(ms);
          g.count = t.count;
        }
      }
    }
    console.log(`layer opening, ${rounds} rounds, processors ${cpus} (${expand(cpus).length} cores), services double up, ` +
                `machine load average ${loadBefore} before, ${loadAverage()} after` +
                (against ? `; alternating "this" ${launcher} and "against" ${against}` : ''));
    for (const s of subjects) {
      const all = [], cpu = [], faults = [];
      const peak = treeUsage(s.root.launcherPid(), true).peakKiB;
      const tag = s.label ? `[${s.label}] ` : '';
      for (const name of LAYERS) {
        const g = s.got[name];
        all.push(...g.total);
        cpu.push(...g.cpu);
        faults.push(...g.faults);
        const parts = ['create', 'html', 'scripts', 'ready', 'load'].map((k) => `${k} ${median(g[k]).toFixed(1)}`).join(', ');
        const slow = Object.entries(g.slowest).filter(([, v]) => v.length * 2 >= rounds)
          .map(([u, v]) => [u, median(v)]).sort((a, b) => b[1] - a[1]).slice(0, 3)
          .map(([u, m]) => `${u} ${m}`).join(', ');
        console.log(`  ${tag}${name.padEnd(10)} action to load median ${median(g.total).toFixed(1)} ms ` +
                    `(${Math.min(...g.total).toFixed(0)}-${Math.max(...g.total).toFixed(0)}); ${parts} ms; ` +
                    `${g.count} resources, slowest ${slow || '-'} ms` +
                    (g.services.length ? `; services ready median ${median(g.services).toFixed(0)} ms` : '') +
                    `; processor time to load ${(g.cpu.reduce((a, b) => a + b, 0) / g.cpu.length).toFixed(0)} ms` +
                    ` (${Object.entries(g.kinds).filter(([, v]) => v > 0).sort((a, b) => b[1] - a[1])
                      .map(([k, v]) => `${k} ${(v / g.cpu.length).toFixed(0)}`).join(', ')})` +
                    `, page faults ${median(g.faults).toFixed(0)} (median)`);
      }
      s.all = all;
      s.cpu = cpu.reduce((a, b) => a + b, 0) / cpu.length;
      s.faults = median(faults);
      console.log(`layer opening ${tag}on ${cpus}: median of all layers ${median(all).toFixed(1)} ms (goal < 200 ms); ` +
                  `processor time of the launcher's processes per opening ${s.cpu.toFixed(0)} ms (mean); ` +
                  `page faults per opening ${s.faults.toFixed(0)} (median); peak memory of the launcher's ` +
                  `processes ${(peak / 1024).toFixed(1)} MiB (sum of each one's peak resident size)`);
    }
    if (against) {
      const [a, b] = subjects;
      for (const name of LAYERS) {
        console.log(`  ratio ${name.padEnd(10)} ${(median(b.got[name].total) / median(a.got[name].total)).toFixed(2)}x`);
      }
      console.log(`layer opening ratio (against / this, medians of all layers) on ${cpus}: ` +
                  `${(median(b.all) / median(a.all)).toFixed(2)}x; processor time ${(b.cpu / a.cpu).toFixed(2)}x; page faults ${(b.faults / a.faults).toFixed(2)}x`);
    }
    if (trace) {
      for (const s of subjects) {
        for (const name of LAYERS) {
          const r = await traceOpenings(s.cdp, name, 5);
          console.log(`  trace ${s.label ? `[${s.label}] ` : ''}${name.padEnd(10)} ${r.count} openings, action to load ` +
                      `${r.span.toFixed(1)} ms, renderer main thread busy ${r.busy.toFixed(1)} ms; ${r.parts} ms`);
        }
      }
    }
  } finally {
    for (const s of subjects) { await s.root.stop(); s.root.remove(); }
    if (services) services.child.kill();
    if (dir) require('fs').rmSync(dir, { recursive: true, force: true });
  }
})().catch((e) => { console.error(e); process.exit(1); });
