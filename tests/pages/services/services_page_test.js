// The page services of the main page in the real launcher (offscreen, test
// mode) against the services double (signed hot patches, the timestamp
// service) and the game program doubles in a game home: a slow JS hot patch
// and the work waiting for it, a planted patch address, the launcher's own
// update held while a game updates, links to the system browser, the step
// after a game start, the repair confirmation and the page statistics.
// Waits of 5 s and more run on a fake clock; the natives that would leave
// the test (system browser, quit, minimise, the launcher's own update) are
// recorded in the Lua workers instead.
//   node --experimental-websocket services_page_test.js <source dir> <launcher> <game double>
'use strict';
const { test } = require('../kit/cases');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { builtRoot, demoGameHome, writeFile: write, waitFor, startServices, serviceControl, gameDoubles, fakeClockScript, seenRepairNotice, keepLauncherState, gamePrograms: kitGamePrograms,
  programsEnded } = require('../kit/launcher');

const [source, launcher, gameDouble] = process.argv.slice(2);
const BASE = 'http://quill-marsh/ui/';
const HOME = 'D:\\Games\\Wcx\\';
const PATCH_DELAY = 15;

const root = builtRoot(launcher, gameDouble);
if (!root) return;

const { bin, make: makeDemoHome } = demoGameHome(root, gameDouble);
const { steer } = gameDoubles(bin);

let services, cdp, revision, hotPatchKey;
const control = (route, body, method) =>
  serviceControl(services, method || (body === undefined ? 'GET' : 'POST'), route, body, { anyStatus: true });

function makeHome(files) {
  makeDemoHome();
  steer('wcx_patcher.exe', 'stay', '20000');
  steer('wcx_patcher.exe', 'reports', '1 100 100 {"text":"success"}');
  write(path.join(files, 'wcx/ChannelDefine.json'), '{"yunfan": 1}');
  write(path.join(files, 'wcx/CDNDefine.json'), '{"com": 1}');
}

// Natives that would leave the test are recorded per worker; QM_ANS holds
// the answers a case steers (nil: the real function).
const HOOKS = {
  0: ['QuitApplication', 'MinimizeWindow', 'ku.IsGameRunning', 'ku.IsMapEditorRunning', 'util.GetGPUDriverDate'],
  1: ['util.SelfUpdate', 'util.UpdateToHires'],
  2: ['util.ShellExecute']
};
const hookText = (names) => `QM_REC = QM_REC or {}
  QM_ANS = QM_ANS or {}
  for _, name in ipairs({${names.map((n) => JSON.stringify(n)).join(',')}}) do
    local t, parts = _G, {}
    for p in name:gmatch("[^.]+") do parts[#parts + 1] = p end
    for i = 1, #parts - 1 do t[parts[i]] = t[parts[i]] or {}; t = t[parts[i]] end
    local orig = t[parts[#parts]]
    t[parts[#parts]] = function(...)
      local s = {}
      for i = 1, select("#", ...) do s[#s + 1] = tostring((select(i, ...))) end
      QM_REC[#QM_REC + 1] = name .. "(" .. table.concat(s, "|") .. ")"
      local a = QM_ANS[name]
      if type(a) == "function" then return a(orig, ...) end
      if a ~= nil then return a end
      return orig(...)
    end
  end
  QM_ANS["QuitApplication"] = true
  QM_ANS["MinimizeWindow"] = true
  -- Addresses stop here; programs (the game's updater) start for real.
  QM_ANS["util.ShellExecute"] = function(orig, op, app, ...)
    if type(app) == "string" and not app:find("^[A-Za-z]:\\\\") then return true end
    return orig(op, app, ...)
  end
  QM_ANS["util.UpdateToHires"] = false
  QM_SU_FOUND = false
  QM_ANS["util.SelfUpdate"] = function(orig, apply) if apply then return true end return QM_SU_FOUND end
  function QmRec() return table.concat(QM_REC, "\\30") end
  function QmClear() QM_REC = {} return true end`;
const lua = (worker, code) => cdp.eval(`new Promise(function(r){ lua.runLuaCode(${worker}, ${JSON.stringify(code)}, function(){ r(1); }); })`, true);
const recorded = (worker) => cdp.eval(`new Promise(function(r){ util.$exec('QmRec', ${worker}, []).then(function(t){ r(t ? String(t).split('\\x1e') : []); }, function(){ r(['failed']); }); })`, true);
const clearRec = (worker) => cdp.eval(`new Promise(function(r){ util.$exec('QmClear', ${worker}, []).always(function(){ r(1); }); })`, true);
const answer = (worker, name, value) => lua(worker, `QM_ANS[${JSON.stringify(name)}] = ${value}`);

// Timers of 5 s and more of the page services wait on a fake clock. Its now
// moves only with advance: on a busy machine the real time between setting a
// timer and advancing would otherwise bring it due early.
const FAKE_CLOCK = fakeClockScript('util.dom.clock', { from: 5000, frozen: true });
const advance = (ms) => cdp.eval(`window.__fake.advance(${ms})`);
const dialogs = () => cdp.eval("$('.model:not(.tip) .model-body').map(function(){ return this.textContent; }).get()");
const dialogButton = (text) => cdp.eval(`(function(){
  var b = $('.model .model-buttons .btn').filter(function(){ return $(this).text() === ${JSON.stringify(text)}; }).first();
  if (!b.length) return false; b.click(); return true; })()`);
const closeDialogs = () => cdp.eval("(function(){ var n = 0; while ($('.model .model-close').length && n < 10) { $('.model .model-close').first().click(); ++n; } return n; })()");
const gathered = () => cdp.eval('window.__gathered.slice()');

// The hot patch of the launcher's revision as the double serves it.
const goodPatch = () => control('/_hotpatch', { revision, lua: `--${revision} page services test\n`,
  js: `/*${revision}*/\nwindow.__hotPatched = (window.__hotPatched || 0) + 1;\n` });
const holdPatch = () => control('/_scenario', { path: '/xt/vrb/' + revision, mode: 'hold', seconds: 180 });

// The game's programs of this root that run.
const gamePrograms = () => kitGamePrograms(root);

// The launcher as the cases find it: the main page with the natives that
// would leave the test recorded, the fake clock and the gather recorder,
// its start-up settled. opt.held: the JS patch's answer is held at the
// double until the case lets it through, and the start-up is the case's.
async function startLauncher(opt) {
  opt = opt || {};
  if (root.child) await root.stop();
  root.writeSettings('[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\nHotPatchPublicKey=' + hotPatchKey + '\r\n');
  // A start-up slower than PATCH_DELAY (a busy machine) must not find the
  // patch already in: the hold is up before the launcher starts when the
  // revision is known, else as soon as the hot-patch thread names it.
  if (opt.held && revision) await holdPatch();
  const logged = root.log().length;
  cdp = await root.start(['--url=' + BASE + 'html/main.html', '--ku-home-dir=' + HOME, '--qm-delay-hot-patch=' + PATCH_DELAY],
    { QM_SERVICE_HOSTS: services.address, QM_SERVICE_CA_FILE: services.ca });
  // The patch of the launcher's revision is published while the hot-patch thread waits.
  const known = revision;
  revision = await waitFor(async () => (/hot patch thread starts for revision (\d+)/.exec(root.log().slice(known ? 0 : logged)) || [])[1], 30000, 'the hot-patch thread');
  if (opt.held && !known) await holdPatch();
  await goodPatch();
  await cdp.send('Runtime.enable');
  // Not the whole start-up: the cases begin while the hot patch, held back
  // PATCH_DELAY s from the launcher's start (and at the double if held), is
  // still on its way.
  await cdp.waitEval('!!window.mainReady', 60000, 'the main page ready');
  await cdp.noGuides();
  for (const w of Object.keys(HOOKS)) await lua(Number(w), hookText(HOOKS[w]));
  await cdp.eval(FAKE_CLOCK);
  await cdp.eval(`(function(){ window.__gathered = []; var add = Gather.addOne;
    Gather.addOne = function (l) { window.__gathered.push(String(l)); return add.apply(this, arguments); }; return 1; })()`);
  if (opt.held) return;
  // The start-up settled: the main game checked (its one-time notice seen)
  // and the launcher's own update check answered.
  await cdp.waitEval("Launcher.get('ku') && Launcher.get('ku').state() === 'ready'", 40000, 'the main game ready');
  await seenRepairNotice(cdp);
  await cdp.waitEval("util.session.get('vrb.selfUpdated') === '1'", 60000, 'the start-up check');
  // The updater the start pinged leaves once it has answered.
  await waitFor(async () => !gamePrograms().length, 30000, 'the updater gone').catch(() => {});
}

keepLauncherState(test, root, { cdp: () => cdp, bin, services: () => services });

test.before(async () => {
  const state = path.join(root.dir, 'services');
  services = await startServices(source, state);
  makeHome(path.join(state, 'files'));
  // The double makes its hot-patch key at the first call; the launcher gets it as its setting.
  hotPatchKey = JSON.parse(await control('/_hotpatch', { revision: '1', lua: '--1\n', js: '/*1*/\n' })).public_key;
  await startLauncher();
});
test.after(async () => {
  if (root.child) await root.stop();
  if (services) services.child.kill('SIGTERM');
  root.remove();
});

// ---- (gaps-i) the start-up's work that waits for the hot patch -------------
// The main page queues its start-up work for the hot patch with a limit of
// 20 s: the local game scan (its time stored in "vrb.scannedGame") and the
// launcher's own update check. With the patch held at the double, the work
// runs once the limit has passed, not before; the patch coming in later
// does not run it again. One story on a launcher started for it.
const selfUpdateCalls = async () => (await recorded(1)).filter((l) => /^util\.SelfUpdate\(/.test(l));
test('a slow hot patch: the start-up\'s work and work queued for it with a 20 s limit run once, at the limit; the vetted patch loads in every page and does not run the start-up\'s work again', async (t) => {
  t.after(() => control('/_scenario?path=' + encodeURIComponent('/xt/vrb/' + revision), undefined, 'DELETE'));
  await startLauncher({ held: true });
  // The scan runs once a week: an earlier start's record of it is taken
  // away (before the 20 s limit) so that this start's work scans.
  assert.deepStrictEqual(await selfUpdateCalls(), [], 'the start-up\'s work ran before the case could begin');
  await cdp.eval("util.config.remove('vrb.scannedGame'); 1");
  let scannedAt = 0;
  await t.test('the start-up\'s work queued for the hot patch runs once its 20 s limit has passed while the patch is held', async () => {
    const SCANNED = "/^\\[(\\d+)\\]/.exec(String(util.config.get('vrb.scannedGame', '') || ''))";
    // (The store may still hold the scan's time of an earlier start.)
    await cdp.waitEval(`!!${SCANNED} && Number(${SCANNED}[1]) >= performance.timing.navigationStart && !!util.session.get('vrb.selfUpdated')`, 90000, 'the queued work');
    assert.strictEqual(await cdp.eval('util.dom.patchPromise.state()'), 'pending', 'the patch came in although held');
    scannedAt = Number(await cdp.eval(`${SCANNED}[1]`));
    const pageStart = await cdp.eval('performance.timing.navigationStart');
    assert.ok(scannedAt - pageStart >= 20000, 'the scan ran ' + (scannedAt - pageStart) + ' ms after the page started');
    await waitFor(async () => (await selfUpdateCalls()).length > 0, 10000, 'the update check');
    assert.deepStrictEqual(await selfUpdateCalls(), ['util.SelfUpdate(false)']);
    assert.strictEqual(await cdp.eval("String(util.session.get('vrb.selfUpdated'))"), '1');
  });

  await t.test('a slow hot patch: work queued for it with a 20 s limit runs once, at the limit; the vetted patch loads in every page', async () => {
    assert.strictEqual(await cdp.eval('util.dom.patchPromise.state()'), 'pending', 'the patch should still be on its way');
    await cdp.eval("window.__ran = 0; util.dom.doOnPatch(function () { window.__ran++; }, 20); 1");
    await advance(19900);
    assert.strictEqual(await cdp.eval('window.__ran'), 0);
    await advance(100);
    assert.strictEqual(await cdp.eval('window.__ran'), 1);
    assert.strictEqual(await cdp.eval('util.dom.patchPromise.state()'), 'pending', 'the patch came in although held');
    await control('/_scenario', undefined, 'DELETE');
    await cdp.waitEval('window.__hotPatched === 1', 60000, 'the JS hot patch loaded');
    assert.strictEqual(await cdp.eval('util.dom.patchPromise.state()'), 'resolved');
    assert.strictEqual(await cdp.eval('window.__ran'), 1, 'the queued work ran a second time');
    const addr = `http://quill-marsh-cache/hotpatch/${revision}.js`;
    assert.strictEqual(await cdp.eval("util.session.get('vrb.hotPatchJSUrl')"), addr);
    assert.deepStrictEqual(await cdp.eval("[].slice.call(document.querySelectorAll('script[src*=hotpatch]')).map(function(s){ return s.src; })"), [addr]);
    assert.match(root.log(), /js hot patch \d+ is ready/);
    // Once the patch is in, queued work runs at once.
    assert.strictEqual(await cdp.eval("(function(){ var n = 0; util.dom.doOnPatch(function () { n++; }, 20); return n; })()"), 1);

    // Addresses planted in the page's storage are never loaded: a layer page takes the launcher's answer.
    await cdp.eval("util.session.set('vrb.hotPatchJSUrl', 'https://evil.example/p.js'); util.config.set('vrb.hotPatchJSUrl', 'javascript:top.__pwn=1'); LayerManager.show('../html/about.html'); 1");
    const inLayer = (expr) => cdp.eval(`(function(f){ return f && f.contentWindow ? (function(window, document){ return (${expr}); })(f.contentWindow, f.contentDocument) : undefined; })(document.querySelector('iframe[data-layer=about]'))`);
    await waitFor(() => inLayer('window.__hotPatched === 1'), 30000, 'the patch in the layer page');
    assert.deepStrictEqual(await inLayer("[].slice.call(document.querySelectorAll('script[src]')).map(function(s){ return s.src; }).filter(function(s){ return /hotpatch|evil/.test(s); })"), [addr]);
    assert.strictEqual(await cdp.eval('window.__pwn'), undefined);
    await cdp.eval("LayerManager.hide('../html/about.html'); util.config.remove('vrb.hotPatchJSUrl'); 1");
  });

  // The patch is in now (the step before): the start-up's work did not run again.
  await t.test('the start-up\'s work queued for the hot patch does not run again when the patch comes in', async () => {
    assert.strictEqual(await cdp.eval('util.dom.patchPromise.state()'), 'resolved');
    assert.strictEqual(await cdp.eval("util.config.get('vrb.scannedGame')").then((v) => Number(/^\[(\d+)\]/.exec(String(v))[1])), scannedAt);
    assert.deepStrictEqual(await selfUpdateCalls(), ['util.SelfUpdate(false)']);
  });
});

test('a launcher update found while the game updates shows only after the update ends, checked every 10 s', async (t) => {
  t.after(async () => {
    steer('wcx_patcher.exe', 'reports', '1 100 100 {"text":"success"}');
    await lua(1, 'QM_SU_FOUND = false');
    // The game's new patch opened the bulletin: back to the main page.
    await cdp.eval('LayerManager.hideAll(); 1');
    await cdp.waitEval('LayerManager.all().length === 0', 5000, 'the main page');
    // The update's updater leaves once it has reported.
    await programsEnded(root, ['wcx_patcher.exe'], 60000);
  });
  await cdp.waitEval("Launcher.get('ku') && Launcher.get('ku').state() === 'ready'", 40000, 'the main game ready');
  await seenRepairNotice(cdp);
  // The start-up check (no new version) is over.
  await cdp.waitEval("util.session.get('vrb.selfUpdated') === '1'", 60000, 'the start-up check');
  await clearRec(1);
  await lua(1, 'QM_SU_FOUND = true');
  // The game updates for a few seconds (the updater reports progress, then success).
  steer('wcx_patcher.exe', 'reports', Array(60).fill('0 30 0 正在下载').concat(['1 100 100 {"text":"success"}']).join('\n'));
  await cdp.eval("util.session.remove('ku.PatchDone'); $('#screen-ku [data-action=restart]').click(); 1");
  await cdp.waitEval("Launcher.get('ku').flags.updating === 1", 10000, 'the game updating');
  await cdp.eval("util.session.remove('vrb.selfUpdated'); window.__vrb = 'pending'; util.dom.vrbUpdate().then(function (v) { window.__vrb = 'resolved ' + v; }, function (why) { window.__vrb = 'rejected ' + why; }); 1");
  await waitFor(async () => (await recorded(1)).includes('util.SelfUpdate(false)'), 10000, 'the check');
  await cdp.waitEval("util.session.get('vrb.selfUpdated') === '2'", 5000, 'the answer kept');
  const TEXT = '游戏平台发现重要版本，5秒内将重启以完成更新。';
  assert.ok(!(await dialogs()).includes(TEXT));
  await advance(10000);
  assert.strictEqual(await cdp.eval("Launcher.get('ku').flags.updating"), 1, 'the update should still run');
  assert.ok(!(await dialogs()).includes(TEXT), 'shown while the game updates');
  await cdp.waitEval("Launcher.get('ku').state() === 'ready'", 40000, 'the update over');
  assert.ok(!(await dialogs()).includes(TEXT), 'shown before the next check');
  await advance(10000);
  assert.deepStrictEqual(await dialogs(), [TEXT]);
  assert.strictEqual(await cdp.eval('window.__vrb'), 'pending');
  // Nobody answers: it applies 5 s later.
  await advance(5000);
  await waitFor(async () => (await recorded(1)).includes('util.SelfUpdate(true)'), 10000, 'the update applied');
  assert.strictEqual(await cdp.eval('window.__vrb'), 'rejected selfUpdate');
  assert.ok((await gathered()).includes('selfUpdate=2'));
  await cdp.waitEval("$('.model:not(.tip)').length === 0", 5000, 'the dialog closed');
  // A second call in this window answers from the session.
  assert.strictEqual(await cdp.eval("new Promise(function(r){ util.dom.vrbUpdate().then(r, function(){ r('rejected'); }); })", true), 2);
  await lua(1, 'QM_SU_FOUND = false');
});

test('links: outside addresses go to the system browser as http(s) only, the page never navigates', async () => {
  await clearRec(2);
  const before = await cdp.eval('location.href');
  // [markup attribute, value, modifier, what the system browser gets]
  const CASES = [
    ['href', '//www.quill-marsh.example/news/1.html', null, 'http://www.quill-marsh.example/news/1.html'],
    ['href', 'javascript:top.__pwn=1', null, null],
    ['href', 'javascript://%0atop.__pwn=2', null, null],
    ['href', 'file:///etc/passwd', null, null],
    ['href', 'other.html', null, null],
    ['href', 'https://www.quill-marsh.example/a?b=1&c=2', 'shiftKey', null],
    ['href', 'https://www.quill-marsh.example/a?b=1&c=2', 'ctrlKey', null],
    ['lref', '//bbs.quill-marsh.example/t/9', null, 'http://bbs.quill-marsh.example/t/9'],
    ['href', 'https://www.quill-marsh.example/a?b=1&c=2', null, 'https://www.quill-marsh.example/a?b=1&c=2']
  ];
  for (const [attr, value, mod] of CASES) {
    await cdp.eval(`(function(){ var a = document.createElement(${attr === 'lref' ? "'span'" : "'a'"});
      a.setAttribute(${JSON.stringify(attr)}, ${JSON.stringify(value)}); a.textContent = 'x'; document.body.appendChild(a);
      var init = { bubbles: true, cancelable: true, button: 0 }; ${mod ? `init.${mod} = true;` : ''}
      a.dispatchEvent(new MouseEvent('click', init)); a.remove(); return 1; })()`);
  }
  const want = CASES.filter((c) => c[3]).map((c) => `util.ShellExecute(open|${c[3]}||)`);
  // Everything handed to the system except local programs.
  const opened = async () => (await recorded(2)).filter((l) => !/^util\.ShellExecute\([^|]*\|[A-Za-z]:\\/.test(l));
  await waitFor(async () => (await opened()).length >= want.length, 10000, 'the opened addresses');
  await new Promise((r) => setTimeout(r, 300));
  assert.deepStrictEqual(await opened(), want);
  assert.strictEqual(await cdp.eval('location.href'), before);
  assert.strictEqual(await cdp.eval('window.__pwn'), undefined);
  assert.strictEqual(await cdp.eval("Launcher.get('ku').state()"), 'ready', 'the page was reloaded');
});

test('after a game starts: exit or minimise by the preference, and the offer to exit automatically', async () => {
  assert.deepStrictEqual(await dialogs(), []);
  // [preference, rem.skipExitTip, native called, offer shown]
  const CASES = [
    ['loginScheme<1>exitOnLaunch<1>', null, 'QuitApplication(false)', false],
    ['loginScheme<1>', '1', 'MinimizeWindow()', false],
    ['loginScheme<1>', null, 'MinimizeWindow()', true]
  ];
  const OFFER = '启动游戏后可自动退出启动器，您需要设置吗？';
  for (const [pref, skip, native, offer] of CASES) {
    await clearRec(0);
    await cdp.eval(`util.config.set('vrb.preference', ${JSON.stringify(pref)}); util.config.set('rem.skipExitTip', ${JSON.stringify(skip)}); window.__gathered.length = 0; 1`);
    await cdp.eval('util.dom.onLaunch(0); 1');
    await waitFor(async () => (await recorded(0)).some((l) => /^(QuitApplication|MinimizeWindow)\(/.test(l)), 10000, 'the native call');
    await new Promise((r) => setTimeout(r, 1500));
    const rec = (await recorded(0)).filter((l) => /^(QuitApplication|MinimizeWindow)\(/.test(l));
    assert.deepStrictEqual(rec, [native], pref);
    assert.strictEqual((await dialogs()).includes(OFFER), offer, pref);
    if (native.startsWith('Quit')) assert.ok((await gathered()).includes('vrbShutdown=1'));
  }
  // The remember box is ticked: taking the offer sets the preference and never asks again.
  assert.ok(await dialogButton('自动退出'));
  assert.strictEqual(await cdp.eval("util.config.get('vrb.preference')"), 'loginScheme<1>exitOnLaunch<1>');
  assert.strictEqual(await cdp.eval("util.config.get('rem.skipExitTip')"), '1');
  assert.ok((await gathered()).includes('exitOnLaunch=on'));
});

test('repair: the confirmation names the game, a running game or editor refuses, an old driver asks first', async () => {
  const CONFIRM = (name, long) => `一旦开始${name}修复，在完成修复前请不要中断修复，否则可能造成${name}无法正常启动。您确定要进行${name}修复吗？` +
    (long ? '(预计需要半小时，请耐心等待)' : '');
  await answer(0, 'util.GetGPUDriverDate', '""');
  const old = new Date(Date.now() - 200 * 24 * 3600 * 1000);
  const p2 = (n) => String(n).padStart(2, '0');
  const oldText = `${old.getUTCFullYear()}${p2(old.getUTCMonth() + 1)}${p2(old.getUTCDate())}000000.000000+000`;
  // [how, steered answers, dialog text]
  const CASES = [
    ['button', {}, CONFIRM('雾川行', true)],
    ['kup', {}, CONFIRM('遇见雾川行', false)],
    ['button', { 'ku.IsGameRunning': 'true' }, '游戏正在运行！'],
    ['button', { 'ku.IsMapEditorRunning': 'true' }, '编辑器正在运行，无法进行游戏修复，请您关闭编辑器后再进行修复！'],
    ['button', { 'util.GetGPUDriverDate': JSON.stringify(oldText) }, '检测到您的显卡驱动已超过180天未更新']
  ];
  for (const [how, answers, text] of CASES) {
    for (const [k, v] of Object.entries(answers)) await answer(0, k, v);
    if (how === 'button') await cdp.eval("$('#screen-ku [data-action=repair]').click(); 1");
    else await cdp.eval(`util.dom.repair(${JSON.stringify(how)}); 1`);
    await cdp.waitEval("$('.model:not(.tip)').length > 0", 35000, 'a dialog for ' + text);
    const shown = await dialogs();
    assert.strictEqual(shown.length, 1, JSON.stringify(shown));
    assert.ok(shown[0].startsWith(text), shown[0]);
    if (text.startsWith('检测到')) {
      // Going on from the driver advice leads to the confirmation; cancelling it starts nothing.
      assert.ok(await dialogButton('继续修复'));
      await cdp.waitEval(`$('.model:not(.tip) .model-body').text() === ${JSON.stringify(CONFIRM('雾川行', true))}`, 5000, 'the confirmation');
    }
    await closeDialogs();
    for (const k of Object.keys(answers)) await answer(0, k, k === 'util.GetGPUDriverDate' ? '""' : 'nil');
  }
  assert.strictEqual(await cdp.eval("Launcher.get('ku').flags.repairing"), 0);
  // An updating game is refused on the screen before anything is asked.
  await cdp.eval("Launcher.get('ku').flags.updating = 1; $('#screen-ku [data-action=repair]').click(); Launcher.get('ku').flags.updating = 2; 1");
  assert.deepStrictEqual(await dialogs(), ['游戏正在更新中！']);
  await closeDialogs();
});

test('page statistics: each changed position is recorded once, with the game for the main page and the picker', async () => {
  // A new patch in an earlier case opened the bulletin: back to the main page first.
  await cdp.eval('LayerManager.hideAll(); 1');
  await cdp.waitEval("LayerManager.all().length === 0 && !$('#top-bar').hasClass('notMain')", 5000, 'the main page');
  await cdp.eval('window.__gathered.length = 0; 1');
  const positions = async () => (await gathered()).filter((l) => l.startsWith('curPosition='));
  // [action, position recorded, header marked notMain]
  const CASES = [
    ["LayerManager.show('../html/about.html')", 'curPosition=about', true],
    ["LayerManager.hide('../html/about.html')", 'curPosition=kumain', false],
    ["LayerManager.show('../html/server.html?game=ku', { fullScreen: true })", 'curPosition=kuserver', false],
    ["util.dom.playCG('../video/none.mp4')", 'curPosition=video', true],
    ["LayerManager.hide(LayerManager.all().filter(function(l){ return l.id === 'player'; })[0])", 'curPosition=kuserver', false],
    ["LayerManager.hide('../html/server.html?game=ku')", 'curPosition=kumain', false]
  ];
  let n = 0;
  for (const [action, line, notMain] of CASES) {
    await cdp.eval(action + '; 1');
    ++n;
    await waitFor(async () => (await positions()).length >= n, 5000, line);
    assert.strictEqual((await positions())[n - 1], line);
    assert.strictEqual(await cdp.eval("$('#top-bar').hasClass('notMain')"), notMain, line);
  }
  // An unchanged position is not recorded again.
  await cdp.eval("util.dom.outer.onchange('game'); util.dom.outer.onchange('page'); 1");
  await new Promise((r) => setTimeout(r, 200));
  assert.strictEqual((await positions()).length, CASES.length);
});

// ---- script errors (a start of its own) ------------------------------------
test('an in-house start with the switch "qm-resource-folder": script errors stay here; a faulty hot patch\'s error shows its dialog, "复 制" copies the detail and "关 闭" closes it; the high-resolution offer follows the start-up check', async (t) => {
  // The other cases run on the main page of an outside start with the sound patch.
  t.after(() => startLauncher());
  await root.stop();
  // The revision's patch now fails in the main page; the in-house build host serves it.
  const key = JSON.parse(await control('/_hotpatch', { revision, lua: `--${revision}\n`,
    js: `/*${revision}*/\nwindow.__hotPatched = (window.__hotPatched || 0) + 1;\nif (window === window.top) throw new Error('patch fault');\n` })).public_key;
  // A high-resolution build of the launcher on the in-house build host, and
  // a screen of 3840 pixels (the offscreen platform's screen file): the
  // start's check finds it.
  const tree = path.join(root.dir, 'hires-tree');
  fs.rmSync(tree, { recursive: true, force: true });
  write(path.join(tree, 'out/Release/Quillmarsh.exe'), 'the high-resolution build\n');
  const update = JSON.parse(await control('/_selfupdate', { version: '2.0.81725', cef: '3.1650.1564', tree, flavour: 'hi',
    updater: path.join(source, 'tests/services/updater_double.py') }));
  const screens = path.join(root.dir, 'screens.json');
  write(screens, JSON.stringify({ screens: [{ name: 'big', x: 0, y: 0, width: 3840, height: 2160, logicalDpi: 96, logicalBaseDpi: 96, dpr: 1 }] }));
  root.writeSettings('[Global]\r\nIsInInner=1\r\nNoDownloadPatcher=1\r\nHotPatchPublicKey=' + key + '\r\nUpdatePublicKey=' + update.public_key + '\r\n');
  // The resource folder the switch names is the installation's own (the
  // default), so the pages and scripts stay the shipped ones.
  cdp = await root.start(['--url=' + BASE + 'html/main.html', '--ku-home-dir=' + HOME, '--qm-resource-folder=' + root.dir,
    '--qm-delay-hot-patch=' + PATCH_DELAY], { QM_SERVICE_HOSTS: services.address, QM_SERVICE_CA_FILE: services.ca,
    QT_QPA_PLATFORM: 'offscreen:configfile=' + screens });
  await cdp.send('Runtime.enable');
  await cdp.waitEval('!!window.mainReady', 60000, 'the main page ready');
  await cdp.noGuides();
  // The start-up check of the launcher's own update waits for the patch; the
  // high-resolution check is the scripts' own, only its applying (which
  // would quit for the updater) is recorded.
  for (const w of Object.keys(HOOKS)) await lua(Number(w), hookText(HOOKS[w]));
  await answer(1, 'util.UpdateToHires', 'function(orig, apply, ...) if apply then return true end return orig(apply, ...) end');
  await cdp.waitEval("util.config.get('fe.NO_DUMP_JS_ERR') == 1", 30000, 'the developer hook\'s key');
  // Other start-up dialogs are closed until the script error's shows.
  const ERR = '发生脚本错误！', HIRES = '有高分辨率版本可用，是否立即切换？(若暂不切换，后续可在系统设置内切换至高分辨率版本)';
  await waitFor(async () => {
    const d = await dialogs();
    if (d.some((t) => t.indexOf(ERR) === 0)) return true;
    if (d.length && d[0] !== HIRES) await cdp.eval("$('.model:not(.tip) .model-close').first().click(), 1");
    return false;
  }, 90000, 'the script error dialog').catch(async (e) => { throw new Error(e.message + ' ' + JSON.stringify(await dialogs()) + ' ' + root.log().slice(-1500)); });
  await cdp.waitEval('window.__hotPatched === 1', 5000, 'the patch ran');
  const shown = await cdp.eval(`(function(){ var $d = $('.model:not(.tip)').first();
    return { title: $d.find('.model-body h3').text(), detail: $d.find('.js-err').val(),
             buttons: $d.find('.model-buttons .btn').map(function(){ return $(this).text(); }).get() }; })()`);
  assert.strictEqual(shown.title, ERR);
  assert.match(shown.detail, /^(Script error\.|Uncaught Error: patch fault) \(/);
  assert.deepStrictEqual(shown.buttons, ['关 闭', '复 制']);
  // Real clicks on the dialog's buttons.
  const clickButton = async (text) => {
    const at = await cdp.eval(`(function(){ var b = $('.model:not(.tip) .model-buttons .btn').filter(function(){ return $(this).text() === ${JSON.stringify(text)}; })[0];
      if (!b) return null; var r = b.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`);
    assert.ok(at, 'no button ' + text);
    for (const type of ['mousePressed', 'mouseReleased']) await cdp.send('Input.dispatchMouseEvent', { type, x: at.x, y: at.y, button: 'left', clickCount: 1 });
  };
  // What the page puts on the clipboard, as the copy event sees it.
  await cdp.eval(`window.__copied = []; document.addEventListener('copy', function (e) {
    var t = e.target; window.__copied.push(t && t.value !== undefined ? t.value.slice(t.selectionStart, t.selectionEnd) : String(document.getSelection())); }, true); 1`);
  await clickButton('复 制');
  await cdp.waitEval("$('.model.tip').text().indexOf('错误信息已复制，请发给前端同学进行排查。') >= 0", 5000, 'the copied tip');
  assert.deepStrictEqual(await cdp.eval('window.__copied'), [shown.detail]);
  assert.ok((await dialogs()).some((t) => t.indexOf(ERR) === 0), 'the dialog stays after copying');
  await clickButton('关 闭');
  await cdp.waitEval(`!$('.model:not(.tip) .model-body').filter(function(){ return $(this).text().indexOf(${JSON.stringify(ERR)}) === 0; }).length`, 5000, 'the dialog closed');
  // The switch's key kept the error from the script-error queue.
  const queued = await cdp.eval(`new Promise(function (r) { var out = [];
    (function next(n) { util.$exec('stp.DrainScriptError', 0, []).then(function (info, detail) {
      if (info === undefined || info === null || info === '' || n > 50) return r(out);
      out.push(String(info) + ' ' + String(detail)); next(n + 1); }, function () { r(out); }); })(0); })`, true);
  assert.deepStrictEqual(queued.filter((q) => /Script error|patch fault/.test(q)), []);

  // The high-resolution offer, once the game's start-up update is over:
  // "不再提示" ticked and "确 定" switches and is remembered.
  await waitFor(async () => {
    const d = await dialogs();
    if (d.includes(HIRES)) return true;
    if (d.length) await cdp.eval("$('.model:not(.tip) .model-close').first().click(), 1");
    return false;
  }, 90000, 'the high-resolution offer').catch(async (e) => { throw new Error(e.message + ' ' + JSON.stringify(await dialogs())); });
  assert.strictEqual(await cdp.eval("util.session.get('showSwitchToHires')"), '1');
  assert.strictEqual(await cdp.eval("util.config.get('ku.ignoreUpdateToHires')"), undefined);
  // The scripts' own check answered it: the screen is a high-resolution one,
  // and the build was fetched from the in-house build host.
  assert.ok((await recorded(1)).includes('util.UpdateToHires(false|false)'));
  assert.match(root.log(), /switching to hi res/);
  assert.ok(fs.existsSync(path.join(root.cache, 'update/out/Release/Quillmarsh.exe')), 'the high-resolution build prepared');
  assert.ok(await cdp.eval("(function(){ var b = $('.model:not(.tip) .model-remember input[type=checkbox]')[0]; if (!b) return false; if (!b.checked) b.click(); return b.checked; })()"), 'the remember box');
  assert.ok(await dialogButton('确 定'));
  await waitFor(async () => (await recorded(1)).includes('util.UpdateToHires(true|false)'), 10000, 'the switch applied')
    .catch(async (e) => { throw new Error(e.message + ' ' + JSON.stringify(await recorded(1))); });
  assert.strictEqual(await cdp.eval("util.config.get('ku.ignoreUpdateToHires')"), '1');
});
