// The main page and the launcher controller of the main game in the real
// launcher (offscreen, test mode) against the services double and the game
// program doubles in a game home on one of the launcher's drives. Each case
// steers the doubles (the updater's reports, a silent updater, a client that
// dies at start, a hostile server list), drives the page as a user would,
// and checks what the page shows and what the doubles were asked (argument
// vectors and channel records). Long page waits run on a fake clock.
//   node --experimental-websocket main_page_test.js <source dir> <launcher> <game double>
'use strict';
const { test } = require('../kit/cases');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { builtRoot, demoGameHome, writeFile: write, waitFor, startServices, gameDoubles, fakeClockScript, seenRepairNotice, keepLauncherState, processesOf } =
  require('../kit/launcher');

const [source, launcher, gameDouble] = process.argv.slice(2);
const BASE = 'http://quill-marsh/ui/';
const HOME = 'D:\\Games\\Wcx\\';

const root = builtRoot(launcher, gameDouble);
if (!root) return;

const { bin, make: makeDemoHome } = demoGameHome(root, gameDouble);
const { calls, channel, steer } = gameDoubles(bin);

// Server names a hostile list may carry (the list's fields are split at ";").
const HTML_NAME = '<img src=x onerror=window.__pwn=1>服]]==]';
const QUOTE_NAME = '引"号 -evil "x';
const SAFE_NAME = "二区 [测试] '单'";
const SERVER_LIST = [
  `a;b;c;0;0;127.0.0.1:9001;3;${HTML_NAME};推荐区;101;0;2;5;x;;0`,
  `a;b;c;0;0;127.0.0.1:9002;2;${QUOTE_NAME};g;102;1;0;0;x;;0`,
  `a;b;c;0;0;127.0.0.1:9003;2;${SAFE_NAME};g;103;0;0;0;x;;0`
].join('\n') + '\n';

let services, cdp;
// What the start showed once the main game was ready, before any case acted.
let startup;

function makeHome(files) {
  makeDemoHome();
  // The updater stays long enough to be asked; the client stays a few seconds.
  steer('wcx_patcher.exe', 'stay', '20000');
  steer('QuorvRunnerNG.exe', 'stay', '4000');
  write(path.join(files, 'wcx/vrblist.txt'), SERVER_LIST);
  write(path.join(files, 'wcx/ChannelDefine.json'), '{"yunfan": 1}');
  write(path.join(files, 'wcx/CDNDefine.json'), '{"com": 1}');
  const seed = '<seed>\n<Version value="07-08-09-10-11"/>\n<TotalSizeKB value="1234"/>\n<DownloadSizeKB value="56"/>\n</seed>\n';
  for (const s of ['wcx/clienti_data.xml', 'wcx/clienti_hrcdn_data.xml']) write(path.join(files, s), seed);
}

// What the main game's screen shows.
const PROBE = `(function(){
  var c = Launcher.get('ku'), $s = $('#screen-ku'), $b = $s.find('.btn-action');
  return { state: c.state(), button: $b.text(), action: $b.attr('data-action'), disabled: $b.prop('disabled'),
           text: $s.find('.screen-state').text(), updating: c.flags.updating,
           dialogs: $('.model:not(.tip) .model-body').map(function(){ return this.textContent; }).get() };
})()`;
const probe = () => cdp.eval(PROBE);
const waitState = (state, ms, what) => cdp.waitEval(`Launcher.get('ku') && Launcher.get('ku').state() === ${JSON.stringify(state)}`, ms || 30000, what || state)
  .catch(async (e) => { throw new Error(e.message + ': ' + JSON.stringify(await probe().catch(() => null)) + ' ' + JSON.stringify(await cdp.eval("({path: Launcher.get('ku').gamePath, flags: JSON.stringify(Launcher.get('ku').flags, function(k, v){ return /Timer$/.test(k) ? !!v : v; })})").catch(() => null))); });
const click = (selector) => cdp.eval(`(function(){ var e = document.querySelector(${JSON.stringify(selector)}); if (!e) return false; e.click(); return true; })()`);
const dialogButton = (text) => cdp.eval(`(function(){
  var b = [].slice.call(document.querySelectorAll('.model .model-buttons .btn')).filter(function(x){ return x.textContent === ${JSON.stringify(text)}; })[0];
  if (!b) return false; b.click(); return true; })()`);

// Picks a server (by id) in the server picker opened from the screen's
// server button, then closes the picker.
const PICKER = "document.querySelector('iframe.server-frame')";
async function pickServer(id) {
  await cdp.eval(`${PICKER} || $('#screen-ku [data-action=server]').click(); 1`);
  await cdp.waitEval(`!!(${PICKER} && ${PICKER}.contentWindow.serverPage && ${PICKER}.contentDocument.querySelector('.server-item'))`, 30000, 'server rows');
  const ok = await cdp.eval(`(function (w) { var $ = w.jQuery;
    $('.server-group[data-group=g]', w.document).click();
    var $r = $('.server-item[data-id=${id}]', w.document).first(); if (!$r.length) return false; $r.click(); return true; })(${PICKER}.contentWindow)`);
  assert.ok(ok, 'server ' + id + ' listed');
  await cdp.eval(`LayerManager.hide(${PICKER}.src), 1`);
}
const pickerNames = () => cdp.eval(`(function (w) { var $ = w.jQuery, seen = {}, out = [];
  $('.server-item', w.document).each(function () { var id = $(this).attr('data-id'); if (seen[id]) return; seen[id] = 1;
    out.push({ id: id, text: $(this).find('.server-name').text(), kids: $(this).find('.server-name')[0].children.length }); });
  return out.sort(function (a, b) { return a.id - b.id; }); })(${PICKER}.contentWindow)`);

// Starts from the screen's button; answers the check-again question with
// "进入游戏" when it comes.
async function startFromScreen() {
  await click('#screen-ku .btn-action');
  if (await cdp.eval("Launcher.get('ku').flags.patchInfo.showCheckTip")) {
    await cdp.waitEval("$('.model .model-body').text().indexOf('客户端检查更新并未完成') === 0", 5000, 'check prompt');
    assert.ok(await dialogButton('进入游戏'));
  }
}

// Timers of 10 s and more wait on a fake clock that the test moves on.
const FAKE_CLOCK = fakeClockScript('Launcher.clock', { from: 10000 });

// A fake clock under the page's clock for one case (FAKE_CLOCK, or a script of
// fakeClockScript named `name`): the real clock is back when the case ends,
// and the start times (of games and of the updaters) the fake one put ahead
// of it are cleared.
async function fakeClock(t, script, name) {
  const n = name || '__fake';
  await cdp.eval(`(function(){ if (!window.${n}) window.${n}Real = { set: Launcher.clock.set, clear: Launcher.clock.clear, now: Launcher.clock.now }; return 1; })()`);
  await cdp.eval(script || FAKE_CLOCK);
  t.after(() => cdp.eval(`(function(){ var r = window.${n}Real; if (r) { Launcher.clock.set = r.set; Launcher.clock.clear = r.clear; Launcher.clock.now = r.now; }
    delete window.${n}; delete window.${n}Real;
    var c = Launcher.get('ku'), now = Date.now(); if (c.lastLaunch > now) c.lastLaunch = 0; if (c.lastMultiLaunch > now) c.lastMultiLaunch = 0;
    $.each(Launcher.get(), function (id, l) { if (l.lastUpdaterStart > now) l.lastUpdaterStart = 0; });
    return 1; })()`));
}

// The game's programs of a name a case started, ended by themselves (the
// client stays a few seconds, the updater until it is done) before the case
// is over.
async function programsEnded(name) {
  const running = () => processesOf(root.dir).filter((pid) => {
    try { return fs.readlinkSync(`/proc/${pid}/exe`).endsWith('/' + name); } catch (e) { return false; }
  });
  await waitFor(async () => running().length === 0, 30000, name + ' ended');
}
async function clientsEnded() {
  await programsEnded('QuorvRunnerNG.exe');
  await cdp.waitEval("Launcher.get('ku').flags.gameRunning !== 1", 20000, 'the client seen gone');
}
const updaterEnded = async () => {
  await cdp.waitEval("Launcher.get('ku').flags.updating !== 1", 40000, 'the update over');
  await programsEnded('wcx_patcher.exe');
};
// The bulletin a new patch opens over the screen, closed.
const closeBulletin = () => cdp.eval("(LayerManager.checkExist('../html/bulletin.html') && LayerManager.hide('../html/bulletin.html')), 1");

// States the screen went through, recorded on the controller's window events.
const RECORD = `(function(){
  window.__seen = []; window.__events = [];
  if (window.__recording) return;
  window.__recording = true;
  $(window).on('patchEvent.start patchEvent.hasNew patchEvent.progress patchEvent.done patchEvent.complete patchEvent.fail patchEvent.launch', function (e, d) {
    if (!d || d.game !== 'ku') return;
    window.__events.push(e.type + '.' + e.namespace);
    var s = Launcher.get('ku').state();
    if (window.__seen[window.__seen.length - 1] !== s) window.__seen.push(s);
  });
})()`;

test.before(async () => {
  const state = path.join(root.dir, 'services');
  services = await startServices(source, state);
  makeHome(path.join(state, 'files'));
  root.writeSettings('[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\n');
  steer('wcx_patcher.exe', 'reports', '1 100 100 {"text":"success"}');
  cdp = await root.start(['--url=' + BASE + 'html/main.html', '--ku-home-dir=' + HOME],
    { QM_SERVICE_HOSTS: services.address, QM_SERVICE_CA_FILE: services.ca });
  await cdp.send('Runtime.enable');
  await cdp.send('Page.enable');
  await cdp.startupDone(60000, 'the main page ready');
  await waitState('ready', 30000);
  // The first completed update is followed by the one-time repair notice.
  await cdp.waitEval("$('.model:not(.tip) .model-body').text().indexOf('如果发生无法进入游戏') >= 0", 10000, 'the repair notice');
  startup = { probe: await probe(), calls: calls('wcx_patcher.exe').length, channel: channel('wcx_patcher.exe') };
  await seenRepairNotice(cdp);
  await cdp.waitEval("$('.model').length === 0", 10000, 'the repair notice closed');
  // The after-launch step (exit or minimise, tested in tests/pages/services) is counted here only.
  await cdp.eval('util.dom.__realOnLaunch = util.dom.onLaunch; util.dom.onLaunch = function () { window.__afterLaunch = (window.__afterLaunch || 0) + 1; }; 1');
});
keepLauncherState(test, root, { cdp: () => cdp, bin, services: () => services });

test.after(async () => {
  if (root.child) await root.stop();
  if (services) services.child.kill('SIGTERM');
  root.remove();
});

test('start-up: the main game is found in the home given on the command line, checked by its updater and ready', async () => {
  // The first completed update was followed by the one-time repair notice.
  assert.ok(startup.probe.dialogs.some((t) => t.indexOf('如果发生无法进入游戏') === 0), JSON.stringify(startup.probe));
  assert.strictEqual(startup.probe.state, 'ready');
  await waitState('ready', 30000);
  const p = await probe();
  assert.strictEqual(p.button, '开始游戏');
  assert.strictEqual(p.action, 'launch');
  assert.strictEqual(p.disabled, false);
  const list = await cdp.eval("$('#game-list .game-item').map(function(){ return $(this).attr('data-game'); }).get()");
  assert.deepStrictEqual(list.slice(0, 2), ['ku', 'kup']);
  assert.strictEqual(await cdp.eval("$('#screen-ku .version-local').text()"), '当前版本：01-02-03-04-05');
  assert.strictEqual(await cdp.eval("Launcher.get('ku').gamePath"), HOME);
  assert.strictEqual(startup.calls, 1);
  assert.match(startup.channel, /got start 6/);
});

test('start-up: the shown screen\'s picture and the list\'s icons are asked for with the page head, before the document is parsed, and fetched once; the services\' lists wait for the load', async () => {
  await waitState('ready', 30000);
  // The message count, the news and the reservation lists are asked once
  // the load event is over.
  await cdp.waitEval(`performance.getEntriesByType('resource').some(function (e) { return /msg\\/api\\.php/.test(e.name); })`,
                     30000, 'the message count asked for');
  const r = await cdp.eval(`(function () {
    var t = performance.timing, all = performance.getEntriesByType('resource');
    var fetched = function (href) {
      var f = all.filter(function (e) { return e.name === href; });
      return { href: href, fetches: f.length, started: f.length ? f[0].startTime : null };
    };
    var link = document.querySelector('head link.first-picture[rel=preload][as=image]');
    var icons = $('#game-list .game-icon').map(function () {
      var preload = document.querySelector('head link.first-icon[rel=preload][as=image][href="' + $(this).attr('src') + '"]');
      return $.extend(fetched(this.src), { preloaded: !!preload && preload.href === this.src });
    }).get();
    var services = all.filter(function (e) { return /msg\\/api\\.php|\\/news\\/|server\\/list|time-infos/.test(e.name); })
      .map(function (e) { return { name: e.name, started: e.startTime }; });
    return { picture: fetched(link ? link.href : ''), shown: $('#screen-' + Game.getCurrent()).css('background-image'),
             icons: icons, services: services, parsed: t.domInteractive - t.navigationStart,
             loaded: t.loadEventStart - t.navigationStart };
  })()`);
  assert.match(r.picture.href, /\/ui\/css\/images\/bg_001\.jpg$/);
  assert.strictEqual(r.shown, `url("${r.picture.href}")`);
  assert.ok(r.icons.length >= 4, JSON.stringify(r.icons));
  for (const f of [r.picture, ...r.icons]) {
    assert.strictEqual(f.fetches, 1, JSON.stringify(f));
    assert.ok(f.started !== null && f.started < r.parsed, `${f.href} asked at ${f.started} ms, document parsed at ${r.parsed} ms`);
  }
  assert.ok(r.icons.every((f) => f.preloaded), JSON.stringify(r.icons));
  assert.ok(r.services.length >= 2, JSON.stringify(r.services));
  for (const e of r.services) assert.ok(e.started >= r.loaded, `${e.name} asked at ${e.started} ms, load at ${r.loaded} ms`);
});

test('a new version: activation four hours after the last update re-patches; the updater shows progress and ends ready', async (t) => {
  t.after(async () => { steer('wcx_patcher.exe', 'reports', '1 100 100 {"text":"success"}'); await updaterEnded(); });
  const before = calls('wcx_patcher.exe').length, heard = channel('wcx_patcher.exe').length, errors = cdp.errors.length;
  steer('wcx_patcher.exe', 'reports', [
    '0 30 0 [2048KB]:正在下载：[patch_01-02-03-04-06]补丁文件',
    '0 100 60 {"text":"正在更新patch_01-02-03-04-06"}',
    '1 100 100 {"text":"success"}'].join('\n'));
  await cdp.eval(RECORD);
  await cdp.waitEval("!!util.session.get('ku.PatchDone')", 10000, 'the first update marked done');
  await cdp.eval("util.session.set('ku.PatchDone', Date.now() - 4 * 3600 * 1000 - 1000); 1");
  // Minimised from the header and brought back (record 0257: restored as the tray does).
  await cdp.eval("$('#top-bar [data-action=min]')[0].click(); 1");
  await cdp.eval("util.$exec('RestoreWindow', lua.MAIN_THREAD, []); 1");
  await cdp.waitEval("window.__events.indexOf('patchEvent.done') >= 0", 40000, 'update done');
  await waitState('ready');
  const seen = await cdp.eval('window.__seen');
  const events = await cdp.eval('window.__events');
  assert.ok(seen.includes('updating'), seen.join());
  assert.strictEqual(seen[seen.length - 1], 'ready');
  assert.ok(events.includes('patchEvent.hasNew'), events.join());
  // The new patch opened the bulletin over the screen.
  await cdp.waitEval("!!LayerManager.find('bulletin') && !!document.querySelector('iframe.bulletin-frame')", 10000, 'the bulletin');
  await cdp.eval("LayerManager.hide('../html/bulletin.html'); 1");
  assert.strictEqual((await probe()).button, '开始游戏');
  const runs = calls('wcx_patcher.exe');
  assert.strictEqual(runs.length, before + 1);
  const argv = runs[before].argv;
  assert.ok(argv.includes('-dlchannel') && argv.includes('-dlcdn'), argv.join(' '));
  assert.match(channel('wcx_patcher.exe').slice(heard), /got ping 6[\s\S]*got start 6/);
  assert.deepStrictEqual(cdp.errors.slice(errors), []);
});

test('a failing download: the update is available again, the dialog shows the text inert, retry updates', async (t) => {
  t.after(async () => { await updaterEnded(); await closeBulletin(); });
  const hostile = '补丁下载失败<b>粗</b>]]"\'';
  // The notice was seen already; as on a first failure, it follows this one.
  await cdp.eval("util.config.remove('repair.notice'); 1");
  steer('wcx_patcher.exe', 'reports', ['0 40 0 正在下载',
    '-2 40 0 ' + JSON.stringify({ text: hostile, url: 'https://www.quill-marsh.example/download/patchlist.html', urlText: '手动下载' })].join('\n'));
  const before = calls('wcx_patcher.exe').length;
  await cdp.eval(RECORD);
  await cdp.eval("$('#screen-ku [data-action=restart]').click(); 1");
  await waitState('update-available', 40000);
  let p = await probe();
  assert.strictEqual(p.button, '更新游戏');
  assert.strictEqual(p.action, 'restart');
  assert.deepStrictEqual(p.dialogs, [hostile]);
  assert.strictEqual(await cdp.eval("document.querySelectorAll('.model-body b').length"), 0);
  assert.ok((await cdp.eval('window.__events')).includes('patchEvent.fail'));
  steer('wcx_patcher.exe', 'reports', '1 100 100 {"text":"success"}');
  assert.ok(await dialogButton('重 试'));
  await cdp.waitEval("$('.model .model-body').text().indexOf('如果发生无法进入游戏') === 0", 5000, 'the repair notice');
  assert.ok(await dialogButton('我知道了'));
  await cdp.waitEval("window.__events.indexOf('patchEvent.done') >= 0", 40000, 'retried update done');
  await waitState('ready');
  assert.strictEqual(calls('wcx_patcher.exe').length, before + 2);
});

test('a silent updater: after 30 s without an answer the update fails, the game stays startable and asks to check again', async (t) => {
  steer('wcx_patcher.exe', 'refuse', '1');
  t.after(() => steer('wcx_patcher.exe', 'refuse', null));
  await fakeClock(t);
  const before = calls('wcx_patcher.exe').length;
  await cdp.eval(RECORD);
  await cdp.eval("$('#screen-ku [data-action=restart]').click(); 1");
  await waitFor(async () => calls('wcx_patcher.exe').length === before + 1, 20000, 'the updater started');
  await cdp.waitEval("Launcher.get('ku').flags.responseTimer !== null && Launcher.get('ku').flags.updating === 1", 10000, 'response timer');
  await waitFor(async () => /ignored/.test(channel('wcx_patcher.exe')), 10000, 'a ping ignored');
  assert.strictEqual((await probe()).state, 'updating');
  // The fake clock's time also moves with real time: a few seconds of the
  // 30 are left for a busy machine between the timer and this step.
  await cdp.eval('__fake.advance(25000)');
  assert.deepStrictEqual((await probe()).dialogs, []);
  await cdp.eval('__fake.advance(5000)');
  const p = await probe();
  assert.deepStrictEqual(p.dialogs, ['雾川行更新器响应超时，请重试。']);
  assert.strictEqual(p.state, 'ready');
  assert.strictEqual(p.text, '更新未完成，可以进入游戏或重新检查更新');
  await click('.model .model-close');
  // A start asks first whether to check again; closed, nothing starts.
  const clients = calls('QuorvRunnerNG.exe').length;
  await click('#screen-ku .btn-action');
  await cdp.waitEval("$('.model .model-body').text().indexOf('客户端检查更新并未完成') === 0", 5000, 'check prompt');
  await click('.model .model-close');
  await cdp.waitEval("$('.model').length === 0", 5000, 'the prompt closed');
  assert.strictEqual(calls('QuorvRunnerNG.exe').length, clients);
  steer('wcx_patcher.exe', 'refuse', null);
  await cdp.eval("new Promise(function(r){ ku.killUpdater().always(function(){ r(1); }); })", true);
  assert.ok(!/got start/.test(channel('wcx_patcher.exe').split('ignored').pop()));
});

test('a hostile server list shows inert names; a start passes the name inside one argument, once per double click', async (t) => {
  await fakeClock(t);
  const before = calls('QuorvRunnerNG.exe').length;
  await cdp.eval("$('#screen-ku [data-action=server]').click(); 1");
  await cdp.waitEval(`!!(${PICKER} && ${PICKER}.contentWindow.serverPage && ${PICKER}.contentDocument.querySelector('.server-item'))`, 30000, 'server rows');
  await cdp.eval(`${PICKER}.contentWindow.jQuery('.server-group[data-group=g]', ${PICKER}.contentDocument).click(), 1`);
  const rows = await pickerNames();
  assert.deepStrictEqual(rows, [HTML_NAME, QUOTE_NAME, SAFE_NAME].map((t, i) => ({ id: String(101 + i), text: t, kids: 0 })));
  assert.strictEqual(await cdp.eval(`${PICKER}.contentDocument.querySelectorAll('img[src=x]').length`), 0);
  await pickServer(101);
  assert.strictEqual(await cdp.eval("$('#screen-ku .server-current').text()"), HTML_NAME);
  assert.strictEqual(await cdp.eval("document.querySelectorAll('img[src=x]').length + (window.__pwn ? 1 : 0)"), 0);
  // After a failed check (an earlier case's), starting asks first whether to check again.
  await startFromScreen();
  await waitFor(async () => calls('QuorvRunnerNG.exe').length === before + 1, 20000, 'the client started');
  await cdp.waitEval("Launcher.get('ku').flags.gameRunning === 1", 10000, 'running seen');
  assert.strictEqual((await probe()).state, 'running');
  assert.strictEqual((await probe()).button, '游戏中');
  await click('#screen-ku .btn-action');
  await cdp.eval("Launcher.get('ku').doLaunch(Launcher.get('ku').getPickerState().server); 1");
  const argv = calls('QuorvRunnerNG.exe')[before].argv;
  assert.strictEqual(argv.length, 2, JSON.stringify(argv));
  assert.strictEqual(argv[1], '127.0.0.1:9001@0[' + HTML_NAME + '] __RESERVE__={1}__CREATE_FACE__={0}__MD5__={} -ProdEnv');
  // The start effect ends while the client runs; then the client ends.
  await cdp.eval('__fake.advance(15000)');
  assert.strictEqual((await probe()).state, 'running');
  await cdp.waitEval("Launcher.get('ku').flags.gameRunning === 0", 20000, 'client ended');
  await waitState('ready', 5000);
  assert.strictEqual((await probe()).text, '游戏已退出');
  assert.strictEqual(calls('QuorvRunnerNG.exe').length, before + 1);
  await clientsEnded();
});

test('a server name that would leave its argument is refused; nothing starts', async (t) => {
  await fakeClock(t);
  const before = calls('QuorvRunnerNG.exe').length;
  await pickServer(102);
  await cdp.eval('__fake.advance(2000)');
  await startFromScreen();
  await cdp.waitEval("$('#screen-ku .screen-state').text().indexOf('游戏启动失败') === 0", 10000, 'start refused');
  await waitState('ready', 5000);
  assert.strictEqual(calls('QuorvRunnerNG.exe').length, before);
});

test('a client that is gone when the start effect ends: the screen returns to ready with advice', async (t) => {
  await fakeClock(t);
  const before = calls('QuorvRunnerNG.exe').length;
  steer('QuorvRunnerNG.exe', 'stay', '0');
  steer('QuorvRunnerNG.exe', 'exit', '3');
  t.after(() => { steer('QuorvRunnerNG.exe', 'stay', '4000'); steer('QuorvRunnerNG.exe', 'exit', null); });
  await pickServer(103);
  await cdp.eval('__fake.advance(2000)');
  await startFromScreen();
  await waitFor(async () => calls('QuorvRunnerNG.exe').length === before + 1, 20000, 'the client started');
  assert.strictEqual(calls('QuorvRunnerNG.exe')[before].argv[1].indexOf('127.0.0.1:9003@0[' + SAFE_NAME + '] '), 0);
  assert.strictEqual((await probe()).state, 'running');
  // The client is gone before the start effect ends; the page polls meanwhile.
  await waitFor(() => cdp.eval("new Promise(function (r) { Launcher.get('ku').obj.isGameRunning().then(function (on) { r(on === false); }); })", true),
    20000, 'the client gone');
  // Under load the page may still catch the short-lived client running once;
  // then it has seen the game come up and go, and says so instead.
  await cdp.eval('__fake.advance(15000)');
  await waitState('ready', 5000);
  const glimpsed = await cdp.eval("Launcher.get('ku').flags.seenRunning === 1");
  assert.strictEqual((await probe()).text, glimpsed ? '游戏已退出' : '游戏未能正常启动，可尝试游戏修复');
});

test('repair: confirmed from the screen, the repair tool gets the home as one argument, then the game updates and is ready', async (t) => {
  t.after(updaterEnded);
  const before = calls('ClientRepair.exe').length, errors = cdp.errors.length;
  steer('wcx_patcher.exe', 'reports', '1 100 100 {"text":"success"}');
  await cdp.eval(RECORD);
  await click('#screen-ku [data-action=repair]');
  await cdp.waitEval("$('.model .model-body').text().indexOf('一旦开始雾川行修复') === 0", 30000, 'repair prompt');
  assert.ok(await dialogButton('确 定'));
  await waitFor(async () => calls('ClientRepair.exe').length === before + 1, 30000, 'the repair tool started');
  const argv = calls('ClientRepair.exe')[before].argv;
  const at = argv.indexOf('-target-dir');
  assert.ok(at > 0 && /Games\\Wcx\\?$/.test(argv[at + 1]), JSON.stringify(argv));
  await cdp.waitEval("window.__events.indexOf('patchEvent.done') >= 0", 40000, 'update after the repair');
  await waitState('ready');
  assert.ok((await cdp.eval('window.__seen')).includes('updating'));
  assert.deepStrictEqual(cdp.errors.slice(errors), []);
});

// The queued script errors (each drained once), as "title detail".
const drainScriptErrors = () => cdp.eval(`new Promise(function (r) { var out = [];
  (function next(n) { util.$exec('stp.DrainScriptError', lua.MAIN_THREAD, []).then(function (info, detail) {
    if (info === undefined || info === null || info === '' || n > 50) return r(out);
    out.push(String(info) + ' ' + String(detail)); next(n + 1); }, function () { r(out); }); })(0); })`, true);

test('a fault inside a deferred\'s callback reaches the error monitor: a repair whose watch is missing is queued as a script error of its script', async () => {
  await waitState('ready');
  await drainScriptErrors();
  // The repair confirmed from the screen starts (its tool stands in) and its
  // answer's callback calls the controller's watch, which is gone.
  await cdp.eval(RECORD);
  await cdp.eval(`window.__runRepair = ku.runRepair; ku.runRepair = function () { return $.Deferred().resolve(true).promise(); };
    Launcher.get('ku').watchRepair = undefined; 1`);
  try {
    await click('#screen-ku [data-action=repair]');
    await cdp.waitEval("$('.model .model-body').text().indexOf('一旦开始雾川行修复') === 0", 30000, 'repair prompt');
    assert.ok(await dialogButton('确 定'));
    let queued = [];
    await waitFor(async () => (queued = queued.concat(await drainScriptErrors())).some((q) => /watchRepair/.test(q)), 20000, 'the fault queued')
      .catch((e) => { throw new Error(e.message + ' ' + JSON.stringify(queued)); });
    const fault = queued.find((q) => /watchRepair/.test(q));
    assert.match(fault, /^http:\/\/quill-marsh\/ui\/js\/ui\/Launcher\.js:\d+ Uncaught \(in a deferred callback\) TypeError: \S*watchRepair is not a function \(http:\/\/quill-marsh\/ui\/js\/ui\/Launcher\.js \[\d+,\d+\]\)\n {4}TypeError/);
    // A value thrown on purpose stays the deferred's rejection, not a fault; the deferred is still rejected.
    const rejected = await cdp.eval(`new Promise(function (r) { $.Deferred().resolve().then(function () { throw new Error('on purpose'); })
      .then(null, function (e) { r(String(e && e.message)); }); })`, true);
    assert.strictEqual(rejected, 'on purpose');
    assert.deepStrictEqual((await drainScriptErrors()).filter((q) => /on purpose/.test(q)), []);
  } finally {
    await cdp.eval("ku.runRepair = window.__runRepair; delete Launcher.get('ku').watchRepair; Launcher.get('ku').onRepairDone(true); 1");
  }
  // The repair's end updates the game.
  await cdp.waitEval("window.__events.indexOf('patchEvent.done') >= 0", 40000, 'the update after the repair');
  await waitState('ready', 30000);
  await updaterEnded();
});

test('updater reports the controller reads (a table of cases, sent as page events)', async (t) => {
  t.after(closeBulletin);
  await waitState('ready');
  // Each case: the report, then what the screen and the installer logic saw.
  const cases = [
    { name: 'gather line', report: { productId: 6, errorCode: 100, download: 0, apply: 0, info: 'crash=1' }, state: 'ready', installer: [] },
    { name: 'repair product finishing goes to the installer logic', report: { productId: 9, errorCode: 1, download: 100, apply: 100, info: '' }, state: 'ready', installer: ['complete:ku'] },
    { name: 'other game id', report: { productId: 77, errorCode: -1, download: 0, apply: 0, info: 'x' }, state: 'ready', installer: [] }
  ];
  for (const c of cases) {
    const r = await cdp.eval(`(function(){
      var seen = [], before = Installer.onComplete;
      Installer.onComplete = function (code) { seen.push('complete:' + code); };
      var events = 0; $(window).on('patchEvent.progress.t', function () { ++events; });
      try { $(window).trigger('cb_MSG_CB_REPORT', ${JSON.stringify(c.report)}); }
      finally { Installer.onComplete = before; $(window).off('patchEvent.progress.t'); }
      return { state: Launcher.get('ku').state(), installer: seen, dialogs: $('.model').length, events: events };
    })()`);
    assert.deepStrictEqual(r, { state: c.state, installer: c.installer, dialogs: 0, events: 0 }, c.name);
  }
  // While updating: download 100 and apply 40 make 70 on the main bar.
  const bar = await cdp.eval(`(function(){
    var c = Launcher.get('ku'), percent = null; c.flags.updating = 1;
    $(window).one('patchEvent.progress', function (e, d) { percent = d.percent; });
    $(window).trigger('cb_MSG_CB_REPORT', { productId: 6, errorCode: 0, download: 100, apply: 40, info: '{"text":"正在更新"}' });
    var s = c.state(); c.flags.updating = 2; c.clearUpdateTimers(); c.render();
    return [percent, s];
  })()`);
  assert.deepStrictEqual(bar, [70, 'updating']);
});

test('close: a stored tray choice minimises at once and hides the taskbar entry 100 ms later; otherwise the user chooses', async () => {
  const r = await cdp.eval(`new Promise(function (resolve) {
    var calls = [], min = util.minimizeWindow, hide = util.taskBarHide, t0 = Date.now();
    util.minimizeWindow = function () { calls.push('min@' + (Date.now() - t0)); };
    util.taskBarHide = function () { calls.push('hide@' + (Date.now() - t0)); };
    util.config.set('vrb.preference', 'loginScheme<1>exitOnLaunch<1>closePanel<toSysTray>');
    $('[data-action=close]').click();
    var dialogs = $('.model').length;
    setTimeout(function () {
      util.config.set('vrb.preference', 'loginScheme<1>exitOnLaunch<1>');
      $('[data-action=close]').click();
      var $d = $('.model');
      var shown = { dialogs: $d.length, radios: $d.find('input[type=radio]').length, remember: $d.find('.remember').prop('checked') };
      $d.find('input[value=toSysTray]').prop('checked', true);
      $d.find('.btn-primary').click();
      setTimeout(function () {
        util.minimizeWindow = min; util.taskBarHide = hide;
        resolve({ first: dialogs, calls: calls.map(function (c) { return c.split('@')[0]; }),
                  hideLate: calls.length > 1 && +calls[1].split('@')[1] >= 100, shown: shown, pref: util.config.get('vrb.preference') });
      }, 300);
    }, 300);
  })`, true);
  assert.deepStrictEqual(r, { first: 0, calls: ['min', 'hide', 'min', 'hide'], hideLate: true,
    shown: { dialogs: 1, radios: 2, remember: true }, pref: 'loginScheme<1>exitOnLaunch<1>closePanel<toSysTray>' });
});

test('an update silent for ten minutes: the slow dialog\'s "手动更新" opens the patch page; its "开始更新" updates again', async (t) => {
  t.after(updaterEnded);
  await fakeClock(t);
  await cdp.eval(RECORD);
  steer('wcx_patcher.exe', 'stay', '120000');
  steer('wcx_patcher.exe', 'reports', '0 30 30 正在更新patch_01');
  await cdp.eval("$('#screen-ku [data-action=restart]').click(); 1");
  await cdp.waitEval("window.__events.indexOf('patchEvent.progress') >= 0 && !!Launcher.get('ku').flags.idleTimer", 30000, 'the update under way');
  await cdp.eval('__fake.advance(120000)');
  assert.strictEqual((await probe()).text, '更新速度较慢，建议您查看更新帮助');
  await cdp.eval('__fake.advance(120000)');
  assert.deepStrictEqual((await probe()).dialogs, []);
  // The network check lights up on screen: a box of its own, not covered
  // (once the bulletin the new patch opened is closed).
  await cdp.eval("LayerManager.hideAll(); 1");
  await cdp.waitEval('!LayerManager.hasLayer()', 10000, 'the layers closed');
  const net = await cdp.eval(`(function(){ var e = $('#screen-ku [data-action=diagnose]')[0]; if (!e) return null;
    var r = e.getBoundingClientRect(), at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2), st = getComputedStyle(e);
    return { tip: $('#screen-ku .screen-state').text(), lit: $(e).hasClass('highlight'), text: e.textContent, box: r.width > 0 && r.height > 0,
      inWindow: r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight, shown: st.display !== 'none' && st.visibility === 'visible' && Number(st.opacity) > 0,
      front: !!at && (at === e || e.contains(at)), at: at ? at.tagName + '.' + at.className + '@' + (at.parentNode && at.parentNode.className) : null, rect: [r.left, r.top, r.width, r.height] }; })()`);
  const where = JSON.stringify([net && net.at, net && net.rect]);
  delete net.at; delete net.rect;
  assert.deepStrictEqual(net, { tip: '更新可能出现问题，建议您检查网络或退出重试', lit: true, text: '网络检测', box: true, inWindow: true, shown: true, front: true }, where);
  await cdp.eval('__fake.advance(300000)');
  const p = await probe();
  assert.deepStrictEqual([p.dialogs, p.updating], [['检测到当前的网络较差，下载较慢，您可以考虑重试或者手动下载补丁后再进行更新。'], -1]);
  await cdp.eval("new Promise(function(r){ ku.killUpdater().always(function(){ r(1); }); })", true);
  steer('wcx_patcher.exe', 'stay', '20000');
  steer('wcx_patcher.exe', 'reports', '1 100 100 {"text":"success"}');
  await cdp.eval("window.__sh = []; util.__shell = util.shellExecute; util.shellExecute = function (v, f) { __sh.push(String(f)); return $.Deferred().resolve(true).promise(); }; 1");
  assert.ok(await dialogButton('手动更新'));
  const FRAME = "document.querySelector('iframe[data-layer=\"kupatch\"]')";
  await cdp.waitEval(`!!(${FRAME} && ${FRAME}.contentWindow.PatchPage && ${FRAME}.contentWindow.document.readyState === 'complete')`, 30000, 'the patch page')
    .catch(async (e) => { throw new Error(e.message + ' ' + JSON.stringify(await cdp.eval("({ frames: $('iframe').map(function(){ return [[$(this).attr('data-layer'), $(this).attr('src')]]; }).get(), dialogs: $('.model .model-body').map(function(){ return this.textContent; }).get() })")) + ' ' + JSON.stringify(cdp.errors)); });
  assert.match(await cdp.eval(`${FRAME}.getAttribute('src')`), /kuhtml\/patch\.html\?game=ku&type=update$/);
  assert.match(await cdp.eval(`${FRAME}.contentDocument.querySelector('.patch-path').textContent`), /\\patch\\$/);
  // Nothing went to the system browser.
  assert.deepStrictEqual(await cdp.eval('window.__sh'), []);
  await cdp.eval('util.shellExecute = util.__shell; 1');
  await cdp.eval(`${FRAME}.contentDocument.getElementById('patch-start').click(); 1`);
  await cdp.waitEval(`!${FRAME}`, 10000, 'the patch page closed');
  await cdp.waitEval("window.__events.indexOf('patchEvent.done') >= 0", 40000, 'updated again');
  await waitState('ready');
});

test('too many patches: the updater\'s count and size, bare or as its JSON text, ask to go on or download anew; an unreadable one is recorded', async (t) => {
  t.after(updaterEnded);
  await seenRepairNotice(cdp);
  await cdp.eval(`(function(){ window.__tooMany = []; if (!window.__tmSpy) { window.__tmSpy = Gather.addOne;
    Gather.addOne = function (k) { window.__tooMany.push(String(k)); return window.__tmSpy.apply(this, arguments); }; } return 1; })()`);
  const ROWS = [
    // [name, info of the report, dialog text or the gather line]
    ['JSON text', '{"text":"3,12.6"}', '当前累计未更新补丁大小约13GB'],
    ['bare text', '5,2.2', '当前累计未更新补丁大小约2GB'],
    ['unreadable', '{"text":"many"}', 'TooMuchPatchParseFail=ku'],
  ];
  try {
    for (const [name, info, want] of ROWS) {
      await cdp.waitEval("Launcher.get('ku').flags.updating === 2", 30000, name + ': ku ready');
      steer('wcx_patcher.exe', 'reports', ['8 0 0 ' + info, '1 100 100 {"text":"success"}'].join('\n'));
      await cdp.eval("window.__tooMany.length = 0; $('#screen-ku [data-action=restart]')[0].click(); 1");
      if (want.indexOf('=') > 0) {
        await cdp.waitEval(`window.__tooMany.indexOf(${JSON.stringify(want)}) >= 0`, 30000, name);
      } else {
        await cdp.waitEval(`$('.model .model-body').text().indexOf(${JSON.stringify(want)}) === 0`, 30000, name);
        assert.match(await cdp.eval("$('.model .model-body').text()"), /极速版: .*标准版: /, name);
        assert.ok(await dialogButton('继续更新'), name);
      }
    }
    await cdp.waitEval("Launcher.get('ku').flags.updating === 2", 30000, 'ku ready');
  } finally {
    steer('wcx_patcher.exe', 'reports', '1 100 100 {"text":"success"}');
    await cdp.eval('Gather.addOne = window.__tmSpy; delete window.__tmSpy; 1');
  }
});

test('update rows: reports leave a pre-download, the restart resets the slimming mark and a skipped update still checks the graphics, the four-hour re-patch waits for an upgrade', async (t) => {
  t.after(closeBulletin);
  await seenRepairNotice(cdp);
  await cdp.waitEval("Launcher.get('ku').flags.updating === 2", 30000, 'ku ready');
  // A pre-download gives way to an installation report and to the first report of real work.
  const REPORTS = [
    ['installation report', 2, { productId: 9, errorCode: 0, download: 10, apply: 0, info: '' }],
    ['first real update report', 1, { productId: 6, errorCode: 0, download: 30, apply: 0, info: '{"text":"正在下载"}' }],
  ];
  for (const [name, updating, report] of REPORTS) {
    const r = await cdp.eval(`(function(){ var c = Launcher.get('ku'); c.flags.updating = 2; c.flags.patchInfo.hasNew = false;
      $(window).trigger('cb_MSG_CB_REPORT', { productId: 6, errorCode: 4, download: 30, apply: 0, info: '' });
      var before = c.flags.predownloading;
      c.flags.updating = ${updating};
      $(window).trigger('cb_MSG_CB_REPORT', ${JSON.stringify(report)});
      var after = [before, c.flags.predownloading, c.$section.find('.screen-band').hasClass('pre-downloading')];
      c.flags.updating = 2; c.clearUpdateTimers(); c.setStatus('done');
      return after; })()`);
    assert.deepStrictEqual(r, [1, 0, false], name);
  }
  // The restart link: the reset clears the slimming mark; the update is skipped
  // this session, and its completion still runs the graphics settings check.
  await cdp.eval(`(function(){ var c = Launcher.get('ku'); window.__fixed = [];
    if (!kuUtil.__fix) { kuUtil.__fix = kuUtil.fixConfigSetting;
      kuUtil.fixConfigSetting = function (code) { window.__fixed.push(code); return kuUtil.__fix.apply(this, arguments); }; }
    util.session.set('skipGamePatch', 1); c.flags.defragging = 1; return 1; })()`);
  assert.strictEqual(await cdp.eval("(function(){ $('#screen-ku [data-action=restart]')[0].click(); return Launcher.get('ku').flags.defragging; })()"), 0);
  await cdp.waitEval("window.__fixed.indexOf('ku') >= 0", 30000, 'the graphics check after the skipped update');
  assert.strictEqual(await cdp.eval("Launcher.get('ku').$section.find('.screen-band').attr('data-status')"), 'complete');
  await cdp.eval("util.session.remove('skipGamePatch'); kuUtil.fixConfigSetting = kuUtil.__fix; delete kuUtil.__fix; 1");
  // Four hours after the last update, activation re-patches 2500 ms later, not while an edition upgrade runs.
  // (A clock of its own that holds the 2500 ms delay too.)
  await fakeClock(t, fakeClockScript('Launcher.clock', { from: 2500, name: '__delay' }), '__delay');
  await cdp.eval(`(function(){ var c = Launcher.get('ku'); window.__rePatches = 0; c.__rePatch = c.rePatch;
    c.rePatch = function () { ++window.__rePatches; }; return 1; })()`);
  const UPGRADES = [
    // [name, flag at activation, flag set before the delay ends, re-patches]
    ['mini client upgrade running', 'kumini.isKuminiUpdate', null, 0],
    ['kudno upgrade begins during the delay', null, 'kudno.isKudnoUpdate', 0],
    ['no upgrade', null, null, 1],
  ];
  try {
    for (const [name, atStart, during, expected] of UPGRADES) {
      await cdp.eval(`(function(){ window.__rePatches = 0; util.config.remove('kumini.isKuminiUpdate'); util.config.remove('kudno.isKudnoUpdate');
        if (${JSON.stringify(atStart)}) util.config.set(${JSON.stringify(atStart)}, 1);
        util.session.set('ku.PatchDone', Date.now() - 4 * 3600 * 1000 - 1000);
        $(window).trigger('cb_MSG_CB_ACTIVATE_WIN', {});
        if (${JSON.stringify(during)}) util.config.set(${JSON.stringify(during)}, 1);
        return 1; })()`);
      assert.strictEqual(await cdp.eval('window.__rePatches'), 0, name + ': not before the delay');
      await cdp.eval('__delay.advance(2500)');
      assert.strictEqual(await cdp.eval('window.__rePatches'), expected, name);
    }
  } finally {
    await cdp.eval(`(function(){ var c = Launcher.get('ku'); c.rePatch = c.__rePatch; delete c.__rePatch;
      util.config.remove('kumini.isKuminiUpdate'); util.config.remove('kudno.isKudnoUpdate'); util.session.set('ku.PatchDone', Date.now()); return 1; })()`);
  }
});

test('after a start from the screen: the launcher minimises and offers to exit on later starts; taking it sets the preference', async (t) => {
  const OFFER = '启动游戏后可自动退出启动器，您需要设置吗？';
  steer('QuorvRunnerNG.exe', 'exit', '0');
  steer('QuorvRunnerNG.exe', 'stay', '4000');
  t.after(async () => { steer('QuorvRunnerNG.exe', 'exit', null); await clientsEnded(); });
  // A server chosen in the picker, as a player's start has one.
  await pickServer(103);
  await cdp.eval(`(function(){ util.dom.__stub = util.dom.onLaunch; util.dom.onLaunch = util.dom.__realOnLaunch;
    window.__minimised = 0; util.__min = util.minimizeWindow;
    util.minimizeWindow = function () { ++window.__minimised; return util.__min.apply(this, arguments); };
    util.config.set('vrb.preference', 'loginScheme<1>'); util.config.remove('rem.skipExitTip');
    // A start just before (another case's) would hold this one back.
    Launcher.get('ku').lastLaunch = 0; return 1; })()`);
  try {
    await waitState('ready', 30000);
    const before = calls('QuorvRunnerNG.exe').length;
    await startFromScreen();
    await waitFor(async () => calls('QuorvRunnerNG.exe').length === before + 1, 20000, 'the client started')
      .catch(async (e) => { throw new Error(e.message + ': ' + JSON.stringify(await probe())); });
    await cdp.waitEval(`$('.model:not(.tip) .model-body').text().indexOf(${JSON.stringify(OFFER)}) >= 0`, 20000, 'the offer to exit');
    assert.strictEqual(await cdp.eval('window.__minimised'), 1);
    assert.strictEqual(await cdp.eval("$('.model:not(.tip) .remember').prop('checked')"), true);
    assert.ok(await dialogButton('自动退出'));
    assert.strictEqual(await cdp.eval("util.config.get('vrb.preference')"), 'loginScheme<1>exitOnLaunch<1>');
    assert.strictEqual(await cdp.eval("util.config.get('rem.skipExitTip')"), '1');
  } finally {
    await cdp.eval(`(function(){ util.dom.onLaunch = util.dom.__stub; util.minimizeWindow = util.__min;
      util.config.set('vrb.preference', 'loginScheme<1>'); util.config.remove('rem.skipExitTip'); return 1; })()`);
  }
});
