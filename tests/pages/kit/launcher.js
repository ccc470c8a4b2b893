// Starts the real launcher in a root folder of its own (offscreen, test mode,
// remote debugging on a free loopback port) and talks to its page through
// the DevTools protocol. Every wait is bounded.
'use strict';
const fs = require('fs');
const https = require('https');
const os = require('os');
const path = require('path');
const net = require('net');
const readline = require('readline');
const { spawn } = require('child_process');

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
    s.on('error', reject);
  });
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The launcher's own resolvers (the fallback server table and the one-off
// system lookup) go to a closed loopback port unless a test gives its own:
// no test ever asks a resolver beyond this machine.
const NO_DNS = '127.0.0.1:1';
const LOOPBACK_DNS = { QM_DNS_SERVERS: Array(7).fill(NO_DNS).join(','), QM_ARES_SERVERS: NO_DNS };

async function waitFor(fn, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn().catch(() => undefined);
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(50);
  }
}

// The processes other than this one that belong to a root folder: those
// whose program or working folder lies in it, or whose environment has the
// root's home or runtime folder (which the launcher's own children and a
// launcher it starts again inherit).
function processesOf(dir) {
  const home = 'HOME=' + dir + '/home', run = 'XDG_RUNTIME_DIR=' + dir + '/run';
  const inside = (p) => p === dir || p.startsWith(dir + '/');
  const link = (p) => { try { return fs.readlinkSync(p); } catch (e) { return ''; } };
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    let ours = inside(link(`/proc/${name}/cwd`)) || inside(link(`/proc/${name}/exe`));
    if (!ours) {
      try {
        const env = fs.readFileSync(`/proc/${name}/environ`, 'latin1').split('\0');
        ours = env.includes(home) || env.includes(run);
      } catch (e) { /* gone, or not this user's */ }
    }
    if (ours) out.push(Number(name));
  }
  return out;
}
const pause = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);

// The roots not removed yet: those a test leaves (a failed test among them)
// go when the test program ends.
const liveRoots = new Set();
process.on('exit', () => { for (const r of liveRoots) r.remove(); });

// Each root holds the mark of the process that made it ("<pid> <start
// time>", the start time telling a reused pid apart). A test program killed
// from outside (a CTest timeout) never removes its roots: the next root made
// under the same temporary folder, here or by the C++ tests' LauncherRoot,
// removes every root whose owner has ended, with the processes left of it.
// A root without the mark (being made, or kept for a look) stays.
const OWNER_FILE = 'owner';
function ownerMark(pid) {
  let stat;
  try { stat = fs.readFileSync(`/proc/${pid}/stat`, 'latin1'); } catch (e) { return ''; }
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  // fields[0] is field 3 (the state), fields[19] field 22 (the start time).
  if (fields[0] === 'Z' || fields[0] === 'X' || fields.length < 20) return '';
  return `${pid} ${fields[19]}`;
}
function sweepStale(tmp) {
  const gone = [];
  let names = [];
  try { names = fs.readdirSync(tmp); } catch (e) { return gone; }
  for (const name of names) {
    if (!name.startsWith('qm-pages-') && !name.startsWith('qm-launcher-')) continue;
    const dir = path.join(tmp, name);
    let mark = '';
    try { mark = fs.readFileSync(path.join(dir, OWNER_FILE), 'utf8').trim(); } catch (e) { continue; }
    if (!mark || ownerMark(Number(mark.split(' ')[0])) === mark) continue;
    if (removeRoot(dir, 10000)) gone.push(dir);
  }
  return gone;
}
// Removes a root once every process of it has ended: one still running (the
// engine's helpers, a launcher the launcher started again, the programs it
// started) would write into it again. Bounded; a root that stays is named
// on standard error.
function removeRoot(dir, bound) {
  const end = Date.now() + bound;
  for (;;) {
    const left = processesOf(dir);
    for (const pid of left) { try { process.kill(pid, 'SIGKILL'); } catch (e) { /* gone */ } }
    if (!left.length) {
      try { fs.rmSync(dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 250 }); } catch (e) { /* again below */ }
      if (!fs.existsSync(dir)) return true;
    }
    if (Date.now() > end) { console.error(`test root ${dir} not removed: ${left.length} process(es) of it left`); return false; }
    pause(50);
  }
}

class Root {
  constructor(launcher) {
    // Under the temporary folder (TMPDIR when set), after the roots of
    // killed tests are gone.
    sweepStale(os.tmpdir());
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-pages-'));
    fs.writeFileSync(path.join(this.dir, OWNER_FILE), ownerMark(process.pid) + '\n');
    liveRoots.add(this);
    for (const d of ['out/Release', 'run', 'home', 'data', 'cache', 'config', 'drives']) {
      fs.mkdirSync(path.join(this.dir, d), { recursive: true, mode: 0o700 });
      fs.chmodSync(path.join(this.dir, d), 0o700);
    }
    this.exe = path.join(this.dir, 'out/Release/Quillmarsh.exe');
    try { fs.linkSync(launcher, this.exe); } catch (e) { fs.copyFileSync(launcher, this.exe); fs.chmodSync(this.exe, 0o755); }
    // The installation's own files beside the program, as the build's list
    // of them names them (the list itself, the graphics probe, the
    // unpacker): copies, so that a test may replace one in its root.
    const list = path.join(path.dirname(launcher), 'installation.list');
    const listed = fs.existsSync(list) ? fs.readFileSync(list, 'utf8').split(/\r?\n/) : [];
    for (const rel of listed) {
      const name = path.posix.basename(rel);
      if (path.posix.dirname(rel) !== 'out/Release' || name === 'Quillmarsh.exe' || name === '..' || name === '.') continue;
      const from = path.join(path.dirname(launcher), name);
      if (fs.existsSync(from)) fs.copyFileSync(from, path.join(this.dir, rel));
    }
    this.cache = path.join(this.dir, 'out/Release/cache/');
  }
  writeSettings(text) { fs.writeFileSync(path.join(this.dir, 'setting.ini'), text); }
  log() { try { return fs.readFileSync(this.cache + 'qm_0.log', 'latin1'); } catch (e) { return ''; } }
  // Removes the root once every process of it has ended: one still running
  // (the engine's helpers, a launcher the launcher started again, the
  // programs it started) would write into it again. Bounded; a root that
  // stays is named on standard error.
  remove() {
    liveRoots.delete(this);
    if (process.env.QM_KEEP_TEST_ROOT) {
      // Kept for a look: no later sweep takes it.
      try { fs.unlinkSync(path.join(this.dir, OWNER_FILE)); } catch (e) { /* gone */ }
      return;
    }
    removeRoot(this.dir, 30000);
  }
  // Runs the next start under strace: every connect, sendto and sendmsg of
  // the launcher and of each process it starts goes to `file`
  // (see addressesBeyondLoopback).
  traceNetwork(file) { this.traceFile = file; }
  // The launcher's own process id (under strace, the tracer's child).
  launcherPid() {
    if (!this.child) return 0;
    if (!this.traceFile) return this.child.pid;
    try {
      const kids = fs.readFileSync(`/proc/${this.child.pid}/task/${this.child.pid}/children`, 'utf8').trim().split(/\s+/);
      return Number(kids[0]) || 0;
    } catch (e) { return 0; }
  }

  // The environment of a launcher of this root: its own user folders,
  // runtime folder and drives.
  environment(extraEnv) {
    const env = {};
    for (const [k, v] of Object.entries(process.env)) {
      if (/^(XDG_|HOME$|QT_QPA_PLATFORM$|DISPLAY$|WAYLAND_DISPLAY$|QTWEBENGINE_REMOTE_DEBUGGING$|QM_)/.test(k)) continue;
      env[k] = v;
    }
    Object.assign(env, {
      XDG_RUNTIME_DIR: this.dir + '/run', HOME: this.dir + '/home', XDG_DATA_HOME: this.dir + '/data',
      XDG_CACHE_HOME: this.dir + '/cache', XDG_CONFIG_HOME: this.dir + '/config', QM_DRIVE_ROOT: this.dir + '/drives',
      QT_QPA_PLATFORM: 'offscreen', QM_MESSAGE_BOX_AUTO: '1'
    }, LOOPBACK_DNS, extraEnv || {});
    if (process.getuid && process.getuid() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
    return env;
  }

  // Another start of this root's launcher as a player starts it (no test
  // mode); answers its exit code or signal, or 'timeout' (then it is killed).
  async startAgain(args, extraEnv, ms) {
    const out = fs.openSync(path.join(this.dir, 'launcher-again.out'), 'a');
    const child = spawn(this.exe, args || [], { cwd: this.dir, env: this.environment(extraEnv), stdio: ['ignore', out, out] });
    fs.closeSync(out);
    const exited = new Promise((r) => child.on('exit', (code, sig) => r(code === null ? sig : code)));
    let timer;
    const r = await Promise.race([exited, new Promise((res) => { timer = setTimeout(() => res('timeout'), ms || 30000); })]);
    clearTimeout(timer);
    if (r === 'timeout') { child.kill('SIGKILL'); await exited; }
    return r;
  }

  async start(args, extraEnv) {
    // A debugging port given in extraEnv is the one to talk to.
    const given = extraEnv && extraEnv.QM_REMOTE_DEBUGGING_PORT;
    const port = given ? Number(given) : await freePort();
    const env = this.environment(Object.assign({ QM_REMOTE_DEBUGGING_PORT: String(port) }, extraEnv || {}));
    const out = fs.openSync(path.join(this.dir, 'launcher.out'), 'a');
    const argv = ['--test-mode', ...args];
    this.child = this.traceFile
      ? spawn('strace', ['-f', '-qq', '-e', 'trace=connect,sendto,sendmsg', '-e', 'signal=none', '-o', this.traceFile,
        this.exe, ...argv], { cwd: this.dir, env, stdio: ['ignore', out, out] })
      : spawn(this.exe, argv, { cwd: this.dir, env, stdio: ['ignore', out, out] });
    this.exited = new Promise((r) => this.child.on('exit', (code, sig) => r(code === null ? sig : code)));
    this.port = port;
    const target = await waitFor(async () => {
      if (this.child.exitCode !== null || this.child.signalCode !== null) return { ended: true };
      const r = await fetch(`http://127.0.0.1:${port}/json/list`);
      const list = await r.json();
      return list.find((t) => t.type === 'page' && /^http:\/\/quill-marsh\//.test(t.url));
    }, 120000, 'the launcher page on the debugging port');
    if (target.ended) {
      throw new Error('the launcher ended before its page showed: ' +
                      fs.readFileSync(path.join(this.dir, 'launcher.out'), 'utf8').slice(-2000));
    }
    this.cdp = await Cdp.connect(target.webSocketDebuggerUrl);
    return this.cdp;
  }

  async stop() {
    if (!this.child) return;
    if (this.cdp) this.cdp.close();
    // strace holds fatal signals back: the launcher itself is told to end.
    const pid = this.launcherPid();
    if (pid) process.kill(pid, 'SIGINT');
    let timer;
    const r = await Promise.race([this.exited, new Promise((res) => { timer = setTimeout(() => res('timeout'), 30000); })]);
    clearTimeout(timer);
    if (r === 'timeout') {
      if (this.traceFile && pid) { try { process.kill(pid, 'SIGKILL'); } catch (e) { /* gone */ } }
      this.child.kill('SIGKILL');
      await this.exited;
    }
    this.child = null;
  }
}

class Cdp {
  static connect(url) {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(url);
      const c = new Cdp(ws);
      ws.onopen = () => resolve(c);
      ws.onerror = (e) => reject(new Error('DevTools connection failed'));
    });
  }
  constructor(ws) {
    this.ws = ws; this.id = 0; this.pending = new Map(); this.listeners = [];
    this.errors = [];
    ws.onmessage = (m) => {
      const msg = JSON.parse(m.data);
      if (msg.id && this.pending.has(msg.id)) {
        const { resolve, reject, timer } = this.pending.get(msg.id);
        this.pending.delete(msg.id);
        clearTimeout(timer);
        if (msg.error) reject(new Error(msg.error.message)); else resolve(msg.result);
        return;
      }
      if (msg.method === 'Runtime.exceptionThrown') {
        const d = msg.params.exceptionDetails;
        this.errors.push('exception: ' + ((d.exception && d.exception.description) || d.text) + ' at ' + d.url + ':' + d.lineNumber);
      } else if (msg.method === 'Runtime.consoleAPICalled' && msg.params.type === 'error') {
        this.errors.push('console.error: ' + msg.params.args.map((a) => a.value || a.description).join(' '));
      } else if (msg.method === 'Log.entryAdded' && msg.params.entry.level === 'error') {
        this.errors.push('log: ' + msg.params.entry.text + ' ' + (msg.params.entry.url || ''));
      }
      for (const l of this.listeners) l(msg);
    };
  }
  send(method, params) {
    const id = ++this.id;
    this.ws.send(JSON.stringify({ id, method, params: params || {} }));
    return new Promise((resolve, reject) => {
      // The bound goes with the answer, and is unreferenced: a finished test
      // does not wait for it.
      const timer = setTimeout(() => { if (this.pending.delete(id)) reject(new Error(method + ' timed out')); }, 60000).unref();
      this.pending.set(id, { resolve, reject, timer });
    });
  }
  async eval(expr, awaitPromise) {
    const r = await this.send('Runtime.evaluate', { expression: expr, returnByValue: true, awaitPromise: !!awaitPromise });
    if (r.exceptionDetails) throw new Error('evaluate failed: ' + (r.exceptionDetails.exception ? r.exceptionDetails.exception.description : r.exceptionDetails.text));
    return r.result.value;
  }
  async waitEval(expr, ms, what) { return waitFor(() => this.eval(expr), ms, what || expr); }
  // The main page's start-up done (window.startupDone): its init, the first
  // folder check of every game in the list and the folder scan of a first
  // start, whose dialog stands in front of the page while it runs. Every test
  // of the main page waits for it before it acts.
  // The first-use guides (each shown once per machine) are not part of the
  // tests that do not ask for them (opt.guides): once start-up is done both
  // count as shown and a guide already open is closed, so that no guide
  // comes up over the page later while a test acts.
  async startupDone(ms, what, opt) {
    const done = await this.waitEval('!!window.startupDone', ms || 60000, what || 'the main page\'s start-up done');
    if (!(opt && opt.guides)) await this.noGuides();
    return done;
  }
  // Both first-use guides count as shown; one already open is closed.
  async noGuides() {
    return this.eval(`(function(){ if (!window.util || !util.config) return 1; util.config.set('vrb.showUserGuide', '1,1');
      if (window.LayerManager && LayerManager.checkExist('../html/guide.html')) LayerManager.hide('../html/guide.html'); return 1; })()`);
  }
  // A real left press and release of the mouse at the middle of the element,
  // which must be in front there (not under another layer).
  async pressMouse(selector) {
    const at = await this.eval(`(function(){ var e = document.querySelector(${JSON.stringify(selector)}); if (!e) return null;
      var b = e.getBoundingClientRect(), x = b.left + b.width / 2, y = b.top + b.height / 2, hit = document.elementFromPoint(x, y);
      return hit && (hit === e || e.contains(hit)) ? [x, y] : null; })()`);
    if (!at) throw new Error(selector + ' not in front');
    for (const type of ['mousePressed', 'mouseReleased']) await this.send('Input.dispatchMouseEvent', { type, x: at[0], y: at[1], button: 'left', clickCount: 1 });
  }
  close() { try { this.ws.close(); } catch (e) { /* */ } }
}

// Page script: from now on window.__sounds keeps a note of every media element
// asked to play a source matching `pattern` (a RegExp; the call goes on
// unchanged): its source, its volume, whether its own "playing" or "ended"
// came, and its error code. The sound elements of the page never join the
// document, so this is where a test sees them. Running it again empties the
// notes and takes the new pattern.
function soundNotes(pattern) {
  return `(function(){
    window.__sounds = []; window.__soundPattern = ${String(pattern)};
    if (window.__playSpy) return 1;
    var play = HTMLMediaElement.prototype.play;
    window.__playSpy = true;
    HTMLMediaElement.prototype.play = function () {
      var a = this, note = { src: String(a.getAttribute('src') || ''), volume: a.volume, started: false, error: null };
      if (window.__soundPattern.test(note.src)) {
        window.__sounds.push(note);
        a.addEventListener('playing', function () { note.started = true; });
        a.addEventListener('ended', function () { note.started = true; });
        a.addEventListener('error', function () { note.error = a.error ? a.error.code : -1; });
      }
      return play.apply(this, arguments);
    };
    return 1; })()`;
}

// The lines of a trace (Root.traceNetwork) whose address lies beyond this
// machine: IPv4 outside 127.0.0.0/8, IPv6 other than ::1 or a mapped
// 127.0.0.0/8 address. Local sockets and netlink carry no such address.
function addressesBeyondLoopback(text) {
  return text.split('\n').filter((line) =>
    [...line.matchAll(/inet_addr\("([^"]*)"\)/g)].some((m) => !/^127\./.test(m[1])) ||
    [...line.matchAll(/inet_pton\(AF_INET6, "([^"]*)"/g)].some((m) => !/^(::1|::ffff:127\.[\d.]+)$/.test(m[1])));
}

// Starts the services double (tests/services/services_double.py) on a free
// loopback port with its state in `state`; resolves with the child, its
// address and its authority's certificate file once it has said both.
// extraArgs go to the double (for example --game-programs).
function startServices(source, state, extraArgs) {
  return new Promise((resolve, reject) => {
    const child = spawn('python3', [path.join(source, 'tests/services/services_double.py'), '--port', '0', '--state', state,
      ...(extraArgs || [])],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    const got = {};
    const timer = setTimeout(() => reject(new Error('services double did not start')), 60000);
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const m = /^(address|ca)=(.*)$/.exec(line);
      if (m) got[m[1]] = m[2];
      if (got.address && got.ca) { clearTimeout(timer); resolve({ child, ...got }); }
    });
    child.on('exit', () => reject(new Error('services double exited')));
  });
}

// A control request to the services double (its routes under "/_"): method,
// route and a JSON body; resolves with the reply's text. Any status other
// than 2xx rejects unless opt.anyStatus.
function serviceControl(services, method, route, body, opt) {
  const [host, port] = services.address.split(':');
  const data = body === undefined || body === null ? Buffer.alloc(0) : Buffer.from(JSON.stringify(body));
  return new Promise((resolve, reject) => {
    const req = https.request({ host, port: Number(port), method, path: route, servername: 'api.quill-marsh.example',
      ca: fs.readFileSync(services.ca), timeout: 10000,
      headers: { Host: 'api.quill-marsh.example', 'Content-Type': 'application/json', 'Content-Length': data.length } }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { text += c; });
      res.on('end', () => ((opt && opt.anyStatus) || (res.statusCode >= 200 && res.statusCode < 300)
        ? resolve(text) : reject(new Error(route + ': ' + res.statusCode))));
    });
    req.on('error', reject);
    req.on('timeout', () => req.destroy(new Error('control call timed out')));
    if (data.length) req.write(data);
    req.end();
  });
}

// The game program doubles (tests/services/game) in one folder: what each
// start recorded, what each said on the channel, and the files that steer it.
function gameDoubles(bin) {
  const read = (name, ext) => { try { return fs.readFileSync(path.join(bin, name + '.' + ext), 'utf8'); } catch (e) { return ''; } };
  return {
    calls: (name) => { try { return read(name, 'calls').split('\n').filter(Boolean).map((l) => JSON.parse(l)); } catch (e) { return []; } },
    channel: (name) => read(name, 'channel'),
    steer: (name, ext, text) => {
      const file = path.join(bin, name + '.' + ext);
      if (text === null || text === undefined) { fs.rmSync(file, { force: true }); return; }
      fs.mkdirSync(bin, { recursive: true });
      fs.writeFileSync(file, text);
    }
  };
}

// Writes a file, making its folder first.
function writeFile(p, text) {
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, text);
}

// The root of a test that needs the launcher and the game program double:
// null (with the test 'launcher built' skipped) while either is not built.
function builtRoot(launcher, gameDouble) {
  if (!fs.existsSync(launcher) || !fs.existsSync(gameDouble)) {
    require('node:test')('launcher built', { skip: 'launcher or game double not built' }, () => {});
    return null;
  }
  return new Root(launcher);
}

// The main game's programs, each a copy of the game program double.
const GAME_PROGRAMS = ['wcx_patcher.exe', 'QuorvRunnerNG.exe', 'GameShelfHost.exe', 'ClientRepair.exe'];

// The main game's home on one of a root's drives (opt.home, below the root).
// make() gives it the game's programs, its version "01-02-03-04-05", an
// updater setting without a server list, the settings template (DirectX 12
// with DLSS 3), the folders
// artist/res and patch (but with { patch: false }), and has the updater
// report under the main game's product id; a test adds its own files after.
function demoGameHome(root, gameDouble, opt) {
  const home = path.join(root.dir, (opt && opt.home) || 'drives/d/Games/Wcx');
  const bin = path.join(home, 'program/bin/Release64');
  const settingsXml = path.join(home, 'program/wcx_setting.xml');
  function make(o) {
    fs.mkdirSync(bin, { recursive: true });
    for (const name of GAME_PROGRAMS) fs.copyFileSync(gameDouble, path.join(bin, name));
    writeFile(path.join(home, 'version.txt'), '01-02-03-04-05\r\n');
    writeFile(path.join(home, 'wcx_patcher.ini'), '[PubServerList]\nurl=https://list.invalid/\n[URL]\nserver_list_url=\n');
    // DirectX 12 with DLSS 3: the start's DirectX 11 advice stays away
    // unless a test writes settings that call for it.
    writeFile(path.join(home, 'program/settingTemplate.xml'), '<GameConfig>\n\t<Graphics>\n\t\t<RenderLevel value="2"/>\n\t\t<DlssV3 value="1"/>\n\t</Graphics>\n</GameConfig>');
    fs.mkdirSync(path.join(home, 'artist/res'), { recursive: true });
    if (!o || o.patch !== false) fs.mkdirSync(path.join(home, 'patch'), { recursive: true });
    gameDoubles(bin).steer('wcx_patcher.exe', 'product', '6');
  }
  return { home, bin, settingsXml, make };
}

// A page script that puts a fake queue under a page clock object (`clock`, an
// expression such as "Launcher.clock"): timers of opt.from ms and more wait
// until window[opt.name].advance(ms) moves time on; shorter ones stay real.
// With opt.frozen the clock's now moves only with advance.
function fakeClockScript(clock, opt) {
  const name = opt.name || '__fake', start = opt.frozen ? 'base' : 'Date.now()';
  return `(function(){
  if (window.${name}) return true;
  var clock = ${clock}, real = { set: clock.set, clear: clock.clear }, q = [], offset = 0, seq = 0, base = Date.now();
  clock.set = function (fn, ms) { if (ms < ${opt.from}) return real.set(fn, ms); var id = '${name}' + (++seq); q.push({ id: id, fn: fn, due: ${start} + offset + ms }); return id; };
  clock.clear = function (t) { if (typeof t === 'string') q = q.filter(function (x) { return x.id !== t; }); else real.clear(t); };
  clock.now = function () { return ${start} + offset; };
  window.${name} = { advance: function (ms) {
    offset += ms;
    var now = ${start} + offset, due = q.filter(function (x) { return x.due <= now; }).sort(function (a, b) { return a.due - b.due; });
    q = q.filter(function (x) { return x.due > now; });
    due.forEach(function (x) { x.fn(); });
    return due.length; } };
  return true; })()`;
}

// The one-time repair notice that follows the main game's first completed
// update (or first failure): marked as seen, and closed when it is up. The
// paging-file checks that follow it are silenced on this machine too, so
// that a test not about them does not depend on the machine's swap. Called
// by tests that are not about these once the main game has been checked.
function seenRepairNotice(cdp) {
  return cdp.eval(`(function(){ util.config.set('repair.notice', 1); util.config.set('memory.nomore', 1);
    var d = Model.current();
    if (d && d.$el && d.$el.find('.model-body').text().indexOf('如果发生无法进入游戏') === 0) d.$el.find('.model-buttons .btn').first().click();
    return 1; })()`);
}

// Page script (a function of the game code): the boxes of the screen's band
// as the player sees them. Every shown element of the band's left part that
// holds text of its own, and the bar's track: `cut` names a text that does
// not show whole (its content wider or taller than its box, an ellipsis
// included), `outside` one that leaves the left part or the band, `overlaps`
// two that cover each other; `bar` is the track's width, `room` the band's
// width beside its right part, `pause` the top of the pause (or resume) link.
const BAND_BOXES = `function (code) {
  var $s = $('#screen-' + code), left = $s.find('.band-left')[0], band = $s.find('.screen-band')[0].getBoundingClientRect();
  var L = left.getBoundingClientRect(), R = $s.find('.band-right')[0].getBoundingClientRect();
  var out = { cut: [], outside: [], overlaps: [], bar: 0, room: Math.round(R.left - band.left), pause: null, texts: [] }, boxes = [];
  function shown(e) { var r = e.getBoundingClientRect(), st = getComputedStyle(e); return r.width > 0 && r.height > 0 && st.visibility !== 'hidden' && st.display !== 'none'; }
  function name(e) { return e.tagName.toLowerCase() + '.' + String(e.className).trim().split(/\\s+/).join('.'); }
  left.querySelectorAll('*').forEach(function (e) {
    if (!shown(e)) return;
    var own = [].some.call(e.childNodes, function (n) { return n.nodeType === 3 && n.textContent.trim(); });
    var track = e.classList.contains('progress-track');
    if (!own && !track) return;
    var r = e.getBoundingClientRect(), text = e.textContent.trim();
    if (track) out.bar = Math.round(r.width); else out.texts.push(text);
    if (own && (e.scrollWidth > e.clientWidth + 0.5 || e.scrollHeight > e.clientHeight + 1)) out.cut.push(name(e) + ': ' + text);
    if (r.left < L.left - 0.5 || r.right > L.right + 0.5 || r.top < band.top - 0.5 || r.bottom > band.bottom + 0.5) out.outside.push(name(e) + ': ' + text);
    if (/install-(pause|resume)/.test(e.className)) out.pause = Math.round(r.top - band.top);
    boxes.push({ e: e, r: r, n: name(e) + (text ? ' "' + text + '"' : '') });
  });
  for (var i = 0; i < boxes.length; ++i) for (var j = i + 1; j < boxes.length; ++j) {
    var a = boxes[i], b = boxes[j];
    if (a.e.contains(b.e) || b.e.contains(a.e)) continue;
    if (Math.min(a.r.right, b.r.right) - Math.max(a.r.left, b.r.left) > 0.5 && Math.min(a.r.bottom, b.r.bottom) - Math.max(a.r.top, b.r.top) > 0.5)
      out.overlaps.push(a.n + ' / ' + b.n);
  }
  return out;
}`;

// The state page-test cases share, handed to the cases' keeper (cases.js):
// the page store and the open layers and dialogs of the launcher's page
// (opt.cdp: the page's Cdp now, as a case may start the launcher again), the
// settings files (opt.files, with the launcher's setting.ini), the game
// program doubles' steering files (opt.bin) and the services double's
// steered state (opt.services: the double now).
// The game's programs of a root running now (its doubles in the game homes
// and in the doubles' folder, not the launcher's own installation): pid and
// name, only those named when names are given.
function gamePrograms(root, names) {
  const out = [];
  for (const pid of processesOf(root.dir)) {
    let exe = '';
    try { exe = fs.readlinkSync(`/proc/${pid}/exe`); } catch (e) { continue; }
    if (!exe.startsWith(root.dir + '/') || exe.startsWith(root.dir + '/out/') || !/\.exe$/i.test(exe)) continue;
    const name = path.basename(exe);
    if (!names || names.includes(name)) out.push({ pid, name });
  }
  return out;
}
// Resolves once none of the named programs of the root runs (an updater
// stays a while after a check that started no update); bounded.
const programsEnded = (root, names, ms) => waitFor(async () => !gamePrograms(root, names).length, ms || 40000, names.join(', ') + ' ended');

// The services double's steered state as a case found it, put back when
// the case ends (for a case that steers it on purpose).
async function servicesKept(t, services) {
  const was = JSON.parse(await serviceControl(services, 'GET', '/_state'));
  t.after(() => serviceControl(services, 'PUT', '/_state', was));
}

const STEER = /\.(stay|reports|product|exit|refuse|advice)$/;
// The session's "window inactive" mark is the window's live state, not
// stored data: put back from a baseline read while inactive, it would
// silence the page's sounds in later cases.
const PAGE_STORE = `(function () {
  var live = { 'vrb.disableMedia': 1 };
  var store = function (st, sealed) { var out = {}; if (!st) return out;
    for (var i = 0; i < st.length; ++i) { var k = st.key(i); if (!sealed && live[k]) continue;
      out[k] = sealed && window.util && util.isProtectedKey && util.isProtectedKey(k) ? util.config.get(k, null) : st.getItem(k); }
    return out; };
  return { local: store(window.localStorage, true), session: store(window.sessionStorage, false) };
})()`;
const PAGE_LAYERS = `(function () {
  return { layers: window.LayerManager ? LayerManager.all().map(function (l) { return l.src; }) : [],
    dialogs: window.Model ? Model.count() : 0 };
})()`;
function storeRestore(was) {
  return `(function (was) {
  var live = { 'vrb.disableMedia': 1 };
  var put = function (st, sealed, want) { if (!st) return; var keys = [], i;
    for (i = 0; i < st.length; ++i) if (sealed || !live[st.key(i)]) keys.push(st.key(i));
    keys.forEach(function (k) { if (!(k in want)) { if (sealed && util.isProtectedKey(k)) util.config.set(k, null); else st.removeItem(k); } });
    Object.keys(want).forEach(function (k) { if (want[k] === null) return;
      if (sealed && util.isProtectedKey(k)) { if (util.config.get(k, null) !== want[k]) util.config.set(k, want[k]); }
      else if (st.getItem(k) !== want[k]) st.setItem(k, want[k]); }); };
  put(window.localStorage, true, was.local); put(window.sessionStorage, false, was.session);
  return 1;
})(${JSON.stringify(was)})`;
}
function layersRestore(was) {
  return `(function (was) {
  if (window.LayerManager) LayerManager.all().slice().reverse().forEach(function (l) { if (was.layers.indexOf(l.src) < 0) LayerManager.hide(l); });
  while (window.Model && Model.count() > was.dialogs) Model.current().destroy();
  return 1;
})(${JSON.stringify(was)})`;
}
function keepLauncherState(test, root, opt) {
  opt = opt || {};
  const files = [path.join(root.dir, 'setting.ini'), ...(opt.files || [])];
  if (opt.cdp) {
    const onPage = (expr, restore) => [async () => {
      const cdp = opt.cdp();
      return cdp && root.child ? cdp.eval(expr) : 'no launcher';
    }, async (was) => {
      const cdp = opt.cdp();
      if (was !== 'no launcher' && cdp && root.child) await cdp.eval(restore(was));
    }];
    // Closing what the start had open leaves nothing behind.
    test.keep('the open layers and dialogs', ...onPage(PAGE_LAYERS, layersRestore), {
      accept: (was, now) => was !== 'no launcher' && now !== 'no launcher' && now.dialogs <= was.dialogs &&
        now.layers.every((l) => was.layers.includes(l))
    });
    test.keep('the page store', ...onPage(PAGE_STORE, storeRestore), { quiet: true });
  }
  test.keep('the settings files', () => files.map((f) => { try { return fs.readFileSync(f, 'latin1'); } catch (e) { return null; } }),
    (was) => files.forEach((f, i) => {
      if (was[i] === null) fs.rmSync(f, { force: true }); else writeFile(f, Buffer.from(was[i], 'latin1'));
    }), { quiet: true });
  if (opt.bin) {
    // The game's programs a case started and left running (a client that
    // stays): ended, and the case fails.
    test.keep('the game programs running', () => gamePrograms(root).map((p) => p.name).sort(), async (was) => {
      const extra = gamePrograms(root).filter((p) => !was.includes(p.name));
      for (const p of extra) { try { process.kill(p.pid, 'SIGTERM'); } catch (e) { /* gone */ } }
      await waitFor(async () => extra.every((p) => !fs.existsSync('/proc/' + p.pid)), 10000, 'the game programs a case left to end');
    });
    test.keep('the game doubles\' steering', () => {
      const out = {};
      let names = [];
      try { names = fs.readdirSync(opt.bin).filter((n) => STEER.test(n)).sort(); } catch (e) { /* no folder yet */ }
      for (const n of names) out[n] = fs.readFileSync(path.join(opt.bin, n), 'utf8');
      return out;
    }, (was) => {
      let names = [];
      try { names = fs.readdirSync(opt.bin).filter((n) => STEER.test(n)); } catch (e) { /* */ }
      for (const n of names) if (!(n in was)) fs.rmSync(path.join(opt.bin, n), { force: true });
      for (const n of Object.keys(was)) writeFile(path.join(opt.bin, n), was[n]);
    });
  }
  if (opt.services) {
    test.keep('the services double', async () => {
      const services = opt.services();
      return services ? JSON.parse(await serviceControl(services, 'GET', '/_state')) : null;
    }, async (was) => {
      const services = opt.services();
      if (was && services) await serviceControl(services, 'PUT', '/_state', was);
    });
  }
}

module.exports = { keepLauncherState, gamePrograms, programsEnded, servicesKept, Root, Cdp, processesOf, waitFor, seenRepairNotice, sleep, soundNotes, LOOPBACK_DNS, addressesBeyondLoopback, startServices, serviceControl, gameDoubles, fakeClockScript,
  writeFile, builtRoot, demoGameHome, BAND_BOXES };
