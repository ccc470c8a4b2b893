// The main game's launcher controller and the pages of its edition in the
// real launcher (offscreen, test mode) against the services double and the
// game program doubles in a game home on one of the launcher's drives: the
// failure classes of the updater's reports walked as a table (dialog,
// buttons, what a button does, whether the failure counts), -302 end to end
// with a running client, the client's argument text with zero values, the
// game settings page over a real settings file, the manual patch list, the
// editor's install page and a script call that cannot answer.
//   node --experimental-websocket controller_page_test.js <source dir> <launcher> <game double>
'use strict';
const { test } = require('../kit/cases');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');
const { builtRoot, demoGameHome, writeFile: write, waitFor, startServices, serviceControl, gameDoubles, seenRepairNotice, keepLauncherState,
  programsEnded } = require('../kit/launcher');

const [source, launcher, gameDouble] = process.argv.slice(2);
const MAIN = 'http://quill-marsh/ui/html/main.html';
const HOME = 'D:\\Games\\Wcx\\';

const root = builtRoot(launcher, gameDouble);
if (!root) return;

const { bin, settingsXml, make: makeDemoHome } = demoGameHome(root, gameDouble);
const { calls, steer } = gameDoubles(bin);
let services, cdp;

function makeHome() {
  makeDemoHome();
  write(settingsXml, '<GameConfig>\n\t<Graphics>\n\t\t<Shadow value="2"/>\n\t</Graphics>\n</GameConfig>\n');
  // The updater stays long enough to be asked.
  steer('wcx_patcher.exe', 'stay', '20000');
  steer('wcx_patcher.exe', 'reports', '1 100 100 {"text":"success"}');
}

const control = (method, route, body) => serviceControl(services, method, route, body);
const updaterEnded = () => programsEnded(root, ['wcx_patcher.exe']);

keepLauncherState(test, root, { cdp: () => cdp, files: [settingsXml], bin, services: () => services });

// The dialog on show: its text and its buttons.
const shownDialog = () => cdp.eval(`(function(){ var d = Model.current(); if (!d || !d.$el) return null;
  return { text: d.$el.find('.model-body').text(), buttons: d.$el.find('.model-buttons .btn').map(function(){ return this.textContent; }).get() }; })()`);
const dialogButton = (text) => cdp.eval(`(function(){ var d = Model.current(); if (!d || !d.$el) return false;
  var b = d.$el.find('.model-buttons .btn').filter(function(){ return this.textContent === ${JSON.stringify(text)}; })[0];
  if (!b) return false; b.click(); return true; })()`);

test.before(async () => {
  services = await startServices(source, path.join(root.dir, 'services'));
  makeHome();
  root.writeSettings('[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\n');
  cdp = await root.start(['--url=' + MAIN, '--ku-home-dir=' + HOME], { QM_SERVICE_HOSTS: services.address, QM_SERVICE_CA_FILE: services.ca });
  await cdp.send('Runtime.enable');
  await cdp.startupDone(60000, 'the main page ready');
  await cdp.waitEval("!!(Launcher.get('ku') && Launcher.get('ku').gamePath) && Launcher.get('ku').flags.updating === 2", 40000, 'the main game ready');
  // The first completed update is followed by the one-time repair notice.
  await cdp.waitEval('Model.count() > 0', 10000, 'the repair notice');
  assert.deepStrictEqual((await shownDialog()).buttons, ['我知道了']);
  await seenRepairNotice(cdp);
  assert.strictEqual(await cdp.eval('Model.count()'), 0, JSON.stringify(await shownDialog()));
  // The cases start without it.
  await updaterEnded();
});
test.after(async () => {
  if (root.child) await root.stop();
  if (services) services.child.kill('SIGTERM');
  root.remove();
});

// ---- the failure classes ---------------------------------------------------

// Row: the report's errorCode, the dialog's buttons, whether the failure
// counts (a "updateFail" record, "patchEvent.fail"), the button pressed and
// what it must do (a call recorded on the controller or the page).
const INFO = { text: '更新失败<b>x</b>', url: 'https://www.quill-marsh.example/download/patchlist.html', urlText: '补丁下载' };
const ROWS = [
  [-1, ['确定', '游戏修复'], true, '游戏修复', 'repair'],
  [-2, ['补丁下载', '重 试'], true, '补丁下载', 'open:' + INFO.url],
  [-3, ['重 试', '取 消'], true, '重 试', 'rePatch'],
  [-4, ['确 定'], false, '确 定', ''],
  [-5, ['补丁下载', '取 消'], true, '补丁下载', 'diagnose'],
  [-6, ['确 定'], true, '确 定', ''],
  [-100, ['确定', '游戏修复'], true, '游戏修复', 'repair'],
  [-111, ['确定', '游戏修复'], true, '确定', ''],
  [-102, ['确定', '游戏修复'], true, '游戏修复', 'repair'],
  [-113, ['确定', '游戏修复'], true, '游戏修复', 'repair'],
  [-101, ['游戏修复', '重新安装'], true, '重新安装', 'setPath:,-1'],
  [-150, ['确定', '游戏修复'], true, '游戏修复', 'repair'],
  [-201, ['补丁下载', '重 试'], true, '重 试', 'rePatch'],
  [-301, ['重 试', '取 消'], true, '取 消', ''],
  [-302, ['关闭游戏', '重试'], true, '关闭游戏', 'killQuorvRunner,rePatch'],
  [-303, ['重 试', '取 消'], true, '重 试', 'rePatch'],
  [-401, ['确 定'], false, '确 定', ''],
  [-501, ['补丁下载', '取 消'], true, '补丁下载', 'diagnose'],
  [-601, ['确 定'], true, '确 定', '']
];

test('failure classes: every report code gets its row: dialog, buttons, what they do, and whether the failure counts', async () => {
  // The controller's and page's effects are recorded instead of run.
  await cdp.eval(`(function(){ var c = Launcher.get('ku'); window.__did = []; window.__gathered = []; window.__failEvents = 0;
    ['repair', 'rePatch', 'setPath'].forEach(function (m) { c['__' + m] = c[m]; c[m] = function () {
      window.__did.push(m + (m === 'setPath' ? ':' + [].slice.call(arguments, 0, 2).join(',') : '')); }; });
    var kill = ku.killQuorvRunner; ku.__kill = kill;
    ku.killQuorvRunner = function () { window.__did.push('killQuorvRunner'); return $.Deferred().resolve().promise(); };
    util.__shell = util.shellExecute; util.shellExecute = function (verb, file) { window.__did.push(verb + ':' + file); return $.Deferred().resolve(true).promise(); };
    window.uiEvents = window.uiEvents || {}; uiEvents.__diagnose = uiEvents.diagnose; uiEvents.diagnose = function () { window.__did.push('diagnose'); };
    Gather.__addOne = Gather.addOne; Gather.addOne = function (line) { window.__gathered.push(String(line)); return Gather.__addOne.apply(Gather, arguments); };
    $(window).on('patchEvent.fail.t', function (e, d) { if (d.game === 'ku') window.__failEvents++; });
    util.config.remove('repair.notice');
    return 1; })()`);
  let notices = 0;
  const seen = [];
  for (const [code, buttons, counts, press, effect] of ROWS) {
    await cdp.eval(`window.__did = []; window.__gathered = []; window.__failEvents = 0;
      $(window).trigger('cb_MSG_CB_REPORT', { productId: 6, errorCode: ${code}, download: 40, apply: 20, info: ${JSON.stringify(JSON.stringify(INFO))} }); 1`);
    const d = await shownDialog();
    assert.ok(d, 'a dialog for ' + code);
    seen.push([code, d.text, d.buttons]);
    assert.strictEqual(d.text, INFO.text, code + ': the text is shown as text');
    assert.deepStrictEqual(d.buttons, buttons, String(code));
    const gathered = await cdp.eval('window.__gathered');
    const failed = gathered.filter((l) => l.startsWith('updateFail=ku['));
    assert.deepStrictEqual(failed, counts ? ['updateFail=ku[' + INFO.text + ',' + code + ']'] : [], String(code));
    assert.strictEqual(await cdp.eval('window.__failEvents'), counts ? 1 : 0, String(code));
    assert.ok(gathered.includes('updateErrPercent=30'), code + ' ' + gathered);
    assert.ok(await dialogButton(press), code + ' ' + press);
    await cdp.waitEval(`window.__did.join() === ${JSON.stringify(effect)}`, 3000, code + ' does ' + effect)
      .catch(async (e) => { throw new Error(e.message + ': ' + JSON.stringify(await cdp.eval('window.__did'))); });
    // The repair notice follows the first failure that counts, once.
    const next = await shownDialog();
    if (next && next.text.indexOf('如果发生无法进入游戏') === 0) {
      notices++;
      assert.deepStrictEqual(next.buttons, ['我知道了']);
      assert.ok(await dialogButton('我知道了'));
    }
    assert.strictEqual(await shownDialog(), null, code + ': no dialog left');
  }
  assert.strictEqual(notices, 1);
  assert.ok(await cdp.eval("!!util.config.get('repair.notice')"));
  // A repair product's failure has its own text; an empty text the default.
  await cdp.eval(`Launcher.get('ku').handlePatchErr(-100, { text: 'x' }, { productId: 9 });
    Launcher.get('ku').handlePatchErr(-3, { text: '' }, { productId: 6 }); 1`);
  assert.deepStrictEqual(await shownDialog(), { text: '雾川行游戏修复出错了！请稍后重试。', buttons: ['确定', '游戏修复'] });
  assert.ok(await dialogButton('确定'));
  assert.deepStrictEqual(await shownDialog(), { text: '雾川行游戏更新出错了！请稍后重试。', buttons: ['重 试', '取 消'] });
  assert.ok(await dialogButton('重 试'));
  // From inside the game folder a reinstall is not offered.
  await cdp.eval("Launcher.vrbRunInGame = 'ku'; $(window).trigger('cb_MSG_CB_REPORT', { productId: 6, errorCode: -101, download: 0, apply: 0, info: '坏了' }); 1");
  assert.deepStrictEqual(await shownDialog(), { text: '坏了', buttons: ['游戏修复'] });
  assert.ok(await dialogButton('游戏修复'));
  await cdp.eval(`(function(){ var c = Launcher.get('ku'); Launcher.vrbRunInGame = null;
    ['repair', 'rePatch', 'setPath'].forEach(function (m) { c[m] = c['__' + m]; delete c['__' + m]; });
    ku.killQuorvRunner = ku.__kill; util.shellExecute = util.__shell; uiEvents.diagnose = uiEvents.__diagnose; Gather.addOne = Gather.__addOne;
    $(window).off('patchEvent.fail.t'); return 1; })()`);
  assert.deepStrictEqual(cdp.errors, []);
});

test('-302 end to end: the updater says the game runs; "关闭游戏" ends the running client and updates again', async (t) => {
  // The update's first report is new work: the bulletin opens over the page.
  t.after(() => cdp.eval("if (LayerManager.checkExist('../html/bulletin.html')) LayerManager.hide('../html/bulletin.html'); 1"));
  // The updater goes a moment after its last report.
  t.after(updaterEnded);
  // A client of this game folder that keeps running.
  steer('QuorvRunnerNG.exe', 'stay', '60000');
  const started = calls('QuorvRunnerNG.exe').length;
  const client = spawn(path.join(bin, 'QuorvRunnerNG.exe'), [], { cwd: bin, stdio: 'ignore' });
  const ended = new Promise((r) => client.on('exit', () => r(true)));
  try {
    await waitFor(async () => calls('QuorvRunnerNG.exe').length === started + 1, 10000, 'the client running');
    steer('wcx_patcher.exe', 'reports', '0 10 0 正在检查\n-302 10 0 {"text":"游戏正在运行，请关闭游戏后再更新"}');
    const before = calls('wcx_patcher.exe').length;
    await cdp.eval("Launcher.get('ku').rePatch(); 1");
    await cdp.waitEval("(function(){ var d = Model.current(); return !!(d && d.$el && d.$el.find('.model-body').text() === '游戏正在运行，请关闭游戏后再更新'); })()",
      30000, 'the -302 dialog');
    assert.deepStrictEqual((await shownDialog()).buttons, ['关闭游戏', '重试']);
    assert.strictEqual(await cdp.eval("Launcher.get('ku').flags.updating"), -1);
    steer('wcx_patcher.exe', 'reports', '1 100 100 {"text":"success"}');
    assert.ok(await dialogButton('关闭游戏'));
    assert.ok(await Promise.race([ended, new Promise((r) => setTimeout(() => r(false), 15000))]), 'the client ended');
    await waitFor(async () => calls('wcx_patcher.exe').length === before + 1, 30000, 'the updater started again');
    await cdp.waitEval("Launcher.get('ku').state() === 'ready'", 30000, 'ready again');
  } finally {
    steer('QuorvRunnerNG.exe', 'stay', null);
    if (client.exitCode === null) client.kill('SIGKILL');
  }
});

// ---- the client's argument text ----------------------------------------------

test('client arguments: zero values are values; only a missing one is empty', async () => {
  const before = calls('QuorvRunnerNG.exe').length;
  const cases = [[1, 0, '{1}__CREATE_FACE__={0}'], [0, 0, '{0}__CREATE_FACE__={0}'], [0, null, '{0}__CREATE_FACE__={}']];
  for (const [reserve, face] of cases) {
    await cdp.eval(`new Promise(function (r) { ku.launchGame(${JSON.stringify(HOME)}, '127.0.0.1', 9001, '一区', '', 101, '', ${reserve}, ${JSON.stringify(face)}).always(function () { r(1); }); })`, true);
  }
  await waitFor(async () => calls('QuorvRunnerNG.exe').length === before + cases.length, 20000, 'the clients started');
  const got = calls('QuorvRunnerNG.exe').slice(before).map((c) => c.argv[1]);
  cases.forEach((c, i) => assert.ok(got[i].startsWith('127.0.0.1:9001@0[一区] __RESERVE__=' + c[2] + '__MD5__={}') && got[i].endsWith(' -ProdEnv'), got[i]));
});

test('a program the scripts start holds its standard descriptors only: not the debugging port, nor any other of the launcher', async () => {
  // The debugging port's listening socket is open in the launcher now.
  const port = await fetch(`http://127.0.0.1:${root.port}/json/version`);
  assert.strictEqual(port.status, 200);
  const before = calls('QuorvRunnerNG.exe').length;
  await cdp.eval(`new Promise(function (r) { ku.launchGame(${JSON.stringify(HOME)}, '127.0.0.1', 9001, '一区', '', 101, '', 0, 0).always(function () { r(1); }); })`, true);
  await waitFor(async () => calls('QuorvRunnerNG.exe').length === before + 1, 20000, 'the client started');
  // The scripts' own ways to start a program: Lua's io.popen and os.execute.
  const tool = path.join(bin, 'ClientSlim.exe');
  fs.copyFileSync(gameDouble, tool);
  fs.chmodSync(tool, 0o755);
  await cdp.eval(`new Promise(function(r){ lua.runLuaCode(1, ${JSON.stringify(
    `local f = io.popen(${JSON.stringify("'" + tool + "' popen")}) f:read('*a') f:close() os.execute(${JSON.stringify("'" + tool + "' execute")})`)}, function(){ r(1); }); })`, true);
  await waitFor(async () => calls('ClientSlim.exe').length === 2, 20000, 'the programs of io.popen and os.execute');
  const started = [calls('QuorvRunnerNG.exe')[before], ...calls('wcx_patcher.exe'), ...calls('ClientSlim.exe')];
  for (const c of started) {
    assert.ok(c.fds, 'no descriptor list from ' + c.argv[0]);
    assert.deepStrictEqual(Object.keys(c.fds).sort(), ['0', '1', '2'], c.argv[0] + ': ' + JSON.stringify(c.fds));
  }
});

// ---- the game settings page ---------------------------------------------------

const frame = (id) => `document.querySelector('iframe[data-layer="${id}"]')`;
const inFrame = (id, body) => cdp.eval(`(function(W){ var $ = W.jQuery; ${body} })(${frame(id)}.contentWindow)`);
async function openLayer(src, id, readyExpr) {
  await cdp.eval(`LayerManager.show(${JSON.stringify(src)}); 1`);
  await cdp.waitEval(`(function(){ var f = ${frame(id)}; if (!f) return false; var W = f.contentWindow, $ = W.jQuery;
    return !!(W.jQuery && W.document.readyState === 'complete' && (${readyExpr})); })()`, 30000, 'the ' + id + ' page');
}
const closedLayer = (id) => cdp.waitEval(`!${frame(id)}`, 20000, id + ' closed');
const xml = (graphics, extra) => '<GameConfig>\n\t<Graphics>\n' + Object.entries(graphics).map(([k, v]) => `\t\t<${k} value="${v}"/>\n`).join('') +
  '\t</Graphics>\n' + (extra || '') + '</GameConfig>\n';
const PERF_LOW = { FX: 1, AA: 2, Shadow: 1, SSAO: 5, SeaOfClouds: 0, Reflect: 0, TressFX: 0, GI: 0, SceneDetail: 4, RenderScaleNew: 4,
  WaterQuality: 2, ImageQuality: 1, SkyQuality: 4, RarirEffect: 3 };
const valueOf = (text, key) => { const m = new RegExp('<' + key + ' value="([^"]*)"').exec(text); return m ? m[1] : null; };

test('settings page: a file holding the PERF_LOW values opens on its tab; a quality tab lays its preset over the page and is saved', async () => {
  write(settingsXml, xml(PERF_LOW, '\t<Display>\n\t\t<FullScreen value="0"/>\n\t</Display>\n'));
  await openLayer('../kuhtml/setting.html', 'kusetting', 'W.SettingPage && W.SettingPage.ready');
  assert.deepStrictEqual(await inFrame('kusetting', "return [W.SettingPage.tab, $('.setting-tab.selected').text(), $('[iniName=Shadow]').val()];"), ['PERF_LOW', '低', '1']);
  // 极致: the page shows the highest preset at once.
  await inFrame('kusetting', "$('.setting-tab[data-tab=PERF_HIGHEST]').click(); return 1;");
  assert.deepStrictEqual(await inFrame('kusetting', "return [W.SettingPage.tab, $('.setting-tab.selected').text(), $('[iniName=Shadow]').val(), $('[iniName=SSAO]').val(), $('[iniName=GI]').prop('checked')];"),
    ['PERF_HIGHEST', '极致', '4', '6', true]);
  await inFrame('kusetting', "$('#save').click(); return 1;");
  await closedLayer('kusetting');
  let text = fs.readFileSync(settingsXml, 'utf8');
  assert.deepStrictEqual(['Shadow', 'SSAO', 'SceneDetail', 'SceneDetailOverwriteCustomize', 'Open', 'FullScreen'].map((k) => valueOf(text, k)),
    ['4', '6', '1', '1', '1', '0'], text);
  // Opened again it is on 极致; 极简 then a hand-changed field is custom, saved as shown.
  await openLayer('../kuhtml/setting.html', 'kusetting', 'W.SettingPage && W.SettingPage.ready');
  assert.strictEqual(await inFrame('kusetting', 'return W.SettingPage.tab;'), 'PERF_HIGHEST');
  await inFrame('kusetting', "$('.setting-tab[data-tab=PERF_LOWEST]').click(); $('[iniName=AA]').val('1').trigger('change'); $('#save').click(); return 1;");
  await closedLayer('kusetting');
  text = fs.readFileSync(settingsXml, 'utf8');
  assert.deepStrictEqual(['Shadow', 'AA', 'SceneDetail'].map((k) => valueOf(text, k)), ['0', '1', '5'], text);
  assert.deepStrictEqual(cdp.errors, []);
});

test('settings page: the full-screen sizes run from the display\'s own down by 5 %; full screen saves that choice, and windowed size 6 means full screen', async () => {
  write(settingsXml, xml(PERF_LOW, '\t<Display>\n\t\t<FullScreen value="0"/>\n\t\t<resolutionIndex value="1"/>\n\t</Display>\n'));
  await openLayer('../kuhtml/setting.html', 'kusetting', 'W.SettingPage && W.SettingPage.ready');
  const list = await inFrame('kusetting', `var w = Math.round(W.screen.width * (W.devicePixelRatio || 1));
    return { texts: $('[iniName=resolutionIndexFullScreen] option').map(function(){ return this.textContent; }).get(),
      values: $('[iniName=resolutionIndexFullScreen] option').map(function(){ return this.value; }).get(), w: w };`);
  assert.strictEqual(list.texts.length, 17);
  assert.strictEqual(list.texts[0], '默认最佳分辨率');
  assert.deepStrictEqual(list.values, Array.from({ length: 17 }, (_, i) => String(i)));
  assert.strictEqual(Number(list.texts[1].split('x')[0]), list.w);
  assert.strictEqual(Number(list.texts[16].split('x')[0]), Math.round(list.w * 0.25));
  // Full screen with the third size: the record's size is that choice.
  await inFrame('kusetting', "$('[iniName=FullScreen]').prop('checked', true).trigger('change'); $('[iniName=resolutionIndexFullScreen]').val('3').trigger('change'); $('#save').click(); return 1;");
  await closedLayer('kusetting');
  let text = fs.readFileSync(settingsXml, 'utf8');
  assert.deepStrictEqual(['FullScreen', 'resolutionIndex', 'resolutionIndexFullScreen'].map((k) => valueOf(text, k)), ['1', '3', '3'], text);
  // Windowed, on a display whose sixth size is chosen: saved as full screen.
  write(settingsXml, xml(PERF_LOW, '\t<Display>\n\t\t<FullScreen value="0"/>\n\t</Display>\n'));
  await openLayer('../kuhtml/setting.html', 'kusetting', 'W.SettingPage && W.SettingPage.ready');
  await inFrame('kusetting', `var $w = $('[iniName=resolutionIndex]'); if (!$w.find('option[value=6]').length) $('<option value="6">1280x720</option>').appendTo($w);
    $w.val('6').trigger('change'); $('[iniName=resolutionIndexFullScreen]').val('0').trigger('change'); $('#save').click(); return 1;`);
  await closedLayer('kusetting');
  text = fs.readFileSync(settingsXml, 'utf8');
  assert.deepStrictEqual(['FullScreen', 'resolutionIndex'].map((k) => valueOf(text, k)), ['1', '0'], text);
  assert.deepStrictEqual(cdp.errors, []);
});

test('settings page: the custom tab shows and saves every key of the file; keys the file lacks stay out; no high-definition line but on the mini client\'s page', async () => {
  write(settingsXml, xml({ ...PERF_LOW, SkyQuality: 3, Mode: 1, Picture: 1, Vignetting: 1, ModeScale: '0.35' },
    '\t<Display>\n\t\t<FullScreen value="0"/>\n\t\t<UIScale value="1.25"/>\n\t</Display>\n\t<quorvconfig>\n\t\t<hls value="1"/>\n\t</quorvconfig>\n'));
  // The screen's gear button opens the page.
  await cdp.eval("$('#screen-ku [data-action=setting]').click(); 1");
  await cdp.waitEval(`(function(){ var f = ${frame('kusetting')}; return !!(f && f.contentWindow.SettingPage && f.contentWindow.SettingPage.ready); })()`, 30000, 'the settings page');
  const FIELDS = ['SceneDetail', 'RenderScaleNew', 'ImageQuality', 'WaterQuality', 'SkyQuality', 'SeaOfClouds', 'Vignetting', 'Picture', 'Mode', 'ModeScale', 'UIScale', 'hls'];
  const shown = await inFrame('kusetting', `return { tab: W.SettingPage.tab, hd: $('.hd-row').length,
    fields: ${JSON.stringify(FIELDS)}.map(function (k) { var $f = $('[iniName=' + k + ']'); return $f.length !== 1 ? 'missing' : $f.is(':checkbox') ? $f.prop('checked') : $f.val(); }) };`);
  assert.deepStrictEqual(shown, { tab: 'custom', hd: 0, fields: ['4', '4', '1', '2', '3', false, true, true, true, '0.35', '1.25', true] });
  await inFrame('kusetting', `$('[iniName=SkyQuality]').val('2').trigger('change'); $('[iniName=ModeScale]').val('0.8').trigger('change');
    $('[iniName=Vignetting]').prop('checked', false).trigger('change'); $('[iniName=hls]').prop('checked', false).trigger('change');
    $('#save').click(); return 1;`);
  await closedLayer('kusetting');
  const text = fs.readFileSync(settingsXml, 'utf8');
  assert.deepStrictEqual(['SkyQuality', 'ModeScale', 'Vignetting', 'hls', 'UIScale', 'Picture', 'Mode', 'WaterQuality', 'SceneDetail'].map((k) => valueOf(text, k)),
    ['2', '0.8', '0', '0', '1.25', '1', '1', '2', '4'], text);
  // Keys the file did not have are not written with the fields' defaults.
  assert.deepStrictEqual(['Open', 'RenderLevel', 'Gamma', 'PredownloadNew'].map((k) => valueOf(text, k)), [null, null, null, null], text);
  assert.deepStrictEqual(cdp.errors, []);
});

test('settings page: leaving fluid level 3 warns; turning the pre-download off asks, and a cancel keeps it on', async () => {
  write(settingsXml, xml({ ...PERF_LOW, RarirEffect: 3 }, '\t<quorvconfig>\n\t\t<PredownloadNew value="1"/>\n\t</quorvconfig>\n'));
  await cdp.eval("$('#screen-ku [data-action=setting]').click(); 1");
  await cdp.waitEval(`(function(){ var f = ${frame('kusetting')}; return !!(f && f.contentWindow.SettingPage && f.contentWindow.SettingPage.ready); })()`, 30000, 'the settings page');
  assert.deepStrictEqual(await inFrame('kusetting', "return [$('[iniName=RarirEffect]').val(), $('[iniName=PredownloadNew]').prop('checked')];"), ['3', true]);
  const texts = () => cdp.eval("$('.model .model-body').map(function(){ return this.innerHTML; }).get()");
  await inFrame('kusetting', "$('[iniName=RarirEffect]').trigger('focus').val('2').trigger('change'); return 1;");
  assert.deepStrictEqual(await texts(), ['注意：此修改将强制开启流体效果显示，如果场景中有流体表现会导致画面卡顿。']);
  await cdp.eval("$('.model .model-close').click(); 1");
  await cdp.waitEval('Model.count() === 0', 5000, 'the warning closed');
  // Between other levels: no warning.
  await inFrame('kusetting', "$('[iniName=RarirEffect]').trigger('focus').val('1').trigger('change'); return 1;");
  assert.deepStrictEqual(await texts(), []);
  await inFrame('kusetting', "$('[iniName=PredownloadNew]').prop('checked', false).trigger('change'); return 1;");
  assert.deepStrictEqual(await texts(), ['当前操作会关闭游戏补丁预下载功能，<br>将会无法体验更加快捷的游戏更新体验。<br>您确定关闭吗？']);
  await cdp.eval("$('.model .model-buttons .btn[data-type=cancel]').click(); 1");
  await cdp.waitEval('Model.count() === 0', 5000, 'the question closed');
  assert.strictEqual(await inFrame('kusetting', "return $('[iniName=PredownloadNew]').prop('checked');"), true);
  // Confirmed, it stays off.
  await inFrame('kusetting', "$('[iniName=PredownloadNew]').prop('checked', false).trigger('change'); return 1;");
  await cdp.eval("$('.model .model-buttons .btn[data-type=ok]').click(); 1");
  await cdp.waitEval('Model.count() === 0', 5000, 'the question answered');
  assert.strictEqual(await inFrame('kusetting', "return $('[iniName=PredownloadNew]').prop('checked');"), false);
  await inFrame('kusetting', "$('.layer-close').click(); return 1;");
  await closedLayer('kusetting');
  assert.deepStrictEqual(cdp.errors, []);
});

// A file without a quality level: the page picks the preset of the machine's
// suitable level (0 lowest to 4 highest, the main page's preset order).
test('settings page: a file without a level opens on the preset of the machine\'s suitable level, windowed', async () => {
  write(settingsXml, xml({ RenderLevel: 2 }, '\t<Display>\n\t\t<FullScreen value="1"/>\n\t</Display>\n'));
  const level = Number(await cdp.eval('new Promise(function (r) { ku.CalcSuitConfigure().then(function (l) { r(l); }); })', true));
  assert.ok(level >= 0 && level <= 4, String(level));
  const want = await cdp.eval(`[kuUtil.fastConfigMap[${level}].name, String(kuUtil.fastConfigMap[${level}].Graphics.Shadow)]`);
  assert.strictEqual(want[0], ['PERF_LOWEST', 'PERF_LOW', 'PERF_MIDDLE', 'PERF_HIGH', 'PERF_HIGHEST'][level]);
  await cdp.eval("$('#screen-ku [data-action=setting]')[0].click(); 1");
  await cdp.waitEval(`(function(){ var f = ${frame('kusetting')}; return !!(f && f.contentWindow.SettingPage && f.contentWindow.SettingPage.ready); })()`, 30000, 'the settings page');
  await waitFor(async () => (await inFrame('kusetting', 'return W.SettingPage.tab;')) === want[0], 10000, 'the suitable preset')
    .catch(async (e) => { throw new Error(e.message + ' ' + await inFrame('kusetting', 'return W.SettingPage.tab;')); });
  assert.deepStrictEqual(await inFrame('kusetting', "return [$('.setting-tab.selected').attr('data-tab'), $('[iniName=Shadow]').val(), $('[iniName=FullScreen]').prop('checked')];"),
    [want[0], want[1], false]);
  await inFrame('kusetting', "$('.layer-close').click(); return 1;");
  await closedLayer('kusetting');
  assert.deepStrictEqual(cdp.errors, []);
});

// ---- the manual patch page and the editor's install page -----------------------

const row = (date, name, size) => `<tr><td>${date}</td><td><a href="https://dl.quill-marsh.example/patch/${name}.zip">${name}</a></td><td>${size}</td></tr>`;

test('patch page: the list runs from the newest patch down to the one from the installed version, that one included', async () => {
  const page = '<html><body><table><tr><th>日期</th><th>补丁</th><th>大小</th></tr>' +
    row('2026-12-09', '01-02-03-04-06_01-02-03-04-07', '30MB') + row('2026-12-02', '01-02-03-04-05_01-02-03-04-06', '20MB') +
    row('2026-11-25', '01-02-03-04-04_01-02-03-04-05', '10MB') + '</table></body></html>';
  await control('POST', '/_put', { kind: 'www', path: '/download/patchlist.html', text: page });
  await openLayer('../kuhtml/patch.html?game=ku&type=update', 'kupatch', "$('.patch-versions').text() !== '' || !$('.patch-state .retry').hasClass('hidden')");
  const shown = await inFrame('kupatch', `return { versions: $('.patch-versions').text(),
    rows: $('.patch-list .list-row').map(function(){ return $(this).find('.patch-date').text() + '|' + $(this).find('.patch-link').text() + '|' + $(this).find('.patch-size').text(); }).get() };`);
  assert.deepStrictEqual(shown, {
    versions: '当前的客户端版本 01-02-03-04-05，最新版本 01-02-03-04-07',
    rows: ['2026-12-09|01-02-03-04-06_01-02-03-04-07|30MB', '2026-12-02|01-02-03-04-05_01-02-03-04-06|20MB']
  });
  await inFrame('kupatch', "$('.layer-close').click(); return 1;");
  await closedLayer('kupatch');
});

test('a script call that cannot answer fails at once with the reason; the editor install page gets its folder', async () => {
  const r = await cdp.eval(`new Promise(function (resolve) {
    var t0 = Date.now(), out = {};
    util.$exec('kutevx.GetRecommandedDriver', lua.MAIN_THREAD, []).then(function () { out.missing = 'answered'; }, function (a, b) { out.missing = [a, String(b)]; })
      .always(function () { out.ms = Date.now() - t0; resolve(out); });
  })`, true);
  assert.strictEqual(r.missing[0], 'lua error', JSON.stringify(r));
  assert.match(r.missing[1], /kutevx/);
  assert.ok(r.ms < 5000, JSON.stringify(r));
  // The editor goes into the main game's folder.
  await cdp.eval("LayerManager.show('../html/install.html?game=kutev'); 1");
  await cdp.waitEval(`(function(){ var f = document.querySelector('iframe.install-frame'); if (!f || !f.contentWindow.jQuery) return false;
    var d = f.contentWindow.document; return !!(d.body && d.body.classList.contains('install-ready') && f.contentWindow.jQuery('#install-path').val()); })()`,
    20000, 'the editor folder');
  assert.strictEqual(await cdp.eval("document.querySelector('iframe.install-frame').contentWindow.jQuery('#install-path').val()"), HOME);
  await cdp.eval("LayerManager.hide(document.querySelector('iframe.install-frame').src); 1");
});

test('settings page of the mini client: its high-definition line follows the presets, and the lowest quality turns it off and locks it', async (t) => {
  // The mini client's screen, shown, starts its update: the updater here
  // answers the main game only, so the mini client's would wait for it and
  // then say so; the case ends that update with the mini client's removal.
  // The updater itself stays a while.
  t.after(updaterEnded);
  write(settingsXml, xml(PERF_LOW, '\t<Display>\n\t\t<FullScreen value="0"/>\n\t</Display>\n\t<MicroEnd>\n\t\t<Open value="1"/>\n\t</MicroEnd>\n'));
  // The mini client in the list, in the game home (as a scan adds it).
  await cdp.eval(`Game.checkAndAdd('kumini'); Launcher.get('kumini').initer.done(function () { Launcher.get('kumini').setPath(${JSON.stringify(HOME)}, 10); }); 1`);
  await cdp.waitEval("!!Launcher.get('kumini') && !!Launcher.get('kumini').gamePath", 30000, 'the mini client');
  try {
    assert.ok(await cdp.eval("$('#game-list .game-item[data-game=kumini]').click().length === 1"));
    await cdp.eval("$('#screen-kumini [data-action=setting]').click(); 1");
    await cdp.waitEval(`(function(){ var f = ${frame('kusetting')}; return !!(f && f.contentWindow.SettingPage && f.contentWindow.SettingPage.ready); })()`, 30000, 'the settings page');
    const hd = () => inFrame('kusetting', "var $o = $('.hd-row [iniName=Open]'); return [W.SettingPage.code, $o.length, $o.prop('checked'), $o.prop('disabled')];");
    assert.deepStrictEqual(await hd(), ['kumini', 1, true, false]);
    const cases = [
      ['the lowest preset', "$('.setting-tab[data-tab=PERF_LOWEST]').click();", ['kumini', 1, false, true]],
      ['a high preset', "$('.setting-tab[data-tab=PERF_HIGH]').click();", ['kumini', 1, true, false]],
      ['the lowest scene detail on the custom tab', "$('[iniName=SceneDetail]').val('5').trigger('change');", ['kumini', 1, false, true]],
      ['a higher scene detail', "$('[iniName=SceneDetail]').val('3').trigger('change'); $('[iniName=Open]').prop('checked', true).trigger('change');", ['kumini', 1, true, false]]
    ];
    for (const [what, act, want] of cases) {
      await inFrame('kusetting', act + ' return 1;');
      assert.deepStrictEqual(await hd(), want, what);
    }
    await inFrame('kusetting', "$('#save').click(); return 1;");
    await closedLayer('kusetting');
    const text = fs.readFileSync(settingsXml, 'utf8');
    assert.deepStrictEqual(['SceneDetail', 'Open'].map((k) => valueOf(text, k)), ['3', '1'], text);
  } finally {
    // Off the list, the mini client waits on its updater no more (its update
    // is never answered here: the updater double answers the main game).
    await cdp.waitEval("!!Launcher.get('kumini').flags.responseTimer", 30000, 'the mini client\'s update waiting on its updater');
    const waiting = await cdp.eval(`(function(){ var f = Launcher.get('kumini').flags, was = [!!f.responseTimer];
      Game.checkAndDelete('kumini'); return was.concat([f.responseTimer, f.pingTimer]); })()`);
    assert.deepStrictEqual(waiting, [true, null, null]);
  }
  assert.deepStrictEqual(cdp.errors, []);
});

test('the editor\'s installation on the P2P line drawn by the weights takes the backup line', async (t) => {
  // The installation runs the updater, which stays a while once stopped.
  t.after(updaterEnded);
  write(path.join(root.dir, 'services', 'files', 'wcx/ChannelDefine.json'), '{"r2uvadirod": 1}');
  try {
    // The editor's install page, as its screen's install button opens it.
    await cdp.eval("LayerManager.show('../html/install.html?game=kutev'); 1");
    await cdp.waitEval(`(function(){ var f = document.querySelector('iframe.install-frame'); if (!f || !f.contentWindow.jQuery) return false;
      var d = f.contentWindow.document; return !!(d.body && d.body.classList.contains('install-ready') && f.contentWindow.jQuery('#install-path').val()); })()`,
      20000, 'the editor install page');
    await cdp.eval(`(function (w) { var $ = w.jQuery; $('#agree').prop('checked', true).trigger('change'); w.document.getElementById('install-start').click(); return 1; })(document.querySelector('iframe.install-frame').contentWindow)`);
    await cdp.waitEval("!!Installer.getConfig('kutev') && Installer.getConfig('kutev').channel !== ''", 30000, 'the download line');
    assert.strictEqual(await cdp.eval("Installer.getConfig('kutev').channel"), 'cdn');
  } finally {
    await cdp.eval("if (Installer.getConfig('kutev')) Installer.stop('kutev', {}); 1");
    fs.rmSync(path.join(root.dir, 'services', 'files', 'wcx/ChannelDefine.json'), { force: true });
  }
});
