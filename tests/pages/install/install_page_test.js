// The install page and the installation control in the real launcher
// (offscreen, test mode) against the services double: the main game is not
// installed; the player opens the install page from the game's screen,
// chooses a folder through the folder dialog (answered by a file the test
// writes), and the real downloader core installs the demo game from the
// double's manifest and web seed. The demo game ships the game program
// doubles (updater, client runner, repair tool), so the installed folder is a
// game home whose updater then runs (the double's --game-programs). A new version published by the double
// is offered on the screen and applied by the updater.
//   node --experimental-websocket install_page_test.js <source dir> <launcher> <game double>
'use strict';
const { test } = require('../kit/cases');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { BAND_BOXES, builtRoot, writeFile: write, waitFor, startServices, serviceControl, gameDoubles, seenRepairNotice, keepLauncherState } = require('../kit/launcher');

const [source, launcher, gameDouble] = process.argv.slice(2);
const BASE = 'http://quill-marsh/ui/';

const root = builtRoot(launcher, gameDouble);
if (!root) return;

const state = path.join(root.dir, 'services');
const answerFile = path.join(root.dir, 'dialog-answer');
// The user's folder on drive E: the dialog answers "E:\Mine"; the page makes
// it "E:\Mine\雾川行\", which already holds the user's own files.
const mine = path.join(root.dir, 'drives/e/Mine');
const target = path.join(mine, '雾川行');
const TARGET = 'E:\\Mine\\雾川行\\';
const USER_FILES = { 'notes.txt': 'my notes\n', 'saves/s1.dat': 'save one\n' };
const OLD = '24-05-01-12-00', NEW = '24-06-01-12-00';
const bin = path.join(target, 'program/bin/Release64');
const answer = (p) => { if (p === null) fs.rmSync(answerFile, { force: true }); else fs.writeFileSync(answerFile, p + '\n'); };
const { calls, channel } = gameDoubles(bin);
const gameFilesLeft = () => ['program', 'Data', '.r2uvadirod', 'version.txt'].filter((f) => fs.existsSync(path.join(target, f)));

let services, cdp;
keepLauncherState(test, root, { cdp: () => cdp, bin, services: () => services });

// A control call to the double (loopback, its own authority).
const control = (method, route, body) => serviceControl(services, method, route, body);
const requests = async () => JSON.parse(await control('GET', '/_log')).requests;

// The double serves the main game's demo game with the game program doubles
// (--game-programs); the mini client's manifest is replaced by one that names
// a whole client far beyond any drive.
function publishGame() {
  write(path.join(state, 'files/p2p/wcx-lite-client.torrent'), 'QuillMarshManifest version="1"\n' +
    'List name="/kumini-24-05-01-12-00.snail.list"\nTotalSize size="1125899906842624"\n');
  write(path.join(state, 'files/wcx/vrblist.txt'), 'a;b;c;0;0;127.0.0.1:9001;3;一区<b>x</b>;推荐区;101;0;2;5;x;;0\n');
}

// What the main game's screen shows.
const PROBE = `(function(){
  var c = Launcher.get('ku'), $s = $('#screen-ku'), $b = $s.find('.btn-action');
  return { state: c.state(), button: $b.text(), action: $b.attr('data-action'), text: $s.find('.screen-state').text(),
           path: c.gamePath, record: Installer.getConfig('ku'),
           dialogs: $('.model:not(.tip) .model-body').map(function(){ return this.textContent; }).get() };
})()`;
const probe = () => cdp.eval(PROBE);
const waitState = (s, ms) => cdp.waitEval(`Launcher.get('ku') && Launcher.get('ku').state() === ${JSON.stringify(s)}`, ms || 30000, s)
  .catch(async (e) => { throw new Error(e.message + ': ' + JSON.stringify(await probe().catch(() => null))); });
const click = (selector) => cdp.eval(`(function(){ var e = document.querySelector(${JSON.stringify(selector)}); if (!e) return false; e.click(); return true; })()`);
const dialogButton = (text) => cdp.eval(`(function(){
  var b = [].slice.call(document.querySelectorAll('.model .model-buttons .btn')).filter(function(x){ return x.textContent === ${JSON.stringify(text)}; })[0];
  if (!b) return false; b.click(); return true; })()`);
const dialogs = () => cdp.eval("$('.model:not(.tip) .model-body').map(function(){ return this.textContent; }).get()");
const closeDialogs = () => cdp.eval("$('.model .model-close').each(function(){ this.click(); }); 1");
// From now on window.__band keeps every change of the main game's band: its
// state, state text, percent, time left, part done and speed.
const BAND_WATCH = `(function(){
  if (window.__bandWatch) window.__bandWatch.disconnect();
  var $s = $('#screen-ku'); window.__band = [];
  var note = function () {
    var x = { state: $s.find('.screen-band').attr('data-state'), text: $s.find('.screen-state').text(),
              percent: $s.find('.screen-progress .progress-text').text(), left: $s.find('.install-left').text(),
              done: $s.find('.install-done').text(), speed: $s.find('.screen-speed').text() };
    var last = window.__band[window.__band.length - 1];
    if (!last || JSON.stringify(last) !== JSON.stringify(x)) window.__band.push(x);
  };
  window.__bandWatch = new MutationObserver(note);
  window.__bandWatch.observe($s.find('.screen-band')[0], { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ['data-state'] });
  return 1; })()`;

// Runs js inside the install page's frame (null until the page is ready).
const inPage = (js) => cdp.eval(`(function(){
  var f = document.querySelector('iframe.install-frame');
  if (!f || !f.contentWindow || !f.contentWindow.document.body || !f.contentWindow.document.body.classList.contains('install-ready')) return null;
  var w = f.contentWindow, $ = w.jQuery, d = w.document;
  return (${js});
})()`);

// A copy of the launcher's files in `below` under `top`, with the root's
// settings file in `top` (two levels above the program, as installed).
// Returns the copy's folder.
function copyLauncherInto(top, below) {
  const inner = path.join(top, below);
  fs.mkdirSync(inner, { recursive: true });
  const from = path.dirname(root.exe);
  for (const f of fs.readdirSync(from)) {
    if (fs.statSync(path.join(from, f)).isFile()) fs.copyFileSync(path.join(from, f), path.join(inner, f));
  }
  fs.chmodSync(path.join(inner, 'Quillmarsh.exe'), 0o755);
  fs.copyFileSync(path.join(root.dir, 'setting.ini'), path.join(top, 'setting.ini'));
  return inner;
}

async function openPage(query, clicked) {
  if (query) await cdp.eval(`LayerManager.show('../html/install.html?${query}'); 1`);
  else if (!clicked) assert.ok(await click('#screen-ku .btn-action'));
  await waitFor(() => inPage('true'), 20000, 'the install page');
  await waitFor(() => inPage("$('#install-path').val() !== '' && $('#install-free').text() !== ''"), 20000, 'the default folder');
}
const pageClosed = () => waitFor(async () => (await cdp.eval("document.querySelectorAll('iframe.install-frame').length")) === 0, 10000, 'the page closed');
// The install page closed with its dialogs, when open: the cases of a game
// not installed start from the main page.
async function closePage() {
  await closeDialogs();
  await cdp.eval("LayerManager.all().slice().forEach(function (l) { if (/\\/html\\/install\\.html/.test(l.src)) LayerManager.hide(l); }); 1");
  await pageClosed();
}
// Chooses the folder through the dialog and starts with the given edition,
// ticking the boxes of the optional applications named in apps.
async function chooseAndStart(edition, apps) {
  answer(mine);
  await inPage("(d.getElementById('install-browse').click(), 1)");
  await waitFor(() => inPage(`$('#install-path').val() === ${JSON.stringify(TARGET)}`), 10000, 'the chosen folder');
  for (const app of apps || []) assert.ok(await inPage(`(function(){ var b = d.querySelector('.install-software .install-app[value=${app}]'); if (!b) return false; b.click(); return b.checked; })()`), app);
  await inPage(`($('input[name=edition][value=${edition}]').prop('checked', true).trigger('change'), $('#agree').prop('checked', true).trigger('change'), d.getElementById('install-start').click(), 1)`);
}
// The optional applications the page offers, and the one the standard
// client ships (software/ of the game folder): a start leaves its call there.
const APPS = ['veloxa', 'toolbox'];
const software = gameDoubles(path.join(target, 'software'));
const APP_FAILED = '很抱歉，雾川行工具箱安装失败！请手动安装。';

async function startLauncher() {
  cdp = await root.start(['--url=' + BASE + 'html/main.html'], {
    QM_SERVICE_HOSTS: services.address, QM_SERVICE_CA_FILE: services.ca, QM_DIALOG_ANSWER_FILE: answerFile,
    QM_DOWNLOADER_LISTEN: '127.0.0.1:0' });
  await cdp.send('Runtime.enable');
  await cdp.send('Page.enable');
  await cdp.startupDone(60000, 'the main page ready');
  // The after-launch step (exit or minimise, tested in tests/pages/services) is counted here only.
  await cdp.eval('util.dom.onLaunch = function () { window.__afterLaunch = (window.__afterLaunch || 0) + 1; }; 1');
}

test.before(async () => {
  services = await startServices(source, state, ['--game-programs', gameDouble]);
  publishGame();
  for (const [rel, text] of Object.entries(USER_FILES)) write(path.join(target, rel), text);
  root.writeSettings('[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\n');
  await startLauncher();
});
test.after(async () => {
  if (root.child) await root.stop();
  if (services) services.child.kill('SIGTERM');
  root.remove();
});

test('not installed: the screen offers the install; the page recommends the mini client and waits for the agreement', async (t) => {
  t.after(closePage);
  await waitState('not-installed');
  assert.deepStrictEqual([(await probe()).button, (await probe()).action], ['安装游戏', 'install']);
  // The first install page takes a while to load: its box, title and state
  // text are there in the task of the click, over the dimmed main page.
  const placeholder = await cdp.eval(`(function(){ document.querySelector('#screen-ku .btn-action').click();
    var all = document.querySelectorAll('.layer-wait'), w = all[all.length - 1], box = w && w.querySelector('.layer-wait-box');
    return w && { title: w.querySelector('.layer-title').textContent, text: w.querySelector('.state-text').textContent,
      box: getComputedStyle(box).display !== 'none' && box.getBoundingClientRect().width === 560,
      dims: getComputedStyle(w).backgroundColor !== 'rgba(0, 0, 0, 0)' }; })()`);
  assert.deepStrictEqual(placeholder, { title: '游戏安装', text: '正在加载…', box: true, dims: true });
  await openPage(null, true);
  const page = await inPage(`({
    editions: $('input[name=edition]').map(function(){ return this.value + (this.checked ? '*' : ''); }).get(),
    recommend: $('.recommend').text(), disabled: $('#install-start').prop('disabled'), path: $('#install-path').val(),
    free: $('#install-free').text(),
    apps: $('.install-software .install-app').map(function(){ return this.value + (this.checked ? '*' : '') + ':' + $(this).parent().text() + ':' + ($(this).parent().is(':visible') ? 'shown' : 'hidden'); }).get() })`);
  assert.deepStrictEqual(page.editions, ['kumini*', 'ku']);
  // The publisher's applications are offered, none ticked.
  assert.deepStrictEqual(page.apps, ['veloxa: 同时安装Veloxa网络加速器:shown', 'toolbox: 同时安装雾川行工具箱:shown']);
  assert.strictEqual(page.recommend, '推荐极速材质版安装');
  assert.strictEqual(page.disabled, true);
  assert.match(page.path, /^[A-Z]:\\Harrowin\\雾川行\\$/);
  assert.match(page.free, /^可用空间：\d+\.\d[GM]$/);
  assert.strictEqual(await inPage("($('#agree').prop('checked', true).trigger('change'), $('#install-start').prop('disabled'))"), false);
  // The standard client's size comes from the downloader's manifest (a few MB
  // of demo files: below a tenth of a GB it reads in MB, never "0.0G").
  await waitFor(() => inPage("$('[data-edition=ku] .edition-size').text() !== ''"), 20000, 'the size');
  const total = Number(/TotalSize size="(\d+)"/.exec(fs.readFileSync(path.join(state, 'files/p2p/wcx-client.torrent'), 'utf8'))[1]);
  assert.ok(total > 0.1 * 1024 * 1024 && total < 102.4 * 1024 * 1024, String(total));
  assert.strictEqual(await inPage("$('[data-edition=ku] .edition-size').text()"), (Math.floor(total / 1024) / 1024).toFixed(1) + 'M');
});

test('too little space: the mini client is refused before anything starts and the folder is marked', async (t) => {
  t.after(closePage);
  // The page open with its agreement ticked; the double's requests counted from here.
  const asked = (await requests()).length;
  await openPage();
  await inPage("($('#agree').prop('checked', true).trigger('change'), 1)");
  // A folder whose name would end a Lua string reaches the scripts as data: they make it as named.
  const odd = path.join(root.dir, 'drives/e/q"]]=]\'x');
  fs.mkdirSync(odd, { recursive: true });
  answer(odd);
  await inPage("(d.getElementById('install-browse').click(), 1)");
  await waitFor(() => inPage(`$('#install-path').val() === ${JSON.stringify('E:\\q"]]=]\'x\\雾川行\\')}`), 10000, 'the odd folder');
  await waitFor(async () => fs.existsSync(path.join(odd, '雾川行')), 10000, 'the odd folder made');
  answer(null);
  await inPage("($('input[name=edition][value=kumini]').prop('checked', true).trigger('change'), d.getElementById('install-start').click(), 1)");
  await waitFor(async () => (await dialogs()).length === 1, 20000, 'the space dialog');
  const needMB = Math.ceil(1125899906842624 / 1024 / 1024) + 200;
  assert.deepStrictEqual(await dialogs(), ['对不起，您的磁盘空间不足！安装游戏至少需要' + (needMB / 1024).toFixed(1) + 'G的空间，请更改您的安装路径。']);
  assert.strictEqual(await inPage("$('#install-path').hasClass('error')"), true);
  assert.strictEqual(await cdp.eval("Installer.getConfig('kumini') === null && Installer.getConfig('ku') === null"), true);
  assert.ok(!(await requests()).slice(asked).some((r) => /^\/seed\//.test(r.path)));
  // Its answer reopens the folder choice (cancelled here); the page stays.
  assert.ok(await dialogButton('确 定'));
  assert.strictEqual(await inPage('true'), true);
});

// ---- gaps-e: a folder holding the running launcher ----------------------

test('a folder that holds the running launcher is refused: "所选目录下有VRB正在运行！"', async (t) => {
  t.after(closePage);
  const asked = (await requests()).length;
  // The same player's launcher, started from a copy under E:\Other\雾川行\
  // (its setting file two levels above the program, as installed).
  const other = path.join(root.dir, 'drives/e/Other');
  const inner = copyLauncherInto(path.join(other, '雾川行'), 'out/Release');
  const exe = root.exe;
  await root.stop();
  root.exe = path.join(inner, 'Quillmarsh.exe');
  try {
    await startLauncher();
    await waitState('not-installed');
    await openPage();
    answer(other);
    await inPage("(d.getElementById('install-browse').click(), 1)");
    await waitFor(() => inPage("$('#install-path').val() === 'E:\\\\Other\\\\雾川行\\\\'"), 10000, 'the folder holding the launcher');
    answer(null);
    await inPage("($('input[name=edition][value=ku]').prop('checked', true).trigger('change'), $('#agree').prop('checked', true).trigger('change'), d.getElementById('install-start').click(), 1)");
    await waitFor(async () => (await dialogs()).length === 1, 20000, 'the refusal');
    assert.deepStrictEqual(await dialogs(), ['所选目录下有VRB正在运行！请更换您的安装路径。']);
    assert.strictEqual(await inPage("$('#install-path').hasClass('error')"), true);
    assert.strictEqual(await cdp.eval("Installer.getConfig('ku') === null && Installer.getConfig('kumini') === null"), true);
    // Its answer reopens the folder choice (cancelled here); nothing was fetched.
    assert.ok(await dialogButton('确 定'));
    assert.ok(!(await requests()).slice(asked).some((r) => /^\/seed\//.test(r.path)));
  } finally {
    await root.stop();
    root.exe = exe;
    fs.rmSync(path.join(other, '雾川行'), { recursive: true, force: true });
    await startLauncher();
  }
  // The next cases go on from the install page, as the player left it.
  await waitState('not-installed');
  await openPage();
});

test('a folder with the user\'s files: the installation downloads into it with progress; cancel keeps the user\'s files', async (t) => {
  t.after(closePage);
  await openPage();
  await control('POST', '/_scenario', { path: '/seed/ku/*', mode: 'slow', rate: 150000 });
  await cdp.eval("window.__install = []; $(window).off('gameInstalling.t').on('gameInstalling.t', function (e, d) { if (d.game === 'ku') window.__install.push([d.state, d.percent]); }); 1");
  await cdp.eval(BAND_WATCH);
  await chooseAndStart('ku');
  await pageClosed();
  await waitState('installing', 10000);
  await cdp.waitEval("!!Installer.getConfig('ku') && Installer.getConfig('ku').channel !== ''", 20000, 'the download line');
  let p = await probe();
  assert.strictEqual(p.button, '安装中');
  assert.strictEqual(p.record.path, TARGET);
  assert.strictEqual(p.record.channel, 'r2uvadirod');
  await cdp.waitEval("window.__install.some(function (x) { return x[0] === 1 && x[1] > 0 && x[1] < 100; })", 60000, 'progress');
  assert.ok(fs.existsSync(path.join(target, '.r2uvadirod')));
  // (gaps-i) The screen's sizes: the whole client's size from its manifest
  // (bytes there, KB from the installer) in M with two decimals; the part
  // done and the speed in the same form.
  const totalKb = Math.floor(Number(/TotalSize size="(\d+)"/.exec(fs.readFileSync(path.join(state, 'files/p2p/wcx-client.torrent'), 'latin1'))[1]) / 1024);
  assert.ok(totalKb > 1024 && totalKb < 1048576, String(totalKb));
  await cdp.waitEval("$('#screen-ku .screen-size').text() !== '' && /\\/s$/.test($('#screen-ku .screen-speed').text())", 20000, 'the sizes shown');
  const sizes = await cdp.eval("[$('#screen-ku .screen-size').text(), $('#screen-ku .install-done').text(), $('#screen-ku .screen-speed').text()]");
  assert.strictEqual(sizes[0], (totalKb / 1024).toFixed(2) + 'M');
  assert.match(sizes[1], /^\d+\.\d\d[KM]$/);
  assert.match(sizes[2], /^\d+\.\d\d[KM]\/s$/);
  // The first time left the band shows is about what the download takes at
  // the seed's pace (the downloader's own first speeds are far below it).
  await cdp.waitEval("window.__band.some(function (x) { return x.left && x.left !== '未知'; })", 30000, 'a time left');
  const firstLeft = (await cdp.eval('window.__band')).find((x) => x.left && x.left !== '未知').left;
  const [hh, mm, ss] = firstLeft.split(':').map(Number);
  const whole = totalKb * 1024 / 150000;
  assert.ok(hh * 3600 + mm * 60 + ss <= 2 * whole + 10, `first estimate ${firstLeft} for a download of ${Math.round(whole)} s`);
  // Paused by its link: no speed; resumed by its link: the figures go on
  // from where they were, never back to nothing before the next report.
  await click('#screen-ku .install-pause');
  await cdp.waitEval("Installer.getConfig('ku').paused === true", 5000, 'paused');
  assert.strictEqual(await cdp.eval("$('#screen-ku .screen-speed').text()"), '');
  const held = await cdp.eval("[$('#screen-ku .screen-progress .progress-text').text(), $('#screen-ku .install-done').text(), Installer.$games.ku.download]");
  await cdp.eval('window.__band = []; 1');
  await click('#screen-ku .install-resume');
  await cdp.waitEval(`Installer.$games.ku.download > ${held[2]}`, 30000, 'the resumed download reported');
  await cdp.waitEval("/\\/s$/.test($('#screen-ku .screen-speed').text())", 10000, 'a speed again');
  const after = await cdp.eval('window.__band');
  const number = (t) => parseFloat(t) * ({ K: 1, M: 1024, G: 1048576 }[t.slice(-1)] || 1);
  assert.ok(after.length > 0);
  for (const x of after) {
    assert.ok(parseFloat(x.percent) >= parseFloat(held[0]), `the percent went back: ${JSON.stringify([held, x])}`);
    assert.ok(number(x.done) >= number(held[1]), `the part done went back: ${JSON.stringify([held, x])}`);
  }
  const log = await requests();
  assert.ok(log.some((r) => r.path === '/wcx-client.torrent'), 'manifest fetched');
  assert.ok(log.some((r) => /^\/seed\/ku\//.test(r.path)), 'web seed used');
  // (gaps-f) The screen's install line offers the download lines of the
  // running installation; declined, the installation goes on on its line.
  assert.ok(await cdp.eval("$('#screen-ku .install-line [data-action=switchChannel]').is(':visible')"));
  assert.ok(await click('#screen-ku .install-line [data-action=switchChannel]'));
  await waitFor(async () => (await dialogs()).some((t) => t.indexOf('您当前的下载路线是') === 0), 5000, 'the download lines');
  assert.deepStrictEqual(await cdp.eval("$('.model input[name=download-line]').map(function(){ return this.value + ':' + $(this).parent().text(); }).get()"),
    ['xunleinew2:迅雷P2P下载', 'alipcdn:备用线路一']);
  // The installation's own line is not among them: none is ticked and the
  // text names the line in use, not the first offered one.
  assert.deepStrictEqual(await cdp.eval("[$('.model input[name=download-line]:checked').length, $('.model .current-line').text()]"), [0, 'r2uvadirod']);
  assert.ok(await dialogButton('取 消'));
  await waitFor(async () => (await dialogs()).length === 0, 5000, 'the dialog closed');
  p = await probe();
  assert.deepStrictEqual([p.button, p.record.channel], ['安装中', 'r2uvadirod']);
  await click('#screen-ku [data-action=stopInstall]');
  await waitFor(async () => (await dialogs()).length === 1, 5000, 'the cancel question');
  assert.ok(await dialogButton('确 定'));
  await waitState('not-installed', 10000);
  await waitFor(async () => gameFilesLeft().length === 0, 30000, 'the game files removed: ' + gameFilesLeft());
  for (const [rel, text] of Object.entries(USER_FILES)) assert.strictEqual(fs.readFileSync(path.join(target, rel), 'utf8'), text);
  p = await probe();
  assert.strictEqual(p.record, null);
  assert.deepStrictEqual((await cdp.eval('window.__install')).pop(), [-1, 0]);
  await control('DELETE', '/_scenario');
});

test('a failing download: the downloader\'s error is shown as text, the record is cleared and the game can be installed again', async (t) => {
  t.after(closePage);
  await control('POST', '/_scenario', { path: '/seed/ku/*', mode: 'fail', status: 500 });
  await openPage();
  await chooseAndStart('ku');
  await pageClosed();
  await waitFor(async () => (await dialogs()).length === 1, 60000, 'the failure dialog');
  const [text] = await dialogs();
  assert.match(text, /^雾川行安装失败：种子文件下载失败\(6 500\)。请稍后重试或尝试到官网使用迅雷下载$/);
  assert.strictEqual(await cdp.eval("$('.model-body a.install-site').length"), 1);
  await waitState('not-installed', 10000);
  assert.strictEqual((await probe()).record, null);
  await closeDialogs();
  await control('DELETE', '/_scenario');
});

test('a download without progress: the installation times out, offers a retry that starts it again with its record', async (t) => {
  t.after(closePage);
  await control('POST', '/_scenario', { path: '/seed/ku/*', mode: 'hang', seconds: 120 });
  // Three polls without progress instead of half an hour's worth.
  const shipped = await cdp.eval('Installer.MAX_SAME_PERCENT_TIMES');
  assert.strictEqual(shipped * (await cdp.eval('Installer.POLL_EVERY')), 1800000);
  await cdp.eval('Installer.MAX_SAME_PERCENT_TIMES = 3; 1');
  await openPage();
  await chooseAndStart('ku');
  await pageClosed();
  await waitFor(async () => (await dialogs()).length === 1, 60000, 'the time-out dialog');
  assert.deepStrictEqual(await dialogs(), ['雾川行安装超时，请保持网络通畅后重试。']);
  assert.strictEqual((await probe()).record, null);
  assert.match(await cdp.eval("util.config.get('ku.lastInstallPath')"), /^E:\\Mine\\雾川行\\\|\d+$/);
  await cdp.eval(`Installer.MAX_SAME_PERCENT_TIMES = ${shipped}; 1`);
  assert.ok(await dialogButton('重 试'));
  await waitState('installing', 10000);
  const p = await probe();
  assert.deepStrictEqual([p.record.path, p.record.channel, p.record.type], [TARGET, 'r2uvadirod', 'install']);
  await cdp.eval("Installer.stop('ku', { del: true }); 1");
  await waitState('not-installed', 10000);
  await control('DELETE', '/_scenario');
  await waitFor(async () => gameFilesLeft().length === 0, 30000, 'the game files removed: ' + gameFilesLeft());
});

// ---- the installed game: one story in order ------------------------------
// From a paused installation to the kudno launcher inside its game folder,
// each step goes on from the game the step before left (installed, updated,
// upgraded): the steps run in order as one case (at the end of the file).
const story = [];
function step(name, fn) { story.push([name, fn]); }

step('paused, the launcher restarted: the installation waits paused; "继续" starts the downloader in the new window', async () => {
  await control('POST', '/_scenario', { path: '/seed/ku/*', mode: 'slow', rate: 150000 });
  await openPage();
  // Both optional applications ticked: the record carries them across the restart.
  await chooseAndStart('ku', APPS);
  await pageClosed();
  await cdp.waitEval("!!Installer.$games.ku && Installer.$games.ku.download > 0", 60000, 'progress');
  await click('#screen-ku .install-pause');
  await cdp.waitEval("Installer.getConfig('ku').paused === true", 5000, 'paused');
  await root.stop();
  await control('DELETE', '/_scenario');
  await startLauncher();
  await waitState('installing', 30000);

  const p = await probe();
  assert.strictEqual(p.text, '点击“继续”按钮继续安装游戏');
  assert.strictEqual(p.record.paused, true);
  assert.strictEqual(p.record.path, TARGET);
  assert.deepStrictEqual(p.record.software, APPS);
  assert.strictEqual(await cdp.eval("util.session.get('ku.initRunSkipped')"), '1');
  assert.strictEqual(await cdp.eval("$('#screen-ku .install-resume').hasClass('hidden')"), false);
  // The downloader core is not running for the paused installation.
  assert.strictEqual(await cdp.eval("new Promise(function (r) { ku.isInstallerRunning().then(function (v) { r(v); }); })", true), false);
});

step('installed: the real downloader completes, the folder becomes the game home, its updater runs and the game is ready', async () => {
  await cdp.eval("window.__install = []; $(window).off('gameInstalling.t').on('gameInstalling.t', function (e, d) { if (d.game === 'ku') window.__install.push([d.state, d.percent]); }); 1");
  await control('POST', '/_scenario', { path: '/seed/ku/*', mode: 'slow', rate: 400000 });
  // Every dialog text shown from here on, closed or not.
  await cdp.eval(`window.__shown = []; window.__shownWatch && window.__shownWatch.disconnect();
    window.__shownWatch = new MutationObserver(function () { $('.model:not(.tip) .model-body').each(function () {
      if (window.__shown.indexOf(this.textContent) < 0) window.__shown.push(this.textContent); }); });
    window.__shownWatch.observe(document.body, { childList: true, subtree: true, characterData: true }); 1`);
  await cdp.eval(BAND_WATCH);
  await click('#screen-ku .install-resume');
  await cdp.waitEval("util.session.get('ku.initRunSkipped') === '0'", 10000, 'started in this window');
  await waitState('ready', 120000);
  await control('DELETE', '/_scenario');
  // From the download's end to the update check the band never says the
  // game has no folder.
  const band = await cdp.eval('window.__band');
  assert.deepStrictEqual(band.filter((x) => x.state === 'not-installed' || /未找到游戏目录/.test(x.text)), [], JSON.stringify(band.slice(-8)));
  assert.deepStrictEqual(band.map((x) => x.state).filter((x, i, all) => x !== all[i - 1]).slice(-3), ['installing', 'updating', 'ready']);
  const p = await probe();
  assert.strictEqual(p.path, TARGET);
  assert.strictEqual(p.button, '开始游戏');
  assert.strictEqual(p.record, null);
  const seen = await cdp.eval('window.__install');
  const percents = seen.filter((x) => x[0] === 1).map((x) => x[1]);
  assert.ok(percents.some((x) => x > 0 && x < 100), JSON.stringify(seen));
  assert.deepStrictEqual(percents, percents.slice().sort((a, b) => a - b));
  assert.deepStrictEqual(seen.pop(), [2, 100]);
  // The installed files: the updater is a program; the user's files stay.
  assert.ok(fs.statSync(path.join(bin, 'wcx_patcher.exe')).mode & 0o100);
  for (const [rel, text] of Object.entries(USER_FILES)) assert.strictEqual(fs.readFileSync(path.join(target, rel), 'utf8'), text);
  assert.strictEqual(calls('wcx_patcher.exe').length, 1);
  assert.match(channel('wcx_patcher.exe'), /got start 6/);
  assert.strictEqual(await cdp.eval("$('#screen-ku .version-local').text()"), '当前版本：' + OLD);
  assert.strictEqual(await cdp.eval("util.config.getGameDir('ku')"), TARGET);
  // The ticked applications: the shipped installer was started from the
  // game's software folder; the one not shipped is left to the player.
  await waitFor(async () => software.calls('VeloxaSetup.exe').length === 1, 20000, 'the installer started');
  assert.strictEqual(software.calls('VeloxaSetup.exe')[0].argv.length, 1);
  await waitFor(async () => (await dialogs()).includes(APP_FAILED), 20000, 'the failure of the installer not shipped')
    .catch(async (e) => { throw new Error(e.message + ' ' + JSON.stringify(await dialogs())); });
  assert.ok(await cdp.eval(`(function(){ var m = $('.model').filter(function(){ return $(this).find('.model-body').text() === ${JSON.stringify(APP_FAILED)}; });
    if (!m.length) return false; m.find('.model-buttons .btn').first().click(); return true; })()`));
  await waitFor(async () => !(await dialogs()).includes(APP_FAILED), 5000, 'the failure closed');
  assert.ok(!fs.existsSync(path.join(target, 'software/WcxToolboxSetup.exe')));
  // The installer that started is no failure: only the one not shipped was said to fail.
  const shown = await cdp.eval('window.__shown');
  assert.ok(shown.includes(APP_FAILED), JSON.stringify(shown));
  assert.ok(!shown.includes('很抱歉，Veloxa网络加速器安装失败！请手动安装。'), JSON.stringify(shown));
  await cdp.eval('window.__shownWatch.disconnect(); 1');
  // The first completed update after the installation is followed by the one-time repair notice.
  assert.ok((await probe()).dialogs.some((t) => t.indexOf('如果发生无法进入游戏') === 0), JSON.stringify(await probe()));
  await seenRepairNotice(cdp);
  assert.deepStrictEqual(cdp.errors, []);
});

step('a new version published by the double: a failing patch leaves the update available; updating applies it', async () => {
  // As on a first failure, the notice follows this one.
  await cdp.eval("util.config.remove('repair.notice'); 1");
  const published = JSON.parse(await control('POST', '/_publish', { version: NEW }));
  assert.strictEqual(published.version, NEW);
  fs.writeFileSync(path.join(bin, 'wcx_patcher.exe.reports'),
    `0 30 0 [2048KB]:正在下载：[patch_${OLD}_${NEW}]补丁文件\n-3 30 0 {"text":"补丁下载失败<b>x</b>"}\n`);
  await cdp.eval("$('#screen-ku [data-action=restart]').click(); 1");
  await waitState('update-available', 60000);
  let p = await probe();
  assert.strictEqual(p.button, '更新游戏');
  assert.deepStrictEqual(p.dialogs, ['补丁下载失败<b>x</b>']);
  assert.strictEqual(await cdp.eval("$('#screen-ku .version-latest').text()"), '最新版本：' + NEW);
  assert.strictEqual(await cdp.eval("$('#screen-ku .version-local').text()"), '当前版本：' + OLD);
  assert.match(channel('wcx_patcher.exe'), /got version-request 6/);
  await closeDialogs();
  await cdp.waitEval("$('.model .model-body').text().indexOf('如果发生无法进入游戏') === 0", 5000, 'the repair notice');
  await closeDialogs();
  // Nothing scripted: the updater fetches and applies the published patch.
  fs.rmSync(path.join(bin, 'wcx_patcher.exe.reports'));
  await click('#screen-ku .btn-action');
  await cdp.waitEval(`$('#screen-ku .version-local').text() === '当前版本：${NEW}'`, 60000, 'the new version');
  await waitState('ready', 30000);
  assert.strictEqual(fs.readFileSync(path.join(target, 'version.txt'), 'utf8'), NEW + '\r\n');
  assert.strictEqual(calls('wcx_patcher.exe').length, 3);
});

step('the installed game: repaired from the screen, started on a server, seen running and ended', async () => {
  fs.writeFileSync(path.join(bin, 'QuorvRunnerNG.exe.stay'), '4000');
  await click('#screen-ku [data-action=repair]');
  await cdp.waitEval("$('.model .model-body').text().indexOf('一旦开始雾川行修复') === 0", 30000, 'repair prompt');
  // The band as the last operation left it, then the repair's first frame:
  // none of the last operation's figures.
  const band = await cdp.eval(`(function(){
    var $s = $('#screen-ku'), figures = function () { return [$s.find('.screen-progress .progress-text').text(),
      $s.find('.screen-speed').text(), $s.find('.screen-size').text(), $s.find('.screen-progress .progress-fill')[0].style.width]; };
    var before = figures();
    var b = [].slice.call(document.querySelectorAll('.model .model-buttons .btn')).filter(function(x){ return x.textContent === '确 定'; })[0];
    if (!b) return null;
    b.click();
    return { before: before, after: figures(), state: Launcher.get('ku').state() };
  })()`);
  assert.ok(band, 'the repair prompt\'s button');
  assert.strictEqual(band.state, 'repairing');
  assert.deepStrictEqual(band.after, ['0%', '', '', '0%'], JSON.stringify(band));
  assert.notDeepStrictEqual(band.before, band.after, 'the last operation left figures on the band');
  await waitFor(async () => calls('ClientRepair.exe').length === 1, 30000, 'the repair tool started');
  const argv = calls('ClientRepair.exe')[0].argv;
  assert.strictEqual(argv[argv.indexOf('-target-dir') + 1], TARGET.slice(0, -1));
  await waitFor(async () => calls('wcx_patcher.exe').length === 4, 90000, 'the update after the repair');
  await waitState('ready', 30000);
  // The server picker opens over the screen; its row holds the hostile name as text.
  const PICKER = "document.querySelector('iframe.server-frame')";
  await cdp.eval("$('#screen-ku [data-action=server]').click(); 1");
  await cdp.waitEval(`!!(${PICKER} && ${PICKER}.contentWindow.serverPage && ${PICKER}.contentDocument.querySelector('.server-item[data-id="101"]'))`, 30000, 'server rows');
  assert.strictEqual(await cdp.eval(`${PICKER}.contentDocument.querySelector('.server-item[data-id="101"] .server-name').innerHTML`), '一区&lt;b&gt;x&lt;/b&gt;');
  await cdp.eval(`(function (w) { w.jQuery('.server-item[data-id="101"]', w.document).first().click(); })(${PICKER}.contentWindow), 1`);
  await cdp.waitEval("$('#screen-ku .server-current').text() === '一区<b>x</b>'", 5000, 'the server on the screen');
  await cdp.eval(`LayerManager.hide(${PICKER}.src), 1`);
  await click('#screen-ku .btn-action');
  if (await cdp.eval("Launcher.get('ku').flags.patchInfo.showCheckTip")) assert.ok(await dialogButton('进入游戏'));
  await waitFor(async () => calls('QuorvRunnerNG.exe').length === 1, 20000, 'the client started');
  assert.strictEqual(calls('QuorvRunnerNG.exe')[0].argv[1].indexOf('127.0.0.1:9001@0[一区<b>x</b>] '), 0);
  await cdp.waitEval("Launcher.get('ku').flags.gameRunning === 1", 15000, 'running seen');
  assert.strictEqual((await probe()).button, '游戏中');
  await cdp.waitEval("Launcher.get('ku').flags.gameRunning === 0 && !Launcher.get('ku').flags.launching", 30000, 'the client ended');
  await waitState('ready', 5000);
  // The client ran and ended within the start effect: it is not taken for a failed start.
  await cdp.waitEval("!Launcher.get('ku').flags.launchTimer", 20000, 'the start effect over');
  assert.strictEqual((await probe()).text, '游戏已退出');
});

step('the installed game\'s other programs: the editor\'s screen checks for updates; 多开启动 says why a host it cannot find fails, then starts the host', async () => {
  // The editor's screen, chosen in the game list: its updater (a copy of
  // the game's the launcher makes) answers under the editor's id and finds
  // it up to date; no time-out question.
  assert.ok(await click('#game-list .game-item[data-game="kutev"]'));
  await cdp.waitEval("$('body').attr('game') === 'kutev'", 10000, 'the editor\'s screen');
  await cdp.waitEval("!!Launcher.get('kutev') && Launcher.get('kutev').flags.updating === 2", 60000, 'the editor checked')
    .catch(async (e) => { throw new Error(e.message + ': ' + JSON.stringify(await dialogs()) + ' ' + channel('wcx_editor_patcher.exe')); });
  assert.strictEqual(calls('wcx_editor_patcher.exe').length, 1);
  assert.match(channel('wcx_editor_patcher.exe'), /got start 10/);
  assert.ok(!(await dialogs()).some((t) => t.indexOf('更新器响应超时') >= 0), JSON.stringify(await dialogs()));
  assert.ok(await click('#game-list .game-item[data-game="ku"]'));
  await waitState('ready', 30000);

  // The multi-client host missing from the game folder: the screen says so.
  const host = path.join(bin, 'GameShelfHost.exe');
  assert.ok(fs.statSync(host).mode & 0o100, 'the installed game ships its multi-client host');
  fs.renameSync(host, host + '.away');
  await cdp.waitEval("!$('#screen-ku .btn-multi').prop('disabled')", 30000, 'the multi-client button enabled');
  const multi = async () => {
    await cdp.eval("Launcher.get('ku').lastMultiLaunch = 0; 1");
    assert.ok(await click('#screen-ku .btn-multi'));
    if (await cdp.eval("Launcher.get('ku').flags.patchInfo.showCheckTip")) assert.ok(await dialogButton('进入游戏'));
  };
  await multi();
  await cdp.waitEval("$('#screen-ku .screen-state').text().indexOf('游戏启动失败') === 0", 20000, 'the failure on the screen');
  assert.strictEqual((await probe()).text, '游戏启动失败：游戏目录中缺少GameShelfHost.exe，请修复游戏后重试');
  assert.strictEqual(calls('GameShelfHost.exe').length, 0);
  // Back in place: 多开启动 starts it on the chosen server.
  fs.renameSync(host + '.away', host);
  await multi();
  await waitFor(async () => calls('GameShelfHost.exe').length === 1, 20000, 'the multi-client host started');
  assert.strictEqual(calls('GameShelfHost.exe')[0].argv[1].indexOf('127.0.0.1:9001@0[一区<b>x</b>] '), 0);
  await cdp.waitEval("$('#screen-ku .btn-multi').hasClass('launched') || $('#screen-ku .btn-multi').hasClass('launching')", 10000, 'the button launching');
  // Ended here, as a player would close it.
  process.kill(calls('GameShelfHost.exe')[0].pid, 'SIGTERM');
  await waitFor(async () => (await cdp.eval('Promise.resolve(Game.checkMultiRunning("ku"))', true)) === false, 20000, 'the host ended');
  assert.deepStrictEqual(cdp.errors, []);
});

step('upgrade mode: the mini client\'s screen button upgrades it to the standard client, drawn on its screen; cancelled, then completed', async () => {
  // A mini client on this page, its folder the installed one (as a scan adds
  // it: chosen by hand, a standard folder would go to the standard client).
  await cdp.eval(`Game.checkAndAdd('kumini'); Launcher.get('kumini').initer.done(function () { Launcher.get('kumini').setPath(${JSON.stringify(TARGET)}, 10); }); 1`);
  await cdp.waitEval("!!Launcher.get('kumini') && !!Launcher.get('kumini').gamePath", 30000, 'the mini client')
    .catch(async (e) => { throw new Error(e.message + ' ' + JSON.stringify(await cdp.eval("(function(){ var c = Launcher.get('kumini'); return c ? { init: c.initer.state(), path: c.gamePath, list: Game.getInstalled(), dialogs: $('.model-body').text() } : 'none'; })()"))); });
  // The player shows the mini client and presses its upgrade button.
  const openUpgrade = async () => {
    assert.ok(await click('#game-list .game-item[data-game="kumini"]'));
    await cdp.waitEval("Game.getCurrent() === 'kumini'", 5000, 'the mini client shown');
    await cdp.waitEval("!$('#screen-kumini .btn-upgrade').hasClass('hidden')", 10000, 'the upgrade button');
    assert.ok(await click('#screen-kumini .btn-upgrade'));
    await waitFor(() => inPage('true'), 20000, 'the install page');
    await waitFor(() => inPage("$('#install-path').val() !== '' && $('#install-free').text() !== ''"), 20000, 'the default folder');
  };
  await openUpgrade();
  assert.strictEqual(await cdp.eval("document.querySelector('iframe.install-frame').getAttribute('src').replace(/^.*html\\//, '')"), 'install.html?game=ku&upgrade=1');
  const page = await inPage("({ editions: $('input[name=edition]').map(function(){ return this.value; }).get(), path: $('#install-path').val() })");
  assert.deepStrictEqual(page.editions, ['ku']);
  assert.match(page.path, /^[A-Z]:\\Harrowin\\雾川行标准版\\$/);
  // A folder inside the mini client's is refused; the choice comes again.
  answer(path.join(target, 'inner'));
  await inPage("(d.getElementById('install-browse').click(), 1)");
  await waitFor(async () => (await dialogs()).length === 1, 10000, 'the same-folder dialog');
  assert.deepStrictEqual(await dialogs(), ['标准版和极速版游戏安装目录不能相同！']);
  const other = path.join(root.dir, 'drives/f/Up');
  fs.mkdirSync(other, { recursive: true });
  answer(other);
  assert.ok(await dialogButton('确 定'));
  const startUpgrade = async () => {
    await waitFor(() => inPage("$('#install-path').val() === 'F:\\\\Up\\\\雾川行\\\\'"), 10000, 'the other folder');
    await inPage("($('#agree').prop('checked', true).trigger('change'), d.getElementById('install-start').click(), 1)");
    await waitFor(async () => (await dialogs()).length === 1, 20000, 'the upgrade question');
    assert.deepStrictEqual(await dialogs(), ['您已经选择于新的路径升级到极速版/标准版客户端，现路径下极速版客户端将会被保留。']);
    assert.ok(await dialogButton('确定升级'));
    await pageClosed();
  };
  await control('POST', '/_scenario', { path: '/seed/ku/*', mode: 'slow', rate: 150000 });
  await startUpgrade();
  const SEEN = `({ flag: util.config.get('kumini.isKuminiUpdate') || null, dno: util.config.get('kudno.isKudnoUpdate') || null,
    record: Installer.getConfig('ku'), code: Installer.getInstallCode('kumini'), state: Launcher.get('ku').state(),
    upgrading: $('#screen-kumini').hasClass('upgrading'), shown: Game.getCurrent(), list: Game.getInstalled(),
    miniLine: !$('#screen-kumini .install-line').hasClass('hidden'), kuLine: !$('#screen-ku .install-line').hasClass('hidden'),
    miniState: $('#screen-kumini').attr('data-state'), miniTip: $('#screen-kumini .screen-state').text() })`;
  let up = await cdp.eval(SEEN);
  assert.strictEqual(up.flag, '1');
  assert.strictEqual(up.dno, null);
  assert.strictEqual(up.record.upgrade, 1);
  assert.strictEqual(up.record.upgradeFrom, 'kumini');
  assert.strictEqual(up.record.path, 'F:\\Up\\雾川行\\');
  assert.strictEqual(up.code, 'ku');
  assert.strictEqual(up.state, 'installing');
  assert.strictEqual(up.upgrading, true);
  // The installation shows on the mini client's screen, the one on view.
  assert.strictEqual(up.shown, 'kumini');
  assert.deepStrictEqual([up.miniLine, up.kuLine, up.miniState], [true, false, 'installing']);
  await cdp.waitEval("!!Installer.$games.ku && Installer.$games.ku.download > 0", 60000, 'progress');
  assert.match(await cdp.eval("$('#screen-kumini .install-done').text()"), /\d/);
  // The upgrade's band on the lent screen, at the window's own size: every
  // figure whole and apart, the bar across most of it.
  await cdp.waitEval("$('#screen-kumini .install-version').text() !== '' && /\\/s$/.test($('#screen-kumini .screen-speed').text())", 20000, 'the upgrade\'s figures');
  const band = await cdp.eval(`(${BAND_BOXES})('kumini')`);
  assert.deepStrictEqual([band.cut, band.outside, band.overlaps], [[], [], []], JSON.stringify(band));
  assert.ok(band.bar >= 240 && band.bar >= 0.55 * band.room, JSON.stringify(band));
  assert.ok(['暂停', '取消安装', '切换线路'].every((t) => band.texts.includes(t)), JSON.stringify(band.texts));
  // While it runs, the mini client's screen offers no repair, folder or
  // slimming: not on its band, nor in its service, resources or list menus.
  const upgradeOff = ['repair', 'dir', 'serviceSelectDir', 'serviceOpenDir', 'serviceDefrag', 'lossWeight', 'restoreWeight', '选择目录', '打开目录', '游戏修复', '游戏瘦身'];
  const offered = () => cdp.eval(`(function(){
    var menu = function (opener) { $('.qm-menu').remove(); var b = $(opener)[0]; if (!b) return ['no ' + opener]; b.click();
      var out = $('.qm-menu li').map(function(){ return $(this).attr('data-action') || this.textContent; }).get(); $('.qm-menu').remove(); return out; };
    var band = $('#screen-kumini .band-right > [data-action]').filter(function(){ return !$(this).hasClass('hidden'); }).map(function(){ return $(this).attr('data-action'); }).get();
    return band.concat(menu('#screen-kumini [data-action=service]'), menu('#screen-kumini [data-action=resdownload]'),
      menu('#game-list .game-item[data-game=kumini] .item-op')); })()`);
  const during = await offered();
  assert.deepStrictEqual(during.filter((a) => upgradeOff.includes(a)), [], JSON.stringify(during));
  assert.ok(during.includes('serviceFab') && during.includes('meshShader') && during.includes('意见反馈'), JSON.stringify(during));
  // Cancelled from the mini client's screen: the screens are given back.
  assert.ok(await click('#screen-kumini [data-action=stopInstall]'));
  await waitFor(async () => (await dialogs()).length === 1, 5000, 'the cancel question');
  assert.ok(await dialogButton('确 定'));
  await cdp.waitEval("!Installer.getConfig('ku')", 10000, 'the upgrade cancelled');
  up = await cdp.eval(SEEN);
  assert.deepStrictEqual([up.flag, up.upgrading, up.miniLine, up.list.includes('kumini'), up.list.includes('ku')], [null, false, false, true, false]);
  assert.notStrictEqual(up.miniState, 'installing');
  // Its repair, folder and slimming entries are back.
  const after = await offered();
  assert.deepStrictEqual(upgradeOff.filter((a) => !after.includes(a)), [], JSON.stringify(after));
  await control('DELETE', '/_scenario');

  // Again, to the end: the standard client replaces the mini client in the
  // list and is shown; the mini client's folder is kept.
  answer(other);
  await openUpgrade();
  await inPage("(d.getElementById('install-browse').click(), 1)");
  await startUpgrade();
  await cdp.waitEval("Game.getInstalled().indexOf('kumini') < 0 && !!Launcher.get('ku') && Launcher.get('ku').gamePath === 'F:\\\\Up\\\\雾川行\\\\' && Launcher.get('ku').state() === 'ready'", 120000, 'the upgrade done')
    .catch(async (e) => { throw new Error(e.message + ' ' + JSON.stringify(await cdp.eval(SEEN).catch(() => null))); });
  const done = await cdp.eval("({ flag: util.config.get('kumini.isKuminiUpdate') || null, record: Installer.getConfig('ku'), shown: Game.getCurrent(), path: Launcher.get('ku').gamePath, hidden: $('#game-list .game-item[data-game=ku]').hasClass('hidden'), kuLine: !$('#screen-ku .install-line').hasClass('hidden') })");
  assert.deepStrictEqual(done, { flag: null, record: null, shown: 'ku', path: 'F:\\Up\\雾川行\\', hidden: false, kuLine: false });
  // The standard client leads the list, as it will at the next start.
  assert.deepStrictEqual(await cdp.eval("[Game.getInstalled()[0], $('#game-list .game-item').first().attr('data-game')]"), ['ku', 'ku']);
  // The mini client's folder was not touched.
  assert.ok(fs.existsSync(path.join(bin, 'wcx_patcher.exe')));
});

// ---- the kudno package's edition upgrade ------------------------------------
step('kudno upgrade: the picker\'s upgrade button opens the standard client\'s installation as an upgrade; the screen\'s button runs it to the end: the tag file removed, the desktop entry renamed, the standard client replaces kudno in the list', async () => {
  const tag = path.join(path.dirname(root.exe), 'dnoTagFile.md');
  const desktop = path.join(root.dir, 'home/Desktop');
  const OLD_LINK = path.join(desktop, '新雾川行：十日服.lnk'), NEW_LINK = path.join(desktop, '新雾川行：琥珀年华.lnk');
  write(tag, 'dno\n');
  write(OLD_LINK, 'the package\'s desktop entry\n');
  // The publisher's time settings: the upgrade window is open.
  await control('POST', '/_servers', { timeInfos: { serverTime: 5000, timeInfos: { rePackageUpgrade: { startTime: 1000, endTime: 9000 } } } });
  // The kudno edition on this page, its folder a copy of the installed game
  // marked as the package's client (as a scan adds it).
  const dnoHome = path.join(root.dir, 'drives/e/Dno10/雾川行');
  fs.cpSync(target, dnoHome, { recursive: true });
  write(path.join(dnoHome, 'program/settingTemplate.xml'),
    '<GameConfig>\n\t<DNOSetting>\n\t\t<DNOFLag value="1"/>\n\t</DNOSetting>\n</GameConfig>');
  gameDoubles(path.join(dnoHome, 'program/bin/Release64')).steer('wcx_patcher.exe', 'product', '17');
  // The kudno edition on this page; the player shows it and chooses its folder from its screen.
  await cdp.eval("Game.checkAndAdd('kudno'); 1");
  await cdp.waitEval("!!Launcher.get('kudno') && $('#game-list .game-item[data-game=kudno]').length === 1", 30000, 'the kudno edition');
  assert.ok(await click('#game-list .game-item[data-game="kudno"]'));
  await cdp.waitEval("Game.getCurrent() === 'kudno'", 5000, 'the kudno edition shown');
  answer(dnoHome);
  assert.ok(await click('#screen-kudno [data-action=dir]'));
  await cdp.waitEval("/^E:\\\\Dno10\\\\雾川行\\\\?$/.test(Launcher.get('kudno').gamePath || '') && Launcher.get('kudno').state() === 'ready'", 60000, 'the kudno edition ready')
    .catch(async (e) => { throw new Error(e.message + ' ' + JSON.stringify(await cdp.eval("({ path: Launcher.get('kudno').gamePath, state: Launcher.get('kudno').state(), dialogs: $('.model-body').text() })").catch(() => null))); });
  // (Not while the standard client's own update runs.)
  await cdp.waitEval("Launcher.get('ku').flags.updating !== 1 && !Launcher.get('ku').flags.installing", 40000, 'the standard client idle');
  const PICKER = "document.querySelector('iframe.server-frame')";
  const INSTALL = "document.querySelector('iframe.install-frame')";
  const shown = (doc, sel) => `(function(){ var b = ${doc}.querySelector(${JSON.stringify(sel)}); return !!b && !b.classList.contains('hidden') && !b.disabled && b.offsetParent !== null; })()`;
  try {
    // The picker asks for the time settings itself and shows its upgrade button.
    const SERVER = '#screen-kudno [data-action=server]';
    await cdp.waitEval(`!$(${JSON.stringify(SERVER)}).is('.disabled,[disabled]')`, 30000, 'the kudno server button')
      .catch(async (e) => { throw new Error(e.message + ' ' + JSON.stringify(await cdp.eval(`({ cls: $(${JSON.stringify(SERVER)}).attr('class'), dis: $(${JSON.stringify(SERVER)}).prop('disabled'), state: Launcher.get('kudno').state(), flags: Launcher.get('kudno').flags })`).catch(() => null))); });
    assert.ok(await click(SERVER));
    await cdp.waitEval(`!!(${PICKER} && ${PICKER}.contentDocument && ${PICKER}.contentDocument.body)`, 30000, 'the picker');
    await cdp.waitEval(shown(`${PICKER}.contentDocument`, '.btn-upgrade'), 30000, 'the picker\'s upgrade button');
    await cdp.eval(`${PICKER}.contentDocument.querySelector('.btn-upgrade').click(), 1`);
    await waitFor(() => inPage('true'), 20000, 'the install page');
    await cdp.waitEval(`!${PICKER}`, 10000, 'the picker closed');
    assert.strictEqual(await cdp.eval(`${INSTALL}.getAttribute('src').replace(/^.*html\\//, '')`), 'install.html?game=ku&upgrade=1');
    await waitFor(() => inPage("$('#install-path').val() !== ''"), 20000, 'the default folder');
    const page = await inPage("({ editions: $('input[name=edition]').map(function(){ return this.value; }).get(), path: $('#install-path').val() })");
    assert.deepStrictEqual(page.editions, ['ku', 'kumini']);
    assert.match(page.path, /^[A-Z]:\\Harrowin\\雾川行十日服版\\$/);
    await inPage("(d.querySelector('[data-close]').click(), 1)");
    await pageClosed();
    assert.strictEqual(await cdp.eval("util.config.get('kudno.isKudnoUpdate') || null"), null);

    // The screen's button, to the end, in a folder of its own.
    await cdp.waitEval(shown('document', '#screen-kudno .btn-upgrade'), 10000, 'the screen\'s upgrade button');
    assert.ok(await click('#screen-kudno .btn-upgrade'));
    await waitFor(() => inPage("$('#install-path').val() !== '' && $('#install-free').text() !== ''"), 20000, 'the install page');
    const other = path.join(root.dir, 'drives/f/Dno');
    fs.mkdirSync(other, { recursive: true });
    answer(other);
    await inPage("(d.getElementById('install-browse').click(), 1)");
    await waitFor(() => inPage("$('#install-path').val() === 'F:\\\\Dno\\\\雾川行\\\\'"), 10000, 'the chosen folder');
    await inPage("($('input[name=edition][value=ku]').prop('checked', true).trigger('change'), $('#agree').prop('checked', true).trigger('change'), d.getElementById('install-start').click(), 1)");
    await waitFor(async () => (await dialogs()).length === 1, 20000, 'the upgrade question');
    assert.deepStrictEqual(await dialogs(), ['您已经选择于新的路径升级到极速版/标准版客户端，现路径下十日服版客户端将会被保留。']);
    assert.ok(await dialogButton('确定升级'));
    await pageClosed();
    assert.deepStrictEqual(await cdp.eval("({ flag: util.config.get('kudno.isKudnoUpdate') || null, from: (Installer.getConfig('ku') || {}).upgradeFrom })"),
      { flag: 'ku', from: 'kudno' });
    await cdp.waitEval("Game.getInstalled().indexOf('kudno') < 0 && !!Launcher.get('ku') && Launcher.get('ku').gamePath === 'F:\\\\Dno\\\\雾川行\\\\' && Launcher.get('ku').state() === 'ready'", 120000, 'the upgrade done')
      .catch(async (e) => { throw new Error(e.message + ' ' + JSON.stringify(await cdp.eval("({ list: Game.getInstalled(), record: Installer.getConfig('ku'), state: Launcher.get('ku') && Launcher.get('ku').state() })").catch(() => null))); });
    const done = await cdp.eval("({ flag: util.config.get('kudno.isKudnoUpdate') || null, record: Installer.getConfig('ku'), shown: Game.getCurrent(), kudnoItem: $('#game-list .game-item[data-game=kudno]').length, kuHidden: $('#game-list .game-item[data-game=ku]').hasClass('hidden') })");
    assert.deepStrictEqual(done, { flag: null, record: null, shown: 'ku', kudnoItem: 0, kuHidden: false });
    // The package's marks: its tag file is gone, the desktop entry carries the standard client's name.
    await waitFor(async () => !fs.existsSync(tag) && fs.existsSync(NEW_LINK), 10000, 'the tag file removed and the entry renamed');
    assert.ok(!fs.existsSync(OLD_LINK));
    assert.strictEqual(fs.readFileSync(NEW_LINK, 'utf8'), 'the package\'s desktop entry\n');
    // The kudno folder was kept.
    assert.ok(fs.existsSync(path.join(dnoHome, 'program/bin/Release64/wcx_patcher.exe')));
  } finally {
    fs.rmSync(tag, { force: true });
    await control('POST', '/_servers', { timeInfos: null });
  }
});

// ---- the companion's installation ------------------------------------------
step('the companion: its screen\'s "安装游戏" opens its install page; installing runs its own install script (its repair tool), and no page call reaches a script function no module defines', async () => {
  await closeDialogs();
  const before = root.log().length;
  assert.ok(await click('#game-list .game-item[data-game=kup]'));
  await cdp.waitEval("Game.getCurrent() === 'kup' && $('#screen-kup .btn-action').is(':visible')", 20000, 'the companion shown');
  assert.strictEqual(await cdp.eval("$('#screen-kup .btn-action').text()"), '安装游戏');
  assert.ok(await click('#screen-kup .btn-action'));
  await waitFor(() => inPage('true'), 20000, 'the companion\'s install page');
  await waitFor(() => inPage("$('#install-path').val() !== ''"), 20000, 'the default folder');
  assert.match(await inPage("$('#install-path').val()"), /^D:\\Harrowin\\遇见雾川行\\?$/);
  await inPage("($('#agree').prop('checked', true).trigger('change'), d.getElementById('install-start').click(), 1)");
  // A new folder has no repair tool, and the launcher takes none from the
  // network without a signed list: the companion's install script says so.
  await waitFor(async () => (await dialogs()).some((t) => t.indexOf('获取安装修复工具失败') >= 0), 30000, 'the install script\'s answer')
    .catch(async (e) => { throw new Error(e.message + ' ' + JSON.stringify(await dialogs())); });
  const log = root.log().slice(before);
  assert.ok(log.indexOf('wq repair tool: no signed list') >= 0, log.slice(-3000));
  assert.strictEqual(log.indexOf('attempt to call'), -1, log.slice(-3000));
  assert.strictEqual(log.indexOf('attempt to index'), -1, log.slice(-3000));
  await closeDialogs();
  await cdp.waitEval("!Installer.getConfig('kup')", 10000, 'the companion\'s record cleared');
  assert.ok(await click('#game-list .game-item[data-game=ku]'));
  await cdp.waitEval("Game.getCurrent() === 'ku'", 20000, 'the main game shown again');
});

// ---- gaps-h: the kudno package's launcher inside its game folder -----------

// The kudno package's own launcher (its main page the package's edition page)
// installed inside the package's game folder, as the package ships it: the
// folder check finds the launcher inside, and the picker's upgrade button is
// refused with its text. Restarts the launcher from that folder and leaves
// it running: keep this case last.
step('a kudno launcher inside its game folder: the picker\'s upgrade button is refused with "平台运行在游戏目录中…"', async () => {
  // The package's game folder (the one the case above kept, made again when missing).
  const dnoHome = path.join(root.dir, 'drives/e/Dno10/雾川行');
  if (!fs.existsSync(path.join(dnoHome, 'program/bin/Release64/wcx_patcher.exe'))) {
    fs.cpSync(target, dnoHome, { recursive: true });
    write(path.join(dnoHome, 'program/settingTemplate.xml'),
      '<GameConfig>\n\t<DNOSetting>\n\t\t<DNOFLag value="1"/>\n\t</DNOSetting>\n</GameConfig>');
    gameDoubles(path.join(dnoHome, 'program/bin/Release64')).steer('wcx_patcher.exe', 'product', '17');
  }
  // The launcher as installed inside it: E:\Dno10\雾川行\Quillmarsh\out\Release\, its settings two levels up.
  const inner = copyLauncherInto(path.join(dnoHome, 'Quillmarsh'), 'out/Release');
  // The publisher's time settings: the package's upgrade window is open.
  await control('POST', '/_servers', { timeInfos: { serverTime: 5000, timeInfos: { rePackageUpgrade: { startTime: 1000, endTime: 9000 } } } });
  await root.stop();
  root.exe = path.join(inner, 'Quillmarsh.exe');
  const PICKER = "document.querySelector('iframe.server-frame')";
  const REFUSED = '平台运行在游戏目录中，无法升级，请将平台安装到其他目录后重试。';
  try {
    cdp = await root.start(['--url=' + BASE + 'kudnohtml/main.html'], {
      QM_SERVICE_HOSTS: services.address, QM_SERVICE_CA_FILE: services.ca, QM_DIALOG_ANSWER_FILE: answerFile,
      QM_DOWNLOADER_LISTEN: '127.0.0.1:0' });
    await cdp.send('Runtime.enable');
    await cdp.startupDone(60000, 'the package\'s main page ready');
    // Its own folder, found from where it runs; the launcher is inside it.
    const shownState = () => cdp.eval("(function(){ var c = Launcher.get('kudno'); return c ? { path: c.gamePath, state: c.state(), inside: Launcher.vrbRunInGame, shown: Game.getCurrent(), dialogs: $('.model:not(.tip) .model-body').map(function(){ return this.textContent; }).get() } : null; })()");
    await waitFor(async () => { const s = await shownState(); return s && s.state === 'ready' && s.inside === 'kudno' && s.shown === 'kudno'; }, 60000, 'the package ready, the launcher inside it')
      .catch(async (e) => { throw new Error(e.message + ' ' + JSON.stringify(await shownState().catch(() => null))); });
    assert.strictEqual((await shownState()).path, 'E:\\Dno10\\雾川行\\');
    // Such a launcher keeps its folder: the screen offers no other.
    assert.strictEqual(await cdp.eval("$('#screen-kudno [data-action=dir]').hasClass('hidden')"), true);
    await cdp.waitEval("Launcher.get('kudno').flags.updating !== 1", 60000, 'the package\'s start-up update over');
    await seenRepairNotice(cdp);
    await closeDialogs();
    // The picker from the screen; its upgrade button.
    const SERVER = '#screen-kudno [data-action=server]';
    await cdp.waitEval(`!$(${JSON.stringify(SERVER)}).is('.disabled,[disabled]')`, 30000, 'the server button');
    assert.ok(await click(SERVER));
    await cdp.waitEval(`(function(){ var f = ${PICKER}, b = f && f.contentDocument && f.contentDocument.querySelector('.btn-upgrade');
      return !!b && !b.classList.contains('hidden') && !b.disabled && b.offsetParent !== null; })()`, 30000, 'the picker\'s upgrade button');
    await cdp.eval(`${PICKER}.contentDocument.querySelector('.btn-upgrade').click(), 1`);
    await waitFor(async () => (await dialogs()).includes(REFUSED), 10000, 'the refusal')
      .catch(async (e) => { throw new Error(e.message + ' ' + JSON.stringify(await dialogs())); });
    await cdp.waitEval(`!${PICKER}`, 10000, 'the picker closed');
    // Nothing was opened for the upgrade.
    assert.strictEqual(await cdp.eval("document.querySelectorAll('iframe.install-frame').length"), 0);
    assert.strictEqual(await cdp.eval("util.config.get('kudno.isKudnoUpdate') || null"), null);
  } finally {
    await control('POST', '/_servers', { timeInfos: null });
  }
});

test('the installed game, one story in order: paused, installed, updated, repaired and run, upgraded; the companion; a kudno launcher in its folder', async (t) => {
  // When the story ends the game is no longer installed: the launcher of
  // the root, its page store and the double's steering as the story found
  // them, none of the folders the story installed (the user's own files
  // kept), and the main page started as the file's start left it.
  const exe = root.exe;
  const store = await cdp.eval('JSON.stringify(Object.assign({}, localStorage))');
  const steered = JSON.parse(await control('GET', '/_state'));
  t.after(async () => {
    await control('PUT', '/_state', steered);
    await root.stop();
    root.exe = exe;
    const own = new Set(Object.keys(USER_FILES).map((k) => k.split('/')[0]));
    for (const f of fs.readdirSync(target)) if (!own.has(f)) fs.rmSync(path.join(target, f), { recursive: true, force: true });
    for (const d of ['drives/f/Up', 'drives/f/Dno', 'drives/e/Dno10', 'drives/d/Harrowin/遇见雾川行', 'home/Desktop']) {
      fs.rmSync(path.join(root.dir, d), { recursive: true, force: true });
    }
    answer(null);
    await startLauncher();
    await cdp.eval(`(function (was) { localStorage.clear(); Object.keys(was).forEach(function (k) { localStorage.setItem(k, was[k]); }); return 1; })(${store})`);
    await root.stop();
    await startLauncher();
    await waitState('not-installed');
  });
  for (const [name, fn] of story) await t.test(name, fn);
});
