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
// The bench pins itself (and so the launcher) to two processors unless
// QM_BENCH_CPUS names others ("0-7", "2,3"); it prints the ones it ran on.
//   node --experimental-websocket layer_open_bench.js <source dir> <launcher> [rounds]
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

const { Root, waitFor, startServices } = require(path.join(__dirname, '../../tests/pages/set/launcher'));
const [, , source, launcher, roundsArg] = process.argv;
const rounds = Number(roundsArg || 15);
const LAYERS = ['bulletin', 'feedback', 'preference', 'about'];

// Opens one layer in the main page, answers the timings once it has loaded.
const OPEN = (name) => `new Promise(function (resolve, reject) {
  var t0 = performance.now();
  uiEvents[${JSON.stringify(name)}]();
  var f = document.querySelector('iframe.${name}-frame');
  if (!f) return reject(new Error('no frame'));
  f.addEventListener('load', function () {
    var t1 = performance.now(), w = f.contentWindow, p = w.performance;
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

const median = (a) => { const s = [...a].sort((x, y) => x - y); const n = s.length; return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2; };

(async () => {
  const cpus = allowedCpus();
  const root = new Root(launcher);
  let services;
  try {
    services = await startServices(source, path.join(root.dir, 'services'));
    root.writeSettings('[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\n');
    const cdp = await root.start(['--url=http://quill-marsh/ui/html/main.html'],
      { QM_SERVICE_HOSTS: services.address, QM_SERVICE_CA_FILE: services.ca });
    await cdp.waitEval('!!window.mainReady', 60000, 'the main page ready');
    const got = {};
    for (const name of LAYERS) got[name] = { total: [], create: [], html: [], scripts: [], ready: [], load: [], services: [], slowest: {} };
    for (let round = 0; round <= rounds; ++round) {
      for (const name of LAYERS) {
        const t = await cdp.eval(OPEN(name), true);
        let servicesAt = null;
        if (READY[name]) {
          const start = Date.now();
          await waitFor(() => cdp.eval(READY[name]), 20000, name + ' ready');
          servicesAt = t.total + (Date.now() - start);
        }
        await cdp.eval(`LayerManager.hide('../html/${name}.html'), 1`);
        await cdp.waitEval(`!document.querySelector('iframe.${name}-frame')`, 10000);
        if (round === 0) continue;
        const g = got[name];
        for (const k of ['total', 'create', 'html', 'scripts', 'ready', 'load']) g[k].push(t[k]);
        if (servicesAt !== null) g.services.push(servicesAt);
        for (const [url, ms] of t.slowest) (g.slowest[url] = g.slowest[url] || []).push(ms);
        g.count = t.count;
      }
    }
    console.log(`layer opening, ${rounds} rounds, processors ${cpus} (${expand(cpus).length} cores), services double up`);
    const all = [];
    for (const name of LAYERS) {
      const g = got[name];
      all.push(...g.total);
      const parts = ['create', 'html', 'scripts', 'ready', 'load'].map((k) => `${k} ${median(g[k]).toFixed(1)}`).join(', ');
      const slow = Object.entries(g.slowest).filter(([, v]) => v.length * 2 >= rounds)
        .map(([u, v]) => [u, median(v)]).sort((a, b) => b[1] - a[1]).slice(0, 3)
        .map(([u, m]) => `${u} ${m}`).join(', ');
      console.log(`  ${name.padEnd(10)} action to load median ${median(g.total).toFixed(1)} ms ` +
                  `(${Math.min(...g.total).toFixed(0)}-${Math.max(...g.total).toFixed(0)}); ${parts} ms; ` +
                  `${g.count} resources, slowest ${slow || '-'} ms` +
                  (g.services.length ? `; services ready median ${median(g.services).toFixed(0)} ms` : ''));
    }
    console.log(`layer opening on ${cpus}: median of all layers ${median(all).toFixed(1)} ms (goal < 200 ms)`);
  } finally {
    await root.stop();
    if (services) services.child.kill();
    root.remove();
  }
})().catch((e) => { console.error(e); process.exit(1); });
