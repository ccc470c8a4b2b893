// Idle with the window shown: the processor time of the launcher's process
// tree while its main page sits still with the shown screen's muted, looping
// background video playing, against a bare Qt WebEngine view
// (bare_view.cpp --video) playing the same file from the same kind of
// server. Both run offscreen with their window shown; each is started, left
// to settle (its video playing, checked over the DevTools protocol), then
// measured over a fixed window: processor time (utime + stime of every
// process of the tree) as a share of one core, the page faults taken in the
// window (minor + major), and the tree's peak resident memory (VmHWM summed).
// Starts alternate, each pair changing which goes first; medians. Then the
// launcher once more with its window minimised through the page's own
// minimise (the video paused): what the window costs out of sight.
// The launcher runs in test mode for its debugging port (the developer tools
// held back: QM_TEST_NO_DEVTOOLS).
//   node --experimental-websocket idle_video_bench.js <source dir> <launcher> <bare view> [pairs] [seconds]
'use strict';
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');
const { Root, Cdp, waitFor, sleep } = require(path.join(__dirname, '../../tests/pages/kit/launcher'));
const { debuggingPort, cpus, tree } = require(path.join(__dirname, '../common/bench_host'));

const [, , , launcher, bareView, pairsArg, secondsArg] = process.argv;
const pairs = Number(pairsArg || 3);
const seconds = Number(secondsArg || 10);
const VIDEO = 'http://quill-marsh/ui/kuhtml/video/bg-ku.webm';
const TICK = 100;  // clock ticks per second (USER_HZ)

// Processor ticks and page faults of the tree, and its summed peak RSS (KiB).
function sample(pid) {
  const s = { ticks: 0, faults: 0, hwm: 0, wakeups: 0 };
  for (const p of tree(pid)) {
    try {
      const stat = fs.readFileSync(`/proc/${p}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      s.ticks += Number(f[11]) + Number(f[12]);
      s.faults += Number(f[7]) + Number(f[9]);
      const status = fs.readFileSync(`/proc/${p}/status`, 'utf8');
      s.hwm += Number((/^VmHWM:\s+(\d+)/m.exec(status) || [0, 0])[1]);
      // Wake-ups: the voluntary context switches of every thread.
      for (const t of fs.readdirSync(`/proc/${p}/task`)) {
        try {
          const ts = fs.readFileSync(`/proc/${p}/task/${t}/status`, 'utf8');
          s.wakeups += Number((/^voluntary_ctxt_switches:\s+(\d+)/m.exec(ts) || [0, 0])[1]);
        } catch (e) { /* gone */ }
      }
    } catch (e) { /* gone */ }
  }
  return s;
}

async function runOne(root, kind, minimised) {
  const port = await debuggingPort();
  const env = root.environment({});
  let exe, args;
  if (kind === 'launcher') {
    exe = root.exe;
    args = ['--test-mode'];
    Object.assign(env, { QM_REMOTE_DEBUGGING_PORT: String(port), QM_TEST_NO_DEVTOOLS: '1' });
  } else {
    exe = root.bare;
    args = ['--show', '--video=' + VIDEO];
    env.QTWEBENGINE_REMOTE_DEBUGGING = '127.0.0.1:' + port;
  }
  const out = fs.openSync(path.join(root.dir, kind + '.out'), 'a');
  const child = spawn(exe, args, { cwd: root.dir, env, stdio: ['ignore', out, out] });
  fs.closeSync(out);
  const exited = new Promise((r) => child.on('exit', (code, sig) => r(code === null ? sig : code)));
  let cdp;
  try {
    const target = await waitFor(async () => {
      if (child.exitCode !== null || child.signalCode !== null) return { ended: true };
      const r = await fetch(`http://127.0.0.1:${port}/json/list`);
      return (await r.json()).find((t) => t.type === 'page' && /^(http:\/\/quill-marsh\/|data:)/.test(t.url));
    }, 60000, kind + ' page on the debugging port');
    if (target.ended) throw new Error(kind + ' ended before its page showed');
    cdp = await Cdp.connect(target.webSocketDebuggerUrl);
    const playing = kind === 'launcher'
      ? "(function(){var v=window.jQuery&&jQuery('#game-screens video.bg-video:visible')[0];return !!(v&&!v.paused&&v.currentTime>0&&document.visibilityState==='visible');})()"
      : "(function(){var v=document.querySelector('video');return !!(v&&!v.paused&&v.currentTime>0);})()";
    await cdp.waitEval(playing, 60000, kind + ' video playing');
    if (minimised) {
      await cdp.eval("$('[data-action=min]').first().click(); 1");
      await cdp.waitEval("jQuery('#game-screens video.bg-video').toArray().every(function(v){return v.paused;})", 20000, 'video paused');
    }
    cdp.close();
    cdp = null;
    await sleep(10000);  // settles: the start-up work of the page and the hand-over are over
    const a = sample(child.pid);
    const t0 = Date.now();
    await sleep(seconds * 1000);
    const b = sample(child.pid);
    const wall = (Date.now() - t0) / 1000;
    return { cpu: 100 * (b.ticks - a.ticks) / TICK / wall, faults: b.faults - a.faults, hwm: b.hwm / 1024,
             wakeups: (b.wakeups - a.wakeups) / wall };
  } finally {
    if (cdp) cdp.close();
    child.kill('SIGINT');
    const r = await Promise.race([exited, sleep(20000).then(() => 'timeout')]);
    if (r === 'timeout') { child.kill('SIGKILL'); await exited; }
  }
}

const median = (a) => { const s = [...a].sort((x, y) => x - y); const n = s.length; return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2; };
const line = (r) => `${r.cpu.toFixed(2)} % of a core, ${r.wakeups.toFixed(0)} wake-ups/s, ${r.faults} page faults, peak RSS ${r.hwm.toFixed(0)} MiB`;

(async () => {
  const root = new Root(launcher);
  root.writeSettings('[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\n');
  root.bare = path.join(root.dir, 'out/Release/qm_startup_bare_view');
  fs.copyFileSync(bareView, root.bare);
  fs.chmodSync(root.bare, 0o755);
  const got = { launcher: [], bare: [] };
  let hidden;
  try {
    for (let i = 0; i < pairs; ++i) {
      for (const kind of i % 2 ? ['bare', 'launcher'] : ['launcher', 'bare']) {
        const r = await runOne(root, kind, false);
        got[kind].push(r);
        console.log(`  ${kind.padEnd(8)} video playing, window shown: ${line(r)}`);
      }
    }
    hidden = await runOne(root, 'launcher', true);
    console.log(`  launcher minimised (video paused): ${line(hidden)}`);
  } finally {
    root.remove();
  }
  const m = {};
  for (const k of ['launcher', 'bare']) {
    m[k] = { cpu: median(got[k].map((r) => r.cpu)), faults: median(got[k].map((r) => r.faults)),
             hwm: median(got[k].map((r) => r.hwm)), wakeups: median(got[k].map((r) => r.wakeups)) };
    console.log(`${k}: median ${line(m[k])}`);
  }
  console.log(`idle with the video playing, ${pairs} pairs of ${seconds} s, on cpus ${cpus()}: launcher ` +
              `${(m.launcher.cpu / m.bare.cpu).toFixed(3)} of the bare view's processor time (goal <= 1.1); ` +
              `minimised ${hidden.cpu.toFixed(2)} % of a core; ` +
              `load average ${fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);
})().catch((e) => { console.error(e); process.exit(1); });
