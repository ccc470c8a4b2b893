// What the road's steps share: a launcher root with the services double
// beside it (the demo game ships the game program doubles), and the ways the
// page tests drive each page (tests/pages/*), gathered in one place.
'use strict';
const assert = require('node:assert');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { Root, waitFor, sleep, startServices, serviceControl, gameDoubles, seenRepairNotice } = require('../pages/kit/launcher');

const BASE = 'http://quill-marsh/ui/';
const DEMO = 'demo@quill-marsh.example';
const DEMO_PASSWORD = 'marsh-demo-2024';
const DEMO_DIGEST = crypto.createHash('md5').update(DEMO_PASSWORD).digest('hex');
const TARGET = 'E:\\Games\\雾川行\\';
const md5 = (data) => crypto.createHash('md5').update(data).digest('hex');
// A bound that does not keep the process alive once everything else is done.
const bound = (ms) => new Promise((resolve) => setTimeout(() => resolve('timeout'), ms).unref());
const write = (p, text) => { fs.mkdirSync(path.dirname(p), { recursive: true }); fs.writeFileSync(p, text); };

// Every regular file under dir: { relative path: md5 }.
function digests(dir, skip) {
  const out = {};
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      const rel = path.relative(dir, p).split(path.sep).join('/');
      if (skip && skip(rel)) continue;
      if (e.isDirectory()) walk(p);
      else if (e.isFile()) out[rel] = md5(fs.readFileSync(p));
    }
  };
  if (fs.existsSync(dir)) walk(dir);
  return out;
}

// The keys of setting.ini's Global section (the run's "status" apart).
function settings(root) {
  const text = fs.readFileSync(path.join(root.dir, 'setting.ini'), 'latin1');
  const out = {};
  let section = '';
  for (const line of text.split(/\r?\n/)) {
    const s = /^\[(.*)\]$/.exec(line);
    if (s) { section = s[1]; continue; }
    const m = /^([^=]+)=(.*)$/.exec(line);
    if (m) out[section + '.' + m[1]] = m[2];
  }
  return out;
}

class Road {
  constructor(launcher, source, gameDouble, screen) {
    this.source = source;
    this.gameDouble = gameDouble;
    this.screen = screen;
    this.root = new Root(launcher);
    this.state = path.join(this.root.dir, 'services');
    this.answerFile = path.join(this.root.dir, 'dialog-answer');
    this.games = path.join(this.root.dir, 'drives/e/Games');
    this.target = path.join(this.games, '雾川行');
    this.bin = path.join(this.target, 'program/bin/Release64');
    this.doubles = gameDoubles(this.bin);
    this.cdp = null;
  }

  // `servicesArgs`: more switches of the double (e.g. its download pace).
  async begin(servicesArgs) {
    this.services = await startServices(this.source, this.state, ['--game-programs', this.gameDouble, ...(servicesArgs || [])]);
    fs.mkdirSync(this.games, { recursive: true });
    this.root.writeSettings('[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\n');
  }

  async end() {
    const child = this.root.child;
    if (child) {
      if (this.cdp) this.cdp.close();
      child.kill('SIGINT');
      if (await Promise.race([this.root.exited, bound(30000)]) === 'timeout') { child.kill('SIGKILL'); await this.root.exited; }
      this.root.child = null;
    }
    if (this.services) {
      const double = this.services.child;
      const gone = double.exitCode !== null || double.signalCode !== null ? Promise.resolve()
        : new Promise((resolve) => double.once('exit', resolve));
      double.kill('SIGTERM');
      if (await Promise.race([gone, bound(10000)]) === 'timeout') double.kill('SIGKILL');
    }
    this.root.remove();
  }

  // The launcher in test mode on the road's screen; resolves once the main
  // page is ready. `onSpawn` runs while the launcher comes up.
  async start() {
    this.cdp = await this.root.start(['--url=' + BASE + 'html/main.html'], this.launcherEnv());
    await this.cdp.send('Runtime.enable');
    await this.cdp.send('Page.enable');
    // A player's road meets the first-use guides as a player does.
    await this.cdp.startupDone(60000, 'the main page ready', { guides: true });
    return this.cdp;
  }

  // The environment of the road's launchers (the double, the dialog answers, the screen).
  launcherEnv() {
    return Object.assign({ QM_SERVICE_HOSTS: this.services.address, QM_SERVICE_CA_FILE: this.services.ca,
      QM_DIALOG_ANSWER_FILE: this.answerFile, QM_DOWNLOADER_LISTEN: '127.0.0.1:0' }, this.screen.env());
  }

  // A control call to the double (loopback, its own authority).
  control(method, route, body) { return serviceControl(this.services, method, route, body); }

  async requests(filter) { return JSON.parse(await this.control('GET', '/_log')).requests.filter(filter || (() => true)); }

  // --- the game program doubles in the installed home ---
  calls(name) { return this.doubles.calls(name); }
  channel(name) { return this.doubles.channel(name); }
  steer(name, ext, text) { this.doubles.steer(name, ext, text); }
  // The installed game's files: the programs' own records, crash archives,
  // the download line's record and the launcher's copy of itself that the
  // main game's module keeps in the home after each update ("VRB\", live
  // profile included) apart.
  installed() {
    return digests(this.target, (rel) => /\.(calls|channel)$/.test(rel) || /^(artist|VRB)(\/|$)/.test(rel) || /^\.r2uvadirod/.test(rel));
  }
  // The demo game as published, and the release the repair tool follows.
  source_() { return digests(path.join(this.state, 'p2p-src/ku')); }
  release() { return digests(path.join(this.state, 'update/release-ku')); }

  // --- the page ---
  eval(expr, awaitPromise) { return this.cdp.eval(expr, awaitPromise); }
  waitEval(expr, ms, what) { return this.cdp.waitEval(expr, ms, what); }
  probe(code) {
    code = code || 'ku';
    return this.eval(`(function(){
      var c = Launcher.get('${code}'), $s = $('#screen-${code}'), $b = $s.find('.btn-action');
      return { state: c.state(), button: $b.text(), action: $b.attr('data-action'), text: $s.find('.screen-state').text(),
               path: c.gamePath, local: $s.find('.version-local').text(), latest: $s.find('.version-latest').text(),
               dialogs: $('.model:not(.tip) .model-body').map(function(){ return this.textContent; }).get() };
    })()`);
  }
  // A game that is ready has been checked: the one-time repair notice that
  // follows its first completed update is closed, as the player closes it
  // (the paging-file checks after it are silenced: they depend on the
  // machine's swap, not on the road).
  waitState(s, ms, code) {
    code = code || 'ku';
    return this.waitEval(`Launcher.get('${code}') && Launcher.get('${code}').state() === ${JSON.stringify(s)}`, ms || 30000, 'the screen ' + s)
      .catch(async (e) => { throw new Error(e.message + ': ' + JSON.stringify(await this.probe(code).catch(() => null))); })
      .then(async (v) => { if (s === 'ready') await seenRepairNotice(this.cdp); return v; });
  }
  // The game list down the left: [code, name] of each entry shown.
  gameList() {
    return this.eval("$('#game-list .game-item:not(.hidden)').map(function(){ return [[$(this).attr('data-game'), $(this).find('.game-name').text()]]; }).get()");
  }
  click(selector) {
    return this.eval(`(function(){ var e = document.querySelector(${JSON.stringify(selector)}); if (!e) return false; e.click(); return true; })()`);
  }
  dialogButton(text) {
    return this.eval(`(function(){
      var b = [].slice.call(document.querySelectorAll('.model .model-buttons .btn')).filter(function(x){ return x.textContent === ${JSON.stringify(text)}; })[0];
      if (!b) return false; b.click(); return true; })()`);
  }
  dialogs() { return this.eval("$('.model:not(.tip) .model-body').map(function(){ return this.textContent; }).get()"); }
  closeDialogs() { return this.eval("$('.model .model-close').each(function(){ this.click(); }); 1"); }
  signedIn() { return this.eval('util.config.getSignInAccount()'); }

  // A layer page by its id (tests/pages/secondary): opened, ready, closed.
  frame(id) { return `document.querySelector('iframe[data-layer="${id}"]')`; }
  async open(src, id, readyExpr) {
    await this.eval(`LayerManager.show(${JSON.stringify(src)}); 1`);
    await this.waitEval(`(function(){ var f = ${this.frame(id)}; if (!f) return false; var W = f.contentWindow, $ = W.jQuery;
      return !!(W.jQuery && W.document.readyState === 'complete' && (${readyExpr})); })()`, 30000, 'the ' + id + ' page');
  }
  inFrame(id, body) { return this.eval(`(function(W){ var $ = W.jQuery; ${body} })(${this.frame(id)}.contentWindow)`); }
  closed(id) { return this.waitEval(`!${this.frame(id)} && !LayerManager.find(${JSON.stringify(id)})`, 20000, id + ' closed'); }

  // --- sign-in (tests/pages/login) ---
  get loginFrame() { return "document.querySelector('iframe.login-frame')"; }
  loginShown() {
    return this.waitEval(`(function(){ var f = ${this.loginFrame}; return !!(f && f.contentWindow.Login && f.contentWindow.Login.ready); })()`, 30000, 'the login page');
  }
  loginGone() { return this.waitEval(`!${this.loginFrame} && !LayerManager.checkExist('../html/login.html')`, 30000, 'the login page closed'); }
  loginError() { return this.eval(`${this.loginFrame}.contentWindow.jQuery('#login-error').text()`); }
  signIn(user, password) {
    return this.eval(`(function(){ var $ = ${this.loginFrame}.contentWindow.jQuery;
      $('#username').val(${JSON.stringify(user)}).trigger('input');
      $('#password').val(${JSON.stringify(password)}).trigger('input');
      ['agree', 'auto-login'].forEach(function (id) { if (!$('#' + id).prop('checked')) $('#' + id).prop('checked', true).trigger('change'); });
      $('#login-submit').click(); return true; })()`);
  }
  loginIdle() { return this.waitEval(`!${this.loginFrame}.contentWindow.Login.busy`, 30000, 'the account check answered'); }

  // --- the install page (tests/pages/install) ---
  inInstall(js) {
    return this.eval(`(function(){
      var f = document.querySelector('iframe.install-frame');
      if (!f || !f.contentWindow || !f.contentWindow.document.body || !f.contentWindow.document.body.classList.contains('install-ready')) return null;
      var w = f.contentWindow, $ = w.jQuery, d = w.document;
      return (${js});
    })()`);
  }
  async openInstall() {
    // A click before the main game's state is known would do something else.
    await waitFor(() => this.eval("(function(){ var $b = $('#screen-ku .btn-action'); return $b.attr('data-action') === 'install' && !$b.prop('disabled'); })()"),
      60000, 'the install button');
    assert.ok(await this.click('#screen-ku .btn-action'));
    await waitFor(() => this.inInstall('true'), 60000, 'the install page');
    await waitFor(() => this.inInstall("$('#install-path').val() !== '' && $('#install-free').text() !== ''"), 30000, 'the default folder');
  }
  // Chooses E:\Games through the folder dialog (answered by a file) and starts.
  async chooseAndStart() {
    fs.writeFileSync(this.answerFile, this.games + '\n');
    await this.inInstall("(d.getElementById('install-browse').click(), 1)");
    await waitFor(() => this.inInstall(`$('#install-path').val() === ${JSON.stringify(TARGET)}`), 10000, 'the chosen folder');
    await this.inInstall("($('input[name=edition][value=ku]').prop('checked', true).trigger('change'), $('#agree').prop('checked', true).trigger('change'), d.getElementById('install-start').click(), 1)");
    await waitFor(async () => (await this.eval("document.querySelectorAll('iframe.install-frame').length")) === 0, 10000, 'the install page closed');
  }
  recordInstall(code) {
    return this.eval(`window.__install = []; $(window).off('gameInstalling.e2e').on('gameInstalling.e2e', function (e, d) {
      if (d.game === ${JSON.stringify(code || 'ku')}) window.__install.push([d.state, d.percent]); }); 1`);
  }
  // Every text the game's band shows, in order, sampled by the page itself
  // (window.__band); stopped by stopBand().
  recordBand(code) {
    return this.eval(`(function(){ window.__band = []; clearInterval(window.__bandTimer);
      window.__bandTimer = setInterval(function () {
        var t = $('#screen-${code} .screen-progress .progress-text').text();
        if (t && window.__band[window.__band.length - 1] !== t) window.__band.push(t);
      }, 20); return 1; })()`);
  }
  async stopBand() {
    return this.eval('(clearInterval(window.__bandTimer), window.__band)');
  }

  // --- the server picker (tests/pages/main) ---
  get picker() { return "document.querySelector('iframe.server-frame')"; }
  async openPicker() {
    await this.eval(`${this.picker} || $('#screen-ku [data-action=server]').click(); 1`);
    await this.waitEval(`!!(${this.picker} && ${this.picker}.contentWindow.serverPage && ${this.picker}.contentDocument.querySelector('.server-item'))`, 30000, 'server rows');
  }
  async pickServer(id) {
    const ok = await this.eval(`(function (w) { var $r = w.jQuery('.server-item[data-id=${id}]', w.document).first();
      if (!$r.length) return false; $r.click(); return true; })(${this.picker}.contentWindow)`);
    assert.ok(ok, 'server ' + id + ' listed');
    await this.eval(`LayerManager.hide(${this.picker}.src), 1`);
    await this.waitEval(`!${this.picker}`, 10000, 'the picker closed');
  }

  // --- the page's bridge ---
  bridge(call) {
    return this.eval(`new Promise(function (r) { ${call}.then(function () { r([].slice.call(arguments)); }, function (e) { r(['failed', String(e)]); }); })`, true);
  }

  // Quits as the menu's "退出" does and waits for the process to end.
  async quit() {
    const child = this.root.child;
    await this.eval('setTimeout(function () { uiEvents.exit(); }, 0); 1');
    const r = await Promise.race([this.root.exited, bound(30000)]);
    if (r === 'timeout') { child.kill('SIGKILL'); await this.root.exited; throw new Error('the launcher did not quit'); }
    this.cdp.close();
    this.root.child = null;
    return r;
  }
}

// Polls a pid until it is gone (not a zombie); bounded.
async function pidGone(pid, ms) {
  await waitFor(async () => {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) === 'Z';
    } catch (e) { return true; }
  }, ms, 'process ' + pid + ' gone');
}

module.exports = { Road, bound, BASE, DEMO, DEMO_PASSWORD, DEMO_DIGEST, TARGET, md5, digests, settings, write, pidGone, waitFor, sleep };
