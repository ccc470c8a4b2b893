// The controller's roads from the screen's own controls in the real launcher
// (offscreen, test mode) against the services double and the game program
// doubles: the blank start area of a main-game screen before its first
// folder check, the QR-login switch (the game's setting, the client channel
// record, the launch account, the picker's mirror) and the agreement box,
// the picker reloading after an account change, the start button's
// maintenance question and reservation, the multi-client button, the
// editor's update guard, and the companion's edition page.
//   node --experimental-websocket controller_road_test.js <source dir> <launcher> <game double>
'use strict';
const { test } = require('../kit/cases');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const { builtRoot, demoGameHome, writeFile: write, waitFor, startServices, serviceControl, gameDoubles, seenRepairNotice, soundNotes, keepLauncherState,
  gamePrograms, programsEnded } = require('../kit/launcher');

const [source, launcher, gameDouble] = process.argv.slice(2);
const MAIN = 'http://quill-marsh/ui/html/main.html';
const KUP_MAIN = 'http://quill-marsh/ui/kuphtml/main.html';
const HOME = 'D:\\Games\\Wcx\\';

const root = builtRoot(launcher, gameDouble);
if (!root) return;

const { home, bin, settingsXml, make } = demoGameHome(root, gameDouble);
const { calls, steer } = gameDoubles(bin);
// Fields: a;b;c;isHf;isClassic;ip;status;name;group;id;queue;recommendOrNew;users;x;extraText;linkGroup
const SERVERS = [
  'a;b;c;0;0;127.0.0.1:9101;2;清风明月;蝶恋花;201;0;0;500;x;;0',
  'a;b;c;0;0;127.0.0.1:9102;0;维护中;蝶恋花;202;0;0;100;x;;0',
  'a;b;c;0;0;127.0.0.1:9106;4;停注服;蝶恋花;206;0;0;10;x;9;0',
  // One server of each kind, in a group of their own (the screen's kinds case).
  'a;b;c;0;0;127.0.0.1:9347;2;重生一区;各类服;347;0;0;10;x;;0',
  'a;b;c;0;0;127.0.0.1:9352;4;争鸣;各类服;352;0;0;10;x;;0',
  'a;b;c;0;1;127.0.0.1:9307;5;经典;各类服;307;0;0;10;x;;0',
  'a;b;c;0;2;127.0.0.1:9308;3;新重生;各类服;308;0;0;10;x;9;0',
  'a;b;c;0;3;127.0.0.1:9309;3;轮回;各类服;309;0;0;10;x;;0',
  // (gaps-i) A name with markup in it: shown as text.
  'a;b;c;0;0;127.0.0.1:9310;3;<b>普通</b>;各类服;310;0;0;10;x;;0'
].join('\n') + '\n';
const RESERVE_LINK = 'https://www.quill-marsh.example/reserve';
const RESERVE = {
  isopen: true, start: 1, end: 4102444800, open: 4102444800, openserver: '12月20日开启',
  reserveLink: RESERVE_LINK, serverTime: Math.floor(Date.now() / 1000),
  list: [{ id: 901, name: '预约新服', ip: '127.0.0.1:9201', group: '新服预约', status: 7, reserveStatus: 1 }]
};
// The channel file holds the upper-case hexadecimal text of the channel's name.
const CHANNEL = Buffer.from('ShunWang').toString('hex').toUpperCase();
const SETTINGS = (qr) => '<GameConfig>\n\t<Login>\n\t\t<LoginByQRCode value="' + qr + '"/>\n\t</Login>\n' +
  '\t<Graphics>\n\t\t<RenderLevel value="2"/>\n\t\t<DlssV3 value="1"/>\n\t</Graphics>\n</GameConfig>\n';
const ACCOUNT = 'demo@quill-marsh.example:0123456789abcdef0123456789abcdef';
// The services double's demo account.
const DEMO = 'demo@quill-marsh.example', DEMO_PASSWORD = 'marsh-demo-2024';
const DEMO_DIGEST = crypto.createHash('md5').update(DEMO_PASSWORD).digest('hex');
let services, cdp;

const FRAME = "document.querySelector('iframe.server-frame')";
const inPicker = (expr) => cdp.eval(`(function (f) { if (!f) return undefined;
  return (function (window, $, document) { return (${expr}); })(f.contentWindow, f.contentWindow.jQuery, f.contentDocument); })(${FRAME})`);
const waitPicker = (expr, ms, what) => waitFor(() => inPicker(expr), ms || 30000, what || expr);
const shownDialog = () => cdp.eval(`(function(){ var d = Model.current(); if (!d || !d.$el) return null;
  return { text: d.$el.find('.model-body').text(), buttons: d.$el.find('.model-buttons .btn').map(function(){ return this.textContent; }).get() }; })()`);
const dialogButton = (text) => cdp.eval(`(function(){ var d = Model.current(); if (!d || !d.$el) return false;
  var b = d.$el.find('.model-buttons .btn').filter(function(){ return this.textContent === ${JSON.stringify(text)}; })[0];
  if (!b) return false; b.click(); return true; })()`);
const waitDialog = (what) => cdp.waitEval('Model.count() > 0', 20000, what).then(shownDialog);
const gathered = () => cdp.eval('window.__gathered.slice()');
// The gather file the launcher writes (every start of this root).
function gatherFile() {
  const found = [];
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p); else if (e.name === 'gather') found.push(fs.readFileSync(p, 'latin1'));
    }
  };
  walk(root.cache);
  return found.join('\n');
}
const click = (selector) => cdp.eval(`(function(){ var $e = $(${JSON.stringify(selector)}); if (!$e.length) return false; $e[0].click(); return true; })()`);

// The folder dialog's answer (none: a cancel).
const answerFile = path.join(root.dir, 'dialog-answer');
const answer = (p) => { if (p === null) fs.rmSync(answerFile, { force: true }); else fs.writeFileSync(answerFile, p + '\n'); };

async function startLauncher(url) {
  cdp = await root.start(['--url=' + url, '--ku-home-dir=' + HOME], { QM_SERVICE_HOSTS: services.address, QM_SERVICE_CA_FILE: services.ca,
    QM_DIALOG_ANSWER_FILE: answerFile });
  await cdp.send('Runtime.enable');
  await cdp.startupDone(90000);
  // A start leaves the launcher open and asks nothing about it.
  await cdp.eval(`(function(){ window.__gathered = []; window.__opened = [];
    util.config.set('vrb.preference', 'loginScheme<1>exitOnLaunch<0>'); util.config.set('rem.skipExitTip', 1);
    Gather.__addOne = Gather.addOne; Gather.addOne = function (line) { window.__gathered.push(String(line)); return Gather.__addOne.apply(Gather, arguments); };
    util.__shell = util.shellExecute; util.shellExecute = function (verb, file) { window.__opened.push(verb + ':' + file); return $.Deferred().resolve(true).promise(); };
    return 1; })()`);
}

const running = (name) => gamePrograms(root, [name]).map((p) => p.pid);

// The main page with the main game checked, and its updater gone (it stays
// a while after a check that started no update): every case starts there.
async function startMain() {
  await startLauncher(MAIN);
  await cdp.waitEval("!!(Launcher.get('ku') && Launcher.get('ku').gamePath) && Launcher.get('ku').flags.updating === 2", 40000, 'the main game ready');
  await seenRepairNotice(cdp);
  await programsEnded(root, ['wcx_patcher.exe']);
}

keepLauncherState(test, root, { cdp: () => cdp, files: [settingsXml], bin, services: () => services });

test.before(async () => {
  const state = path.join(root.dir, 'services');
  services = await startServices(source, state);
  make();
  write(settingsXml, SETTINGS(1));
  write(path.join(home, 'artist/res/clientchannel'), CHANNEL);
  steer('wcx_patcher.exe', 'stay', '20000');
  steer('wcx_patcher.exe', 'reports', '1 100 100 {"text":"success"}');
  steer('QuorvRunnerNG.exe', 'stay', '240000');
  steer('GameShelfHost.exe', 'stay', '240000');
  write(path.join(state, 'files/wcx/vrblist.txt'), SERVERS);
  await serviceControl(services, 'POST', '/_servers', { reserve: RESERVE });
  root.writeSettings('[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\n');
  await startMain();
});
test.after(async () => {
  if (root.child) await root.stop();
  if (services) services.child.kill('SIGTERM');
  root.remove();
});

test('a main-game screen says and offers nothing until its first folder check has answered', async () => {
  // The mini client joins the list (as an edition move does): its screen is
  // made and its folder check starts; in the same turn its start area shows.
  const first = await cdp.eval(`(function(){ util.config.setGameKV('kumini', 'InitHome', 0); Game.checkAndAdd('kumini');
    var $s = $('#screen-kumini');
    return { state: $s.find('.screen-band').attr('data-state'), button: $s.find('.btn-action').text(),
             hidden: $s.find('.btn-action').hasClass('hidden'), said: $s.find('.screen-state').text() }; })()`);
  assert.deepStrictEqual(first, { state: 'blank', button: '', hidden: true, said: '' });
  // The answer (no folder) then offers the installation.
  await cdp.waitEval("Launcher.get('kumini').initer.state() === 'resolved'", 30000, 'the first check');
  const after = await cdp.eval(`(function(){ var $s = $('#screen-kumini');
    return { state: $s.find('.screen-band').attr('data-state'), button: $s.find('.btn-action').text(), hidden: $s.find('.btn-action').hasClass('hidden') }; })()`);
  assert.notStrictEqual(after.state, 'blank');
  assert.ok(after.button && !after.hidden, JSON.stringify(after));
  await cdp.eval("Game.checkAndDelete('kumini'); 1");
});

test('the QR switch: the game\'s setting, the channel record, the launch account, and the picker\'s mirror', async () => {
  // Set up from the game's settings once the folder is known; asking the
  // scripts records the client's channel (ShunWang is 1).
  await cdp.waitEval("$('#screen-ku .qr-switch').length === 1 && !$('#screen-ku .qr-switch').prop('disabled') && $('#screen-ku .qr-switch').prop('checked')",
    20000, 'the switch on');
  await waitFor(async () => /kuChannel=1/.test(gatherFile()), 20000, 'the channel record');
  await cdp.eval(`util.config.setSignInAccount(${JSON.stringify(ACCOUNT)}); 1`);
  const launchAccount = () => cdp.eval("Promise.resolve(Auth.getLaunchAccount('ku', '清风明月')).then(function (a) { return a === null ? 'none' : String(a).split(':')[0]; })", true);
  assert.strictEqual(await launchAccount(), 'none', 'ticked: the player signs in by QR code in the game');

  // The screen's switch, clicked off: written into the game's settings.
  assert.ok(await click('#screen-ku .qr-switch'));
  await waitFor(async () => fs.readFileSync(settingsXml, 'utf8').includes('<LoginByQRCode value="0"/>'), 20000, 'the setting off');
  assert.strictEqual(await launchAccount(), 'demo@quill-marsh.example');

  // The picker mirrors the switch; its own click is the screen's.
  assert.ok(await click('#screen-ku [data-action=server]'));
  await waitPicker('!!(window.serverPage && window.serverPage.ready)', 30000, 'the picker page');
  await waitPicker("!$('.qr-box').hasClass('hidden') && $('.qr-switch').prop('checked') === false && !$('.qr-switch').prop('disabled')", 10000, 'the mirror off');
  assert.ok(await inPicker("(function(){ $('.qr-switch')[0].click(); return true; })()"));
  await cdp.waitEval("$('#screen-ku .qr-switch').prop('checked') === true", 10000, 'the screen\'s switch on');
  await waitFor(async () => fs.readFileSync(settingsXml, 'utf8').includes('<LoginByQRCode value="1"/>'), 20000, 'the setting on');
  assert.strictEqual(await launchAccount(), 'none');
  assert.strictEqual(await cdp.eval('Model.count()'), 0, 'the preference names a login scheme: no tip');

  await cdp.eval(`(function(){ var f = ${FRAME}; if (f) LayerManager.hide(f.src); return 1; })()`);
  assert.deepStrictEqual(cdp.errors, []);
});

test('a sign-in from the picker\'s role button reloads the open picker', async () => {
  // A player who went on without signing in.
  await cdp.eval("util.config.setSignInAccount('ANONYMOUS'); 1");
  assert.ok(await click('#screen-ku [data-action=server]'));
  await waitPicker('!!(window.serverPage && window.serverPage.ready)', 30000, 'the picker page');
  await inPicker('(window.__before = 1)');
  // The role button asks for a sign-in: the login page opens over the picker.
  assert.ok(await inPicker("(function(){ var b = $('[data-act=showRole]')[0]; if (!b) return false; b.click(); return true; })()"));
  const LOGIN = "document.querySelector('iframe.login-frame')";
  await cdp.waitEval(`(function(){ var f = ${LOGIN}; return !!(f && f.contentWindow.Login && f.contentWindow.Login.ready); })()`, 30000, 'the login page');
  await cdp.eval(`(function(){ var $ = ${LOGIN}.contentWindow.jQuery;
    $('#username').val(${JSON.stringify(DEMO)}).trigger('input'); $('#password').val(${JSON.stringify(DEMO_PASSWORD)}).trigger('input');
    if (!$('#agree').prop('checked')) $('#agree')[0].click();
    if ($('#auto-login').prop('checked')) $('#auto-login')[0].click();
    $('#login-submit')[0].click(); return 1; })()`);
  await cdp.waitEval(`!${LOGIN}`, 30000, 'the login page closed');
  assert.strictEqual(await cdp.eval('util.config.getSignInAccount()'), DEMO + ':' + DEMO_DIGEST);
  await waitPicker('!window.__before && !!(window.serverPage && window.serverPage.ready)', 30000, 'the picker loaded again');
  await closePicker();
});

test('the agreement box: ticking asks the agreement page, unticking takes it back', async () => {
  await cdp.eval('window.__gathered = []; 1');
  assert.ok(await click('#screen-ku .agreement-check'));
  const AGREE = "document.querySelector('iframe.kuagreement-frame')";
  await cdp.waitEval(`!!${AGREE} && !!${AGREE}.contentDocument.querySelector('.agree')`, 20000, 'the agreement page');
  assert.strictEqual(await cdp.eval("$('#screen-ku .agreement-check').prop('checked')"), false, 'not before the page agrees');
  await cdp.eval(`${AGREE}.contentDocument.querySelector('.agree').click(); 1`);
  await cdp.waitEval("$('#screen-ku .agreement-check').prop('checked') === true", 10000, 'ticked');
  assert.strictEqual(await cdp.eval("util.config.getGameKV('ku', 'agreement')"), '1');
  assert.ok(await click('#screen-ku .agreement-check'));
  assert.strictEqual(await cdp.eval("util.config.getGameKV('ku', 'agreement')"), '0');
  assert.deepStrictEqual((await gathered()).filter((l) => l.startsWith('agreement=')), ['agreement=yes', 'agreement=no']);
});

const closePicker = async () => {
  await inPicker("(function(){ var b = $('.layer-close')[0]; if (b) b.click(); return 1; })()");
  await cdp.waitEval(`!${FRAME}`, 10000, 'the picker closed');
};
// The player's choice in the picker: the server button of the screen opens
// it; the row of the server (on whichever tab lists it) is clicked.
const choose = async (id) => {
  assert.ok(await click('#screen-ku [data-action=server]'));
  await waitPicker('!!(window.serverPage && window.serverPage.ready)', 30000, 'the picker page');
  const found = await waitPicker(`(function(){
    var find = function () { return $('.server-item').filter(function () { var s = $(this).data('server') || {};
      return String(s.id !== undefined ? s.id : (s.raw || {}).id) === '${id}'; }).first(); };
    var $i = find();
    $('.server-tab').each(function () { if (!$i.length) { this.click(); $i = find(); } });
    if (!$i.length) return false;
    $i[0].click(); return true; })()`, 20000, 'the picker lists ' + id);
  assert.ok(found);
  await cdp.waitEval(`String(((Launcher.get('ku').getPickerState() || {}).server || {}).id) === '${id}'`, 10000, 'the choice kept');
  await closePicker();
};

// ---- One maintenance question per start; the launch sound (gaps-j) ----

// Both cases start a client that ends at once: the start buttons wait
// until the game no longer runs. The other cases start one that stays, and
// close it when they end.
const clientEnded = () => cdp.waitEval("Launcher.get('ku').flags.gameRunning === 0 && Launcher.get('ku').flags.launching === 0 && " +
  "!$('#screen-ku .btn-action').is('.launching,.launched,.holding')", 30000, 'the client ended');

// ---- A client that stays ----

// Whether a multi-client host runs anywhere on this machine: the launcher
// asks by the program's name alone, so another test's host counts too.
const anyHost = () => fs.readdirSync('/proc').some((pid) => {
  try { return /^\d+$/.test(pid) && path.basename(fs.readlinkSync(`/proc/${pid}/exe`)) === 'GameShelfHost.exe'; } catch (e) { return false; }
});

// The player closes the game: its program ends, and the screen's running
// check sees it gone (the multi-client host: its button's own check, unless
// a host outside this test runs).
async function clientClosed(name) {
  for (const pid of running(name)) { try { process.kill(pid, 'SIGTERM'); } catch (e) { /* gone */ } }
  await waitFor(async () => !running(name).length, 10000, name + ' ended');
  if (!root.child) return;
  if (name !== 'GameShelfHost.exe') { await clientEnded(); return; }
  await waitFor(async () => anyHost() || await cdp.eval("!$('#screen-ku .btn-multi').is('.launching,.launched')"), 20000,
    'the multi-client button idle');
}

// A client that stays (the game programs' steering here), started as the
// player starts one: the plain server picked in the picker, then the
// screen's start button (multi: the multi-client button), until the
// screen's running check has seen it. Closed again when the case ends.
async function clientRunning(t, multi) {
  const name = multi ? 'GameShelfHost.exe' : 'QuorvRunnerNG.exe';
  const button = multi ? '#screen-ku .btn-multi' : '#screen-ku .btn-action';
  t.after(() => clientClosed(name));
  if (await cdp.eval("String(((Launcher.get('ku').getPickerState() || {}).server || {}).id)") !== '201') await choose(201);
  await cdp.waitEval(`!$(${JSON.stringify(button)}).is('.holding,.launching${multi ? '' : ',.launched'}') && Model.count() === 0 &&
    Date.now() - (Launcher.get('ku').${multi ? 'lastMultiLaunch' : 'lastLaunch'} || 0) > 2500`, 10000, 'past the start guard');
  const before = calls(name).length;
  assert.ok(await click(button));
  await waitFor(async () => calls(name).length === before + 1, 20000, name + ' started');
  await cdp.waitEval(multi ? "$('#screen-ku .btn-multi').hasClass('launched') && !!Launcher.get('ku').multiRunTimer"
    : "Launcher.get('ku').flags.gameRunning === 1", 20000, name + ' seen running');
}

// The picker's start of a server under maintenance while the screen's start
// button is marked unavailable: asked once, in the picker; the client starts.
test('a server under maintenance started from the picker while the screen\'s button is marked: one question, then the client', async (t) => {
  steer('QuorvRunnerNG.exe', 'stay', '500');
  t.after(() => steer('QuorvRunnerNG.exe', 'stay', '240000'));
  const before = calls('QuorvRunnerNG.exe').length;
  await choose(202);
  // The refresh of the button's server marks it unavailable.
  await cdp.eval("kuUtil.showLatestServer.call(Launcher.get('ku')); 1");
  await cdp.waitEval("$('#screen-ku .btn-action').hasClass('unavailable')", 20000, 'marked unavailable');
  await waitFor(async () => (await calls('QuorvRunnerNG.exe').length) === before &&
    (await cdp.eval("Date.now() - (Launcher.get('ku').lastLaunch || 0) > 2500")), 10000, 'past the start guard');
  // The picker's own start button.
  assert.ok(await click('#screen-ku [data-action=server]'));
  await waitPicker('!!(window.serverPage && window.serverPage.ready)', 30000, 'the picker page');
  await waitPicker("$('.server-item.selected[data-id=202]').length > 0", 10000, 'the choice shown');
  await waitPicker("!$('.btn-start').prop('disabled')", 20000, 'start enabled');
  assert.ok(await inPicker("(function(){ var b = $('.btn-start')[0]; if (!b) return false; b.click(); return true; })()"));
  const pickerDialog = () => inPicker(`[].slice.call(document.querySelectorAll('.model:not(.tip) .model-body')).map(function(x){ return x.textContent; })`);
  await waitFor(async () => ((await pickerDialog()) || []).length === 1, 10000, 'the picker\'s question');
  assert.deepStrictEqual(await pickerDialog(), ['服务器正在维护中，确定要启动游戏吗？']);
  assert.ok(await inPicker(`(function(){ var b = [].slice.call(document.querySelectorAll('.model .model-buttons .btn'))
    .filter(function(x){ return x.textContent === '确 定'; })[0]; if (!b) return false; b.click(); return true; })()`));
  // Either the client starts or the main page asks again.
  await waitFor(async () => calls('QuorvRunnerNG.exe').length > before || (await cdp.eval('Model.count()')) > 0, 20000, 'the start or a second question');
  assert.strictEqual(await cdp.eval('Model.count()'), 0, 'asked again: ' + JSON.stringify(await shownDialog()));
  assert.strictEqual(calls('QuorvRunnerNG.exe').length, before + 1);
  assert.match(JSON.stringify(calls('QuorvRunnerNG.exe')[before]), /127\.0\.0\.1:9102/);
  await clientEnded();
});

// The screen's start button pressed with the mouse: the launch sound plays
// with the start. The test keeps a note of every media element asked to
// play (the call goes on unchanged) and waits for its "playing" or "ended".
test('a start from the screen\'s button plays the launch sound (a real mouse press)', async (t) => {
  steer('QuorvRunnerNG.exe', 'stay', '500');
  t.after(() => steer('QuorvRunnerNG.exe', 'stay', '240000'));
  await choose(201);
  await clientEnded();
  await cdp.eval(soundNotes(/audio\/launch\.ogg$/));
  const sounds = () => cdp.eval('window.__sounds.map(function (n) { return { src: n.src, started: n.started, error: n.error }; })');
  await cdp.waitEval("!$('#screen-ku .btn-action').hasClass('holding') && Date.now() - (Launcher.get('ku').lastLaunch || 0) > 2500 && Model.count() === 0",
    10000, 'past the start guard');
  assert.deepStrictEqual(await sounds(), []);
  // The player's window is the active one (a window in the background
  // sounds nothing): brought to the front as the taskbar does, since the
  // offscreen platform activates no window on a press.
  await cdp.eval("if (MediaManager.isOff(2, 1)) util.$exec('RestoreWindow', lua.MAIN_THREAD, []); 1");
  await cdp.waitEval('!MediaManager.isOff(2, 1)', 10000, 'the window active');
  const before = calls('QuorvRunnerNG.exe').length;
  await cdp.pressMouse('#screen-ku .btn-action');
  await waitFor(async () => calls('QuorvRunnerNG.exe').length === before + 1, 20000, 'the client started');
  assert.match(JSON.stringify(calls('QuorvRunnerNG.exe')[before]), /127\.0\.0\.1:9101/);
  await waitFor(async () => (await sounds()).some((n) => n.started || n.error !== null), 20000, 'the launch sound starting')
    .catch(async (e) => { throw new Error(e.message + ' ' + JSON.stringify(await sounds())); });
  assert.deepStrictEqual(await sounds(), [{ src: '../audio/launch.ogg', started: true, error: null }]);
  await clientEnded();
});

test('the start button: a reserving server opens its reservation; one marked unavailable is looked up again and asked about', async (t) => {
  t.after(() => clientClosed('QuorvRunnerNG.exe'));
  // A reserving server opens the reservation and starts nothing.
  const before = calls('QuorvRunnerNG.exe').length;
  await cdp.waitEval('!!window.ku_reserve_info', 10000, 'the reservation information');
  await choose(901);
  assert.ok(await click('#screen-ku .btn-action'));
  await waitFor(async () => (await cdp.eval('window.__opened')).includes('open:' + RESERVE_LINK), 10000, 'the reservation page');
  assert.strictEqual(calls('QuorvRunnerNG.exe').length, before);

  await choose(202);
  // The refresh of the button's server marks it unavailable.
  await cdp.eval("kuUtil.showLatestServer.call(Launcher.get('ku')); 1");
  await cdp.waitEval("$('#screen-ku .btn-action').hasClass('unavailable')", 20000, 'marked unavailable');
  assert.ok(await click('#screen-ku .btn-action'));
  assert.deepStrictEqual(await waitDialog('the maintenance question'), { text: '服务器正在维护中，确定要启动游戏吗？', buttons: ['确 定', '取 消'] });
  assert.ok(await dialogButton('取 消'));
  await cdp.waitEval("!$('#screen-ku .btn-action').hasClass('holding')", 10000, 'not holding');
  assert.strictEqual(calls('QuorvRunnerNG.exe').length, before, 'nothing started');
  // Asked again and confirmed, the client starts on that server.
  assert.ok(await click('#screen-ku .btn-action'));
  await waitDialog('the question again');
  assert.ok(await dialogButton('确 定'));
  await waitFor(async () => calls('QuorvRunnerNG.exe').length === before + 1, 20000, 'the client started');
  assert.match(JSON.stringify(calls('QuorvRunnerNG.exe')[before]), /127\.0\.0\.1/);
});

test('the multi-client button: its own status and guard; the picker for a reserving server; the registration question', async (t) => {
  t.after(() => clientClosed('GameShelfHost.exe'));
  await cdp.waitEval("$('#screen-ku .btn-multi').length === 1 && !$('#screen-ku .btn-multi').prop('disabled')", 10000, 'the multi-client button');
  const before = calls('GameShelfHost.exe').length;
  // A reserving server: the picker opens, nothing starts.
  await choose(901);
  assert.ok(await click('#screen-ku .btn-multi'));
  await cdp.waitEval(`!!${FRAME}`, 10000, 'the picker');
  await cdp.eval(`(function(){ var f = ${FRAME}; if (f) LayerManager.hide(f.src); return 1; })()`);
  // A server that takes no new characters asks first; "返回" starts nothing.
  await choose(206);
  await cdp.eval("localStorage.removeItem('hasClassicTip'); 1");
  assert.ok(await click('#screen-ku .btn-multi'));
  const asked = await waitDialog('the registration question');
  assert.deepStrictEqual(asked.buttons, ['仍要进入', '返回']);
  assert.ok(asked.text.includes('已暂停新角色注册'), asked.text);
  assert.ok(await dialogButton('返回'));
  assert.strictEqual(calls('GameShelfHost.exe').length, before);
  // A plain server starts the multi-client host; the button is launching, then launched.
  await choose(201);
  assert.ok(await click('#screen-ku .btn-multi'));
  await waitFor(async () => calls('GameShelfHost.exe').length === before + 1, 20000, 'the multi-client host').catch(async (e) => {
    throw new Error(e.message + ' ' + JSON.stringify(await shownDialog()) + ' ' + await cdp.eval("$('#screen-ku .btn-multi').attr('class')") +
      ' ' + JSON.stringify(cdp.errors) + ' ' + root.log().split('\n').filter((l) => /GameShelf|launch/i.test(l)).slice(-6).join('\n'));
  });
  assert.match(JSON.stringify(calls('GameShelfHost.exe')[before]), /127\.0\.0\.1/);
  assert.strictEqual(await cdp.eval("$('#screen-ku .btn-multi').is('.launching,.launched')"), true);
  // A second click within 2 s starts nothing more. The click reaches the
  // controller a turn later (after the system check of a QR-login game):
  // its start has come and gone once the game was turned to and the button
  // holds no more.
  await cdp.eval("window.__turned = 0; $(window).one('turnToGame.multi', function () { window.__turned = 1; }); 1");
  assert.ok(await click('#screen-ku .btn-multi'));
  await cdp.waitEval("window.__turned === 1 && !$('#screen-ku .btn-multi').hasClass('holding')", 10000, 'not holding');
  assert.strictEqual(calls('GameShelfHost.exe').length, before + 1);
  // Its running check finds the host.
  assert.strictEqual(await cdp.eval('Promise.resolve(Game.checkMultiRunning("ku"))', true), true);
  assert.strictEqual(await cdp.eval("$('#screen-ku .btn-multi').hasClass('launched')"), true);
  assert.ok((await gathered()).some((l) => l.startsWith('launchMultiGame=ku[')));
});

// ---- Rows reached through the picker (gaps-f) ----

// Each kind of server picked in the real picker: the screen's server shows
// its name, its status mark, the class of its kind and its status skin.
test('a server of each kind picked in the picker: the screen shows its name, status mark, kind and status skin', async () => {
  const CASES = [
    // [id, name, classes, the new rebirth mark]
    [347, '重生一区', 'chongsheng status-best', false],
    [352, '争鸣', 'zhengming status-busy', false],
    [307, '经典', 'classic status-full', false],
    [308, '新重生', 'chongsheng-new status-good status-9', true],
    [309, '轮回', 'lunhui status-good', false],
    // (gaps-i) Under maintenance, reserving (from the reservation list), a name with markup.
    [202, '维护中', 'normal status-maintain', false],
    [901, '预约新服', 'normal status-reserve', false],
    [310, '<b>普通</b>', 'normal status-good', false],
    [201, '清风明月', 'normal status-best', false],
  ];
  for (const [id, name, classes, ownMark] of CASES) {
    await choose(id);
    const got = await cdp.eval(`(function(){ var e = $('#screen-ku .server-current');
      return [e.text(), e.attr('class'), e.find('.status-mark').length, e.find('.status-mark.mark-chongsheng-new').length === 1]; })()`);
    assert.deepStrictEqual([got[0], got[1].split(' ').filter((x) => x && x !== 'server-current').sort().join(' '), got[2], got[3]],
      [name, classes.split(' ').sort().join(' '), 1, ownMark], name);
  }
  assert.strictEqual(await cdp.eval("$('#screen-ku .server-current b').length"), 0, 'the name\'s markup stays text');
});

test('the editor does not update while the main game runs', async (t) => {
  await clientRunning(t);
  await cdp.waitEval("Launcher.get('ku').flags.gameRunning === 1", 20000, 'the game running');
  await cdp.waitEval("!!Launcher.get('kutev') && Launcher.get('kutev').gamePath !== null", 20000, 'the editor has the folder');
  await cdp.eval('while (Model.count()) Model.current().close(); 1');
  // The editor's screen, first shown: its update is asked for.
  await cdp.waitEval('!Keyboard.locked', 5000, 'keyboard lock');
  assert.ok(await click('#game-list .game-item[data-game="kutev"]'));
  const d = await waitDialog('the guard');
  assert.deepStrictEqual(d, { text: '检测到您的游戏正在运行，请先关闭后再执行编辑器更新！', buttons: ['重 试', '取 消'] });
  assert.ok(await dialogButton('取 消'));
  assert.notStrictEqual(await cdp.eval("Launcher.get('kutev').flags.updating"), 1, 'no update started');
  // The companion's screen: the player chooses its folder; its update is
  // refused with the same text, bare as the companion's reports carry it.
  const kupHome = path.join(root.dir, 'drives/d/Games/Wq');
  fs.mkdirSync(kupHome, { recursive: true });
  fs.copyFileSync(gameDouble, path.join(kupHome, 'wqwcx.exe'));
  fs.chmodSync(path.join(kupHome, 'wqwcx.exe'), 0o755);
  await cdp.waitEval('!Keyboard.locked', 5000, 'keyboard lock');
  assert.ok(await click('#game-list .game-item[data-game="kup"]'));
  await cdp.waitEval("Game.getCurrent() === 'kup' && Launcher.get('kup').initer.state() === 'resolved'", 10000, 'the companion shown');
  answer(kupHome);
  try {
    assert.ok(await click('#screen-kup [data-action="dir"]'));
    const k = await waitDialog('the companion\'s guard');
    assert.deepStrictEqual(k, { text: '检测到您的游戏正在运行，请先关闭后再执行编辑器更新！', buttons: ['重 试', '取 消'] });
    assert.ok(await dialogButton('取 消'));
    assert.match(await cdp.eval("Launcher.get('kup').gamePath || ''"), /Wq\\?$/);
  } finally {
    answer(null);
    await cdp.eval("util.config.setGameDir('kup', ''); Launcher.get('kup').setPath('', -3); 1");
  }
  await cdp.waitEval('!Keyboard.locked', 5000, 'keyboard lock');
  assert.ok(await click('#game-list .game-item[data-game="ku"]'));
  await cdp.waitEval("Game.getCurrent() === 'ku'", 10000, 'back to the main game');
});

test('in the background the running checks stop; activation starts them again', async (t) => {
  await clientRunning(t);
  await clientRunning(t, true);
  await cdp.waitEval("Launcher.get('ku').flags.gameRunning === 1 && !!Launcher.get('ku').flags.runTimer && !!Launcher.get('ku').multiRunTimer",
    20000, 'both running checks polling');
  // The header's minimise button: the window tells the page it went away.
  assert.ok(await click('#top-bar [data-action=min]'));
  await cdp.waitEval("!Launcher.get('ku').flags.runTimer && !Launcher.get('ku').multiRunTimer", 10000, 'both checks stopped');
  // Restored (what the taskbar and the tray do; the offscreen platform has neither).
  await cdp.eval("util.$exec('RestoreWindow', lua.MAIN_THREAD, []); 1");
  await cdp.waitEval("!!Launcher.get('ku').flags.runTimer && !!Launcher.get('ku').multiRunTimer", 20000, 'polling again');
});

test('the companion\'s edition page shows the companion and updates it first; the main game when first shown', async (t) => {
  await root.stop();
  steer('QuorvRunnerNG.exe', 'stay', null);
  steer('GameShelfHost.exe', 'stay', null);
  // The other cases start from the main page with the game programs staying.
  t.after(async () => {
    await root.stop();
    steer('QuorvRunnerNG.exe', 'stay', '240000');
    steer('GameShelfHost.exe', 'stay', '240000');
    await startMain();
  });
  await startLauncher(KUP_MAIN);
  await cdp.waitEval("Game.getCurrent() === 'kup'", 20000, 'the companion shown');
  await cdp.waitEval("Launcher.get('ku').initer.state() === 'resolved' && !!Launcher.get('ku').gamePath", 20000, 'the main game checked');
  // The main game has not been updated at start ...
  assert.strictEqual(await cdp.eval("util.session.get('ku.runUpdater', '') || ''"), '');
  // ... until the player turns to it.
  await cdp.waitEval('!Keyboard.locked', 5000, 'keyboard lock');
  assert.ok(await click('#game-list .game-item[data-game="ku"]'));
  await cdp.waitEval("Game.getCurrent() === 'ku'", 10000, 'the main game shown');
  await cdp.waitEval("!!util.session.get('ku.runUpdater', '')", 30000, 'the main game\'s update');
});
