// The main page's action table in the real launcher (offscreen, test mode)
// against the services double and the game program doubles: one case per
// action name, each clicked on a control carrying that name on the main
// game's screen (or on the header or the list item), and the action's
// observable effect checked (a layer asked for, a dialog, a statistics line,
// a stored setting, a request in the double's log, a program started).
// Layers are recorded, not opened (the diagnosis and crash pages would start
// their own work); addresses for the system browser are recorded, programs
// named "*.exe" really start.
//   node --experimental-websocket main_actions_test.js <source dir> <launcher> <game double>
'use strict';
const { test } = require('../kit/cases');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const { builtRoot, demoGameHome, writeFile: write, waitFor, startServices, serviceControl, gameDoubles, keepLauncherState, programsEnded: kitProgramsEnded,
  seenRepairNotice } = require('../kit/launcher');

const [source, launcher, gameDouble] = process.argv.slice(2);
const BASE = 'http://quill-marsh/ui/';
const HOME = 'D:\\Games\\Wcx\\';
const SITE = 'https://www.quill-marsh.example';

const root = builtRoot(launcher, gameDouble);
if (!root) return;

const { home, bin, settingsXml, make: makeDemoHome } = demoGameHome(root, gameDouble);
const agentDir = path.join(root.dir, 'drives/e/Cloud/vm_agent');
const answerFile = path.join(root.dir, 'dialog-answer');
const answer = (p) => { if (p === null) fs.rmSync(answerFile, { force: true }); else fs.writeFileSync(answerFile, p + '\n'); };
const { calls, steer } = gameDoubles(bin);
const agent = gameDoubles(agentDir);
let services, cdp, files;

function makeHome() {
  makeDemoHome({ patch: false });
  write(path.join(home, 'avg.json'), '{"a":["b\\\\c"]}\r\n');
  steer('wcx_patcher.exe', 'stay', '20000');
  steer('wcx_patcher.exe', 'reports', '1 100 100 {"text":"success"}');
  write(path.join(files, 'wcx/vrblist.txt'), 'a;b;c;0;0;127.0.0.1:9001;3;一区;g;101;0;2;5;x;;0\n');
  write(path.join(files, 'wcx/ChannelDefine.json'), '{"yunfan": 1}');
  write(path.join(files, 'wcx/CDNDefine.json'), '{"com": 1}');
  // The in-house cloud-game environment package: three installers.
  execFileSync('python3', ['-c', `import zipfile,sys
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for n in ('dxwebsetup.exe', 'VC_redist.x64.exe', 'VC_redist.x86.exe'):
        z.writestr('vrb_resources/' + n, 'installer ' + n)`, path.join(files, 'wcx/vrb_resources.zip')]);
  // A remote page that answers what it was sent with a request of its own.
  write(path.join(files, 'site/avg/recv.html'), `<!DOCTYPE html><meta charset="utf-8"><script>
fetch('/avg/loaded');
window.addEventListener('message', function (e) {
  fetch('/avg/msg?origin=' + encodeURIComponent(e.origin) + '&data=' + encodeURIComponent(JSON.stringify(e.data)));
  if (e.origin !== 'http://quill-marsh' || !e.data || e.data.msg !== 'avgFile') return;
  fetch('/avg/got?text=' + encodeURIComponent(e.data.text) + '&file=' + encodeURIComponent(e.data.file));
});</script>`);
  // The cloud-game agent program (the game program double under its name).
  fs.mkdirSync(agentDir, { recursive: true });
  fs.copyFileSync(gameDouble, path.join(agentDir, 'agent.exe'));
}

const control = (method, route, body) => serviceControl(services, method, route, body);
const requests = async (pathName) => JSON.parse(await control('GET', '/_log')).requests.filter((r) => r.path === pathName);

// Recorders: layers asked for, addresses and files handed to the system
// (programs named "*.exe" start for real), statistics lines, and small
// window calls.
// The recorders go in again at each call: a case that put a real function
// back (a real layer for its page) leaves none for the next.
const RECORD = `(function(){
  window.__layers = []; window.__opened = []; window.__gathers = []; window.__calls = [];
  if (!window.__real) {
    window.__real = { show: LayerManager.show, shell: util.shellExecute, addOne: Gather.addOne,
                      min: util.minimizeWindow, hires: util.updateToHires, quit: util.quitApplication };
  }
  LayerManager.show = function (src) { window.__layers.push(String(src)); return { id: 'recorded', $frame: $() }; };
  util.shellExecute = function (verb, file) {
    window.__opened.push(String(file));
    if (/\\.exe$/i.test(String(file))) return window.__real.shell.apply(this, arguments);
    return $.Deferred().resolve(true).promise();
  };
  Gather.addOne = function (k) { window.__gathers.push(String(k)); return window.__real.addOne.apply(this, arguments); };
  util.minimizeWindow = function () { window.__calls.push('min'); };
  util.updateToHires = function (a, b) { window.__calls.push('hires:' + a + ',' + b); return $.Deferred().resolve(true).promise(); };
  return 1; })()`;

// Clicks the page's own control carrying the action: inside the given
// element (or the main game's screen), else anywhere on the page outside the
// other games' screens, else as an entry of the menu that offers it (the
// system menu, the screen's service and resources menus), opened by its
// button. A control paused by its click rate ("name/ms") is waited for.
// Fails when the page has no such control.
const act = async (name, where) => {
  const find = () => cdp.eval(`(function(){
  var sel = '[data-action="' + ${JSON.stringify(name)} + '"],[data-action^="' + ${JSON.stringify(name)} + '/"]';
  var $w = $(${JSON.stringify(where || '#screen-ku .band-right')}), $screen = $w.closest('.game-screen');
  if (!$screen.length) $screen = $('#screen-ku');
  var ours = function () { var s = $(this).closest('.game-screen'); return !s.length || s[0] === $screen[0]; };
  var $b = $w.find(sel).addBack(sel);
  if (!$b.length) $b = $screen.find(sel);
  if (!$b.length) $b = $(sel).not('.qm-menu li').filter(ours);
  if ($b.length) {
    var $on = $b.not('.disabled,[disabled]');
    if (!$on.length) return 'paused';
    $on[0].click(); return 'control';
  }
  var openers = ['#top-bar [data-action=menu]', '[data-action=service]', '[data-action=resdownload]'];
  for (var i = 0; i < openers.length; ++i) {
    $('.qm-menu').remove();
    var $o = $(openers[i]).filter(ours);
    if (!$o.length) continue;
    $o[0].click();
    var $e = $('.qm-menu li').filter(sel);
    if ($e.length) { $e[0].click(); return 'menu'; }
  }
  $('.qm-menu').remove();
  return ''; })()`);
  let how = await find();
  if (how === 'paused') {
    await waitFor(async () => (how = await find()) !== 'paused', 10000, 'the control for ' + name + ' enabled');
  }
  assert.ok(how, 'the page has no control for ' + name + (where ? ' at ' + where : ''));
  return how;
};
const dialogs = () => cdp.eval("$('.model:not(.tip) .model-body').map(function(){ return this.textContent; }).get()");
const dialogButton = (text) => cdp.eval(`(function(){
  var b = [].slice.call(document.querySelectorAll('.model .model-buttons .btn')).filter(function(x){ return x.textContent === ${JSON.stringify(text)}; })[0];
  if (!b) return false; b.click(); return true; })()`);
const closeDialogs = () => cdp.eval("(function(){ var n = 0; while ($('.model .model-close').length && n < 10) { $('.model .model-close').first().click(); ++n; } return n; })()");
const has = (list, expr) => `window.${list}.some(function (x) { return ${expr}; })`;
const waitDialog = (text, ms) => cdp.waitEval(`$('.model:not(.tip) .model-body').text().indexOf(${JSON.stringify(text)}) >= 0`, ms || 10000, 'dialog ' + text);
const layerAsked = (re) => has('__layers', `${re}.test(x)`);
const ku = (expr) => cdp.eval(`(function(c){ return ${expr}; })(Launcher.get('ku'))`);

// The game's programs of a name, ended by themselves (the updater once it is done).
const programsEnded = (name) => kitProgramsEnded(root, [name], 30000);

// The update a case started, over, and its updater ended, before the case is over.
const updaterEnded = async () => {
  await cdp.waitEval("Launcher.get('ku').flags.updating !== 1", 40000, 'the update over');
  await programsEnded('wcx_patcher.exe');
};

// The launcher on the main page, the main game ready, its start-up update
// over and the one-time repair notice that follows it seen.
async function startMain(what) {
  cdp = await root.start(['--url=' + BASE + 'html/main.html', '--ku-home-dir=' + HOME],
    { QM_SERVICE_HOSTS: services.address, QM_SERVICE_CA_FILE: services.ca, QM_DIALOG_ANSWER_FILE: answerFile });
  await cdp.send('Runtime.enable');
  await cdp.startupDone(60000, what || 'the main page ready');
  await cdp.waitEval("Launcher.get('ku') && Launcher.get('ku').state() === 'ready'", 40000, 'the main game ready');
  await programsEnded('wcx_patcher.exe');
  await seenRepairNotice(cdp);
  await cdp.waitEval("$('.model').length === 0", 10000, 'no dialog over the page');
}

// The services double's steered state as a case found it, put back when the case ends.
async function keepServices(t) {
  const was = JSON.parse(await control('GET', '/_state'));
  t.after(() => control('PUT', '/_state', was));
}

keepLauncherState(test, root, { cdp: () => cdp, files: [settingsXml, answerFile], bin, services: () => services });

test.before(async () => {
  const state = path.join(root.dir, 'services');
  services = await startServices(source, state);
  files = path.join(state, 'files');
  makeHome();
  root.writeSettings('[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\n');
  await startMain();
});
test.after(async () => {
  if (root.child) await root.stop();
  if (services) services.child.kill('SIGTERM');
  root.remove();
});

// Actions whose effect is a layer, an address, a menu, a setting or a
// refusal: one row each, clicked on the main game's screen.
const SIMPLE = [
  { row: 'min', check: has('__calls', "x === 'min'") },
  { row: 'login', check: layerAsked('/login\\.html\\?embed=1/') },
  { row: 'msg', where: '.header-menus', check: layerAsked('/msg\\.html\\?pos=/') },
  { row: 'menu', where: '.header-menus', check: "$('.qm-menu li').map(function(){ return $(this).attr('data-action'); }).get().join() === (Auth.getValidUid() ? 'preference,login,logout,bulletin,feedback,about,exit' : 'preference,login,bulletin,feedback,about,exit')" },
  { row: 'resdownload', check: "['meshShader','pathtracing','lossWeight','restoreWeight'].every(function (a) { return $('.qm-menu li[data-action=' + a + ']').length === 1; })" },
  { row: 'preference', check: layerAsked('/html\\/preference\\.html$/') },
  { row: 'feedback', check: layerAsked('/feedback\\.html\\?game=ku$/') },
  { row: 'about', check: layerAsked('/html\\/about\\.html$/') },
  { row: 'bulletin', check: layerAsked('/html\\/bulletin\\.html$/') },
  { row: 'update', check: has('__opened', `x === '${SITE}/download/patchlist.html'`) },
  { row: 'install', where: '#screen-kup .band-right', check: layerAsked('/install\\.html\\?game=kup$/') },
  { row: 'setting', check: layerAsked('/kuhtml\\/setting\\.html$/') },
  { row: 'prompt', check: "typeof uiEvents.prompt === 'function'" },
  // An anonymous player may be warned first (account display); either way the account page is the aim.
  { row: 'account', check: `${layerAsked('/account\\.html/')} || $('.model .model-body').text().indexOf('您尚未登录') >= 0` },
  { row: 'server', check: layerAsked('/server\\.html\\?game=ku$/') },
  { row: 'serviceOpenDir', check: has('__opened', 'x === ' + JSON.stringify(HOME)) },
  { row: 'info', pre: "$('#screen-ku .screen-band').removeClass('show-detail')", check: "$('#screen-ku .screen-band').hasClass('show-detail')" },
  { row: 'faq', check: layerAsked('/kuhtml\\/faq\\.html$/') },
  { row: 'diagnose', check: layerAsked('/diagnose\\.html\\?game=ku$/') },
  { row: 'serviceCheckNet', check: layerAsked('/diagnose\\.html\\?game=ku$/') },
  { row: 'crashDetection', check: layerAsked('/crash\\.html\\?game=ku$/') },
  { row: 'serviceFab', check: layerAsked('/feedback\\.html\\?game=ku$/') },
  { row: 'meshShader', check: `${layerAsked('/meshShader\\.html\\?game=ku&type=meshshader$/')} && util.config.get('xrType') === 'meshShader'` },
  { row: 'pathtracing', check: `${layerAsked('/meshShader\\.html\\?game=ku&type=pathtracing$/')} && util.config.get('xrType') === 'pathtracing'` },
  { row: 'pathtracing while updating', action: 'pathtracing', pre: "Launcher.get('ku').flags.updating = 1", post: "Launcher.get('ku').flags.updating = 2",
    dialog: '更新完毕才能下载微光渲染技术场景资源！', check: '!' + layerAsked('/meshShader/') },
  { row: 'repair while updating', action: 'repair', pre: "Launcher.get('ku').flags.updating = 1", post: "Launcher.get('ku').flags.updating = 2", dialog: '游戏正在更新中！' },
  { row: 'serviceDefrag', dialog: '全面瘦身' },
  { row: 'restoreWeight', dialog: '使用该功能，将恢复客户端完整功能，请确保磁盘空间足够, 确定还原瘦身？' },
  // The video the screen's news names (the services double's news), else the game's background.
  { row: 'mute (the screen\'s own video)', action: 'mute',
    check: has('__layers', "x === '../html/player.html?url=' + encodeURIComponent($('#screen-ku').attr('data-news-video') || '../kuhtml/video/bg-ku.webm')") },
  // The screen's service menu (IsInInner=0 in the settings file: no crash self-check).
  { row: 'service', check: "$('.qm-menu li').map(function(){ return $(this).attr('data-action'); }).get().join() === 'serviceSelectDir,serviceOpenDir,serviceCheckNet,serviceDefrag,serviceUninstall,serviceFab'" },
  { row: 'netbar', check: has('__opened', `x === '${SITE}/netbar/'`) },
  // The companion's phone links: the address the publisher's link page gave, else the home page.
  { row: 'mobileLink', where: '#screen-kup .band-right', check: has('__opened', `x === ($('#screen-kup .link-ios').attr('data-href') || '${SITE}/')`) },
  // (editorEnter: the header's entry exists only while "dumpEditor" waits; pages.account clicks it after a start with it.)
  // (The in-house tools of the system menu; pages.main_controls reaches them from the settings file.)
  { row: 'runVmAgent without an agent', action: 'runVmAgent', pre: 'window.DUMP_FE_LOG = true', post: 'window.DUMP_FE_LOG = false', dialog: '未检测到vm agent环境！请先安装。', check: '!' + has('__opened', '/agent\\.exe$/.test(x)') }
];

test('the action table: each row by its name has its effect (layers, addresses, menus, settings, refusals)', async () => {
  for (const c of SIMPLE) {
    await cdp.eval(RECORD);
    await closeDialogs();
    await cdp.eval("$('.qm-menu').remove(), 1");
    if (c.pre) await cdp.eval(c.pre);
    await act(c.action || c.row, c.where);
    if (c.dialog) await waitDialog(c.dialog).catch(async (e) => { throw new Error(c.row + ': ' + e.message + ' ' + JSON.stringify(await dialogs())); });
    if (c.check) {
      await cdp.waitEval(c.check, 10000, c.row).catch(async (e) => {
        throw new Error(e.message + ' ' + JSON.stringify(await cdp.eval('({ layers: window.__layers, opened: window.__opened, gathers: window.__gathers, calls: window.__calls })')));
      });
    }
    if (c.post) await cdp.eval(c.post);
    await closeDialogs();
  }
  await cdp.eval("$('.qm-menu').remove(), 1");
});

// No control of the main page carries switchToHiRes: the preference page's
// switch (shown after a self-update that offered it) calls it on saving.
test('switchToHiRes: the preference page\'s high-resolution switch starts the high-resolution update', async () => {
  await cdp.eval(RECORD);
  await closeDialogs();
  await cdp.eval("window.__recShow = LayerManager.show; LayerManager.show = window.__real.show; util.session.set('vrb.selfUpdated', 1); util.session.set('showSwitchToHires', 1); 1");
  const PREF = "document.querySelector('iframe[data-layer=\"preference\"]')";
  try {
    await act('preference');
    await cdp.waitEval(`(function(){ var f = ${PREF}, W = f && f.contentWindow;
      return !!(W && W.jQuery && W.document.readyState === 'complete' && !W.jQuery('#row-hires').hasClass('hidden')); })()`, 20000, 'the preference page');
    await cdp.eval(`(function(){ var $ = ${PREF}.contentWindow.jQuery; $('#row-hires input[name=switchToHires]')[0].click(); $('#ok')[0].click(); return 1; })()`);
    await cdp.waitEval(`${has('__calls', "x === 'hires:true,false'")} && ${has('__gathers', "x === 'kuUpdateToHiRes=1'")}`, 10000, 'the high-resolution update')
      .catch(async (e) => { throw new Error(e.message + ' ' + JSON.stringify(await cdp.eval('({ calls: window.__calls, gathers: window.__gathers })'))); });
  } finally {
    await cdp.eval("util.session.remove('vrb.selfUpdated'); util.session.remove('showSwitchToHires'); LayerManager.hideAll(); LayerManager.show = window.__recShow; 1");
  }
});

// Stand-in layers (same-origin frames under the real layer ids) that keep
// every message the main page posts to them.
const FAKE_LAYERS = `(function(){
  window.__msgs = []; window.__hidden = [];
  if (!window.__fakeLayers) {
    window.__fakeLayers = {};
    ['game', 'server', 'account', 'kuprompt'].forEach(function (id) {
      var $f = $('<iframe class="t-layer"></iframe>').appendTo(document.body);
      $f[0].contentWindow.addEventListener('message', function (e) { window.__msgs.push([id, e.data]); });
      window.__fakeLayers[id] = { id: id, $frame: $f, option: {} };
    });
    var find = LayerManager.find, hide = LayerManager.hide;
    LayerManager.find = function (id) { return window.__fakeLayers[id] || find.apply(this, arguments); };
    LayerManager.hide = function (src, opt) {
      var id = opt && opt.layerId;
      if (id && window.__fakeLayers[id]) { window.__hidden.push(id); return true; }
      return hide.apply(this, arguments);
    };
  }
  return 1; })()`;

test('messages to the layers: each update, launch, folder, install and drag event reaches the game, server and account layers as {msg, game, info}', async () => {
  await cdp.eval(FAKE_LAYERS);
  const cases = [
    ['patchEvent.progress', { game: 'ku', state: 1, percent: 30 }, 'gamePatching'],
    ['patchEvent.launch', { game: 'ku' }, 'gameLaunching'],
    ['patchEvent.multiLaunch', { game: 'ku' }, 'gameMultiLaunching'],
    ['patchEvent.getHome', { game: 'ku' }, 'vrbGameChange'],
    ['patchEvent.loseHome', { game: 'kup' }, 'vrbGameChange'],
    ['installEvent', { game: 'kup', state: 1, type: 'install', percent: 5 }, 'gameInstalling'],
    ['cb_MSG_CB_DRAG', { msg: 'MSG_CB_DRAG', files: 'C:\\a.txt' }, 'dragFile'],
  ];
  for (const [event, data, msg] of cases) {
    await cdp.eval(`window.__msgs = []; $(window).trigger(${JSON.stringify(event)}, ${JSON.stringify(data)}); 1`);
    await cdp.waitEval('window.__msgs.length >= 3', 10000, event);
    const got = await cdp.eval('window.__msgs');
    assert.deepStrictEqual(got.map((m) => m[0]).sort(), ['account', 'game', 'server'], event);
    for (const [, m] of got) {
      assert.strictEqual(m.msg, msg, event);
      assert.strictEqual(m.game, data.game || 'ku', event);
      assert.deepStrictEqual(Object.assign({}, m.info, { game: undefined }), Object.assign({}, data, { game: undefined }), event);
    }
  }
  // No game, no message; a progress report does not close anything.
  await cdp.eval("window.__msgs = []; $(window).trigger('patchEvent.progress', {}); 1");
  assert.deepStrictEqual(await cdp.eval('[window.__msgs, window.__hidden]'), [[], []]);
});

test('the prompt layer closes when the game loses its folder or an installation is cancelled, not while another installation goes on', async () => {
  await cdp.eval(FAKE_LAYERS);
  const cases = [
    { name: 'folder lost', event: 'patchEvent.loseHome', data: { game: 'ku' }, closed: ['kuprompt'] },
    { name: 'install cancelled', event: 'installEvent', data: { game: 'ku', state: -1, type: 'install' }, closed: ['kuprompt'] },
    { name: 'install progress', event: 'installEvent', data: { game: 'ku', state: 1, type: 'install' }, closed: [] },
    { name: 'another game', event: 'patchEvent.loseHome', data: { game: 'kup' }, closed: [] },
    { name: 'folder lost while installing', pre: "Launcher.get('ku').flags.installing = 1; Installer.getConfig = (function (g) { return function (c) { return c === 'ku' ? { type: 'install' } : g.apply(this, arguments); }; })(window.__getConfig = Installer.getConfig)",
      event: 'patchEvent.loseHome', data: { game: 'ku' }, closed: [],
      post: "Launcher.get('ku').flags.installing = 0; Installer.getConfig = window.__getConfig" },
    { name: 'folder lost while uninstalling', pre: "Launcher.get('ku').flags.installing = 1; Installer.getConfig = (function (g) { return function (c) { return c === 'ku' ? { type: 'uninstall' } : g.apply(this, arguments); }; })(window.__getConfig = Installer.getConfig)",
      event: 'patchEvent.loseHome', data: { game: 'ku' }, closed: ['kuprompt'],
      post: "Launcher.get('ku').flags.installing = 0; Installer.getConfig = window.__getConfig" },
  ];
  for (const c of cases) {
    if (c.pre) await cdp.eval(c.pre + '; 1');
    await cdp.eval(`window.__hidden = []; $(window).trigger(${JSON.stringify(c.event)}, ${JSON.stringify(c.data)}); 1`);
    assert.deepStrictEqual(await cdp.eval('window.__hidden'), c.closed, c.name);
    if (c.post) await cdp.eval(c.post + '; 1');
  }
});

test('upgrade: opens the standard client\'s installation as an upgrade; refused while it is busy or from a launcher inside a game folder', async () => {
  // The mini client joins the list (as an edition move does): its screen carries the upgrade button.
  await cdp.eval("Game.checkAndAdd('kumini'); 1");
  await cdp.waitEval("Launcher.get('kumini').initer.state() === 'resolved' && !Keyboard.locked", 30000, 'the mini client checked');
  await cdp.eval("$('#game-list .game-item[data-game=kumini]')[0].click(); 1");
  await cdp.waitEval("Game.getCurrent() === 'kumini'", 10000, 'the mini client shown');
  const cases = [
    { name: 'free', layer: '../html/install.html?game=ku&upgrade=1' },
    { name: 'installing', pre: "Launcher.get('ku').flags.installing = 1", post: "Launcher.get('ku').flags.installing = 0", dialog: '游戏正在安装,请稍后重试' },
    { name: 'repairing', pre: "Launcher.get('ku').flags.repairing = 1", post: "Launcher.get('ku').flags.repairing = 0", dialog: '游戏正在修复,请稍后重试' },
    { name: 'inside a game folder', pre: "window.__inGame = Launcher.vrbRunInGame; Launcher.vrbRunInGame = 'ku'", post: 'Launcher.vrbRunInGame = window.__inGame',
      dialog: '平台运行在游戏目录中，无法升级，请将平台安装到其他目录后重试。' },
  ];
  for (const c of cases) {
    await cdp.eval(RECORD);
    await closeDialogs();
    if (c.pre) await cdp.eval(c.pre + '; 1');
    await act('upgrade', '#screen-kumini .band-right');
    if (c.dialog) await waitDialog(c.dialog);
    assert.deepStrictEqual(await cdp.eval('window.__layers'), c.layer ? [c.layer] : [],
      c.name + ' ' + JSON.stringify(await dialogs()) + ' ' + await cdp.eval("JSON.stringify(Launcher.get('ku').flags)"));
    if (c.post) await cdp.eval(c.post + '; 1');
    await closeDialogs();
  }
  // (Its first showing checked it for updates: over before turning back.)
  await cdp.waitEval("!Keyboard.locked && Launcher.get('kumini').flags.updating !== 1", 30000, 'the mini client idle');
  await closeDialogs();
  await cdp.eval("$('#game-list .game-item[data-game=ku]')[0].click(); 1");
  await cdp.waitEval("Game.getCurrent() === 'ku'", 10000, 'the main game shown')
    .catch(async (e) => { throw new Error(e.message + ' ' + JSON.stringify(await dialogs())); });
  await cdp.eval("Game.checkAndDelete('kumini'); 1");
});

test('switching during an edition upgrade: the mini client\'s upgrade counts as the standard client\'s installation; a kudno upgrade refuses nothing', async () => {
  const REFUSED = '检测到“雾川行游戏客户端”正在安装，请在安装结束后重新尝试';
  const cases = [
    { name: 'no upgrade, another game installs', flag: null, refused: false },
    { name: 'mini client upgrade', flag: 'kumini.isKuminiUpdate', refused: true },
    { name: 'kudno upgrade', flag: 'kudno.isKudnoUpdate', refused: false },
  ];
  await cdp.waitEval('!Keyboard.locked', 5000, 'keyboard lock');
  assert.strictEqual(await cdp.eval("Game.slideTo('kup', { manual: true })"), true);
  for (const c of cases) {
    await closeDialogs();
    await cdp.eval(`util.config.remove('kumini.isKuminiUpdate'); util.config.remove('kudno.isKudnoUpdate');
      ${c.flag ? `util.config.set(${JSON.stringify(c.flag)}, 1);` : ''} Launcher.get('ku').flags.installing = 1; 1`);
    assert.strictEqual(await cdp.eval("Game.blockSlideTo('kup', 'ku')"), c.refused, c.name);
    assert.deepStrictEqual((await dialogs()).filter((t) => t === REFUSED).length, c.refused ? 1 : 0, c.name);
  }
  await cdp.eval("util.config.remove('kumini.isKuminiUpdate'); util.config.remove('kudno.isKudnoUpdate'); Launcher.get('ku').flags.installing = 0; 1");
  await closeDialogs();
  await cdp.waitEval('!Keyboard.locked', 5000, 'keyboard lock');
  assert.strictEqual(await cdp.eval("Game.slideTo('ku', { manual: true })"), true);
});

test('background music: a switch plays the game\'s music at 0.6; a signed-in player\'s own switch plays the switch sound first', async () => {
  await cdp.eval(`window.__audio = [];
    window.__realMM = window.__realMM || { bg: MediaManager.setBgMusic, play: MediaManager.playAudio, uid: Auth.getValidUid };
    MediaManager.setBgMusic = function (src, o) { window.__audio.push(['bgm', src, o.volume]); };
    MediaManager.playAudio = function (src) { window.__audio.push(['sound', src]); }; 1`);
  const cases = [
    { name: 'anonymous, own switch', uid: null, to: 'kup', option: { manual: true }, audio: [['bgm', '../audio/bgm-kup.ogg', 0.6]] },
    { name: 'signed in, own switch', uid: 'demo', to: 'ku', option: { manual: true }, audio: [['sound', '../audio/switch.ogg'], ['bgm', '../audio/bgm-ku.ogg', 0.6]] },
    { name: 'signed in, switched by the launcher', uid: 'demo', to: 'kup', option: {}, audio: [['bgm', '../audio/bgm-kup.ogg', 0.6]] },
    { name: 'back to the main game, signed out', uid: null, to: 'ku', option: {}, audio: [['bgm', '../audio/bgm-ku.ogg', 0.6]] },
  ];
  for (const c of cases) {
    await cdp.waitEval('!Keyboard.locked', 5000, 'keyboard lock');
    const moved = await cdp.eval(`window.__audio = []; Auth.getValidUid = function () { return ${JSON.stringify(c.uid)}; };
      Game.slideTo(${JSON.stringify(c.to)}, ${JSON.stringify(c.option)})`);
    assert.strictEqual(moved, true, c.name);
    assert.deepStrictEqual(await cdp.eval('window.__audio'), c.audio, c.name);
  }
  await cdp.eval('MediaManager.setBgMusic = window.__realMM.bg; MediaManager.playAudio = window.__realMM.play; Auth.getValidUid = window.__realMM.uid; 1');
});

test('music before the first gesture: no audio element (and so no audio output) until the player\'s first gesture, then the waiting music plays', async () => {
  assert.strictEqual(await cdp.eval('navigator.userActivation.hasBeenActive'), false, 'no gesture yet');
  assert.strictEqual(await cdp.eval(`MediaManager.setBgMusic('../audio/bgm-kup.ogg', { volume: 0.6 });
    MediaManager.playAudio('../audio/click.ogg') === null && MediaManager.getMedia('bgm') === null`), true);
  const at = await cdp.eval("(function(){var r=$('#top-bar .brand')[0].getBoundingClientRect();return {x:r.left+4,y:r.top+4}})()");
  for (const type of ['mousePressed', 'mouseReleased'])
    await cdp.send('Input.dispatchMouseEvent', { type, x: at.x, y: at.y, button: 'left', clickCount: 1 });
  assert.strictEqual(await cdp.waitEval("(function(){var a=MediaManager.getMedia('bgm');return a?a.getAttribute('src'):null})()",
    5000, 'the waiting music'), '../audio/bgm-kup.ogg');
  assert.strictEqual(await cdp.eval('MediaManager.getMedia(\'bgm\').loop'), true);
});

test('list collapse: drawer and barButtonFun collapse to one 62 px row and expand to at most four; the choice is stored and read at start', async () => {
  await cdp.eval(RECORD);
  const state = () => cdp.eval("({ collapsed: $(document.body).hasClass('list-collapsed'), height: $('#game-list').css('max-height'), stored: util.config.get('vrb.gameCollapse') })");
  await cdp.eval("Game.setBarState(false), 1");
  const rows = Math.min(4, await cdp.eval("$('#game-list .game-item:not(.hidden)').length"));
  await act('drawer', '#top-bar');
  assert.deepStrictEqual(await state(), { collapsed: true, height: '62px', stored: '1' });
  await act('barButtonFun', '#top-bar');
  assert.deepStrictEqual(await state(), { collapsed: false, height: rows * 62 + 'px', stored: '0' });
  await act('barButtonFun', '#top-bar');
  assert.deepStrictEqual(await state(), { collapsed: true, height: '62px', stored: '1' });
  await cdp.eval("Game.setBarState(false, { silent: true }), 1");
  assert.strictEqual((await state()).stored, '1', 'a silent change is not stored');
  await act('drawer', '#top-bar');
  await act('drawer', '#top-bar');
  // Collapsed, the row left on screen is the shown game's, not the list's first.
  const onScreen = () => cdp.eval(`(function(){ var l = $('#game-list')[0].getBoundingClientRect();
    return $('#game-list .game-item').filter(function(){ var r = this.getBoundingClientRect(), y = r.top + r.height / 2;
      var at = r.height > 0 && y > l.top && y < l.bottom ? document.elementFromPoint(r.left + 20, y) : null;
      return !!at && this.contains(at); }).map(function(){ return $(this).attr('data-game'); }).get(); })()`);
  await cdp.waitEval('!Keyboard.locked', 5000, 'the keyboard lock');
  await cdp.eval("$('#game-list .game-item[data-game=kup]')[0].click(); 1");
  await cdp.waitEval("Game.getCurrent() === 'kup'", 10000, 'the companion shown');
  assert.notStrictEqual(await cdp.eval("$('#game-list .game-item').first().attr('data-game')"), 'kup');
  await act('drawer', '#top-bar');
  assert.deepStrictEqual(await onScreen(), ['kup']);
  await act('drawer', '#top-bar');
  assert.ok((await onScreen()).length > 1);
  await cdp.waitEval('!Keyboard.locked', 5000, 'the keyboard lock');
  await cdp.eval("$('#game-list .game-item[data-game=ku]')[0].click(); 1");
  await cdp.waitEval("Game.getCurrent() === 'ku'", 10000, 'the main game shown');
});

// A screen without a folder (the companion's): repair, open and uninstall
// say so instead of asking or doing nothing.
test('repair, serviceOpenDir and serviceUninstall on a screen without a folder say that the game is to be installed or chosen first', async () => {
  await cdp.waitEval("Launcher.get('kup').initer.state() === 'resolved' && !Launcher.get('kup').gamePath", 20000, 'the companion without a folder');
  await cdp.waitEval('!Keyboard.locked', 5000, 'the keyboard lock');
  await cdp.eval("$('#game-list .game-item[data-game=kup]')[0].click(); 1");
  await cdp.waitEval("Game.getCurrent() === 'kup'", 10000, 'the companion shown');
  try {
    for (const name of ['repair', 'serviceOpenDir', 'serviceUninstall']) {
      await cdp.eval(RECORD);
      await closeDialogs();
      await act(name, '#screen-kup .band-right');
      await waitDialog('请先安装游戏或者选择已经安装的游戏目录哦');
      assert.deepStrictEqual(await dialogs(), ['请先安装游戏或者选择已经安装的游戏目录哦'], name);
      assert.deepStrictEqual([await cdp.eval('window.__opened'), await cdp.eval("Launcher.get('kup').flags.repairing || 0")], [[], 0], name);
      await closeDialogs();
    }
  } finally {
    await closeDialogs();
    await cdp.waitEval('!Keyboard.locked', 5000, 'the keyboard lock');
    await cdp.eval("$('#game-list .game-item[data-game=ku]')[0].click(); 1");
    await cdp.waitEval("Game.getCurrent() === 'ku'", 10000, 'the main game shown');
  }
});

test('the list item menu ("op"): the menu\'s entries for the main game, each running its row for the item\'s game', async () => {
  await cdp.eval(RECORD);
  await cdp.eval("$('.qm-menu').remove(), 1");
  await act('op', "#game-list .game-item[data-game=ku]");
  const entries = await cdp.eval("$('.qm-menu li').map(function(){ return [[this.textContent, $(this).hasClass('disabled')]]; }).get()");
  assert.deepStrictEqual(entries, [['选择目录', false], ['打开目录', false], ['游戏修复', false], ['卸载游戏', false], ['网络检测', false],
    ['游戏瘦身', false], ['补丁预下载 ✓', false], ['意见反馈', false]]);
  // "网络检测" runs serviceCheckNet for the item's game.
  await cdp.eval("$('.qm-menu li').filter(function(){ return this.textContent === '网络检测'; }).click(), 1");
  await cdp.waitEval(layerAsked('/diagnose\\.html\\?game=ku$/'), 5000, 'diagnosis asked from the menu');
  // A game without a folder: folder-bound entries are disabled; no slimming or pre-download entries.
  await act('op', "#game-list .game-item[data-game=kup]");
  const kup = await cdp.eval("$('.qm-menu li').map(function(){ return [[this.textContent, $(this).hasClass('disabled')]]; }).get()");
  assert.deepStrictEqual(kup, [['选择目录', false], ['打开目录', true], ['游戏修复', true], ['卸载游戏', true], ['网络检测', false], ['意见反馈', false]]);
  // The boxed edition has no controller: nothing of a folder, only the feedback, for its game.
  await act('op', "#game-list .game-item[data-game=kuob]");
  assert.deepStrictEqual(await cdp.eval("$('.qm-menu li').map(function(){ return [[this.textContent, $(this).hasClass('disabled')]]; }).get()"),
    [['意见反馈', false]]);
  await cdp.eval("$('.qm-menu li').filter(function(){ return this.textContent === '意见反馈'; }).click(), 1");
  await cdp.waitEval(layerAsked('/feedback\\.html\\?game=kuob$/'), 5000, 'feedback asked from the boxed edition\'s menu');
  await cdp.eval("$('.qm-menu').remove(), 1");
});

test('the boxed edition (no id): a screen without a controller, its band only the phone links and the video; its video plays from it', async () => {
  await cdp.eval(RECORD);
  const seen = await cdp.eval(`({ ctl: Launcher.get('kuob'), screen: $('#screen-kuob').length,
    band: $('#screen-kuob .screen-band [data-action]').map(function(){ return $(this).attr('data-action'); }).get(),
    install: $('#screen-kuob .btn-action, #screen-kuob .service-menu, #screen-kuob .screen-progress, #screen-kuob .install-line').length,
    news: $('#screen-kuob .news-panel').length })`);
  assert.deepStrictEqual(seen, { ctl: null, screen: 1, band: ['mobileLink', 'mobileLink', 'mute'], install: 0, news: 1 });
  await act('mute', '#screen-kuob .band-right');
  await cdp.waitEval(layerAsked('/player\\.html\\?url=\\.\\.%2Fkuobhtml%2Fvideo%2Fbg-kup\\.webm$/'), 5000, 'the boxed edition\'s video');
});

test('togglePreDl flips PredownloadNew in the game\'s settings file (section quorvconfig), where the list menu reads it too', async () => {
  await cdp.eval(RECORD);
  const kept = fs.existsSync(settingsXml) ? fs.readFileSync(settingsXml, 'utf8') : null;
  // The setting in the file, and as the game module reads the file back.
  const inFile = () => {
    const m = /<quorvconfig>[^]*?<PredownloadNew value="([^"]*)"\/>[^]*?<\/quorvconfig>/.exec(fs.readFileSync(settingsXml, 'utf8'));
    return m ? m[1] : null;
  };
  const readBack = () => cdp.eval("new Promise(function (r) { ku.loadIni().then(function (t) { r(t && t.quorvconfig ? String(t.quorvconfig.PredownloadNew) : null); }); })", true);
  const menuMark = async () => {
    await act('op', '#game-list .game-item[data-game=ku]');
    const text = await cdp.eval("$('.qm-menu li').filter(function(){ return /^补丁预下载/.test(this.textContent); }).text()");
    await cdp.eval("$('.qm-menu').remove(), 1");
    return text;
  };
  // The game wrote its settings with the pre-download switched off; the page store says on.
  write(settingsXml, '<GameConfig>\n\t<Graphics>\n\t\t<RenderLevel value="2"/>\n\t\t<DlssV3 value="1"/>\n\t</Graphics>\n' +
    '\t<quorvconfig>\n\t\t<PredownloadNew value="0"/>\n\t\t<MultiRunningOptim value="1"/>\n\t</quorvconfig>\n</GameConfig>\n');
  await cdp.eval("util.config.setGameKV('ku', 'PredownloadNew', 1), 1");
  try {
    const cases = [
      { what: 'off in the file: on', value: '1', gather: 'togglePreDl=ku[1]', mark: '补丁预下载 ✓' },
      { what: 'on: off', value: '0', gather: 'togglePreDl=ku[0]', mark: '补丁预下载' },
      { what: 'off: on again', value: '1', gather: 'togglePreDl=ku[1]', mark: '补丁预下载 ✓' }
    ];
    for (const c of cases) {
      await cdp.eval('window.__gathers = []; 1');
      await act('togglePreDl');
      await waitFor(async () => inFile() === c.value, 10000, c.what + ': the file');
      assert.strictEqual(await readBack(), c.value, c.what);
      await cdp.waitEval(has('__gathers', `x === ${JSON.stringify(c.gather)}`), 10000, c.what + ': the record');
      assert.strictEqual(await menuMark(), c.mark, c.what);
    }
    // The rest of the file is kept.
    const text = fs.readFileSync(settingsXml, 'utf8');
    assert.match(text, /<MultiRunningOptim value="1"\/>/);
    assert.match(text, /<DlssV3 value="1"\/>/);
    // From the list menu, for the item's game.
    await act('op', '#game-list .game-item[data-game=ku]');
    await cdp.eval("$('.qm-menu li').filter(function(){ return /^补丁预下载/.test(this.textContent); }).click(), 1");
    await waitFor(async () => inFile() === '0', 10000, 'the menu entry: the file');
    await cdp.eval("$('.qm-menu').remove(), 1");
  } finally {
    if (kept === null) fs.rmSync(settingsXml, { force: true }); else write(settingsXml, kept);
  }
});

test('game videos: the screens of the editions with a video carry it and the shown one plays it; mute opens the news video (else that one) in the player layer', async () => {
  const videos = await cdp.eval("$('#game-screens .game-screen').map(function(){ var v = $(this).find('video.bg-video'); return [[$(this).attr('data-game'), v.attr('data-src') || '', $(this).find('[data-action=mute]').length]]; }).get()");
  // (The editions other cases add to the list keep their screens, in the order they came.)
  const byCode = (a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0);
  assert.deepStrictEqual(videos.filter((v) => v[0] !== 'kutev').sort(byCode), [['ku', '../kuhtml/video/bg-ku.webm', 1], ['kup', '../kuphtml/video/bg-kup.webm', 1],
    ['kuob', '../kuobhtml/video/bg-kup.webm', 1], ['kumini', '../kuhtml/video/bg-ku.webm', 1], ['kudno', '../kuhtml/video/bg-ku.webm', 1]]
    .filter((v) => videos.some((x) => x[0] === v[0])).sort(byCode));
  assert.deepStrictEqual(videos.find((v) => v[0] === 'kutev'), ['kutev', '', 0]);
  await cdp.waitEval("Game.getCurrent() === 'ku' && /\\/ui\\/kuhtml\\/video\\/bg-ku\\.webm$/.test($('#screen-ku video.bg-video')[0].src)", 10000, 'the shown screen\'s video');
  // The file is there to play.
  assert.strictEqual(await cdp.eval("fetch($('#screen-ku video.bg-video')[0].src).then(function (r) { return r.status; })", true), 200);
  // The screen's own button: a real player layer with the video.
  await cdp.eval("window.__recShow = LayerManager.show; LayerManager.show = (window.__real && window.__real.show) || LayerManager.show; $('#screen-ku [data-action=mute]').click(); 1");
  await cdp.waitEval("(function(){ var f = document.querySelector('iframe.player-frame'); return !!(f && f.contentWindow.jQuery && f.contentWindow.jQuery('.player-video')[0] && f.contentWindow.jQuery('.player-video')[0].src); })()",
    20000, 'the player layer');
  // The video the screen's news names (the double's news fragment has one), else the screen's background.
  const newsVideo = await cdp.eval("$('#screen-ku').attr('data-news-video') || ''");
  assert.strictEqual(await cdp.eval("document.querySelector('iframe.player-frame').contentWindow.jQuery('.player-video')[0].src"),
    newsVideo || 'http://quill-marsh/ui/kuhtml/video/bg-ku.webm');
  await cdp.eval("LayerManager.hide('player', { layerId: 'player' }); 1");
  await cdp.waitEval("!document.querySelector('iframe.player-frame')", 10000, 'the player closed');
  await cdp.eval('LayerManager.show = window.__recShow; 1');
});

test('reservations: each reservation row opens its page from the reservation information, else the publisher\'s home page', async (t) => {
  await keepServices(t);
  await control('POST', '/_servers', {
    reserve: { isopen: true, list: [], start: 1, end: 2, open: 3, reserveLink: SITE + '/reserve/main.html' },
    dno: { isopen: true, list: [], start: 1, end: 2, open: 3, reserveLink: SITE + '/reserve/dno.html' },
    timeInfos: { serverTime: 1, timeInfos: { rePackageTidewakeReserve: { startTime: 0, endTime: 9, link: SITE + '/reserve/tidewake.html' },
      rePackageGoldReserve: { startTime: 0, endTime: 9, link: SITE + '/reserve/gold.html' } } }
  });
  await cdp.eval("new Promise(function (r) { $.when(kuUtil.getReserveLists(), kuUtil.getDnoVRBTimeInfos()).always(function () { r(1); }); })", true);
  // The kudno package joins the list: its screen carries its reservation links.
  await cdp.eval("Game.checkAndAdd('kudno'); 1");
  await cdp.waitEval("!!Launcher.get('kudno') && $('#screen-kudno [data-action=reserveDnoRqo]').length === 1", 30000, 'the kudno screen');
  const cases = [
    ['reserve', SITE + '/reserve/main.html', '#screen-ku'], ['reserveDno', SITE + '/reserve/dno.html', '#screen-kudno'],
    ['reserveDnoDno', SITE + '/reserve/tidewake.html', '#screen-kudno'], ['reserveDnoRqo', SITE + '/reserve/gold.html', '#screen-kudno']
  ];
  for (const [row, url, where] of cases) {
    await cdp.eval(RECORD);
    await act(row, where);
    assert.deepStrictEqual(await cdp.eval('window.__opened'), [url], row);
  }
  // No information (or an address that is not http(s)): the home page.
  await cdp.eval("window.ku_reserve_info = null; window.ku_reserve_info_dno = { open_url: 'javascript:top.__pwn=1' }; window.dno_vrb_times = null; 1");
  for (const [row, , where] of cases) {
    await cdp.eval(RECORD);
    await act(row, where);
    assert.deepStrictEqual(await cdp.eval('window.__opened'), [SITE + '/'], row + ' default');
  }
  await cdp.eval("Game.checkAndDelete('kudno'); 1");
});

test('DirectX 12 advice: settings on DirectX 12 without DLSS 3 or ray tracing are offered DirectX 11, worded by display memory; "本机不再提示" ends it', async () => {
  const dx12 = '<GameConfig>\n\t<Graphics>\n\t\t<RenderLevel value="2"/>\n\t\t<DlssV3 value="0"/>\n\t</Graphics>\n</GameConfig>\n';
  const memory = (v) => cdp.eval(`(function(){ window.__realMemory = window.__realMemory || util.getDisplayMemory;
    util.getDisplayMemory = function () { var d = $.Deferred(); ${v === null ? 'd.reject()' : 'd.resolve(' + v + ')'}; return d.promise(); }; return 1; })()`);
  const cases = [
    // display memory (MB), the wording, the button, what the settings file holds after it
    [4096, '检测到您的显存不足', '确认', /<RenderLevel value="1"\/>/],
    [8192, '检测到您的画面选项设置', '取消', /<RenderLevel value="2"\/>/],
    [null, '检测到您的画面选项设置', '本机不再提示', /<RenderLevel value="2"\/>/]
  ];
  await cdp.eval("localStorage.removeItem('setDx12Modal'); 1");
  for (const [mb, wording, button, after] of cases) {
    write(settingsXml, dx12);
    await memory(mb);
    await cdp.eval("dx12Advice('ku'); 1");
    await waitDialog(wording);
    assert.match((await dialogs()).join(''), /点击确认会切换至DX11启动游戏，点击取消继续使用DX12启动游戏/);
    assert.deepStrictEqual(await cdp.eval("$('.model .model-buttons .btn').map(function(){ return this.textContent; }).get()"), ['确认', '取消', '本机不再提示']);
    assert.ok(await dialogButton(button), button);
    await waitFor(async () => after.test(fs.readFileSync(settingsXml, 'utf8')) && (await dialogs()).length === 0, 10000, 'after ' + button);
    if (button === '确认') assert.match(fs.readFileSync(settingsXml, 'utf8'), /<DlssV3 value="0"\/>/);
  }
  // Stored on this machine: the advice is not even asked for again; settings
  // without the risk (DLSS 3 on) never raise it.
  assert.strictEqual(await cdp.eval("localStorage.getItem('setDx12Modal')"), '1');
  await cdp.eval("window.__dxAsked = 0; window.__realCheckDx = ku.checkDXVersion; ku.checkDXVersion = function () { ++window.__dxAsked; return window.__realCheckDx.apply(this, arguments); }; dx12Advice('ku'); 1");
  assert.strictEqual(await cdp.eval('window.__dxAsked'), 0);
  await cdp.eval("localStorage.removeItem('setDx12Modal'); 1");
  write(settingsXml, dx12.replace('<DlssV3 value="0"/>', '<DlssV3 value="1"/>'));
  await cdp.eval("dx12Advice('ku'); 1");
  await cdp.waitEval('window.__dxAsked === 1', 10000, 'the risk asked');
  await cdp.eval("new Promise(function (r) { ku.checkDXVersion(" + JSON.stringify(HOME) + ").always(function () { r(1); }); })", true);
  assert.deepStrictEqual(await dialogs(), []);
  await cdp.eval("ku.checkDXVersion = window.__realCheckDx; util.getDisplayMemory = window.__realMemory; localStorage.setItem('setDx12Modal', '1'); 1");
});

test('download shows the backup download pop-up (statistics "showBackup=ku"); its button opens the download page', async () => {
  await cdp.eval(RECORD);
  await act('download', '#top-bar');
  await waitDialog('官网下载完整的游戏客户端');
  assert.ok(await cdp.eval(has('__gathers', "x === 'showBackup=ku'")));
  assert.ok(await dialogButton('去官网下载'));
  assert.deepStrictEqual(await cdp.eval('window.__opened'), [SITE + '/download/']);
});

test('personal: an anonymous player signs in first; then the personal page opens; logout asks the social site', async () => {
  await cdp.eval(RECORD);
  assert.strictEqual(await cdp.eval('util.config.getSignInAccount()'), 'ANONYMOUS');
  await act('personal', '#top-bar');
  await cdp.waitEval(layerAsked('/login\\.html\\?embed=1/'), 5000, 'the login page');
  assert.deepStrictEqual(await cdp.eval('window.__opened'), []);
  // The sign-in ends with an account.
  await cdp.eval("util.config.setSignInAccount('demo@quill-marsh.example:abc'); $(window).trigger('loginPageHide'); 1");
  await cdp.waitEval('window.__opened.length === 1', 5000, 'the personal page');
  assert.deepStrictEqual(await cdp.eval('window.__opened'), ['https://xq.quill-marsh.example/personal/demo%40quill-marsh.example']);
  await control('DELETE', '/_log');
  await act('logout', '#top-bar');
  assert.ok(await cdp.eval(layerAsked('/login\\.html\\?logout=1$/')));
  await waitFor(async () => (await requests('/xq/logout')).length === 1, 10000, 'the sign-out request');
  await cdp.eval("util.config.setSignInAccount('ANONYMOUS'), 1");
});

test('install rows: pauseInstall pauses and resumes, stopInstall asks (with "删除下载文件") and records the cancel', async () => {
  await cdp.eval(RECORD);
  await cdp.eval(`(function(){
    window.__inst = []; window.__realInst = { pause: Installer.pause, resume: Installer.resume, stop: Installer.stop };
    Installer.pause = function (c) { __inst.push('pause:' + c); Installer.setConfig(c, { paused: true }); };
    Installer.resume = function (c) { __inst.push('resume:' + c); Installer.setConfig(c, { paused: false }); };
    Installer.stop = function (c, o) { __inst.push('stop:' + c + ':' + !!(o && o.del)); Installer.clearUp(c); };
    Installer.setConfig('kup', { type: 'install', path: 'D:\\\\Games\\\\Kup\\\\', channel: 'xunleinew2' });
    return 1; })()`);
  await act('pauseInstall', '#screen-kup .band-right');
  await act('pauseInstall', '#screen-kup .band-right');
  assert.deepStrictEqual(await cdp.eval('window.__inst'), ['pause:kup', 'resume:kup']);
  await act('stopInstall', '#screen-kup .band-right');
  await waitDialog('您确定要取消安装“遇见雾川行”吗？');
  assert.strictEqual(await cdp.eval("$('.model .remember').prop('checked')"), true);
  assert.match(await cdp.eval("$('.model').text()"), /删除下载文件/);
  assert.ok(await dialogButton('确 定'));
  assert.deepStrictEqual((await cdp.eval('window.__inst')).slice(2), ['stop:kup:true']);
  assert.ok(await cdp.eval(has('__gathers', "/^installCancel=kup\\[/.test(x)")));
  // Cancelled at the question: nothing stops.
  await cdp.eval("Installer.setConfig('kup', { type: 'install', path: 'D:\\\\Games\\\\Kup\\\\' }), 1");
  await act('stopInstall', '#screen-kup .band-right');
  await waitDialog('您确定要取消安装');
  assert.ok(await dialogButton('取 消'));
  assert.strictEqual((await cdp.eval('window.__inst')).length, 3);
  await cdp.eval("Installer.clearUp('kup'); Installer.pause = __realInst.pause; Installer.resume = __realInst.resume; Installer.stop = __realInst.stop; 1");
});

test('switchChannel: another download line for a running installation; the installer starts again on it after the old one exited', async () => {
  await cdp.eval(RECORD);
  await cdp.eval(`(function(){
    window.__inst = []; window.__realInst = { stopExe: Installer.$stopExe, runExe: Installer.$runExe };
    Installer.$stopExe = function (c, r, t) { __inst.push('stopExe:' + c + ':' + !!t); return $.Deferred().resolve().promise(); };
    Installer.$runExe = function (c) { __inst.push('runExe:' + c + ':' + Installer.getConfig(c).channel); };
    Installer.setConfig('ku', { type: 'install', path: 'D:\\\\Games\\\\Wcx\\\\', channel: 'xunleinew2' }); Installer.$buttons('ku');
    return 1; })()`);
  await act('switchChannel', '#screen-ku .install-line');
  await waitDialog('您当前的下载路线是迅雷P2P下载');
  assert.deepStrictEqual(await cdp.eval("$('.model input[type=radio]').map(function(){ return this.value + (this.checked ? '*' : ''); }).get()"), ['xunleinew2*', 'alipcdn']);
  await cdp.eval("$('.model input[value=alipcdn]').prop('checked', true), 1");
  assert.ok(await dialogButton('确 定'));
  await cdp.waitEval('window.__inst.length === 2', 10000, 'the installer restarted');
  assert.deepStrictEqual(await cdp.eval('window.__inst'), ['stopExe:ku:true', 'runExe:ku:alipcdn']);
  assert.ok(await cdp.eval(has('__gathers', "x === 'switchChannel=ku[xunleinew2,alipcdn]'")));
  await cdp.eval("Installer.clearUp('ku'); Installer.$stopExe = __realInst.stopExe; Installer.$runExe = __realInst.runExe; 1");
});

test('switchUpdate: the running updater ends and starts again on the chosen line; switchPreDownloading ends it and the game is done', async (t) => {
  t.after(updaterEnded);
  t.after(() => steer('wcx_patcher.exe', 'reports', '1 100 100 {"text":"success"}'));
  await cdp.eval(RECORD);
  steer('wcx_patcher.exe', 'reports', '0 30 0 [2048KB]:正在下载：[patch_01-02-03-04-06]补丁文件');
  const before = calls('wcx_patcher.exe').length;
  await act('restart');
  await waitFor(async () => calls('wcx_patcher.exe').length === before + 1, 30000, 'the updater started');
  await cdp.waitEval("Launcher.get('ku').flags.updating === 1 && Launcher.get('ku').flags.running === 1", 20000, 'updating');
  await act('switchUpdate');
  await waitDialog('您当前的下载路线是');
  await cdp.eval("$('.model input[value=alipcdn]').prop('checked', true), 1");
  assert.ok(await dialogButton('确 定'));
  await waitFor(async () => calls('wcx_patcher.exe').length === before + 2, 30000, 'the updater started again');
  const argv = calls('wcx_patcher.exe')[before + 1].argv;
  assert.ok(argv.includes('alipcdn'), JSON.stringify(argv));
  assert.ok(await cdp.eval(has('__gathers', "/^switchUpdate=ku\\[/.test(x)")));
  await cdp.waitEval("Launcher.get('ku').flags.updating === 1", 20000, 'updating again');
  // Leaving the pre-download: the updater ends, the game is done.
  await act('switchPreDownloading');
  await cdp.waitEval("Launcher.get('ku').flags.updating === 2 && Launcher.get('ku').state() === 'ready'", 20000, 'done');
  assert.ok(await cdp.eval(has('__gathers', "/^updateDone=ku\\[/.test(x)")));
  steer('wcx_patcher.exe', 'reports', '1 100 100 {"text":"success"}');
  await cdp.eval("Launcher.get('ku').chosenChannel = null; 1");
});

test('module download: the version texts and "手动更新" hide while the optional modules download, the screen\'s other links stay; the next check shows them again', async (t) => {
  t.after(updaterEnded);
  t.after(() => steer('wcx_patcher.exe', 'reports', '1 100 100 {"text":"success"}'));
  await cdp.eval(RECORD);
  const $ku = (sel) => `$('#screen-ku').find(${JSON.stringify(sel)})`;
  // Hidden by the element itself or by a box around it.
  const hidden = (sel) => cdp.eval(`${$ku(sel)}.toArray().map(function (e) { return $(e).closest('.hidden').length > 0; })`);
  steer('wcx_patcher.exe', 'reports', '0 0 0 __MOD_UPDATE_BEGIN__\n0 10 0 正在下载模块');
  const before = calls('wcx_patcher.exe').length;
  await act('restart');
  await waitFor(async () => calls('wcx_patcher.exe').length === before + 1, 30000, 'the updater started');
  await cdp.waitEval(`${$ku('[data-action=update]')}.hasClass('hidden')`, 20000, 'the module download began');
  const during = [await hidden('.version-local, .version-latest, [data-action=update]'),
    await hidden('[data-action=faq], [data-action=resdownload], [data-action=account], [data-action=download]')];
  // The next update check (the restart line) shows the manual update again
  // (and leaves the screen updated for the cases after this one).
  steer('wcx_patcher.exe', 'reports', '1 100 100 {"text":"success"}');
  await act('restart');
  await waitFor(async () => calls('wcx_patcher.exe').length === before + 2, 30000, 'the updater started again');
  await cdp.waitEval("Launcher.get('ku').flags.updating === 2", 30000, 'the update done');
  assert.deepStrictEqual(during[0], [true, true, true], 'hidden during the module download');
  assert.deepStrictEqual(during[1], [false, false, false, false], 'the links beside the versions stay');
  assert.deepStrictEqual(await hidden('.version-local, .version-latest, [data-action=update]'), [false, false, false]);
});

test('defragStop: while slimming, the red question; yes ends the slimming run (statistics "defragDone=ku[0]")', async () => {
  await cdp.eval(RECORD);
  await act('defragStop');
  assert.deepStrictEqual(await dialogs(), [], 'nothing to stop');
  await cdp.eval("Launcher.get('ku').flags.defragging = 1; 1");
  await act('defragStop');
  await waitDialog('游戏瘦身失败，可能会影响游戏正常启动您确定要取消游戏瘦身吗?');
  assert.strictEqual(await cdp.eval("$('.model .model-body b.RED').length"), 1);
  assert.ok(await dialogButton('确 定'));
  await cdp.waitEval("Launcher.get('ku').flags.defragging === 0", 10000, 'slimming ended');
  assert.ok(await cdp.eval(has('__gathers', "x === 'defragDone=ku[0]'")));
});

test('cloud-game agent: installVmAgentEnv fetches the in-house package and runs its three installers in turn; runVmAgent starts the agent', async () => {
  await cdp.eval(RECORD);
  await control('DELETE', '/_log');
  // (The in-house tools of the system menu; pages.main_controls reaches them from the settings file.)
  await cdp.eval('window.DUMP_FE_LOG = true; 1');
  await act('installVmAgentEnv');
  await cdp.waitEval('window.__opened.length === 3', 20000, 'three installers');
  const opened = await cdp.eval('window.__opened');
  assert.deepStrictEqual(opened.map((f) => f.split('\\').pop()), ['dxwebsetup.exe', 'VC_redist.x64.exe', 'VC_redist.x86.exe']);
  assert.ok(opened.every((f) => /vrb_resources\\$/.test(f.slice(0, -f.split('\\').pop().length))), JSON.stringify(opened));
  const got = await requests('/wcx/vrb_resources.zip');
  assert.strictEqual(got.length, 1);
  assert.strictEqual(got[0].host, 'inner.quill-marsh.example');
  // The agent where the setting "ku.vmAgentPath" says: it starts.
  await cdp.eval(RECORD);
  await cdp.eval("util.config.set('ku.vmAgentPath', 'E:\\\\Cloud\\\\vm_agent\\\\agent.exe'), 1");
  await act('runVmAgent');
  await waitFor(async () => agent.calls('agent.exe').length === 1, 20000, 'the agent started');
  assert.deepStrictEqual(await dialogs(), []);
  await cdp.eval("util.config.remove('ku.vmAgentPath'); window.DUMP_FE_LOG = false; 1");
});

test('toAvg: the remote page of the address field gets the file\'s text (and nothing for a non-http address)', async () => {
  await cdp.eval(RECORD);
  await cdp.eval("LayerManager.show = window.__real.show; 1");
  // The story preview of the in-house system menu: its dialog's two fields and its button.
  await cdp.eval('window.DUMP_FE_LOG = true; 1');
  const box = async (url, file) => {
    await closeDialogs();
    await act('avgTool');
    await cdp.waitEval("$('.model .avg-box').length === 1", 5000, 'the preview dialog');
    await cdp.eval(`$('.model .avg-url').val(${JSON.stringify(url)}); $('.model .avg-file').val(${JSON.stringify(file)}); 1`);
  };
  await box('javascript:top.__pwn=1', HOME + 'version.txt');
  await act('toAvg', '.model .avg-box');
  await cdp.waitEval("$('.model.tip .model-body').text().indexOf('请输入正确的页面地址') >= 0", 10000, 'the refusal over the dialog');
  assert.strictEqual(await cdp.eval("$('.model .avg-box').length"), 1, 'the preview stays open');
  await control('DELETE', '/_log');
  await box(SITE + '/avg/recv.html', HOME + 'avg.json');
  await act('toAvg', '.model .avg-box');
  await waitFor(async () => (await requests('/avg/got')).length === 1, 30000, 'the remote page answered').catch(async (e) => {
    const all = JSON.parse(await control('GET', '/_log')).requests.filter((r) => /^\/avg/.test(r.path)).map((r) => r.path + '?' + r.query);
    throw new Error(e.message + ' ' + JSON.stringify({ all, page: (await requests('/avg/recv.html')).map((r) => r.status), errors: cdp.errors,
      frames: await cdp.eval("$('iframe').map(function(){ return this.src; }).get()") }));
  });
  const r = (await requests('/avg/got'))[0];
  assert.strictEqual(r.args.text, '{"a":["b\\\\c"]}\r\n');
  assert.strictEqual(r.args.file, HOME + 'avg.json');
  await cdp.eval("LayerManager.hide('avg', { layerId: 'avg' }); LayerManager.hideAll(); window.DUMP_FE_LOG = false; 1");
  await closeDialogs();
  assert.strictEqual(await cdp.eval('window.__pwn || 0'), 0);
});

test('dir and serviceSelectDir: the folder dialog; a cancel keeps the folder, a chosen game folder becomes the game\'s', async (t) => {
  t.after(updaterEnded);
  await cdp.eval(RECORD);
  const other = path.join(root.dir, 'drives/d/Games/Wcx2');
  fs.cpSync(home, other, { recursive: true });
  answer(null);
  await act('dir');
  await act('serviceSelectDir');
  assert.strictEqual(await ku('c.gamePath'), HOME);
  answer(other);
  await act('dir');
  await cdp.waitEval("/Wcx2\\\\?$/.test(Launcher.get('ku').gamePath || '')", 60000, 'the other folder taken');
  answer(home);
  await cdp.waitEval("Launcher.get('ku').flags.updating !== 1", 30000, 'the check of the other folder over');
  await act('serviceSelectDir');
  await cdp.waitEval(`Launcher.get('ku').gamePath === ${JSON.stringify(HOME)}`, 60000, 'the first folder again');
  await cdp.waitEval("Launcher.get('ku').state() === 'ready'", 30000, 'ready');
  answer(null);
});

// The editor lives in the main game's folder: a folder chosen on its
// screen becomes the main game's, and the editor takes it.
test('the editor\'s "选择目录": the folder chosen becomes the main game\'s, and the editor follows it', async (t) => {
  t.after(updaterEnded);
  const other = path.join(root.dir, 'drives/d/Games/Wcx3');
  fs.cpSync(home, other, { recursive: true });
  await cdp.waitEval("!!Launcher.get('kutev') && Launcher.get('ku').state() === 'ready'", 30000, 'the editor listed, the main game ready');
  await cdp.waitEval('!Keyboard.locked', 5000, 'the keyboard lock');
  await cdp.eval("$('#game-list .game-item[data-game=kutev]')[0].click(); 1");
  await cdp.waitEval("Game.getCurrent() === 'kutev'", 10000, 'the editor shown');
  try {
    // Its first showing checks it for updates: over before the folder is chosen.
    await cdp.waitEval("Launcher.get('kutev').gamePath === Launcher.get('ku').gamePath && Math.abs(Launcher.get('kutev').flags.updating) === 1 || Launcher.get('kutev').flags.updating === 2", 60000, 'the editor\'s check started');
    await cdp.waitEval("['installing', 'updating', 'repairing', 'running', 'blank'].indexOf(Launcher.get('kutev').state()) < 0", 90000, 'the editor\'s check over')
      .catch(async (e) => { throw new Error(e.message + ' ' + await cdp.eval("Launcher.get('kutev').state() + ' ' + JSON.stringify(Launcher.get('kutev').flags)")); });
    await closeDialogs();
    answer(other);
    await act('dir', '#screen-kutev .band-right');
    await cdp.waitEval("/Wcx3\\\\?$/.test(Launcher.get('ku').gamePath || '') && Launcher.get('kutev').gamePath === Launcher.get('ku').gamePath", 60000, 'both on the chosen folder')
      .catch(async (e) => { throw new Error(e.message + ' ' + await cdp.eval("JSON.stringify([Launcher.get('ku').gamePath, Launcher.get('kutev').gamePath, $('.model-body').text()])")); });
    assert.match(await cdp.eval("util.config.getGameDir('ku')"), /Wcx3\\?$/);
  } finally {
    answer(null);
    await closeDialogs();
    await cdp.waitEval("['installing', 'updating', 'repairing'].indexOf(Launcher.get('kutev').state()) < 0 && Launcher.get('ku').flags.updating !== 1", 90000, 'the checks over');
    await closeDialogs();
    await cdp.waitEval('!Keyboard.locked', 5000, 'the keyboard lock');
    await cdp.eval("$('#game-list .game-item[data-game=ku]')[0].click(); 1");
    await cdp.waitEval("Game.getCurrent() === 'ku'", 10000, 'the main game shown');
    answer(home);
    await act('serviceSelectDir');
    await cdp.waitEval(`Launcher.get('ku').gamePath === ${JSON.stringify(HOME)}`, 60000, 'the first folder again');
    await cdp.waitEval("Launcher.get('ku').state() === 'ready'", 60000, 'ready');
    answer(null);
  }
});

test('serviceUninstall: asks by name; yes uninstalls the game and the screen asks for an installation again', async (t) => {
  t.after(updaterEnded);
  // The uninstall removes the game's folder: the game is moved to a copy of
  // its own first, and a second copy is there to point the screen at after.
  const doomed = path.join(root.dir, 'drives/d/Games/WcxGone'), other = path.join(root.dir, 'drives/d/Games/Wcx2');
  fs.cpSync(home, doomed, { recursive: true });
  if (!fs.existsSync(other)) fs.cpSync(home, other, { recursive: true });
  // The game goes back to its first folder after the case.
  t.after(async () => {
    answer(home);
    await cdp.waitEval("Launcher.get('ku').flags.updating !== 1", 30000, 'the check of the copy over');
    await act('serviceSelectDir');
    await cdp.waitEval(`Launcher.get('ku').gamePath === ${JSON.stringify(HOME)}`, 60000, 'the first folder again');
    await cdp.waitEval("Launcher.get('ku').state() === 'ready'", 60000, 'ready');
    answer(null);
  });
  answer(doomed);
  await act('dir');
  await cdp.waitEval("/WcxGone\\\\?$/.test(Launcher.get('ku').gamePath || '')", 60000, 'the game on its copy');
  await cdp.waitEval("Launcher.get('ku').flags.updating !== 1 && Launcher.get('ku').state() === 'ready'", 60000, 'the copy checked');
  answer(null);
  await closeDialogs();
  await cdp.eval(RECORD);
  // From the list item's menu.
  await cdp.eval("$('.qm-menu').remove(), 1");
  assert.ok(await cdp.eval("(function(){ var b = $('#game-list .game-item[data-game=ku] .item-op')[0]; if (!b) return false; b.click(); return true; })()"));
  assert.ok(await cdp.eval("(function(){ var e = $('.qm-menu li').filter(function(){ return this.textContent === '卸载游戏'; })[0]; if (!e) return false; e.click(); return true; })()"));
  await waitDialog('您确定要卸载“雾川行”吗？');
  assert.ok(await dialogButton('确 定'));
  await cdp.waitEval(has('__gathers', "x === 'uninstallDone=ku'"), 30000, 'uninstalled');
  await cdp.waitEval("Launcher.get('ku').state() === 'not-installed'", 10000, 'not installed');
  assert.strictEqual(await cdp.eval("util.config.getGameDir('ku')"), '');
  // The player points the screen at the copy made above: the game is there again.
  answer(other);
  await act('dir');
  await cdp.waitEval("/Wcx2\\\\?$/.test(Launcher.get('ku').gamePath || '') && Launcher.get('ku').state() === 'ready'", 60000, 'the game again');
  answer(null);
});

test('Game: reorder keeps unknown codes at the end, reorderGameList puts the main editions first, checkMultiRunning and checkVRBRunInGame', async (t) => {
  const errors = cdp.errors.length;
  // A launcher inside the game's folder loses the service menu's folder and
  // uninstall entries for good: the menu as it was comes back after the case.
  await cdp.eval("window.__serviceMenu = $('#screen-ku .service-menu').clone(true); 1");
  t.after(() => cdp.eval("$('#screen-ku .service-menu').replaceWith(window.__serviceMenu); delete window.__serviceMenu; 1"));
  const r = await cdp.eval(`(function(){
    var out = {};
    util.config.set('vrb.installedGame', 'ku,kup,zz,kuob,kutev');
    $('#game-list .game-item[data-game=kup]').prependTo('#game-list');
    out.reorder = Game.reorder().join();
    util.config.set('vrb.installedGame', 'kup,kuob,kutev,ku,kumini,kudno,zz');
    out.main = Game.reorderGameList().join();
    out.items = $('#game-list .game-item').map(function(){ return $(this).attr('data-game'); }).get().slice(0, 2).join();
    out.inside = Game.checkVRBRunInGame(true, 'ku');
    out.hidden = $('#screen-ku [data-action=dir]').hasClass('hidden');
    out.runInGame = Launcher.vrbRunInGame;
    Game.checkVRBRunInGame(false, 'ku');
    out.after = [Launcher.vrbRunInGame, $('#screen-ku [data-action=dir]').hasClass('hidden')];
    return out; })()`);
  assert.strictEqual(r.reorder.split(',')[0], 'kup');
  assert.ok(/,zz$/.test(r.reorder), r.reorder);
  assert.strictEqual(r.main, 'kudno,ku,kumini,kup,kuob,kutev,zz');
  assert.strictEqual(r.items, 'ku,kup');
  assert.deepStrictEqual([r.inside, r.hidden, r.runInGame, r.after], [true, true, 'ku', [null, false]]);
  // The multi-client program double is not running: "normal".
  const multi = await cdp.eval("new Promise(function (res) { Game.checkMultiRunning('ku').then(function (on) { res([on, $('#screen-ku .btn-multi').length]); }); })", true);
  assert.strictEqual(multi[0], false);
  assert.deepStrictEqual(cdp.errors.slice(errors).filter((e) => !/Failed to load resource/.test(e)), []);
});

test('launch and launchMulti: on Windows 7 without SP1 a QR-login game warns first ("启 动" starts, "取 消" does not)', async () => {
  await cdp.eval(RECORD);
  await cdp.eval(`(function(){
    var c = Launcher.get('ku'); window.__starts = []; window.__realStart = { launch: c.launch, multi: c.multiLaunch, win7: ku.IsWin7ButNotGTSP1 };
    c.launch = function () { __starts.push('launch'); return true; };
    c.multiLaunch = function () { __starts.push('multi'); return true; };
    return 1; })()`);
  await act('launch');
  await act('launchMulti');
  await cdp.waitEval('window.__starts.length === 2', 10000, 'started without a warning');
  await cdp.eval("ku.IsWin7ButNotGTSP1 = function () { return $.Deferred().resolve(true).promise(); }; 1");
  await act('launch');
  await waitDialog('游戏要求win7 sp1以上的平台，否则可能会出现崩溃的问题。');
  assert.ok(await dialogButton('取 消'));
  assert.deepStrictEqual(await cdp.eval('window.__starts'), ['launch', 'multi']);
  await act('launchMulti');
  await waitDialog('游戏要求win7 sp1以上的平台');
  await cdp.eval("$('.model .win7-help').click(), 1");
  assert.ok(await dialogButton('启 动'));
  assert.deepStrictEqual(await cdp.eval('window.__starts'), ['launch', 'multi', 'multi']);
  assert.deepStrictEqual(await dialogs(), [], 'the warning closes with the start');
  assert.deepStrictEqual(await cdp.eval('window.__opened'), ['https://bbs.quill-marsh.example/thread-win7sp1.html']);
  await cdp.eval("(function(c){ c.launch = __realStart.launch; c.multiLaunch = __realStart.multi; ku.IsWin7ButNotGTSP1 = __realStart.win7; return 1; })(Launcher.get('ku'))");
});

test('exit hooks: slimming and an installation each ask first; "取 消" keeps the launcher running', async () => {
  await cdp.eval(RECORD);
  await cdp.eval("util.quitApplication = function () { window.__calls.push('quit'); }; 1");
  await cdp.eval("Launcher.get('ku').flags.defragging = 1; 1");
  await act('exit', '#top-bar');
  await waitDialog('游戏瘦身失败，可能会影响游戏正常启动您确定要停止游戏瘦身吗?').catch(async (e) => {
    throw new Error(e.message + ' ' + JSON.stringify({ dialogs: await dialogs(), errors: cdp.errors,
      updating: await cdp.eval("['ku','kup','kutev'].map(function (c) { var x = Launcher.get(c); return c + ':' + (x && x.flags.updating); })") }));
  });
  assert.ok(await dialogButton('取 消'));
  await cdp.eval("Launcher.get('ku').flags.defragging = 0; Installer.setConfig('kup', { type: 'install', path: 'D:\\\\Games\\\\Kup\\\\' }); 1");
  await act('exit', '#top-bar');
  await waitDialog('您的遇见雾川行游戏客户端正在安装，您确定要退出吗？');
  assert.ok(await dialogButton('取 消'));
  // Yes: the install time and the record, then the shutdown.
  await act('exit', '#top-bar');
  await waitDialog('正在安装');
  assert.ok(await dialogButton('确 定'));
  assert.ok(await cdp.eval(has('__gathers', "/^installExit=kup\\[/.test(x)")));
  assert.deepStrictEqual(await cdp.eval("window.__calls.filter(function (x) { return x === 'quit'; })"), ['quit']);
  assert.ok(await cdp.eval(has('__gathers', "x === 'vrbShutdown=1'")));
  await cdp.eval("Installer.clearUp('kup'); util.quitApplication = window.__real.quit; 1");
});

test('a new patch of a game with a bulletin opens the bulletin, marks its button and stores "kuHasNewPatch"; other games do not', async () => {
  // (Layers recorded here whichever show an earlier test left in place.)
  await cdp.eval("window.__bl = []; window.__blShow = LayerManager.show; LayerManager.show = function (src) { window.__bl.push(String(src)); return { id: 'recorded', $frame: $() }; }; 1");
  const state = () => cdp.eval("[String(util.config.get('kuHasNewPatch')), $('#top-bar [data-action=bulletin]').hasClass('new'), window.__bl]");
  await cdp.eval("util.config.set('kuHasNewPatch', 0); $('#top-bar [data-action=bulletin]').removeClass('new'); $(window).trigger('patchEvent.hasNew', { game: 'kup' }); 1");
  assert.deepStrictEqual(await state(), ['0', false, []]);
  await cdp.eval("$(window).trigger('patchEvent.hasNew', { game: 'ku' }); 1");
  assert.deepStrictEqual(await state(), ['1', true, ['../html/bulletin.html']]);
  await cdp.eval("LayerManager.show = window.__blShow; util.config.set('kuHasNewPatch', 0); $('#top-bar [data-action=bulletin]').removeClass('new'); 1");
});

test('window events: a start from a screen raises "turnToGame" {game} first; a changed page position raises "Statics.vrb" with it', async () => {
  await cdp.eval(RECORD);
  await cdp.eval(`(function(){
    var c = Launcher.get('ku'); window.__ev = []; window.__realStart2 = { launch: c.launch, multi: c.multiLaunch };
    c.launch = function () { __ev.push('launch'); return true; };
    c.multiLaunch = function () { __ev.push('multi'); return true; };
    $(window).off('.tev').on('turnToGame.tev', function (e, d) { __ev.push('turnToGame:' + d.game); })
      .on('Statics.vrb', function (e, d) { __ev.push('Statics:' + d.position); });
    return 1; })()`);
  try {
    await act('launch');
    await act('launchMulti');
    await cdp.waitEval('window.__ev.length >= 4', 10000, 'the starts');
    assert.deepStrictEqual(await cdp.eval('window.__ev'), ['turnToGame:ku', 'launch', 'turnToGame:ku', 'multi']);
    // A layer on top and gone again: the position changes twice.
    // (The main page's position is the game and whether it has a folder: "kumain" or "kuinstall".)
    const main = 'Statics:' + await cdp.eval("Game.getCurrent() + (Launcher.get(Game.getCurrent()).gamePath ? 'main' : 'install')");
    await cdp.eval("LayerManager.hideAll(); window.__ev = []; window.__real.show('../html/about.html'); 1");
    await cdp.waitEval("window.__ev.indexOf('Statics:about') >= 0", 10000, 'the about page position');
    await cdp.eval("LayerManager.hide('../html/about.html'); 1");
    await cdp.waitEval(`window.__ev.lastIndexOf(${JSON.stringify(main)}) > window.__ev.indexOf('Statics:about')`, 10000, 'back on the main page')
      .catch(async (e) => { throw new Error(e.message + ' ' + JSON.stringify(await cdp.eval('window.__ev'))); });
    const ev = await cdp.eval('window.__ev');
    assert.deepStrictEqual(ev.slice(ev.indexOf('Statics:about')), ['Statics:about', main]);
    assert.ok(await cdp.eval(has('__gathers', "x === 'curPosition=about'")));
  } finally {
    await cdp.eval("(function(c){ c.launch = __realStart2.launch; c.multiLaunch = __realStart2.multi; $(window).off('.tev'); $(window).off('Statics.vrb'); return 1; })(Launcher.get('ku'))");
  }
});

test('reservations at start: the layers that show a start button hold it while the lists and the player\'s status load ("reserveCheck")', async () => {
  await cdp.eval(`(function(){ window.__msgs = []; window.__realFind = LayerManager.find; window.__realSend = LayerManager.sendMsg;
    LayerManager.find = function (id) { return id === 'server' ? { id: 'server' } : window.__realFind.apply(this, arguments); };
    LayerManager.sendMsg = function (layer, type, data) { if (type === 'reserveCheck') window.__msgs.push([layer.id, data.game, data.info.done]); };
    loadReservations(); return 1; })()`);
  await cdp.waitEval("window.__msgs.filter(function (m) { return m[2] === true; }).length >= 1", 30000, 'the check done');
  const msgs = await cdp.eval('window.__msgs');
  await cdp.eval('LayerManager.find = window.__realFind; LayerManager.sendMsg = window.__realSend; 1');
  assert.deepStrictEqual(msgs.filter((m) => m[0] === 'server' && m[1] === 'ku'), [['server', 'ku', false], ['server', 'ku', true]]);
  assert.ok((await requests('/wcx-vrb-reserve-server/server/list')).length > 0);
});

test('bulletin date: after an update, a bulletin newer than "LocalDate" marks the bulletin button once', async () => {
  await cdp.eval("util.config.set('kuHasNewPatch', 0); $('#top-bar [data-action=bulletin]').removeClass('new'); util.config.setGameKV('ku', 'LocalDate', '20000101'); 1");
  await cdp.eval("$(window).trigger('patchEvent.done', { game: 'ku' }); 1");
  await cdp.waitEval("$('#top-bar [data-action=bulletin]').hasClass('new')", 15000, 'the bulletin marked');
  // The date the screen's version address names.
  const newest = Number(await cdp.eval("util.config.getGameKV('ku', 'LocalDate')"));
  assert.strictEqual(newest, 20240501);
  assert.strictEqual(String(await cdp.eval("util.config.get('kuHasNewPatch')")), '1');
  // The same bulletin again, and a game without a bulletin: no mark.
  await cdp.eval(`util.config.set('kuHasNewPatch', 0); $('#top-bar [data-action=bulletin]').removeClass('new'); window.__bulletin = [0, 0];
    $(document).on('ajaxSend.t', function (e, x, o) { if (/launcher_version/.test(o.url)) ++window.__bulletin[0]; })
      .on('ajaxComplete.t', function (e, x, o) { if (/launcher_version/.test(o.url)) ++window.__bulletin[1]; }); 1`);
  await cdp.eval("$(window).trigger('patchEvent.done', { game: 'ku' }); $(window).trigger('patchEvent.done', { game: 'zq' }); 1");
  await cdp.waitEval('window.__bulletin[1] === 1', 15000, 'the date read again');
  assert.strictEqual(await cdp.eval('window.__bulletin[0]'), 1);
  assert.deepStrictEqual(await cdp.eval("[String(util.config.get('kuHasNewPatch')), $('#top-bar [data-action=bulletin]').hasClass('new'), util.config.getGameKV('ku', 'LocalDate')]"), ['0', false, String(newest)]);
  await cdp.eval("$(document).off('.t'); 1");
});

test('exit: the exit sequence records the shutdown and the launcher quits', async (t) => {
  // The other cases run on a launcher: it starts again after.
  t.after(async () => { if (!root.child) await startMain('the main page ready again'); });
  // An installation record of the boxed edition, as an earlier version left it.
  await cdp.eval(`util.config.set('kuob.installConfig', JSON.stringify({ type: 'install', path: 'C:\\\\Harrowin\\\\匣中雾川行\\\\', channel: '', startTime: 1 }));
    util.config.set('kuob.installTime', '5000'); util.config.remove('vrb.lastExitGame'); 1`);
  await cdp.eval(RECORD);
  await act('exit', '#top-bar');
  const code = await Promise.race([root.exited, new Promise((r) => setTimeout(() => r('timeout'), 30000).unref())]);
  assert.notStrictEqual(code, 'timeout');
  root.child = null;
});

test('a stored installation record of the boxed edition is dropped at start: the main game\'s edition is shown, the exit asks nothing', async (t) => {
  t.after(async () => { if (!root.child) await startMain('the main page ready again'); });
  // An installation record of the boxed edition, as an earlier version left it, and a launcher that ends.
  await cdp.eval(`util.config.set('kuob.installConfig', JSON.stringify({ type: 'install', path: 'C:\\\\Harrowin\\\\匣中雾川行\\\\', channel: '', startTime: 1 }));
    util.config.set('kuob.installTime', '5000'); 1`);
  // The main game's edition by the stored list of games.
  const edition = await cdp.eval('Game.getIsMiniClient()');
  await root.stop();
  cdp = await root.start(['--url=' + BASE + 'html/main.html', '--ku-home-dir=' + HOME],
    { QM_SERVICE_HOSTS: services.address, QM_SERVICE_CA_FILE: services.ca, QM_DIALOG_ANSWER_FILE: answerFile });
  await cdp.send('Runtime.enable');
  await cdp.startupDone(60000, 'the main page ready again');
  const seen = await cdp.eval(`({ record: util.config.get('kuob.installConfig') || null, time: util.config.get('kuob.installTime') || null,
    shown: Game.getCurrent(), prime: Game.getPrime(), mini: Game.getIsMiniClient(), ctl: Launcher.get('kuob') })`);
  assert.deepStrictEqual(seen, { record: null, time: null, shown: edition, prime: edition, mini: edition, ctl: null });
  // (No game's start-up update runs: the exit guard would ask about that.)
  await cdp.waitEval("Game.getInstalled().every(function (c) { var l = Launcher.get(c); return !l || (l.initer.state() !== 'pending' && l.flags.updating !== 1); })",
    40000, 'the start-up checks over');
  await cdp.eval(RECORD);
  await act('exit', '#top-bar');
  const code = await Promise.race([root.exited, new Promise((r) => setTimeout(() => r('timeout'), 30000).unref())]);
  assert.notStrictEqual(code, 'timeout', JSON.stringify(await dialogs().catch(() => null)));
  root.child = null;
});
