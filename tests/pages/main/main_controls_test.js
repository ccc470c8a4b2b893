// The main page's own controls in the real launcher (offscreen, test mode,
// an in-house installation by its settings file) against the services
// double and the game program doubles: each control of the header, the list
// and the main game's screen is clicked where the page put it, and its
// action's effect checked; the media switch, the weekly pre-download toggle
// (also after the settings page saved), the switch refusals, the last game
// kept, the page-wide start guard and the server's marks.
// Layers are recorded unless a case opens the real one; addresses for the
// system browser are recorded; programs named "*.exe" really start.
//   node --experimental-websocket main_controls_test.js <source dir> <launcher> <game double>
'use strict';
const { test } = require('../kit/cases');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const { builtRoot, demoGameHome, writeFile: write, waitFor, startServices, serviceControl, gameDoubles, soundNotes, keepLauncherState,
  programsEnded: kitProgramsEnded } = require('../kit/launcher');

const [source, launcher, gameDouble] = process.argv.slice(2);
const BASE = 'http://quill-marsh/ui/';
const HOME = 'D:\\Games\\Wcx\\';
const SITE = 'https://www.quill-marsh.example';

const root = builtRoot(launcher, gameDouble);
if (!root) return;

const { home, bin, settingsXml, make: makeDemoHome } = demoGameHome(root, gameDouble);
const { calls, steer } = gameDoubles(bin);
let services, cdp, files;

const control = (method, route, body) => serviceControl(services, method, route, body);
const requests = async (pathName) => JSON.parse(await control('GET', '/_log')).requests.filter((r) => r.path === pathName);

const RECORD = `(function(){
  window.__layers = []; window.__opened = []; window.__gathers = [];
  if (window.__recording) return 1;
  window.__recording = true;
  window.__real = { show: LayerManager.show, shell: util.shellExecute, addOne: Gather.addOne };
  LayerManager.show = function (src, opt) {
    window.__layers.push([String(src), opt && opt.wrap ? $(opt.wrap).attr('id') || '' : '']);
    return { id: 'recorded', $frame: $() };
  };
  util.shellExecute = function (verb, file) {
    window.__opened.push(String(file));
    if (/\\.exe$/i.test(String(file))) return window.__real.shell.apply(this, arguments);
    return $.Deferred().resolve(true).promise();
  };
  Gather.addOne = function (k) { window.__gathers.push(String(k)); return window.__real.addOne.apply(this, arguments); };
  return 1; })()`;
const REAL_LAYERS = 'LayerManager.show = window.__real.show; 1';
// (gaps-i) The player's choice of server: the screen's server button opens
// the real picker (a real layer whatever the case records), the server's
// row is clicked, the picker closed by its own button.
const PICKER = "document.querySelector('iframe.server-frame')";
const inPicker = (expr) => cdp.eval(`(function (f) { if (!f || !f.contentWindow.jQuery) return undefined;
  return (function (window, $) { return (${expr}); })(f.contentWindow, f.contentWindow.jQuery); })(${PICKER})`);
async function choose(id) {
  await cdp.eval('window.__showBefore = LayerManager.show; if (window.__real) LayerManager.show = window.__real.show; 1');
  try {
    assert.ok(await click('#screen-ku [data-action=server]'));
    await waitFor(() => inPicker('!!(window.serverPage && window.serverPage.ready)'), 30000, 'the picker page');
    // The row of the server, on whichever tab lists it.
    await waitFor(() => inPicker(`(function(){
      var find = function () { return $('.server-item').filter(function () { var s = $(this).data('server') || {};
        return String(s.id !== undefined ? s.id : (s.raw || {}).id) === '${id}'; }).first(); };
      var $i = find();
      $('.server-tab').each(function () { if (!$i.length) { this.click(); $i = find(); } });
      if (!$i.length) return false;
      $i[0].click(); return true; })()`), 20000, 'the picker lists ' + id)
      .catch(async (e) => { throw new Error(e.message + ' ' + await inPicker("$('.server-tab').map(function(){ return $(this).text(); }).get().join('|') + ' / ' + $('.server-item').map(function(){ return $(this).text(); }).get().join('|')")); });
    await cdp.waitEval(`String(((Launcher.get('ku').getPickerState() || {}).server || {}).id) === '${id}'`, 10000, 'the choice kept');
  } finally {
    await inPicker("(function(){ var b = $('.layer-close')[0]; if (b) b.click(); return 1; })()");
    await cdp.waitEval(`!${PICKER}`, 10000, 'the picker closed');
    await cdp.eval('LayerManager.show = window.__showBefore; 1');
  }
}
const RECORD_LAYERS = `LayerManager.show = function (src, opt) {
    window.__layers.push([String(src), opt && opt.wrap ? $(opt.wrap).attr('id') || '' : '']); return { id: 'recorded', $frame: $() }; }; 1`;

// Clicks the page's own element (the first that matches); false when there is none.
const click = (selector) => cdp.eval(`(function(){ var e = document.querySelector(${JSON.stringify(selector)}); if (!e) return false; e.click(); return true; })()`);
const visible = (selector) => cdp.eval(`$(${JSON.stringify(selector)}).is(':visible')`);
const dialogs = () => cdp.eval("$('.model:not(.tip) .model-body').map(function(){ return this.textContent; }).get()");
const waitDialog = (text, ms) => cdp.waitEval(`$('.model:not(.tip) .model-body').text().indexOf(${JSON.stringify(text)}) >= 0`, ms || 10000, 'dialog ' + text)
  .catch(async (e) => { throw new Error(e.message + ' ' + JSON.stringify(await dialogs())); });
const dialogButton = (text) => cdp.eval(`(function(){
  var b = [].slice.call(document.querySelectorAll('.model .model-buttons .btn')).filter(function(x){ return x.textContent === ${JSON.stringify(text)}; })[0];
  if (!b) return false; b.click(); return true; })()`);
const closeDialogs = () => cdp.eval("(function(){ var n = 0; while ($('.model .model-close').length && n < 10) { $('.model .model-close').first().click(); ++n; } return n; })()");
const menu = () => cdp.eval("$('.qm-menu li').map(function(){ return $(this).attr('data-action'); }).get()");
const menuEntry = (action) => cdp.eval(`(function(){ var e = $('.qm-menu li[data-action=${action}]')[0]; if (!e) return false; e.click(); return true; })()`);
const has = (list, expr) => cdp.eval(`window.${list}.some(function (x) { return ${expr}; })`);
const predlInFile = () => {
  const m = /<quorvconfig>[^]*?<PredownloadNew value="([^"]*)"\/>/.exec(fs.existsSync(settingsXml) ? fs.readFileSync(settingsXml, 'utf8') : '');
  return m ? m[1] : null;
};

// The folder dialog's answer: the first line of this file (none: a cancel).
const answerFile = path.join(root.dir, 'dialog-answer');
const answerDialog = (p) => { if (p === null) fs.rmSync(answerFile, { force: true }); else fs.writeFileSync(answerFile, p + '\n'); };
const startLauncher = () => root.start(['--url=' + BASE + 'html/main.html', '--ku-home-dir=' + HOME],
  { QM_SERVICE_HOSTS: services.address, QM_SERVICE_CA_FILE: services.ca, QM_DIALOG_ANSWER_FILE: answerFile });

keepLauncherState(test, root, { cdp: () => cdp, files: [settingsXml, answerFile], bin, services: () => services });

// The game's programs of a name, ended by themselves (the updater once it is done).
const programsEnded = (name) => kitProgramsEnded(root, [name], 30000);

// The update a case started, over, and its updater ended, before the case is over.
const updaterEnded = async () => {
  await cdp.waitEval("Launcher.get('ku').flags.updating !== 1", 40000, 'the update over');
  await programsEnded('wcx_patcher.exe');
};

test.before(async () => {
  const state = path.join(root.dir, 'services');
  services = await startServices(source, state);
  files = path.join(state, 'files');
  makeDemoHome({ patch: false });
  steer('wcx_patcher.exe', 'stay', '20000');
  steer('wcx_patcher.exe', 'reports', '1 100 100 {"text":"success"}');
  write(path.join(files, 'wcx/vrblist.txt'), 'a;b;c;0;0;127.0.0.1:9001;3;一区;g;101;0;2;5;x;;0\n');
  write(path.join(home, 'avg.json'), '{"scene":1}\r\n');
  // The publisher's link page of the phone editions: the first link is iOS, the second Android.
  write(path.join(files, 'site/vrb/ku_download_link.html'), '<div class="yujian"><a href="https://m.quill-marsh.example/kup-ios">i</a>' +
    '<a href="javascript:top.__pwn=1">a</a></div><div class="xiazhong"><a href="https://m.quill-marsh.example/kuob-ios">i</a>' +
    '<a href="https://m.quill-marsh.example/kuob-android">a</a></div>');
  // The whole-client record: the installer's version is the file's name.
  write(path.join(files, 'site/wcx_wholesize'), 'wcx-2412.1.7z 4294967296\n');
  // The in-house cloud-game environment package: three installers.
  execFileSync('python3', ['-c', `import zipfile,sys
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for n in ('dxwebsetup.exe', 'VC_redist.x64.exe', 'VC_redist.x86.exe'):
        z.writestr('vrb_resources/' + n, 'installer ' + n)`, path.join(files, 'wcx/vrb_resources.zip')]);
  // A remote page that tells the double what it was sent.
  write(path.join(files, 'site/avg/recv.html'), `<!DOCTYPE html><meta charset="utf-8"><script>
window.addEventListener('message', function (e) {
  if (e.origin !== 'http://quill-marsh' || !e.data || e.data.msg !== 'avgFile') return;
  fetch('/avg/got?text=' + encodeURIComponent(e.data.text) + '&file=' + encodeURIComponent(e.data.file));
});</script>`);
  // An in-house installation: the settings file says so.
  root.writeSettings('[Global]\r\nIsInInner=1\r\nNoDownloadPatcher=1\r\n');
  cdp = await startLauncher();
  await cdp.send('Runtime.enable');
  await cdp.startupDone(60000, 'the main page ready');
  await cdp.waitEval("Launcher.get('ku') && Launcher.get('ku').state() === 'ready'", 40000, 'the main game ready');
  await cdp.eval("util.config.set('repair.notice', 1); util.config.set('memory.nomore', 1); 1");
  await closeDialogs();
  // The start-up update's updater ended, no dialog over the page, the window
  // in front (its media not held as in the background): the cases begin from there.
  await programsEnded('wcx_patcher.exe');
  await closeDialogs();
  await cdp.waitEval("$('.model').length === 0", 10000, 'no dialog over the page');
  await cdp.eval("util.$exec('RestoreWindow', lua.MAIN_THREAD, []); 1");
  await cdp.waitEval("util.session.get('vrb.disableMedia') !== '1'", 10000, 'the window in front');
});
test.after(async () => {
  if (root.child) await root.stop();
  if (services) services.child.kill('SIGTERM');
  root.remove();
});

test('header: the drawer and the list\'s bar collapse and expand the list (stored); the item\'s menu button opens its menu without switching', async () => {
  await cdp.eval(RECORD);
  const state = () => cdp.eval("[$(document.body).hasClass('list-collapsed'), $('#game-list').css('max-height'), String(util.config.get('vrb.gameCollapse'))]");
  await cdp.eval('Game.setBarState(false), 1');
  const rows = Math.min(4, await cdp.eval("$('#game-list .game-item:not(.hidden)').length"));
  assert.ok(await visible('#top-bar [data-action=drawer]') && await visible('.list-bar[data-action=barButtonFun]'));
  assert.ok(await click('#top-bar [data-action=drawer]'));
  assert.deepStrictEqual(await state(), [true, '62px', '1']);
  assert.ok(await click('.list-bar[data-action=barButtonFun]'));
  assert.deepStrictEqual(await state(), [false, rows * 62 + 'px', '0']);
  // The list item's menu button: the item's menu, the shown game stays.
  await cdp.eval("$('.qm-menu').remove(), 1");
  assert.ok(await click('#game-list .game-item[data-game=kup] .item-op'));
  assert.deepStrictEqual(await cdp.eval("$('.qm-menu li').map(function(){ return this.textContent; }).get()"),
    ['选择目录', '打开目录', '游戏修复', '卸载游戏', '网络检测', '意见反馈']);
  assert.strictEqual(await cdp.eval('Game.getCurrent()'), 'ku');
  await cdp.eval("$('.qm-menu').remove(), 1");
});

test('header: the media switch turns all media off and on (stored, recorded, the body marked, every media layer told)', async () => {
  await cdp.eval(RECORD);
  await cdp.eval(REAL_LAYERS);
  await cdp.eval("util.config.set('vrb.disableMedia', '00'); MediaManager.markBody(); $('#top-bar .media-switch').removeClass('off'); 1");
  // The player layer registers its media; what the main page posts it is kept.
  await cdp.eval("LayerManager.show('../html/player.html?url=' + encodeURIComponent('../kuhtml/video/bg-ku.webm')); 1");
  await cdp.waitEval("(function(){ var l = LayerManager.find('player'); var w = l && l.$frame[0].contentWindow; return !!(w && w.document.readyState === 'complete' && w.jQuery); })()", 20000, 'the player page');
  await cdp.eval(`(function(){ var w = LayerManager.find('player').$frame[0].contentWindow; window.__told = [];
    w.addEventListener('message', function (e) { if (e.data && e.data.msg === 'setMediaOff') window.__told.push(e.data.off); }); return 1; })()`);
  const state = () => cdp.eval("[util.config.get('vrb.disableMedia'), $(document.body).hasClass('vrb-media-off'), $('#top-bar .media-switch').hasClass('off'), $('#top-bar .media-switch').attr('title')]");
  assert.ok(await click('#top-bar .media-switch'));
  assert.deepStrictEqual(await state(), ['11', true, true, '开启声音与动画']);
  assert.ok(await has('__gathers', "x === 'mediaSwitch=off'"));
  await cdp.waitEval('window.__told.length === 1', 5000, 'the player told');
  assert.ok(await click('#top-bar .media-switch'));
  assert.deepStrictEqual(await state(), ['00', false, false, '关闭声音与动画']);
  assert.ok(await has('__gathers', "x === 'mediaSwitch=on'"));
  await cdp.waitEval('window.__told.length === 2', 5000, 'the player told again');
  assert.deepStrictEqual(await cdp.eval('window.__told'), [true, false]);
  await cdp.eval("LayerManager.hide('../html/player.html'); LayerManager.hideAll(); 1");
  await cdp.eval(RECORD_LAYERS);
});

test('the screen\'s background video plays only while the window is seen: minimised, in the tray or idle it is paused, back it plays', async () => {
  const video = "$('#screen-' + Game.getCurrent() + ' video.bg-video')[0]";
  const playing = `(function(){ var v = ${video}; return !!v && !v.paused; })()`;
  const paused = `(function(){ var v = ${video}; return !!v && v.paused; })()`;
  const native = (name) => cdp.eval(`util.$exec(${JSON.stringify(name)}, lua.MAIN_THREAD, []); 1`);
  await cdp.eval("util.config.set('vrb.disableMedia', '00'); MediaManager.markBody(); 1");
  await native('RestoreWindow');
  await cdp.waitEval(playing, 20000, 'the video playing with the window shown');
  // The header's minimise: the window's own state reaches the page.
  assert.ok(await click('#top-bar [data-action=min]'));
  await cdp.waitEval(paused, 10000, 'the video paused while minimised');
  await native('RestoreWindow');
  await cdp.waitEval(playing, 10000, 'the video playing again once restored');
  // Off the taskbar, in the tray (the close button's tray choice does this).
  await cdp.eval('util.taskBarHide(); 1');
  await cdp.waitEval(paused, 10000, 'the video paused in the tray');
  await cdp.waitEval('document.hidden', 10000, 'the page hidden with its window');
  await native('TaskbarShow');
  await cdp.waitEval(playing, 10000, 'the video playing again once shown');
  // No input for the idle time pauses it; the next input plays it again.
  const idleMs = await cdp.eval('MediaManager.IDLE_MS');
  try {
    await cdp.eval('MediaManager.IDLE_MS = 1500; $(window).trigger("mousemove"); 1');
    await cdp.waitEval(paused, 10000, 'the video paused after the idle time');
    await cdp.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x: 300, y: 300 });
    await cdp.waitEval(playing, 10000, 'the video playing again after input');
  } finally {
    await cdp.eval(`MediaManager.IDLE_MS = ${idleMs}; $(window).trigger("mousemove"); 1`);
  }
});

test('header: the pre-download toggle shows the main game\'s setting, flips it in the game\'s settings file, and follows a save of the settings page', async () => {
  await cdp.eval(RECORD);
  const kept = fs.existsSync(settingsXml) ? fs.readFileSync(settingsXml, 'utf8') : null;
  // (A quality level of its own: the settings page asks for no suitable one.)
  write(settingsXml, '<GameConfig>\n\t<Graphics>\n\t\t<RenderLevel value="2"/>\n\t\t<DlssV3 value="1"/>\n\t\t<SceneDetail value="3"/>\n\t</Graphics>\n' +
    '\t<quorvconfig>\n\t\t<PredownloadNew value="1"/>\n\t</quorvconfig>\n</GameConfig>\n');
  const toggle = () => cdp.eval("(function(){ var t = $('#top-bar .predl-toggle'); return [t.is(':visible'), t.hasClass('active'), t.attr('title')]; })()");
  try {
    await cdp.eval("kuUtil.getPreDl('ku'), 1");
    await cdp.waitEval("$('#top-bar .predl-toggle').hasClass('active')", 10000, 'the toggle read');
    assert.deepStrictEqual(await toggle(), [true, true, '关闭周更新预下载']);
    // Its click rate ("togglePreDl/1000"): a second click at once finds it disabled and does nothing.
    assert.deepStrictEqual(await cdp.eval(`(function(){ var t = $('#top-bar .predl-toggle'); t[0].click();
      var held = [t.prop('disabled'), t.hasClass('disabled')]; t[0].click(); return held; })()`), [true, true]);
    await waitFor(async () => predlInFile() === '0', 10000, 'off in the file');
    await cdp.waitEval("!$('#top-bar .predl-toggle').hasClass('active')", 5000, 'the toggle off');
    assert.deepStrictEqual(await toggle(), [true, false, '开启周更新预下载']);
    await cdp.waitEval("!$('#top-bar .predl-toggle').prop('disabled') && !$('#top-bar .predl-toggle').hasClass('disabled')", 10000, 'the toggle enabled again');
    assert.strictEqual(predlInFile(), '0', 'the second click did not flip it back');
    assert.deepStrictEqual(await cdp.eval("window.__gathers.filter(function (x) { return /^togglePreDl=/.test(x); })"), ['togglePreDl=ku[0]']);
    // The settings page turns it on again and saves: the toggle follows.
    await cdp.eval(REAL_LAYERS);
    assert.ok(await click('#screen-ku [data-action=setting]'));
    const frame = "LayerManager.find('kusetting').$frame[0].contentWindow";
    await cdp.waitEval(`(function(){ var w = ${frame}; return !!(w && w.jQuery && w.jQuery('[iniName=PredownloadNew]').length && w.document.readyState === 'complete'); })()`, 20000, 'the settings page');
    await cdp.waitEval(`${frame}.SettingPage.ready === true && !${frame}.jQuery('[iniName=PredownloadNew]').prop('checked')`, 20000, 'the settings page loaded the file');
    await cdp.eval(`(function(){ var $ = ${frame}.jQuery; $('.setting-tab[data-tab=custom]')[0].click(); $('[iniName=PredownloadNew]')[0].click(); $('#save')[0].click(); return 1; })()`);
    await waitFor(async () => predlInFile() === '1', 15000, 'on in the file');
    await cdp.waitEval("$('#top-bar .predl-toggle').hasClass('active')", 10000, 'the toggle follows the save');
    assert.deepStrictEqual(await toggle(), [true, true, '关闭周更新预下载']);
    // Another game's screen has no toggle.
    await cdp.waitEval('!Keyboard.locked', 5000, 'keyboard lock');
    assert.ok(await click('#game-list .game-item[data-game=kup]'));
    assert.deepStrictEqual((await toggle())[0], false);
    await cdp.waitEval('!Keyboard.locked', 5000, 'keyboard lock');
    assert.ok(await click('#game-list .game-item[data-game=ku]'));
    assert.deepStrictEqual((await toggle())[0], true);
  } finally {
    await cdp.eval('LayerManager.hideAll(); 1');
    await cdp.eval(RECORD_LAYERS);
    if (kept === null) fs.rmSync(settingsXml, { force: true }); else write(settingsXml, kept);
  }
});

test('header and system menu: the personal page after sign-in; the in-house tools of an in-house installation', async () => {
  await cdp.eval(RECORD);
  await closeDialogs();
  // Signed in: the personal area shows with its link to the social site's personal page.
  await cdp.eval("util.config.setSignInAccount('demo@quill-marsh.example:00112233445566778899aabbccddeeff'); Auth.initPersonal(); 1");
  assert.ok(await visible('.personal .personal-page'));
  assert.ok(await click('.personal .personal-page'));
  await cdp.waitEval("window.__opened.some(function (x) { return /\\/personal\\/demo%40quill-marsh\\.example$/.test(x); })", 10000, 'the personal page')
    .catch(async (e) => { throw new Error(e.message + ' ' + JSON.stringify(await cdp.eval('window.__opened'))); });
  // The system menu of an in-house installation offers the in-house tools.
  await cdp.eval("$('.qm-menu').remove(), 1");
  assert.ok(await click('#top-bar [data-action=menu]'));
  assert.deepStrictEqual(await menu(), ['preference', 'login', 'logout', 'bulletin', 'feedback', 'about', 'installVmAgentEnv', 'runVmAgent', 'avgTool', 'exit']);
  assert.ok(await menuEntry('runVmAgent'));
  await waitDialog('未检测到vm agent环境！请先安装。');
  await closeDialogs();
  await cdp.eval("$('.qm-menu').remove(), 1");
  assert.ok(await click('#top-bar [data-action=menu]'));
  assert.ok(await menuEntry('installVmAgentEnv'));
  await cdp.waitEval("window.__opened.filter(function (x) { return /vrb_resources\\\\(dxwebsetup|VC_redist\\.x64)\\.exe$/.test(x); }).length >= 1", 60000, 'the environment installers')
    .catch(async (e) => { throw new Error(e.message + ' ' + JSON.stringify({ opened: await cdp.eval('window.__opened'), dialogs: await dialogs() })); });
  await closeDialogs();
  // The story preview: the address and the file in its dialog; the remote page gets the file's text.
  await cdp.eval(REAL_LAYERS);
  await cdp.eval("$('.qm-menu').remove(), 1");
  assert.ok(await click('#top-bar [data-action=menu]'));
  assert.ok(await menuEntry('avgTool'));
  await cdp.waitEval("$('.model .avg-box').length === 1", 5000, 'the preview dialog');
  await cdp.eval(`$('.model .avg-url').val(${JSON.stringify(SITE + '/avg/recv.html')}); $('.model .avg-file').val(${JSON.stringify(HOME + 'avg.json')}); 1`);
  assert.ok(await click('.model .avg-box [data-action=toAvg]'));
  await waitFor(async () => (await requests('/avg/got')).length === 1, 30000, 'the remote page got the file');
  const r = (await requests('/avg/got'))[0];
  assert.deepStrictEqual([r.args.text, r.args.file], ['{"scene":1}\r\n', HOME + 'avg.json']);
  assert.deepStrictEqual(await dialogs(), [], 'the dialog closes as the page opens');
  await cdp.eval("LayerManager.hide('avg', { layerId: 'avg' }); LayerManager.hideAll(); util.config.setSignInAccount('ANONYMOUS'); Auth.initPersonal(); 1");
  await cdp.eval(RECORD_LAYERS);
});

test('the main game\'s screen: update, backup download, FAQ (inside the screen), multi-account, resources and multi-client controls', async () => {
  await cdp.eval(RECORD);
  await closeDialogs();
  await cdp.eval("util.config.setSignInAccount('ANONYMOUS'); Auth.initPersonal(); 1");
  assert.ok(await click('#screen-ku .version-links [data-action=update]'));
  await cdp.waitEval(`window.__opened.indexOf(${JSON.stringify(SITE + '/download/patchlist.html')}) >= 0`, 5000, 'the patch page');
  assert.ok(await click('#screen-ku .version-links [data-action=download]'));
  await waitDialog('如果游戏下载或更新遇到问题');
  assert.ok(await has('__gathers', "x === 'showBackup=ku'"));
  await closeDialogs();
  assert.ok(await click('#screen-ku .version-links [data-action=faq]'));
  assert.deepStrictEqual(await cdp.eval('window.__layers'), [['../kuhtml/faq.html', 'screen-ku']]);
  // The real FAQ layer sits inside the screen.
  await cdp.eval(REAL_LAYERS);
  assert.ok(await click('#screen-ku .version-links [data-action=faq]'));
  assert.strictEqual(await cdp.eval("$('#screen-ku > iframe.layer-frame[data-layer=kufaq]').length"), 1);
  await cdp.eval("LayerManager.hide('../kuhtml/faq.html'); 1");
  await cdp.eval(RECORD_LAYERS);
  // Multi-account: an anonymous player is asked first; "继 续" opens the page.
  await cdp.eval("util.session.remove('vrb.skipAnonymousWarn'); 1");
  assert.ok(await click('#screen-ku .version-links [data-action=account]'));
  await waitDialog('您尚未登录，为保证您的账号安全');
  assert.ok(await dialogButton('继 续'));
  assert.deepStrictEqual((await cdp.eval('window.__layers')).slice(-1), [['../html/account.html', '']]);
  // Resources: the screen's entries; one of them opens the scene-resource page.
  await cdp.eval("$('.qm-menu').remove(), 1");
  assert.ok(await click('#screen-ku .version-links [data-action=resdownload]'));
  assert.deepStrictEqual(await menu(), ['meshShader', 'pathtracing', 'lossWeight', 'restoreWeight']);
  assert.ok(await menuEntry('pathtracing'));
  assert.deepStrictEqual((await cdp.eval('window.__layers')).slice(-1), [['../html/meshShader.html?game=ku&type=pathtracing', '']]);
  assert.strictEqual(await cdp.eval("util.config.get('xrType')"), 'pathtracing');
  await cdp.eval("$('.qm-menu').remove(), 1");
  // The multi-client start: shown while the game may start; it starts the multi-client program once however fast it is clicked.
  // (The server chosen in the real picker.)
  await choose(101);
  assert.ok(await visible('#screen-ku .btn-multi'));
  await cdp.waitEval("!$('#screen-ku .btn-multi').prop('disabled')", 30000, 'the multi-client button enabled');
  const before = calls('GameShelfHost.exe').length;
  await cdp.eval("Launcher.get('ku').lastMultiLaunch = 0; $('#screen-ku .btn-multi')[0].click(); $('#screen-ku .btn-multi')[0].click(); 1");
  await waitFor(async () => calls('GameShelfHost.exe').length === before + 1, 30000, 'the multi-client program started');
  assert.strictEqual(calls('GameShelfHost.exe').length, before + 1);
});

// The window's return four hours after the last update updates the main
// game again (minimised from the header, then restored); the updater
// reports what `reports` scripts.
async function updateOnReturn(reports) {
  steer('wcx_patcher.exe', 'reports', reports);
  await cdp.eval("util.session.set('ku.PatchDone', Date.now() - 4 * 3600 * 1000 - 60000); 1");
  assert.ok(await click('#top-bar [data-action=min]'));
  await cdp.eval("util.$exec('RestoreWindow', lua.MAIN_THREAD, []); 1");
  await cdp.waitEval("Launcher.get('ku').flags.updating === 1 && $('#screen-ku .screen-band').hasClass('ongoing')", 30000, 'updating')
    .catch(async (e) => { throw new Error(e.message + ' ' + await cdp.eval("$('#screen-ku .screen-band').attr('class')")); });
}
// Another update line, chosen in the updating screen's dialog: the updater
// starts again on it and reports what `reports` scripts.
async function switchLine(reports) {
  steer('wcx_patcher.exe', 'reports', reports);
  assert.ok(await click('#screen-ku .progress-line [data-action=switchUpdate]'));
  await waitDialog('您当前的下载路线是');
  assert.ok(await cdp.eval("(function(){ var r = $('.model input[name=download-line]:not(:checked)')[0]; if (!r) return false; r.click(); return true; })()"));
  assert.ok(await dialogButton('确 定'));
}

test('the band\'s controls while updating, slimming, pre-downloading and installing: detail, update line, cancel slimming, leave the pre-download, download line', async (t) => {
  t.after(updaterEnded);
  await cdp.eval(RECORD);
  await closeDialogs();
  const band = () => cdp.eval("$('#screen-ku .screen-band').attr('class')");
  try {
    // (The multi-client start before has its launching effect: over first.)
    await cdp.waitEval("(function(f){ return !f.launching && !f.multiLaunching && f.updating === 2; })(Launcher.get('ku').flags)", 30000, 'the start effect over');
    // Updating: the last update is four hours old, so the window's return
    // (minimised from the header, then restored) updates again; the updater
    // reports a patch download and stays at it.
    await updateOnReturn('0 30 0 [2048KB]:正在下载：[patch_1_2]补丁文件');
    assert.ok(await visible('#screen-ku .progress-line [data-action=switchUpdate]'));
    assert.ok(await click('#screen-ku .progress-line [data-action=info]'));
    assert.strictEqual(await cdp.eval("$('#screen-ku .update-detail').is(':visible') && $('#screen-ku .update-detail').text()"), '下载 30%  应用 0%');
    assert.ok(await click('#screen-ku .progress-line [data-action=info]'));
    assert.strictEqual(await visible('#screen-ku .update-detail'), false);
    // Another update line: the updater starts again on it; this time it
    // finishes, then pre-downloads the next patch.
    await switchLine('1 100 100 {"text":"success"}\n4 40 0 正在预下载');
    // Pre-downloading: leaving it marks the game done.
    await cdp.waitEval("Launcher.get('ku').flags.predownloading === 1 && $('#screen-ku .screen-band').hasClass('pre-downloading')", 30000, 'pre-downloading')
      .catch(async (e) => { throw new Error(e.message + ' ' + await band() + ' ' + JSON.stringify(await dialogs())); });
    assert.ok(await visible('#screen-ku [data-action=switchPreDownloading]'));
    assert.ok(await click('#screen-ku [data-action=switchPreDownloading]'));
    await cdp.waitEval("Launcher.get('ku').flags.predownloading === 0 && !$('#screen-ku .screen-band').hasClass('pre-downloading') && Launcher.get('ku').flags.updating === 2",
      10000, 'the pre-download left');
    // Slimming from the service menu: its way out asks first.
    steer('wcx_patcher.exe', 'reports', '0 0 10 正在整理文件');
    await closeDialogs();
    await cdp.eval("$('.qm-menu').remove(), 1");
    assert.ok(await click('#screen-ku [data-action=service]'));
    assert.ok(await menuEntry('serviceDefrag'));
    await waitDialog('全面瘦身');
    assert.ok(await dialogButton('全面瘦身'));
    await cdp.waitEval("Launcher.get('ku').flags.defragging === 1 && $('#screen-ku .screen-band').hasClass('defragging')", 20000, 'slimming');
    assert.strictEqual(await visible('#screen-ku .progress-line [data-action=switchUpdate]'), false);
    assert.ok(await visible('#screen-ku [data-action=defragStop]'));
    assert.ok(await click('#screen-ku [data-action=defragStop]'));
    await waitDialog('游戏瘦身失败，可能会影响游戏正常启动您确定要取消游戏瘦身吗?');
    assert.ok(await dialogButton('取 消'));
    assert.strictEqual(await cdp.eval("Launcher.get('ku').flags.defragging"), 1, 'still slimming');
    assert.ok(await click('#screen-ku [data-action=defragStop]'));
    await waitDialog('您确定要取消游戏瘦身吗?');
    assert.ok(await dialogButton('确 定'));
    await cdp.waitEval("!Launcher.get('ku').flags.defragging && Launcher.get('ku').flags.updating === 2 && !$('#screen-ku .screen-band').hasClass('defragging')", 20000, 'slimming cancelled')
      .catch(async (e) => { throw new Error(e.message + ' ' + await band()); });
    assert.strictEqual(await visible('#screen-ku [data-action=defragStop]'), false);
    // An installation: the download line.
    await cdp.eval("Installer.setConfig('ku', { type: 'install', path: 'D:\\\\Games\\\\Wcx\\\\', channel: 'xunleinew2' }); Installer.$buttons('ku'); $('#screen-ku .install-line').removeClass('hidden'); 1");
    assert.ok(await visible('#screen-ku .install-line [data-action=switchChannel]'));
    assert.ok(await click('#screen-ku .install-line [data-action=switchChannel]'));
    await waitDialog('您当前的下载路线是');
  } finally {
    steer('wcx_patcher.exe', 'reports', '1 100 100 {"text":"success"}');
    await closeDialogs();
    await cdp.eval("util.config.remove('ku.installConfig'); $('#screen-ku .install-line').addClass('hidden'); 1");
  }
});

test('switching games: the main edition is kept as the last game; an updating game holds its screen, named by its process', async (t) => {
  t.after(updaterEnded);
  await cdp.eval(RECORD);
  await closeDialogs();
  await cdp.waitEval('!Keyboard.locked', 5000, 'keyboard lock');
  assert.ok(await click('#game-list .game-item[data-game=kup]'));
  assert.strictEqual(await cdp.eval('Game.getCurrent()'), 'kup');
  assert.strictEqual(await cdp.eval("util.config.get('vrb.lastExitGame')"), 'ku');
  await cdp.waitEval('!Keyboard.locked', 5000, 'keyboard lock');
  assert.ok(await click('#game-list .game-item[data-game=ku]'));
  assert.strictEqual(await cdp.eval('Game.getCurrent()'), 'ku');
  // The main game updating: the switch is refused.
  await updateOnReturn('0 30 0 [2048KB]:正在下载：[patch_1_2]补丁文件');
  try {
    await cdp.waitEval('!Keyboard.locked', 5000, 'keyboard lock');
    assert.ok(await click('#game-list .game-item[data-game=kup]'));
    await waitDialog('检测到“雾川行游戏客户端”正在更新，请在更新结束后重新尝试');
    assert.strictEqual(await cdp.eval('Game.getCurrent()'), 'ku');
  } finally {
    await closeDialogs();
    await switchLine('1 100 100 {"text":"success"}');
    await cdp.waitEval("Launcher.get('ku').flags.updating === 2", 30000, 'the update over');
  }
});

// ---- (gaps-i) the updater's speed as the screen shows it -------------------
// The updater reports its speed in KB; the screen's band shows it in K, M or
// G with two decimals (a table of reports: the window's return starts the
// first, each other update line the next).
test('the updater\'s reported speed shows on the screen in K, M or G per second', async (t) => {
  t.after(updaterEnded);
  await cdp.eval(RECORD);
  await closeDialogs();
  const ROWS = [
    ['0 30 0 [512KB]:正在下载：[patch_1_2]补丁文件', '512.00K/s'],
    ['0 30 0 [1536KB]:正在下载：[patch_1_2]补丁文件', '1.50M/s'],
    ['0 30 0 [3145728KB]:正在下载：[patch_1_2]补丁文件', '3.00G/s'],
  ];
  const speed = () => cdp.eval("$('#screen-ku .screen-speed').text()");
  try {
    await cdp.waitEval("(function(f){ return !f.launching && !f.multiLaunching && f.updating === 2; })(Launcher.get('ku').flags)", 30000, 'the main game idle');
    for (const [i, [report, shown]] of ROWS.entries()) {
      if (i === 0) await updateOnReturn(report); else await switchLine(report);
      await waitFor(async () => (await speed()) === shown, 30000, shown).catch(async (e) => { throw new Error(e.message + ': ' + await speed()); });
      assert.strictEqual(await cdp.eval("$('#screen-ku .screen-state').text()"), '正在下载：补丁文件', 'the markers leave the tip');
    }
  } finally {
    await closeDialogs();
    await switchLine('1 100 100 {"text":"success"}');
    await cdp.waitEval("Launcher.get('ku').flags.updating === 2", 30000, 'the update over');
  }
});

test('starts are spaced per page; the chosen server shows its status mark, the class of its kind and its status skin', async () => {
  const errors = cdp.errors.length;
  // One page-wide time for starts and one for multi-client starts, whichever controller sets it.
  assert.deepStrictEqual(await cdp.eval(`(function(){ var a = Launcher.get('ku'), b = Launcher.get('kup');
    a.lastLaunch = 1234; b.lastMultiLaunch = 99; var r = [b.lastLaunch, a.lastMultiLaunch]; a.lastLaunch = 0; a.lastMultiLaunch = 0; return r; })()`), [1234, 99]);
  // The chosen server, as the screen shows it (chosen in the real picker).
  await choose(101);
  const shown = await cdp.eval("(function(){ var e = $('#screen-ku .server-current'); return [e.text(), e.find('.status-mark').length, e.hasClass('normal'), /(^| )status-/.test(e.attr('class'))]; })()");
  assert.deepStrictEqual(shown, ['一区', 1, true, true]);
  const cases = [
    [{ id: 347, info: 'h:1;重生一区', status: 2 }, 'chongsheng status-best', false],
    [{ id: 352, info: 'h:1;争鸣', status: 4 }, 'zhengming status-busy', false],
    [{ id: 7, info: 'h:1;经典', status: 5, classic: 1 }, 'classic status-full', false],
    [{ id: 8, info: 'h:1;新重生', status: 0, classic: 2, extraText: 9 }, 'chongsheng-new status-maintain status-9', true],
    [{ id: 9, info: 'h:1;轮回', status: 3, classic: 3 }, 'lunhui status-good', false],
    [{ id: 10, info: 'h:1;<b>普通</b>', status: 7 }, 'normal status-reserve', false],
  ];
  for (const [server, classes, ownMark] of cases) {
    const got = await cdp.eval(`(function(){ var c = Launcher.get('ku'); c.setLaunchState(${JSON.stringify(server)});
      var e = $('#screen-ku .server-current'); return [e.text(), e.attr('class'), e.find('.status-mark.mark-chongsheng-new').length === 1]; })()`);
    const name = server.info.split(';')[1];
    assert.deepStrictEqual([got[0], got[1].split(' ').filter((x) => x !== 'server-current').sort().join(' '), got[2]],
      [name, classes.split(' ').sort().join(' '), ownMark], name);
  }
  await cdp.eval("(function(c){ c.setLaunchState((c.getPickerState() || {}).server); return 1; })(Launcher.get('ku'))");
  assert.deepStrictEqual(cdp.errors.slice(errors).filter((e) => !/Failed to load resource/.test(e)), []);
});

test('the slimming undo while updating: the exit guard asks first, re-checks the patch, offers the update help, then ends the update and runs the undo', async () => {
  await cdp.eval(RECORD);
  await closeDialogs();
  await cdp.eval(`(function(){ window.__kills = 0; var k = ku.killUpdater;
    if (!k.__spied) { ku.killUpdater = function () { ++window.__kills; return k.apply(this, arguments); }; ku.killUpdater.__spied = true; }
    util.session.remove('ku.quitInUpdate'); util.config.setGameKV('ku', 'UpdateExit', 0, { rem: true }); return 1; })()`);
  const ku = (expr) => cdp.eval(`(function(c){ ${expr}; return 1; })(Launcher.get('ku'))`);
  const undo = async () => {
    await cdp.eval("$('.qm-menu').remove(), 1");
    assert.ok(await click('#screen-ku .version-links [data-action=resdownload]'));
    assert.ok(await menuEntry('restoreWeight'));
  };
  const ASK = '游戏正在更新，您确定要现在退出吗？（退出可能导致进度重置）';
  const REVERT = '使用该功能，将恢复客户端完整功能，请确保磁盘空间足够, 确定还原瘦身？';
  try {
    await ku("c.flags.updating = 1; c.flags.patchInfo.apply = 0; c.setStatus('ongoing')");
    // The update help opens the edition's FAQ.
    await undo();
    await waitDialog(ASK);
    assert.ok(await dialogButton('更新帮助'));
    assert.deepStrictEqual((await cdp.eval('window.__layers')).slice(-1), [['../kuhtml/faq.html', '']]);
    // A patch that began applying while the question was open holds the updater.
    await undo();
    await waitDialog(ASK);
    await ku('c.flags.patchInfo.apply = 50');
    assert.ok(await dialogButton('退出'));
    await waitDialog('游戏补丁，现在退出会影响');
    assert.deepStrictEqual(await cdp.eval("[Launcher.get('ku').flags.updating, window.__kills, !!util.session.get('ku.quitInUpdate')]"), [1, 0, false]);
    await closeDialogs();
    // Agreed: the updater ends, the game leaves its update, and the undo asks.
    await ku('c.flags.patchInfo.apply = 0');
    await undo();
    await waitDialog(ASK);
    assert.ok(await dialogButton('退出'));
    await waitDialog(REVERT);
    assert.deepStrictEqual(await cdp.eval("[Launcher.get('ku').flags.updating, window.__kills, window.__gathers.indexOf('quitInUpdate=1') >= 0]"), [0, 1, true]);
    await closeDialogs();
    // Chosen once in this window: the next undo during an update goes straight on.
    await ku("c.flags.updating = 1; c.setStatus('ongoing')");
    await undo();
    await waitDialog(REVERT);
    assert.strictEqual(await cdp.eval("$('.model .model-body').text().indexOf(" + JSON.stringify(ASK) + ')'), -1);
    assert.deepStrictEqual(await cdp.eval("[Launcher.get('ku').flags.updating, window.__kills]"), [0, 2]);
  } finally {
    await closeDialogs();
    await cdp.eval("util.session.remove('ku.quitInUpdate'); 1");
    await ku("c.flags.updating = 2; c.flags.patchInfo.apply = 0; c.setStatus('done')");
  }
});

// ---- (gaps-i) the exit guard's "不再提示", kept per game --------------------
// A real update (the window's return); the slimming undo asks first; with
// its "不再提示" ticked, "退出" ends the update and stores the choice as the
// game's item of "rem.gameUpdateExit"; the next undo during an update asks
// no more, by that item alone (the window's own choice cleared).
test('the exit guard\'s "不再提示": kept as the main game\'s item; the next undo while updating asks no more', async (t) => {
  t.after(updaterEnded);
  await cdp.eval(RECORD);
  await closeDialogs();
  await cdp.eval("util.session.remove('ku.quitInUpdate'); util.config.remove('rem.gameUpdateExit'); 1");
  const ASK = '游戏正在更新，您确定要现在退出吗？（退出可能导致进度重置）';
  const REVERT = '使用该功能，将恢复客户端完整功能，请确保磁盘空间足够, 确定还原瘦身？';
  const undo = async () => {
    await cdp.eval("$('.qm-menu').remove(), 1");
    assert.ok(await click('#screen-ku .version-links [data-action=resdownload]'));
    assert.ok(await menuEntry('restoreWeight'));
  };
  try {
    await cdp.waitEval("(function(f){ return !f.launching && !f.multiLaunching && f.updating === 2; })(Launcher.get('ku').flags)", 30000, 'the main game idle');
    await updateOnReturn('0 30 0 [2048KB]:正在下载：[patch_1_2]补丁文件');
    const started = calls('wcx_patcher.exe').length;
    await undo();
    await waitDialog(ASK);
    assert.strictEqual(await cdp.eval("$('.model .model-remember span').text()"), '不再提示');
    assert.ok(await click('.model .model-remember input.remember'));
    assert.ok(await dialogButton('退出'));
    await waitDialog(REVERT);
    assert.strictEqual(await cdp.eval("util.config.get('rem.gameUpdateExit')"), 'ku[1]');
    assert.strictEqual(await cdp.eval("Launcher.get('ku').flags.updating"), 0);
    await closeDialogs();
    // The next update: the stored item alone lets the undo go straight on.
    await cdp.eval("util.session.remove('ku.quitInUpdate'); 1");
    await updateOnReturn('0 30 0 [2048KB]:正在下载：[patch_1_2]补丁文件');
    assert.ok(calls('wcx_patcher.exe').length > started);
    await undo();
    await waitDialog(REVERT);
    assert.deepStrictEqual(await dialogs(), [REVERT]);
    assert.strictEqual(await cdp.eval("Launcher.get('ku').flags.updating"), 0);
  } finally {
    await closeDialogs();
    await cdp.eval("util.session.remove('ku.quitInUpdate'); util.config.remove('rem.gameUpdateExit'); 1");
    steer('wcx_patcher.exe', 'reports', '1 100 100 {"text":"success"}');
    await cdp.eval("Launcher.get('ku').rePatch(); 1");
    await cdp.waitEval("Launcher.get('ku').flags.updating === 2", 40000, 'the update over');
  }
});

test('the system menu\'s exit while the main game updates: held while installing or applying a patch, asked otherwise', async () => {
  await cdp.eval(RECORD);
  await closeDialogs();
  await cdp.eval("util.session.remove('ku.quitInUpdate'); util.config.setGameKV('ku', 'UpdateExit', 0, { rem: true }); 1");
  const ku = (expr) => cdp.eval(`(function(c){ ${expr}; return 1; })(Launcher.get('ku'))`);
  const ROWS = [
    // [name, flags, dialog]
    ['installing', 'c.flags.installing = 1', '正在安装或修复雾川行，现在退出会影响客户端完整性，请等待安装或修复完成后再试！'],
    ['applying a patch', 'c.flags.installing = 0; c.flags.patchInfo.apply = 50', '正在安装雾川行游戏补丁，现在退出会影响雾川行完整性，可能导致资源损坏无法启动，请等待更新完成后再试！'],
    ['downloading', 'c.flags.installing = 0; c.flags.patchInfo.apply = 0', '雾川行游戏正在更新，您确定要现在退出吗？（退出可能导致进度重置）'],
  ];
  try {
    for (const [name, flags, text] of ROWS) {
      await ku('c.flags.updating = 1; ' + flags);
      await cdp.eval("$('.qm-menu').remove(), 1");
      assert.ok(await click('#top-bar [data-action=menu]'), name);
      assert.ok(await menuEntry('exit'), name);
      await waitDialog(text);
      assert.deepStrictEqual(await dialogs(), [text], name);
      await closeDialogs();
      assert.strictEqual(await cdp.eval("!!util.session.get('ku.quitInUpdate') || window.__gathers.indexOf('quitInUpdate=1') >= 0"), false, name);
    }
  } finally {
    await closeDialogs();
    await ku("c.flags.installing = 0; c.flags.updating = 2; c.flags.patchInfo.apply = 0; c.setStatus('done')");
  }
});

// ---- (gaps-i) the main game's own stored items ------------------------------
// The folder given by the switch and the start-up update: the screen shows
// the game's version, and the store keeps it, with the home's validity, as
// the main game's items ("<game>[<value>]") of the per-game keys.
test('the main game\'s version shown after its update is kept as its item of "vrb.gameLocalVersion"; its home as valid', async () => {
  await closeDialogs();
  await cdp.waitEval("$('#screen-ku .version-local').text() !== ''", 20000, 'the version shown');
  const items = (key) => cdp.eval(`String(util.config.get(${JSON.stringify(key)}) || '').split(',')`);
  assert.strictEqual(await cdp.eval("$('#screen-ku .version-local').text()"), '当前版本：01-02-03-04-05');
  assert.ok((await items('vrb.gameLocalVersion')).includes('ku[01-02-03-04-05]'), JSON.stringify(await items('vrb.gameLocalVersion')));
  assert.ok((await items('vrb.gameLastHome')).includes('ku[1]'), JSON.stringify(await items('vrb.gameLastHome')));
  assert.ok((await items('vrb.gameInitHome')).includes('ku[1]'), JSON.stringify(await items('vrb.gameInitHome')));
});

test('an update shows the installer\'s version in a field of its own; the game is not marked outdated by it', async () => {
  await closeDialogs();
  await cdp.waitEval("$('#screen-ku .version-installer').text() !== ''", 20000, 'the installer version');
  assert.strictEqual(await cdp.eval("$('#screen-ku .version-installer').text()"), '安装包版本：2412');
  assert.deepStrictEqual(await cdp.eval("(function(c){ return [c.versions.latest === '2412', c.versionsDiffer()]; })(Launcher.get('ku'))"), [false, false]);
});

test('the phone editions\' links of the companion and boxed screens come from the publisher\'s link page; only http(s) addresses open', async () => {
  await cdp.eval(RECORD);
  await closeDialogs();
  await cdp.waitEval("$('#screen-kuob .link-android').attr('data-href') !== undefined", 20000, 'the link page read');
  const CASES = [
    ['#screen-kup .link-ios', 'https://m.quill-marsh.example/kup-ios'],
    ['#screen-kup .link-android', SITE + '/'],
    ['#screen-kuob .link-ios', 'https://m.quill-marsh.example/kuob-ios'],
    ['#screen-kuob .link-android', 'https://m.quill-marsh.example/kuob-android'],
  ];
  for (const [selector, opened] of CASES) {
    await cdp.eval('window.__opened.length = 0; 1');
    assert.ok(await click(selector), selector);
    assert.deepStrictEqual(await cdp.eval('window.__opened'), [opened], selector);
  }
  assert.strictEqual(await cdp.eval('window.__pwn'), undefined);
});

test('a news link of the screen: its click is recorded from its gather tag and the address opens in the system browser', async () => {
  await cdp.eval(RECORD);
  await closeDialogs();
  await cdp.waitEval("$('#screen-ku .news-panel a[data-gather^=\"URI:\"]').length > 0", 30000, 'the screen news');
  const tag = await cdp.eval("$('#screen-ku .news-panel a[data-gather^=\"URI:\"]').first().attr('data-gather')");
  const href = await cdp.eval("$('#screen-ku .news-panel a[data-gather^=\"URI:\"]').first().attr('href')");
  assert.ok(await click('#screen-ku .news-panel a[data-gather^="URI:"]'));
  assert.deepStrictEqual(await cdp.eval('window.__gathers.filter(function (g) { return /^URI=/.test(g); })'), ['URI=' + tag.slice(4)]);
  await cdp.waitEval(`window.__opened.indexOf(${JSON.stringify(href)}) >= 0`, 5000, 'the address opened outside');
  assert.strictEqual(await cdp.eval('location.pathname'), '/ui/html/main.html');
});

test('keyboard: Esc closes the open dialog, and an open menu (real key presses)', async () => {
  await cdp.eval(RECORD);
  await closeDialogs();
  const press = async (key, code, vk) => {
    for (const type of ['keyDown', 'keyUp']) await cdp.send('Input.dispatchKeyEvent', { type, key, code, windowsVirtualKeyCode: vk, nativeVirtualKeyCode: vk });
  };
  await cdp.eval("$('.qm-menu').remove(), 1");
  assert.ok(await click('#screen-ku .version-links [data-action=download]'));
  await waitDialog('如果游戏下载或更新遇到问题');
  await press('Escape', 'Escape', 27);
  await cdp.waitEval("$('.model:not(.tip)').length === 0", 5000, 'the dialog closed');
  assert.ok(await click('#top-bar [data-action=menu]'));
  assert.ok(await cdp.eval("$('.qm-menu:visible').length > 0"), 'the menu open');
  await press('Escape', 'Escape', 27);
  await cdp.waitEval("$('.qm-menu:visible').length === 0", 5000, 'the menu closed');
});

// ---- keyboard: Tab and Enter ----------------------------------------------
test('keyboard: Enter with nothing focused clicks the shown screen\'s main button; Tab goes to it alone and Enter clicks it (real key presses)', async () => {
  await cdp.eval(RECORD);
  await closeDialogs();
  const press = async (key, code, vk) => {
    for (const type of ['keyDown', 'keyUp']) {
      await cdp.send('Input.dispatchKeyEvent', { type, key, code, windowsVirtualKeyCode: vk, nativeVirtualKeyCode: vk,
        text: type === 'keyDown' && key === 'Enter' ? '\r' : undefined });
    }
  };
  const installs = () => cdp.eval("window.__layers.filter(function (l) { return /install\\.html/.test(l[0]); }).map(function (l) { return l[0]; })");
  await cdp.eval("$('.qm-menu').remove(), 1");
  await cdp.waitEval('!Keyboard.locked', 5000, 'keyboard lock');
  // The companion has no folder here: its screen's main button installs it.
  assert.ok(await click('#game-list .game-item[data-game=kup]'));
  try {
    await cdp.waitEval("Game.getCurrent() === 'kup' && $('#screen-kup .btn-action').is(':visible') && !Keyboard.locked", 10000, 'the companion shown');
    assert.strictEqual(await cdp.eval("$('#screen-kup .btn-action').text()"), '安装游戏');
    await cdp.eval('document.activeElement && document.activeElement.blur(), 1');
    await press('Enter', 'Enter', 13);
    await cdp.waitEval('window.__layers.length > 0', 5000, 'the install page asked for');
    assert.deepStrictEqual(await installs(), ['../html/install.html?game=kup']);
    // Tab: the one enabled, visible item of the page is that button, again
    // and again (a browser's own Tab would walk the header's buttons).
    await cdp.eval('window.__layers = [], 1');
    for (let i = 0; i < 2; ++i) {
      await press('Tab', 'Tab', 9);
      assert.strictEqual(await cdp.eval("document.activeElement === $('#screen-kup .btn-action')[0]"), true, 'Tab ' + (i + 1));
    }
    await press('Enter', 'Enter', 13);
    await cdp.waitEval('window.__layers.length > 0', 5000, 'the install page asked for');
    assert.deepStrictEqual(await installs(), ['../html/install.html?game=kup']);
    // With the header's menu open, Enter without focus leaves the screen's button alone.
    await cdp.eval('window.__layers = [], document.activeElement.blur(), 1');
    assert.ok(await click('#top-bar [data-action=menu]'));
    assert.ok(await cdp.eval("$('.qm-menu:visible').length > 0"), 'the menu open');
    await cdp.eval('document.activeElement && document.activeElement.blur(), 1');
    await press('Enter', 'Enter', 13);
    assert.deepStrictEqual(await installs(), []);
  } finally {
    await cdp.eval("$('.qm-menu').remove(), 1");
    await closeDialogs();
    await cdp.waitEval('!Keyboard.locked', 5000, 'keyboard lock');
    await click('#game-list .game-item[data-game=ku]');
    await cdp.waitEval("Game.getCurrent() === 'ku'", 10000, 'the main game shown again');
  }
});

// ---- media through the game list -------------------------------------------
test('switching games with real clicks on the list: the game\'s music plays (after the player\'s gesture), the new screen\'s video loads and the last one pauses; with sounds off the music stays silent', async () => {
  await cdp.eval(RECORD);
  await closeDialogs();
  await cdp.eval("util.config.set('vrb.disableMedia', '00'); MediaManager.markBody(); 1");
  // A real click on a list item (the player's gesture lets the page sound).
  const clickItem = async (code) => {
    await cdp.waitEval('!Keyboard.locked', 5000, 'keyboard lock');
    const at = await cdp.eval(`(function(){ var r = $('#game-list .game-item[data-game=${code}] .game-name')[0].getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`);
    for (const type of ['mousePressed', 'mouseReleased']) await cdp.send('Input.dispatchMouseEvent', { type, x: at.x, y: at.y, button: 'left', clickCount: 1 });
    await cdp.waitEval(`Game.getCurrent() === '${code}'`, 5000, 'the switch to ' + code);
  };
  const music = (name) => cdp.waitEval(`(function(m){ return !!m && /\\/ui\\/audio\\/${name}\\.ogg$/.test(m.src) && !m.paused && m.loop && m.volume === 0.6; })(MediaManager.getMedia('bgm'))`,
    10000, name + ' playing').catch(async (e) => { throw new Error(e.message + ' ' + await cdp.eval("(function(m){ return m ? m.src + ' paused ' + m.paused + ' volume ' + m.volume : 'none'; })(MediaManager.getMedia('bgm'))")); });
  const video = (code) => cdp.eval(`(function(v){ return v ? { src: v.getAttribute('src') || '', paused: v.paused } : null; })($('#screen-${code} video.bg-video')[0])`);
  try {
    await clickItem('kup');
    await music('bgm-kup');
    assert.strictEqual((await video('kup')).src, '../kuphtml/video/bg-kup.webm');
    assert.strictEqual((await video('ku')).paused, true);
    await clickItem('ku');
    await music('bgm-ku');
    assert.strictEqual((await video('kup')).paused, true);
    assert.strictEqual((await video('ku')).src, '../kuhtml/video/bg-ku.webm');
    // Sounds off in the store: the next game's music is set but silent.
    await cdp.eval("util.config.set('vrb.disableMedia', '01'); 1");
    await clickItem('kup');
    assert.deepStrictEqual(await cdp.eval("(function(m){ return [/bgm-kup\\.ogg$/.test(m.src), m.paused]; })(MediaManager.getMedia('bgm'))"), [true, true]);
  } finally {
    await cdp.eval("util.config.set('vrb.disableMedia', '00'); MediaManager.markBody(); 1");
    await cdp.waitEval('!Keyboard.locked', 5000, 'keyboard lock');
    if (await cdp.eval('Game.getCurrent()') !== 'ku') await click('#game-list .game-item[data-game=ku]');
  }
});

// ---- the click sound of the header's buttons (gaps-h) -----------------------

// The sound element is the page's own and never joins the document: the
// test keeps a note of every media element that is asked to play (the call
// goes on unchanged) and waits for the element's own "playing" or "ended".
test('the header\'s buttons sound the click when the player presses them, not while the media switch has sounds off (real mouse presses)', async () => {
  await cdp.eval(RECORD);
  await closeDialogs();
  await cdp.eval(soundNotes(/audio\/click\.ogg$/));
  const sounds = () => cdp.eval('window.__sounds.map(function (n) { return { src: n.src, volume: n.volume, started: n.started, error: n.error }; })');
  const SWITCH = '#top-bar .media-switch';
  const switchOff = () => cdp.eval(`$(${JSON.stringify(SWITCH)}).hasClass('off')`);
  try {
    // [button pressed, sounds off by the switch, click sounds that start]
    const CASES = [
      ['#top-bar [data-action=bulletin]', true, 0],
      ['#top-bar [data-action=feedback]', true, 0],
      ['#top-bar [data-action=bulletin]', false, 1],
      ['#top-bar [data-action=msg]', false, 1],
    ];
    for (const [button, off, heard] of CASES) {
      const what = button + (off ? ' with sounds off' : '');
      if (await switchOff() !== off) await cdp.pressMouse(SWITCH);
      await cdp.waitEval(`$(${JSON.stringify(SWITCH)}).hasClass('off') === ${off}`, 5000, 'the media switch ' + (off ? 'off' : 'on'));
      await cdp.eval('window.__sounds = []; window.__layers = []; 1');
      await cdp.pressMouse(button);
      // The press reached the button: its action asked for its page.
      await cdp.waitEval('window.__layers.length === 1', 5000, what + ' acted');
      if (heard) {
        await waitFor(async () => (await sounds()).some((n) => n.started || n.error !== null), 20000, what + ': the click sound starting')
          .catch(async (e) => { throw new Error(e.message + ' ' + JSON.stringify(await sounds())); });
      }
      // The press's handlers ran with it: nothing more comes of it later.
      assert.deepStrictEqual(await sounds(), heard ? [{ src: '../audio/click.ogg', volume: 0.5, started: true, error: null }] : [], what);
    }
  } finally {
    if (await switchOff()) await click(SWITCH);
    await cdp.eval("util.config.set('vrb.disableMedia', '00'); MediaManager.markBody(); 1");
  }
});

// ---- Rows reached through the real menus after the cases above (gaps-f) ----

// After updates, layers opened and closed and dialogs, the system menu's
// "系统设置" still opens the preference page in front of the main page
// (real mouse presses on the header's menu button and the entry).
test('after the cases above, the system menu\'s "系统设置" opens the preference page in front (real mouse presses)', async () => {
  await cdp.eval(RECORD);
  await cdp.eval(REAL_LAYERS);
  await closeDialogs();
  await cdp.eval("$('.qm-menu').remove(), 1");
  const PREF = "document.querySelector('iframe[data-layer=\"preference\"]')";
  try {
    await cdp.pressMouse('#top-bar [data-action=menu]');
    await cdp.waitEval("$('.qm-menu li[data-action=preference]').length === 1", 5000, 'the system menu');
    await cdp.pressMouse('.qm-menu li[data-action=preference]');
    await cdp.waitEval(`(function(){ var f = ${PREF}, W = f && f.contentWindow;
      if (!(W && W.Preference && W.Preference.ready && $(f).hasClass('shown'))) return false;
      var b = f.getBoundingClientRect();
      return document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2) === f && W.jQuery('#ok').is(':visible'); })()`, 20000, 'the preference page in front')
      .catch(async (e) => { throw new Error(e.message + ' ' + await cdp.eval("JSON.stringify(LayerManager.all().map(function (l) { return [l.id, l.$frame.attr('class')]; }))")); });
    // No self-update offered a high-resolution client in this window: its row stays hidden.
    assert.strictEqual(await cdp.eval(`${PREF}.contentWindow.jQuery('#row-hires').hasClass('hidden')`), true);
  } finally {
    await cdp.eval('LayerManager.hideAll(); 1');
    await cdp.eval(RECORD_LAYERS);
  }
});

// An update on the window's return that fails before any patch ends as
// "complete": the graphics settings an old release left are replaced by
// the preset of the suitable level, and the restart link shows; clicked,
// it checks for an update again.
// The first-use guides, each shown once: a game without a folder gets
// the one with the install and folder buttons, the main game (with its
// folder) the welcome; shown at the switch to the game, over the main page.
test('first-use guides: the switch to a game without a folder shows its guide, whose "安装游戏" opens the install page; the main game\'s welcome once', async () => {
  await cdp.eval(RECORD);
  await cdp.eval(REAL_LAYERS);
  await closeDialogs();
  const GUIDE = "document.querySelector('iframe[data-layer=\"guide\"]')";
  const guide = () => cdp.eval(`(function(){ var f = ${GUIDE}; if (!f || !f.contentWindow.jQuery || f.contentWindow.document.readyState !== 'complete') return null;
    var $ = f.contentWindow.jQuery, r = f.getBoundingClientRect();
    return { game: $(f.contentWindow.document.body).attr('game'), text: $('.guide-text:visible').text(),
      buttons: $('.layer-foot .btn:visible').map(function(){ return this.textContent; }).get(), shown: r.width > 0 && r.height > 0 }; })()`);
  const clickItem = async (code) => {
    await cdp.waitEval('!Keyboard.locked', 5000, 'keyboard lock');
    assert.ok(await click(`#game-list .game-item[data-game=${code}]`));
    await cdp.waitEval(`Game.getCurrent() === '${code}'`, 5000, 'the switch to ' + code);
  };
  try {
    await cdp.eval("util.config.set('vrb.showUserGuide', ''); 1");
    // The companion has no folder here: its guide offers to install or choose
    // one. Not over another layer: it waits until that layer is closed.
    await cdp.eval("LayerManager.show('../html/about.html'); 1");
    await cdp.waitEval("(function(){ var f = document.querySelector('iframe[data-layer=\"about\"]'); return !!(f && f.contentWindow.jQuery && f.contentWindow.document.readyState === 'complete'); })()", 20000, 'the about page');
    // (The guide is asked for as the switch is raised: by now it was refused.)
    await clickItem('kup');
    assert.strictEqual(await cdp.eval(`!!${GUIDE}`), false, 'no guide over the about page');
    assert.strictEqual(await cdp.eval("util.config.get('vrb.showUserGuide')"), '');
    await cdp.eval("document.querySelector('iframe[data-layer=\"about\"]').contentWindow.jQuery('.layer-close')[0].click(); 1");
    const none = await waitFor(async () => { const g = await guide(); return g && g.game === 'kup' && g; }, 20000, 'the guide of a game without a folder')
      .catch(async (e) => { throw new Error(e.message + ' ' + JSON.stringify(await guide())); });
    assert.deepStrictEqual(none, { game: 'kup', text: '尚未找到游戏客户端：您可以安装游戏，或选择已有的游戏目录。', buttons: ['选择目录', '安装游戏', '开始体验'], shown: true });
    assert.strictEqual(await cdp.eval("util.config.get('vrb.showUserGuide')"), ',1');
    // Its "安装游戏" closes it and opens the companion's install page.
    await cdp.eval(RECORD_LAYERS);
    assert.ok(await cdp.eval(`(function(){ var b = ${GUIDE}.contentWindow.jQuery('.guide-btn[data-click=install]')[0]; if (!b) return false; b.click(); return true; })()`));
    await cdp.waitEval(`!${GUIDE}`, 10000, 'the guide closed');
    await cdp.waitEval("window.__layers.some(function (x) { return /install\\.html\\?game=kup$/.test(x[0]); })", 10000, 'the install page asked');
    await cdp.eval(REAL_LAYERS);
    // Back on the main game (with its folder): the welcome, without buttons but "开始体验".
    await clickItem('ku');
    const welcome = await waitFor(async () => { const g = await guide(); return g && g.game === 'ku' && g; }, 20000, 'the welcome guide')
      .catch(async (e) => { throw new Error(e.message + ' ' + JSON.stringify(await guide())); });
    assert.deepStrictEqual(welcome, { game: 'ku', text: '欢迎使用 VRB游戏平台：在左侧选择游戏，在右下角开始游戏。', buttons: ['开始体验'], shown: true });
    assert.strictEqual(await cdp.eval("util.config.get('vrb.showUserGuide')"), '1,1');
    assert.ok(await cdp.eval(`(function(){ var b = ${GUIDE}.contentWindow.jQuery('.guide-start')[0]; b.click(); return true; })()`));
    await cdp.waitEval(`!${GUIDE}`, 10000, 'the welcome closed');
    // Each once: switching again shows neither.
    await clickItem('kup');
    await clickItem('ku');
    assert.strictEqual(await cdp.eval(`!!${GUIDE}`), false);
  } finally {
    await cdp.eval("util.config.set('vrb.showUserGuide', '1,1'); LayerManager.hideAll(); 1");
    await cdp.eval(RECORD_LAYERS);
    if (await cdp.eval('Game.getCurrent()') !== 'ku') await click('#game-list .game-item[data-game=ku]');
  }
});

// The guide of a game without a folder: its "选择目录" closes it and opens
// the folder dialog; the folder chosen there becomes the game's, and its
// screen leaves "not installed". A cancelled dialog changes nothing.
test('first-use guide: "选择目录" asks for the folder; the chosen one becomes the companion\'s and its screen follows', async () => {
  await cdp.eval(RECORD);
  await cdp.eval(REAL_LAYERS);
  await closeDialogs();
  const GUIDE = "document.querySelector('iframe[data-layer=\"guide\"]')";
  const guideReady = () => cdp.waitEval(`(function(){ var f = ${GUIDE}; return !!(f && f.contentWindow.jQuery && f.contentWindow.document.readyState === 'complete' &&
    f.contentWindow.jQuery('.guide-btn[data-click=choose]').is(':visible')); })()`, 20000, 'the guide with its buttons');
  const pressChoose = () => cdp.eval(`(function(){ var b = ${GUIDE}.contentWindow.jQuery('.guide-btn[data-click=choose]')[0]; if (!b) return false; b.click(); return true; })()`);
  const clickItem = async (code) => {
    await cdp.waitEval('!Keyboard.locked', 5000, 'keyboard lock');
    assert.ok(await click(`#game-list .game-item[data-game=${code}]`));
    await cdp.waitEval(`Game.getCurrent() === '${code}'`, 5000, 'the switch to ' + code);
  };
  // The companion's guide shown on the switch to it (its mark cleared), then
  // its "选择目录" pressed with the dialog's answer: the guide goes.
  const chooseThroughGuide = async (answer) => {
    await cdp.eval("util.config.set('vrb.showUserGuide', '1,'); 1");
    await clickItem('kup');
    await guideReady();
    answerDialog(answer);
    assert.ok(await pressChoose());
    await cdp.waitEval(`!${GUIDE}`, 10000, 'the guide closed');
  };
  const kupHome = path.join(root.dir, 'drives/d/Games/WqGuide');
  fs.mkdirSync(kupHome, { recursive: true });
  fs.copyFileSync(gameDouble, path.join(kupHome, 'wqwcx.exe'));
  fs.chmodSync(path.join(kupHome, 'wqwcx.exe'), 0o755);
  const screen = () => cdp.eval("[Launcher.get('kup').gamePath || '', $('#screen-kup').attr('data-state'), util.config.getGameDir('kup') || '']");
  try {
    // The companion has no folder: its screen offers the install.
    if (await cdp.eval('Game.getCurrent()') === 'kup') await clickItem('ku');
    assert.deepStrictEqual(await screen(), ['', 'not-installed', '']);
    // Its guide not seen yet (the main game's welcome was). A cancelled
    // dialog: the guide goes, the folder stays unknown.
    await chooseThroughGuide(null);
    await cdp.waitEval('!Keyboard.locked', 5000, 'keyboard lock');
    assert.deepStrictEqual(await screen(), ['', 'not-installed', '']);
    // Not seen again on its own (each guide once): with its mark cleared, the
    // next switch to the companion shows it; the folder chosen this time.
    await clickItem('ku');
    assert.strictEqual(await cdp.eval(`!!${GUIDE}`), false);
    await chooseThroughGuide(kupHome);
    const chosen = await waitFor(async () => { const s = await screen(); return s[0] && s[1] !== 'not-installed' && s; }, 20000, 'the companion\'s folder')
      .catch(async (e) => { throw new Error(e.message + ' ' + JSON.stringify(await screen())); });
    assert.match(chosen[0], /WqGuide\\?$/);
    assert.match(chosen[2], /WqGuide\\?$/, 'the folder kept in the settings');
    assert.notStrictEqual(await cdp.eval("$('#screen-kup .btn-action').text()"), '安装游戏');
    assert.strictEqual(await cdp.eval("$('#game-list .game-item[data-game=kup]').attr('data-state')"), chosen[1]);
  } finally {
    answerDialog(null);
    await cdp.waitEval("Launcher.get('kup').flags.updating !== 1", 30000, 'the companion\'s check over').catch(() => {});
    await cdp.eval("util.config.set('vrb.showUserGuide', '1,1'); LayerManager.hideAll(); util.config.setGameDir('kup', ''); Launcher.get('kup').setPath('', -3); 1");
    await closeDialogs();
    if (await cdp.eval('Game.getCurrent()') !== 'ku') await click('#game-list .game-item[data-game=ku]');
  }
});

// The screen's ▶ ("播放视频") opens the video the screen's news names
// in the player page ("游戏CG"); the window's deactivation mutes it, the
// media switch pauses it; a video that cannot load says so.
test('the screen\'s ▶ plays the news video in the player; deactivation mutes it, the media switch pauses it; a bad address says so', async (t) => {
  await cdp.eval(RECORD);
  await cdp.eval(REAL_LAYERS);
  await closeDialogs();
  // The news video the double's fragment names, served by its cdn host: the generated clip.
  fs.mkdirSync(path.join(files, 'video'), { recursive: true });
  fs.copyFileSync(path.join(source, 'ui/video/logo.webm'), path.join(files, 'video/news.webm'));
  await cdp.eval("util.config.set('vrb.disableMedia', '00'); MediaManager.markBody(); $('#top-bar .media-switch').removeClass('off'); 1");
  const native = (name) => cdp.eval(`util.$exec(${JSON.stringify(name)}, lua.MAIN_THREAD, []); 1`);
  await native('RestoreWindow');
  await cdp.waitEval("!!$('#screen-ku').attr('data-news-video')", 30000, 'the screen\'s news video');
  const FRAME = "document.querySelector('iframe[data-layer=\"player\"]')";
  const player = () => cdp.eval(`(function(){ var f = ${FRAME}; if (!f || !f.contentWindow.jQuery) return null; var $ = f.contentWindow.jQuery, v = $('.player-video')[0];
    return { title: $('.layer-title').text(), src: v.currentSrc, playing: !v.paused && v.readyState >= 2 && v.currentTime > 0, paused: v.paused, muted: v.muted,
      state: $('.player-state').is(':visible') ? $('.player-state p').text() : '', width: v.getBoundingClientRect().width }; })()`);
  const until = (cond, what) => waitFor(async () => { const p = await player(); return p && cond(p) && p; }, 15000, what)
    .catch(async (e) => { throw new Error(e.message + ' ' + JSON.stringify(await player())); });
  try {
    await cdp.pressMouse('#screen-ku [data-action=mute]');
    const p = await until((x) => x.playing && !x.muted, 'the video playing with its sound');
    assert.deepStrictEqual([p.title, p.src, p.state, p.width > 0], ['游戏CG', 'https://cdn.quill-marsh.example/video/news.webm', '', true]);
    assert.strictEqual(await cdp.eval('MediaManager.getMedia("bgm") ? MediaManager.getMedia("bgm").volume : 0'), 0, 'no music under the video');
    // The window minimised (deactivated): the video goes on, muted; back, it sounds again.
    assert.ok(await click('#top-bar [data-action=min]'));
    await until((x) => x.muted && !x.paused, 'muted while the window is away');
    assert.strictEqual(await cdp.eval("util.config.get('vrb.disableMedia')"), '00', 'the stored switch untouched');
    await native('RestoreWindow');
    await until((x) => !x.muted && !x.paused, 'sounding again');
    // The header's media switch: paused and muted; on again, it plays.
    assert.ok(await click('#top-bar .media-switch'));
    await until((x) => x.paused && x.muted, 'paused under the switch');
    assert.ok(await click('#top-bar .media-switch'));
    await until((x) => x.playing && !x.muted, 'playing again');
    assert.ok(await cdp.eval(`(function(){ ${FRAME}.contentWindow.jQuery('.layer-close')[0].click(); return true; })()`));
    await cdp.waitEval(`!${FRAME}`, 10000, 'the player closed');
    // A video that cannot load: the news names a clip the cdn no longer has;
    // the player says the address is bad instead of an empty box.
    fs.rmSync(path.join(files, 'video/news.webm'));
    await closeDialogs();
    await waitFor(() => cdp.pressMouse('#screen-ku [data-action=mute]').then(() => true), 10000, 'the ▶ in front again')
      .catch(async (e) => { throw new Error(e.message + ' ' + await cdp.eval(`(function(){ var b = $('#screen-ku [data-action=mute]')[0].getBoundingClientRect(); var h = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2); return h ? h.outerHTML.slice(0, 200) : 'none'; })()`)); });
    await until((x) => x.state === '视频地址无效', 'the bad address said');
  } finally {
    await cdp.eval("util.config.set('vrb.disableMedia', '00'); MediaManager.markBody(); $('#top-bar .media-switch').removeClass('off'); LayerManager.hideAll(); 1");
    await cdp.eval(RECORD_LAYERS);
    // A dialog the window's return raised meanwhile (its own checks) is closed.
    const left = await cdp.eval("$('.model .model-body').map(function(){ return this.textContent; }).get()");
    if (left.length) t.diagnostic('closed: ' + JSON.stringify(left));
    await closeDialogs();
  }
});

// Only the editions with a settings page of their own carry the
// settings button: the companion and the boxed edition have none.
test('the settings button: on the main game\'s and the editor\'s screens only; the companion\'s and boxed edition\'s screens have none', async () => {
  const buttons = await cdp.eval("['ku', 'kup', 'kuob', 'kutev'].map(function (c) { return c + ':' + $('#screen-' + c + ' [data-action=setting]').length; })");
  assert.deepStrictEqual(buttons, ['ku:1', 'kup:0', 'kuob:0', 'kutev:1']);
  await cdp.eval(RECORD);
  await cdp.eval("uiEvents.setting(null, 'kup'); uiEvents.setting(null, 'kuob'); 1");
  assert.deepStrictEqual(await cdp.eval('window.__layers'), []);
  await cdp.eval(RECORD_LAYERS);
});

test('an update failing before any patch: the old release\'s graphics settings are fixed, and "重新检查更新" updates again', async (t) => {
  t.after(updaterEnded);
  await cdp.eval(RECORD);
  await closeDialogs();
  const kept = fs.existsSync(settingsXml) ? fs.readFileSync(settingsXml, 'utf8') : null;
  const OLD = { AA: 1, ChatWndWidth: 393, FullScreen: 1, GI: 1, Gamma: 2.2, ImageQuality: 1, Mode: 1, ModeScale: 1, MotionBlur: 1,
    Picture: 1, RenderLevel: 1, RenderScaleNew: 1, SSAO: 5, SceneLoadedPercent: 0.1, SeaOfClouds: 1, Shadow: 2, TressFX: 0, Vignetting: 1 };
  write(settingsXml, '<GameConfig>\n\t<Graphics>\n' + Object.entries(OLD).map(([k, v]) => `\t\t<${k} value="${v}"/>\n`).join('') + '\t</Graphics>\n</GameConfig>\n');
  try {
    steer('wcx_patcher.exe', 'reports', '-1 0 0 {"text":"更新服务器连接失败"}');
    await cdp.eval("util.session.set('ku.PatchDone', Date.now() - 4 * 3600 * 1000 - 60000); 1");
    assert.ok(await click('#top-bar [data-action=min]'));
    await cdp.eval("util.$exec('RestoreWindow', lua.MAIN_THREAD, []); 1");
    await waitDialog('更新服务器连接失败', 40000);
    await cdp.waitEval("$('#screen-ku .restart-line').is(':visible') && $('#screen-ku .screen-band').attr('data-status') === 'complete'", 20000, 'the restart link');
    const level = Number(await cdp.eval("new Promise(function (r) { ku.CalcSuitConfigure().then(function (l) { r(l); }); })", true));
    const want = await cdp.eval(`kuUtil.fastConfigMap[${Math.max(0, Math.min(4, level || 0))}].Graphics`);
    await waitFor(async () => Object.entries(want).every(([k, v]) => fs.readFileSync(settingsXml, 'utf8').includes(`<${k} value="${v}"/>`)), 20000, 'the preset in the settings file')
      .catch((e) => { throw new Error(e.message + ' ' + fs.readFileSync(settingsXml, 'utf8')); });
    await closeDialogs();
    // The restart link: the updater runs again and this time succeeds.
    steer('wcx_patcher.exe', 'reports', '1 100 100 {"text":"success"}');
    const before = calls('wcx_patcher.exe').length;
    assert.ok(await click('#screen-ku .restart-line [data-action=restart]'));
    await waitFor(async () => calls('wcx_patcher.exe').length > before, 30000, 'the updater started again');
    await cdp.waitEval("Launcher.get('ku').flags.updating === 2 && $('#screen-ku .screen-band').attr('data-status') === 'done' && !$('#screen-ku .restart-line').is(':visible')", 40000, 'the update done');
  } finally {
    steer('wcx_patcher.exe', 'reports', '1 100 100 {"text":"success"}');
    await closeDialogs();
    if (kept === null) fs.rmSync(settingsXml, { force: true }); else write(settingsXml, kept);
  }
});

// Restarts the launcher: keep this case last.
test('slimming reminder: the first start only stores the time; a start half a year later offers "碎片整理" once the game is idle', async (t) => {
  t.after(updaterEnded);
  const first = Number(await cdp.eval("util.config.get('vrb.lastDefragTime')"));
  assert.ok(first > 0 && Date.now() - first < 24 * 3600 * 1000, String(first));
  const old = Date.now() - 181 * 24 * 3600 * 1000 - 60000;
  await cdp.eval(`util.config.set('vrb.lastDefragTime', ${old}); 1`);
  await root.stop();
  cdp = await startLauncher();
  await cdp.send('Runtime.enable');
  await cdp.startupDone(60000, 'the main page ready again');
  await waitDialog('检测到您有半年左右时间没有进行过“碎片整理”', 60000);
  // Not before the start-up update of the shown game is over.
  assert.strictEqual(await cdp.eval("Launcher.get(Game.getCurrent()).flags.updating"), 2);
  assert.ok(Number(await cdp.eval("util.config.get('vrb.lastDefragTime')")) > old);
  assert.ok(await dialogButton('碎片整理'));
  await waitDialog('全面瘦身');
  assert.ok(await dialogButton('取 消'));
});

// Restarts the launcher again: keep this case after the other restart.
test('screenshots over 1 GB: the first start of a day asks after the main game\'s update, once; "前往整理" opens the folder', async (t) => {
  t.after(updaterEnded);
  const snap = path.join(home, 'screensnap');
  fs.mkdirSync(snap, { recursive: true });
  const fd = fs.openSync(path.join(snap, 'shot.bmp'), 'w');
  fs.ftruncateSync(fd, 1100 * 1024 * 1024);  // sparse: the size counts, no disk is used
  fs.closeSync(fd);
  try {
    const ASK = '您的截图已经占用较大硬盘空间，建议进行清理或者转移';
    // A start on a new day (the last one was yesterday), the tip never given.
    await cdp.eval(`util.config.set('vrb.startup', Date.now() - 26 * 3600 * 1000); util.config.remove('ku.tooManyScreenSnapTip');
      util.config.set('vrb.lastDefragTime', Date.now()); 1`);
    await root.stop();
    cdp = await startLauncher();
    await cdp.send('Runtime.enable');
    await cdp.startupDone(60000, 'the main page ready again');
    await waitDialog(ASK, 60000);
    assert.strictEqual(await cdp.eval("Launcher.get('ku').flags.updating"), 2);
    await cdp.eval(RECORD);
    assert.ok(await dialogButton('前往整理'));
    assert.deepStrictEqual(await cdp.eval('window.__opened'), [HOME + 'screensnap']);
    assert.strictEqual(await cdp.eval("util.config.get('ku.tooManyScreenSnapTip')"), undefined);
    // Asked once: the next update does not ask again.
    await cdp.eval("$('#screen-ku [data-action=restart]')[0].click(); 1");
    await cdp.waitEval("Launcher.get('ku').flags.updating === 2 && !!util.session.get('ku.PatchDone')", 40000, 'the next update done');
    assert.deepStrictEqual(await dialogs(), []);
  } finally {
    fs.rmSync(snap, { recursive: true, force: true });
  }
});
