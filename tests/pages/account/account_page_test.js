// The account shown in the main page's header and what a new player meets at
// start, in the real launcher (offscreen, test mode) against the services
// double and the game program doubles. One launcher root is started several
// times, so the page store goes through the browser's storage on disk: the
// preference record as shipped, an anonymous start and signing in from the
// header and from the multi-account warning, the system menu against the FAQ,
// the news block without a news page, the crash self-check with nothing to
// report, and stored game lists read at the next start.
//   node --experimental-websocket account_page_test.js <source dir> <launcher> <game double>
'use strict';
const { test } = require('../kit/cases');
const assert = require('node:assert');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { Root, builtRoot, demoGameHome, writeFile: write, startServices, serviceControl, gameDoubles, waitFor, seenRepairNotice, keepLauncherState, gamePrograms: kitGamePrograms, servicesKept } =
  require('../kit/launcher');

const [source, launcher, gameDouble] = process.argv.slice(2);
const MAIN = 'http://quill-marsh/ui/html/main.html';
const HOME = 'D:\\Games\\Wcx\\';
const DEMO = 'demo@quill-marsh.example';
const DEMO_PASSWORD = 'marsh-demo-2024';
const DEMO_DIGEST = crypto.createHash('md5').update(DEMO_PASSWORD).digest('hex');
const INITIAL_PREFERENCE = 'loginScheme<1>exitOnLaunch<1>';

const root = builtRoot(launcher, gameDouble);
if (!root) return;

const { bin, make: makeDemoHome } = demoGameHome(root, gameDouble);
const { steer } = gameDoubles(bin);
let services, cdp;
const control = (route, body) => serviceControl(services, 'POST', route, body);

function makeHome() {
  makeDemoHome();
  // The updater stays to answer the launcher's ping and start order (it
  // leaves once it has answered), as a real one does; one that ends at once
  // leaves every start with the 30 s answer timeout and its alert.
  steer('wcx_patcher.exe', 'stay', '20000');
  steer('wcx_patcher.exe', 'reports', '1 100 100 {"text":"success"}');
}

// Page-side recorders: gather lines and "loginUid" events of this window.
const RECORD = `(function(){
  if (window.__recording) return 1;
  window.__recording = true; window.__gathered = []; window.__uids = [];
  var add = Gather.addOne;
  Gather.addOne = function (l) { window.__gathered.push(String(l)); return add.apply(this, arguments); };
  $(window).on('loginUid', function (e, d) { window.__uids.push(d); });
  return 1; })()`;

async function start(opt) {
  opt = opt || {};
  root.writeSettings('[Global]\r\nIsInInner=' + (opt.inner ? 1 : 0) + '\r\nNoDownloadPatcher=1\r\n');
  cdp = await root.start(['--url=' + MAIN + (opt.query || ''), '--ku-home-dir=' + HOME].concat(opt.args || []), { QM_SERVICE_HOSTS: services.address, QM_SERVICE_CA_FILE: services.ca });
  await cdp.send('Runtime.enable');
  await cdp.startupDone(60000, 'the main page ready');
  await cdp.eval(RECORD);
  // The main game's first check ends with the one-time repair notice; these tests are not about it.
  await cdp.waitEval("!!Launcher.get('ku') && Launcher.get('ku').flags.updating === 2", 40000, 'the main game checked').catch(() => {});
  await seenRepairNotice(cdp);
  // The updater the start pinged leaves once it has answered.
  await waitFor(async () => !gamePrograms().length, 30000, 'the updater gone').catch(() => {});
}
async function restart(opt) { await root.stop(); await start(opt); }
// The game's programs of this root that run.
const gamePrograms = () => kitGamePrograms(root);
const keepServices = (t) => servicesKept(t, services);

const frame = (id) => `document.querySelector('iframe[data-layer="${id}"]')`;
const win = (id) => `${frame(id)}.contentWindow`;
const inFrame = (id, body) => cdp.eval(`(function(W){ var $ = W.jQuery; ${body} })(${win(id)})`);
const closed = (id) => cdp.waitEval(`!${frame(id)} && !LayerManager.find(${JSON.stringify(id)})`, 20000, id + ' closed');
// Waits until a layer's page has loaded and its ready expression holds (W, $).
const loaded = (id, readyExpr) => cdp.waitEval(`(function(){ var f = ${frame(id)}; if (!f) return false; var W = f.contentWindow, $ = W.jQuery;
  return !!(W.jQuery && W.document.readyState === 'complete' && (${readyExpr || 'true'})); })()`, 30000, 'the ' + id + ' page');
const signedIn = () => cdp.eval('util.config.getSignInAccount()');
// The header's account area as the player sees it.
const header = () => cdp.eval(`(function(){ var $b = $('#top-bar .vrb-account');
  return { text: $b.children(':visible').map(function(){ return $(this).text(); }).get(),
           tip: $b.find('.account-login').attr('title') || '', action: $b.find('.account-login').attr('data-action') || '' }; })()`);
const dialogs = () => cdp.eval("$('.model:not(.tip)').map(function(){ return { text: $(this).find('.model-body').text(), " +
  "buttons: $(this).find('.model-buttons .btn').map(function(){ return $(this).text(); }).get() }; }).get()");
const dialogButton = (text) => cdp.eval(`(function(){
  var b = [].slice.call(document.querySelectorAll('.model .model-buttons .btn')).filter(function(x){ return x.textContent === ${JSON.stringify(text)}; })[0];
  if (!b) return false; b.click(); return true; })()`);

// The embedded login page: types the demo account and presses the button.
const LW = win('login');
async function signInOnLoginPage() {
  await loaded('login', 'W.Login && W.Login.ready');
  await cdp.eval(`(function(){ var $ = ${LW}.jQuery;
    $('#username').val(${JSON.stringify(DEMO)}).trigger('input');
    $('#password').val(${JSON.stringify(DEMO_PASSWORD)}).trigger('input');
    if (!$('#agree').prop('checked')) $('#agree').prop('checked', true).trigger('change');
    $('#login-submit').click(); return 1; })()`);
  await closed('login');
}

// The demo account signed in through the system menu's "切换账号" (there
// signed in or not).
async function signInFromMenu() {
  await cdp.eval("$('.qm-menu').remove(); $('#top-bar [data-action=menu]').click(); $('.qm-menu li[data-action=login]').click(); $('.qm-menu').remove(); 1");
  await signInOnLoginPage();
  await cdp.waitEval(`$('#top-bar .vrb-account .account-uid').text() === ${JSON.stringify(DEMO)}`, 10000, 'the user id shown');
}

keepLauncherState(test, root, { cdp: () => cdp, bin, services: () => services });

test.before(async () => {
  services = await startServices(source, path.join(root.dir, 'services'));
  makeHome();
  // The publisher's link page of the phone editions.
  write(path.join(root.dir, 'services/files/site/vrb/ku_download_link.html'),
    '<div class="yujian"><a href="https://m.quill-marsh.example/kup.ipa">i</a><a href="https://m.quill-marsh.example/kup.apk">a</a></div>' +
    '<div class="xiazhong"><a href="javascript:alert(1)">i</a><a href="https://m.quill-marsh.example/kuob.apk">a</a></div>');
  await start();
});
test.after(async () => {
  if (root.child) await root.stop();
  if (services) services.child.kill('SIGTERM');
  root.remove();
});

test('defaults as shipped: the first start stores the initial preference; the page shows it and "确 定" changes nothing', async () => {
  // A start on the page store as the first start left it (the signed-in
  // account is the window's own, so a case before may have changed it).
  await restart();
  assert.strictEqual(await cdp.eval("util.config.get('vrb.preference')"), INITIAL_PREFERENCE);
  // The stored scheme is "sign in inside the game": no login page at start.
  assert.strictEqual(await signedIn(), 'ANONYMOUS');
  assert.strictEqual(await cdp.eval(`!!${frame('login')}`), false);
  await cdp.eval("uiEvents.preference(); 1");
  await loaded('preference', 'W.Preference && W.Preference.ready');
  const shown = await inFrame('preference', "return { login: $('input[name=loginScheme]:checked').val(), exit: $('input[name=exitOnLaunch]').prop('checked') };");
  assert.deepStrictEqual(shown, { login: '1', exit: true });
  await inFrame('preference', "$('#ok').click(); return 1;");
  await closed('preference');
  const pref = await cdp.eval("util.config.get('vrb.preference')");
  assert.match(pref, /loginScheme<1>/);
  assert.match(pref, /exitOnLaunch<1>/);
  const changed = (await cdp.eval('window.__gathered')).filter((l) => /^(loginScheme|exitOnLaunch)=/.test(l));
  assert.deepStrictEqual(changed, []);
});

test('anonymous and signed-in display: "您尚未登录" signs in from the header, the user id shows and "loginUid" is raised; the multi-account warning and both its buttons', async () => {
  // Anonymous: the text, its tip, the control that leads to sign-in, the account retrieval.
  assert.deepStrictEqual(await header(), { text: ['您尚未登录', '找回账号'], tip: '点击切换账号登录', action: 'login' });
  // The "loginUid" events of this case.
  await cdp.eval('window.__uids = []; 1');
  assert.deepStrictEqual(await cdp.eval('window.__uids'), []);

  // The account action warns first; the cross and "继 续".
  const WARNING = '您尚未登录，为保证您的账号安全，请确定是否在未登录情况下使用多开功能。';
  await cdp.eval("$('#screen-ku [data-action=account]').click(); 1");
  assert.deepStrictEqual(await dialogs(), [{ text: WARNING, buttons: ['继 续', '登 录'] }]);
  await cdp.eval("$('.model .model-close').click(); 1");
  assert.deepStrictEqual(await dialogs(), []);
  assert.strictEqual(await cdp.eval("!!LayerManager.find('account')"), false);
  await cdp.eval("$('#screen-ku [data-action=account]').click(); 1");
  assert.ok(await dialogButton('继 续'));
  await loaded('account');
  assert.strictEqual(await cdp.eval("util.session.get('vrb.skipAnonymousWarn')"), '1');
  await cdp.eval("LayerManager.hide('../html/account.html'); 1");
  await closed('account');
  // Remembered for this window: no second warning.
  await cdp.eval("$('#screen-ku [data-action=account]').click(); 1");
  assert.deepStrictEqual(await dialogs(), []);
  await loaded('account');
  await cdp.eval("LayerManager.hide('../html/account.html'); 1");
  await closed('account');

  // Signing in from the header's control: the embedded login page.
  await cdp.eval("$('#top-bar .vrb-account .account-login').click(); 1");
  await signInOnLoginPage();
  assert.strictEqual(await signedIn(), DEMO + ':' + DEMO_DIGEST);
  await cdp.waitEval(`$('#top-bar .vrb-account .account-uid').text() === ${JSON.stringify(DEMO)}`, 10000, 'the user id shown');
  assert.deepStrictEqual((await header()).text, [DEMO]);
  assert.deepStrictEqual(await cdp.eval('window.__uids'), [{ account: DEMO }]);
  // Signed in: the account page opens at once; the menu offers signing out.
  await cdp.eval("$('#screen-ku [data-action=account]').click(); 1");
  assert.deepStrictEqual(await dialogs(), []);
  await loaded('account');
  await cdp.eval("LayerManager.hide('../html/account.html'); 1");
  await closed('account');

  // Signed out and continued without an account: "登 录" of the warning signs
  // in first, then the account page opens.
  await cdp.eval("uiEvents.logout(); 1");
  await loaded('login', 'W.Login && W.Login.ready');
  await cdp.eval(`${LW}.jQuery('#skip-login').click(); 1`);
  await closed('login');
  assert.strictEqual(await signedIn(), 'ANONYMOUS');
  assert.deepStrictEqual((await header()).text, ['您尚未登录', '找回账号']);
  await cdp.eval("util.session.remove('vrb.skipAnonymousWarn'); $('#screen-ku [data-action=account]').click(); 1");
  assert.deepStrictEqual((await dialogs()).map((d) => d.text), [WARNING]);
  assert.ok(await dialogButton('登 录'));
  await signInOnLoginPage();
  await loaded('account');
  await cdp.waitEval(`$('#top-bar .vrb-account .account-uid').text() === ${JSON.stringify(DEMO)}`, 10000, 'the user id shown again');
  assert.deepStrictEqual(await cdp.eval('window.__uids'), [{ account: DEMO }, { account: DEMO }]);
  await cdp.eval("LayerManager.hide('../html/account.html'); 1");
  await closed('account');
});

// The system menu's entries as [action, text].
const menuEntries = () => cdp.eval(`(function(){ $('#top-bar [data-action=menu]').click();
  var out = $('.qm-menu li').map(function(){ return [[$(this).attr('data-action'), $(this).text()]]; }).get();
  $('.qm-menu').remove(); return out; })()`);

test('the system menu holds its entries and every menu entry an edition FAQ names is there', async () => {
  await signInFromMenu();
  const signedInMenu = await menuEntries();
  assert.deepStrictEqual(signedInMenu, [['preference', '系统设置'], ['login', '切换账号'], ['logout', '退出登录'], ['bulletin', '更新公告'],
    ['feedback', '意见反馈'], ['about', '关于我们'], ['exit', '退出']]);
  // Every entry is an action of the page.
  assert.deepStrictEqual(await cdp.eval(`${JSON.stringify(signedInMenu.map((e) => e[0]))}.filter(function (a) { return typeof uiEvents[a] !== 'function'; })`), []);
  const names = signedInMenu.map((e) => e[1]);
  for (const edition of ['ku', 'kudno', 'kumini', 'kup']) {
    const id = edition + 'faq';
    await cdp.eval(`LayerManager.show('../${edition}html/faq.html'); 1`);
    await loaded(id, 'W.Faq && W.Faq.ready');
    const faq = await inFrame(id, "return { text: $('.faq').text(), links: $('a[data-faq]').map(function(){ return $(this).attr('data-faq'); }).get() };");
    // "菜单 … “entry”": the quoted names after a mention of the menu.
    const named = [];
    for (const sentence of faq.text.split(/[。；\n]/)) {
      if (sentence.indexOf('菜单') < 0) continue;
      for (const m of sentence.slice(sentence.indexOf('菜单')).matchAll(/“([^”]+)”/g)) named.push(m[1]);
    }
    assert.ok(named.length > 0, edition + ': the FAQ names menu entries');
    for (const n of named.filter((n) => n !== '默认登录方式' && n !== '确 定' && n !== '您尚未登录'))
      assert.ok(names.includes(n), edition + ': the FAQ names “' + n + '”, which the menu does not hold');
    assert.ok(!/崩溃自检/.test(faq.text), edition + ': no way to a tool the player may not have');
    for (const l of faq.links) assert.ok(['repair', 'diagnose', 'update', 'feedback'].includes(l), edition + ': link ' + l);
    await cdp.eval(`LayerManager.hide('../${edition}html/faq.html'); 1`);
    await closed(id);
  }
  // Anonymous: no sign-out entry.
  await cdp.eval("util.config.setSignInAccount('ANONYMOUS'); showAccount(); 1");
  assert.deepStrictEqual((await menuEntries()).map((e) => e[0]), ['preference', 'login', 'bulletin', 'feedback', 'about', 'exit']);
  // A failed automatic sign-in marks the player; the next account change clears the mark.
  const WARN = '账号登录校验失败，请重新登录';
  await cdp.eval(`util.session.set('vrb.userWarn', ${JSON.stringify(WARN)}); $(window).trigger('userWarn', { text: ${JSON.stringify(WARN)} }); 1`);
  assert.strictEqual(await cdp.eval("$('#top-bar .vrb-account .user-warn').attr('data-tip-text')"), WARN);
  await cdp.eval('Auth.onGlpChange(null); 1');
  assert.strictEqual(await cdp.eval("$('#top-bar .vrb-account .user-warn').length"), 0);
  assert.deepStrictEqual((await header()).text, ['您尚未登录', '找回账号']);
});

test('news without a news page: "更多" stays hidden and expanding opens nothing', async () => {
  await cdp.waitEval("util.dom.news.hasPrompt('ku').state() === 'resolved'", 30000, 'the news page asked');
  assert.deepStrictEqual(await cdp.eval("$('#game-screens .news-more').map(function(){ return $(this).hasClass('hidden'); }).get()"),
    await cdp.eval("$('#game-screens .game-screen').map(function(){ return true; }).get()"));
  const why = await cdp.eval("new Promise(function (r) { util.dom.expandNews('ku').then(function () { r('opened'); }, r); })", true);
  assert.strictEqual(why, 'NO_PROMPT_PAGE');
  await cdp.eval("uiEvents.prompt({ currentTarget: $('#screen-ku .news-more')[0] }); 1");
  assert.deepStrictEqual(await cdp.eval("({ layer: !!LayerManager.find('kuprompt'), frames: $('#screen-ku .screen-local iframe').length, hidden: $('#screen-ku .news-carousel').hasClass('hidden') })"),
    { layer: false, frames: 0, hidden: false });
});

test('crash self-check: nothing to report is an answer, not a failure; a tool that cannot run is', async () => {
  const run = async (game) => {
    await cdp.eval(`LayerManager.show('../html/crash.html?game=${game}'); 1`);
    await loaded('crash', 'W.Crash');
    await inFrame('crash', "$('#crash-start').click(); return 1;");
    await cdp.waitEval(`${win('crash')}.jQuery('.crash-end').length === 1`, 30000, 'the check done');
    const r = await inFrame('crash', "return { lines: $('.crash-result').children().map(function(){ return $(this).text(); }).get(), red: $('.crash-result .RED').length };");
    await inFrame('crash', "$('.layer-close').click(); return 1;");
    await closed('crash');
    return r;
  };
  const { calls } = gameDoubles(bin);
  const analyses = () => calls('ClientRepair.exe').filter((c) => c.argv.includes('-analyze_dump')).length;
  const NOTHING = { lines: ['崩溃自检结果', '崩溃自检检测结果：暂无可以提供的崩溃建议', '检测完毕'], red: 0 };
  // The main game's folder, no crash advice from its tool: with the folder
  // the tool writes its advice to, and as a fresh install leaves the game
  // (no crash yet, so no artist/res; the tool makes no folder).
  steer('ClientRepair.exe', 'advice', null);
  const before = analyses();
  assert.deepStrictEqual(await run('ku'), NOTHING);
  assert.strictEqual(analyses(), before + 1);
  const artist = path.join(bin, '../../../artist');
  fs.rmSync(artist, { recursive: true, force: true });
  assert.deepStrictEqual(await run('ku'), NOTHING);
  assert.strictEqual(analyses(), before + 2);
  assert.ok(fs.existsSync(path.join(artist, 'res')));
  // A game without a folder: nothing to analyse, no tool started.
  assert.strictEqual(await cdp.eval("!!(Launcher.get('kup') && Launcher.get('kup').gamePath) || !!util.config.getGameDir('kup')"), false);
  assert.deepStrictEqual(await run('kup'), NOTHING);
  assert.strictEqual(analyses(), before + 2);
  // The tool missing from the folder: the check failed, in red.
  const tool = path.join(bin, 'ClientRepair.exe');
  fs.renameSync(tool, tool + '.away');
  try {
    assert.deepStrictEqual(await run('ku'), { lines: ['崩溃自检结果', '执行崩溃自检失败，请稍后重试', '检测完毕'], red: 2 });
  } finally { fs.renameSync(tool + '.away', tool); }
});

test('stored game lists at the next start: the companion, the boxed edition and the editor are added back (a table of cases)', async () => {
  const cases = [
    { stored: 'ku,kup', set: {}, list: 'ku,kup,kuob,kutev', screens: ['ku', 'kup', 'kuob', 'kutev'] },
    { stored: 'ku', set: { dumpEditor: '1' }, list: 'ku,kup,kuob', screens: ['ku', 'kup', 'kuob'] },
    // The tidal edition keeps the three out of its window, not out of the list.
    { stored: 'kudno,ku', set: { 'vrb.lastExitGame': 'kudno' }, list: 'kudno,ku,kup,kuob,kutev', screens: ['kudno', 'ku'] },
    // The main game left at the bottom (as an edition upgrade used to leave it) leads again.
    { stored: 'kup,kuob,kutev,ku', set: {}, list: 'ku,kup,kuob,kutev', screens: ['ku', 'kup', 'kuob', 'kutev'] }
  ];
  for (const c of cases) {
    await cdp.eval(`(function(){ util.config.remove('dumpEditor'); util.config.set('vrb.lastExitGame', 'ku');
      util.config.set('vrb.installedGame', ${JSON.stringify(c.stored)});
      var s = ${JSON.stringify(c.set)}; Object.keys(s).forEach(function (k) { util.config.set(k, s[k]); }); return 1; })()`);
    await restart();
    const got = await cdp.eval("({ list: util.config.get('vrb.installedGame'), screens: $('#game-screens .game-screen').map(function(){ return $(this).attr('data-game'); }).get(), " +
      "items: $('#game-list .game-item').map(function(){ return $(this).attr('data-game'); }).get() })");
    assert.deepStrictEqual(got, { list: c.list, screens: c.screens, items: c.screens }, JSON.stringify(c));
  }
  // The preference stored at the first start is read at every later one: no login page.
  assert.strictEqual(await cdp.eval("util.config.get('vrb.preference')").then((p) => /loginScheme<1>/.test(p) && /exitOnLaunch<1>/.test(p)), true);
  assert.strictEqual(await signedIn(), 'ANONYMOUS');
  assert.deepStrictEqual((await header()).text, ['您尚未登录', '找回账号']);
});

// The screen's service menu as [action, text].
const serviceMenu = (code) => cdp.eval(`(function(){ $('.qm-menu').remove(); $('#screen-${code} [data-action=service]').click();
  var out = $('.qm-menu li').map(function(){ return [[$(this).attr('data-action'), $(this).text()]]; }).get();
  $('.qm-menu').remove(); return out; })()`);

test('start-up rows: first-start marks, the main game\'s checks, the phone links, the service menu outside and inside the internal network', async () => {
  await cdp.eval("util.config.set('vrb.installedGame', 'ku,kup,kuob,kutev'); util.config.set('vrb.lastExitGame', 'ku'); 1");
  await restart();
  await cdp.waitEval("$('#screen-kup .link-ios').attr('data-href') !== undefined", 20000, 'the phone links');
  // Without ray tracing the editor's settings button goes, outside an internet cafe the benefit link
  // (by this machine's answers).
  const [rt, cafe] = await cdp.eval("new Promise(function (r) { $.when(ku.IsSupportRt(), ku.IsInternetCafe()).always(function (a, b) { r([a === true, b === true]); }); })", true);
  await cdp.waitEval(`$('#screen-kutev [data-action=setting]').hasClass('hidden') === ${!rt} && $('#screen-ku .netbar-link').hasClass('hidden') === ${!cafe}`, 20000, 'the checks answered');
  const rows = await cdp.eval(`({
    useNewServer: localStorage.getItem('useNewServer'), vrbStartup: util.session.get('vrbStartup'), kuFirstLaunch: util.config.get('kuFirstLaunch'),
    editorSetting: $('#screen-kutev [data-action=setting]').hasClass('hidden'), netbar: $('#screen-ku .netbar-link').hasClass('hidden'),
    links: ['kup', 'kuob'].map(function (c) { return [$('#screen-' + c + ' .link-ios').attr('data-href'), $('#screen-' + c + ' .link-android').attr('data-href')]; }) })`);
  assert.deepStrictEqual(rows, {
    useNewServer: '1', vrbStartup: '1', kuFirstLaunch: '1',
    editorSetting: !rt, netbar: !cafe,
    // Only https links are taken from the page.
    links: [['https://m.quill-marsh.example/kup.ipa', 'https://m.quill-marsh.example/kup.apk'], ['', 'https://m.quill-marsh.example/kuob.apk']]
  });
  // Outside the internal network (IsInInner=0 in the settings file): no crash self-check.
  assert.deepStrictEqual(await serviceMenu('ku'), [['serviceSelectDir', '选择目录'], ['serviceOpenDir', '打开目录'], ['serviceCheckNet', '网络检测'],
    ['serviceDefrag', '游戏瘦身'], ['serviceUninstall', '卸载游戏'], ['serviceFab', '意见反馈']]);
  assert.deepStrictEqual((await serviceMenu('kutev')).map((e) => e[1]), ['选择目录', '打开目录', '网络检测', '卸载程序', '意见反馈']);
  // An entry runs its action for the screen's game.
  await cdp.eval("LayerManager.__show = LayerManager.show; window.__asked = []; LayerManager.show = function (s) { __asked.push(String(s)); return { $frame: $() }; }; 1");
  await cdp.eval("$('#screen-kup [data-action=service]').click(); $('.qm-menu li[data-action=serviceFab]').click(); LayerManager.show = LayerManager.__show; 1");
  assert.deepStrictEqual(await cdp.eval('window.__asked'), ['../html/feedback.html?game=kup']);
  // Inside the internal network the crash self-check is offered.
  await restart({ inner: true });
  await cdp.waitEval("$('#screen-ku .service-menu [data-action=crashDetection]').length === 1 && !$('#screen-ku .service-menu [data-action=crashDetection]').hasClass('hidden')", 20000, 'the crash entry');
  assert.deepStrictEqual((await serviceMenu('ku')).map((e) => e[0]), ['serviceSelectDir', 'serviceOpenDir', 'serviceCheckNet', 'serviceDefrag',
    'crashDetection', 'serviceUninstall', 'serviceFab']);
});

test('sign-out puts the default avatar back (a picture of the launcher\'s own)', async () => {
  await restart();
  await cdp.eval("$('.personal-avatar').attr('src', '../css/images/img_001.png'); uiEvents.logout(); 1");
  await cdp.waitEval("$('.personal-avatar')[0].src.endsWith('/css/images/default-avatar.png') && $('.personal-avatar')[0].complete", 10000, 'the default avatar');
  assert.ok(await cdp.eval("$('.personal-avatar')[0].naturalWidth > 0"), 'the default avatar is among the resources');
  await loaded('login', 'W.Login && W.Login.ready');
  await cdp.eval(`${LW}.jQuery('#skip-login').click(); 1`);
  await closed('login');
});

test('the editor entry: "dumpEditor" shows it; a click asks, yes adds and shows the editor and the entry is gone for good', async () => {
  await cdp.eval("util.config.set('vrb.installedGame', 'ku'); util.config.set('vrb.lastExitGame', 'ku'); util.config.set('dumpEditor', '1'); 1");
  await restart();
  assert.deepStrictEqual(await cdp.eval("$('#top-bar .editor-entry').map(function(){ return [[$(this).text(), $(this).attr('title')]]; }).get()"),
    [['编辑器', '点此激活动画编辑器《镜庭绘卷》']]);
  assert.strictEqual(await cdp.eval("$('#screen-kutev').length"), 0);
  await cdp.eval("$('#top-bar .editor-entry').click(); 1");
  assert.deepStrictEqual((await dialogs()).map((d) => d.text), ['是否确认激活雾川行动画编辑器《镜庭绘卷》？']);
  assert.strictEqual(await cdp.eval("$('.model .model-body b.RED').text()"), '《镜庭绘卷》');
  assert.ok((await cdp.eval('window.__gathered')).includes('isClickEditorEnter=1'));
  // "取 消" keeps everything as it was.
  assert.ok(await dialogButton('取 消'));
  assert.strictEqual(await cdp.eval("util.config.get('dumpEditor')"), '1');
  await cdp.eval("$('#top-bar .editor-entry').click(); 1");
  assert.deepStrictEqual((await dialogs()).map((d) => d.text), ['是否确认激活雾川行动画编辑器《镜庭绘卷》？']);
  assert.ok(await dialogButton('确 定'));
  try {
    await cdp.waitEval("Game.getCurrent() === 'kutev'", 30000, 'the editor shown');
  } catch (e) {
    const state = await cdp.eval("({ current: Game.getCurrent(), locked: !!Keyboard.locked, screen: $('#screen-kutev').length, " +
      "flags: JSON.stringify((Launcher.get('ku') || {}).flags || {}) })");
    throw new Error(e.message + ': ' + JSON.stringify({ state, dialogs: await dialogs() }), { cause: e });
  }
  assert.deepStrictEqual(await cdp.eval("({ entry: $('#top-bar .editor-entry').length, dump: util.config.get('dumpEditor') || '', listed: util.config.get('vrb.installedGame').split(',').indexOf('kutev') >= 0 })"),
    { entry: 0, dump: '', listed: true });
  await restart();
  assert.deepStrictEqual(await cdp.eval("({ entry: $('#top-bar .editor-entry').length, screen: $('#screen-kutev').length })"), { entry: 0, screen: 1 });
});

test('a page address with isinner=true: no login page although the preference asks for one, and no sign-in controls in the header', async (t) => {
  // The login page the last start opens is closed as the player closes it.
  t.after(async () => {
    if (!(await cdp.eval(`!!${frame('login')}`))) return;
    await cdp.eval(`${LW}.jQuery('#skip-login').click(); 1`);
    await closed('login');
  });
  await cdp.eval("util.config.set('vrb.preference', 'loginScheme<0>exitOnLaunch<1>'); util.config.set('vrb.lastExitGame', 'ku'); 1");
  await restart({ query: '?isinner=true' });
  assert.strictEqual(await signedIn(), 'ANONYMOUS');
  assert.strictEqual(await cdp.eval(`!!${frame('login')}`), false);
  assert.deepStrictEqual(await cdp.eval("({ inner: $(document.body).hasClass('vrb-isinner'), login: $('#top-bar .vrb-account .account-login').is(':visible'), " +
    "menu: ($('#top-bar [data-action=menu]').click(), $('.qm-menu li[data-action=login]').is(':visible')) })"), { inner: true, login: false, menu: false });
  await cdp.eval("$('.qm-menu').remove(); 1");
  // The same preference without the mark: the login page opens.
  await restart();
  await loaded('login', 'W.Login && W.Login.ready');
  assert.strictEqual(await cdp.eval("$(document.body).hasClass('vrb-isinner')"), false);
});

test('a launcher inside the main game\'s folder: the game signs in ("skip=KuInner"); 3500 ms after start the service menu has no folder choice and no uninstall', async () => {
  // A root of its own whose launcher folder is the game folder.
  const inside = new Root(launcher);
  try {
    const { home: game, bin: gameBin, make } = demoGameHome(inside, gameDouble, { home: 'out/Release' });
    make({ patch: false });
    gameDoubles(gameBin).steer('wcx_patcher.exe', 'stay', '20000');
    gameDoubles(gameBin).steer('wcx_patcher.exe', 'reports', '1 100 100 {"text":"success"}');
    inside.writeSettings('[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\n');
    const args = ['--url=' + MAIN, '--ku-home-dir=' + game.replace(/\//g, '\\') + '\\'];
    const env = { QM_SERVICE_HOSTS: services.address, QM_SERVICE_CA_FILE: services.ca };
    let c = await inside.start(args, env);
    await c.send('Runtime.enable');
    await c.startupDone(60000, 'the main page ready');
    // The player asked for the launcher's sign-in.
    await c.eval("util.config.set('vrb.preference', 'loginScheme<0>exitOnLaunch<1>'); 1");
    await inside.stop();
    c = await inside.start(args, env);
    await c.send('Runtime.enable');
    await c.startupDone(60000, 'the main page ready again');
    await c.waitEval("Launcher.vrbRunInGame === 'ku' && util.config.getSignInAccount() === 'ANONYMOUS'", 30000, 'inside the game folder, signed in by the game');
    assert.strictEqual(await c.eval("!!document.querySelector('iframe[data-layer=\"login\"]')"), false);
    await c.waitEval("$('#screen-ku .service-menu li').length === 5", 10000, 'the service menu trimmed');
    assert.deepStrictEqual(await c.eval("$('#screen-ku .service-menu li').map(function(){ return $(this).attr('data-action'); }).get()"),
      ['serviceOpenDir', 'serviceCheckNet', 'serviceDefrag', 'crashDetection', 'serviceFab']);
    assert.deepStrictEqual(await c.eval("$('#screen-ku [data-action=dir]').hasClass('hidden')"), true);
  } finally {
    await inside.stop();
    inside.remove();
  }
});

// On a busy machine the folder check can answer after the 3500 ms: the
// entries then go when it answers, not never.
test('a folder check that answers after the 3500 ms still takes the folder choice and uninstall from the service menu', async () => {
  await cdp.waitEval('performance.now() - window.mainReady.at > 3700', 15000, '3500 ms after start');
  const menu = () => cdp.eval("$('#screen-ku .service-menu li').map(function(){ return $(this).attr('data-action'); }).get()");
  assert.ok((await menu()).includes('serviceSelectDir'), 'a launcher outside the game folder keeps the folder choice');
  await cdp.eval("Launcher.vrbRunInGame = null; Game.checkVRBRunInGame(true, 'ku'); 1");
  await cdp.waitEval("$('#screen-ku .service-menu li').length === 5", 10000, 'the service menu trimmed after the late answer');
  assert.deepStrictEqual(await menu(), ['serviceOpenDir', 'serviceCheckNet', 'serviceDefrag', 'crashDetection', 'serviceFab']);
});

// The gather file the launcher writes (all of it, every start of this root).
function gatherText() {
  const found = [];
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p); else if (e.name === 'gather') found.push(fs.readFileSync(p, 'latin1'));
    }
  };
  walk(root.dir);
  return found.join('\n');
}

test('a start with the switch "from-zq-launcher" records "fromZqLauncher=1" once the first patch is in; starts without it do not', async () => {
  await restart();
  await cdp.waitEval("util.dom.patchPromise && util.dom.patchPromise.state() === 'resolved'", 60000, 'the first patch');
  assert.ok(!gatherText().includes('fromZqLauncher=1'), 'recorded without the switch');
  await restart({ args: ['--from-zq-launcher'] });
  await waitFor(async () => gatherText().includes('fromZqLauncher=1'), 40000, 'fromZqLauncher=1 in the gather file');
});

test('a second start: ignored before a sign-in choice; then it records "launchAgain=1" and opens the embedded login page; the header\'s login records nothing', async () => {
  await restart();
  await cdp.waitEval("!!util.config.getSignInAccount() || !!LayerManager.find('login')", 30000, 'the sign-in choice at start');
  // In its first 3 s the running launcher still holds the start guard, and a
  // second start ends at once with 1, telling nothing: it is started again
  // until it hands over (0).
  const again = () => waitFor(async () => {
    const code = await root.startAgain([], { QM_SERVICE_HOSTS: services.address, QM_SERVICE_CA_FILE: services.ca }, 30000);
    assert.ok(code === 0 || code === 1, 'a second start ends with 0 or, while the guard is held, 1: ' + code);
    return code === 0;
  }, 40000, 'a second start that hands over');
  const state = () => cdp.eval("({ again: window.__gathered.filter(function (x) { return /^launchAgain/.test(x); }), login: (LayerManager.find('login') || {}).src || '' })");
  await cdp.eval("LayerManager.hideAll(); window.__told = 0; $(window).off('cb_MSG_CB_LAUNCH_AGAIN.t').on('cb_MSG_CB_LAUNCH_AGAIN.t', function () { window.__told++; }); 1");
  const account = await signedIn();
  // No choice yet (the start's own sign-in is still open).
  await cdp.eval("util.config.setSignInAccount(''); 1");
  await again();
  await cdp.waitEval('window.__told === 1', 20000, 'told of the second start');
  assert.deepStrictEqual(await state(), { again: [], login: '' });
  // Anonymous or signed in: the login page, and the record.
  await cdp.eval(`util.config.setSignInAccount(${JSON.stringify(account || 'ANONYMOUS')}); 1`);
  await again();
  await cdp.waitEval('window.__told === 2', 20000, 'told of the second start');
  assert.deepStrictEqual(await state(), { again: ['launchAgain=1'], login: '../html/login.html?embed=1' });
  await cdp.eval("LayerManager.hide('../html/login.html'); 1");
  await closed('login');
  // The header's control: the login page, no record.
  await cdp.eval("uiEvents.login(); 1");
  await loaded('login');
  assert.deepStrictEqual((await state()).again, ['launchAgain=1']);
  await cdp.eval("LayerManager.hide('../html/login.html'); 1");
  await closed('login');
});

test('the kudno package\'s launcher (its tag file beside the program): the list leads with kudno, the kudno screen has its upgrade button, ended when the time settings answer 404; every start records "OS="', async (t) => {
  await keepServices(t);
  const tag = path.join(path.dirname(root.exe), 'dnoTagFile.md');
  const screens = () => cdp.eval("({ list: util.config.get('vrb.installedGame'), screens: $('#game-screens .game-screen').map(function(){ return $(this).attr('data-game'); }).get().join() })");
  // Without the tag the stored list stays as it is.
  await cdp.eval("util.config.set('vrb.installedGame', 'ku,kup,kuob,kutev'); util.config.set('vrb.lastExitGame', 'ku'); 1");
  await restart();
  assert.deepStrictEqual(await screens(), { list: 'ku,kup,kuob,kutev', screens: 'ku,kup,kuob,kutev' });
  await waitFor(async () => /\]OS=\d+\.\d+\.\d+/.test(gatherText()), 20000, '"OS=" in the gather file');
  write(tag, 'dno\n');
  try {
    await restart();
    assert.deepStrictEqual(await screens(), { list: 'kudno,ku,kup,kuob,kutev', screens: 'kudno,ku,kup,kuob,kutev' });
    assert.strictEqual(await cdp.eval('Game.getIsMiniClient()'), 'kudno');
    // The services double has no time settings (404): the package has closed.
    const upgrade = () => cdp.eval(`(function(){ var $s = $('#screen-kudno'), $u = $s.find('.btn-upgrade');
      return { buttons: $u.length, action: $u.attr('data-action'), shown: !$u.hasClass('hidden'), end: $u.hasClass('end'), enddno: $s.hasClass('enddno') }; })()`);
    await cdp.waitEval("$('#screen-kudno').hasClass('enddno')", 30000, 'the time settings answered');
    assert.deepStrictEqual(await upgrade(), { buttons: 1, action: 'upgrade', shown: true, end: true, enddno: true });
    // The time settings come from the services double. A start asks for
    // them more than once (at start and after each screen's check), and
    // every answer replaces the last: the double's settings change only
    // between starts, so that all of a start's answers agree.
    // Outside every window the button is hidden.
    await control('/_servers', { timeInfos: { serverTime: 5000, timeInfos: {} } });
    await restart();
    await cdp.waitEval('!!window.dno_vrb_times', 30000, 'the time settings answered');
    assert.deepStrictEqual(await upgrade(), { buttons: 1, action: 'upgrade', shown: false, end: false, enddno: false });
    // Inside the upgrade window the button shows and opens the standard client's installation as an upgrade.
    await control('/_servers', { timeInfos: { serverTime: 5000, timeInfos: { rePackageUpgrade: { startTime: 1000, endTime: 9000 } } } });
    await restart();
    await cdp.waitEval("!!window.dno_vrb_times && !$('#screen-kudno .btn-upgrade').hasClass('hidden')", 30000, 'the upgrade window');
    assert.deepStrictEqual(await upgrade(), { buttons: 1, action: 'upgrade', shown: true, end: false, enddno: false });
    // (Not while the standard client's own update runs.)
    await cdp.waitEval("Launcher.get('ku').flags.updating !== 1", 40000, 'the standard client\'s update over');
    await cdp.eval(`window.__asked = []; LayerManager.__show = LayerManager.show;
      LayerManager.show = function (s) { window.__asked.push(String(s)); return { $frame: $() }; }; 1`);
    await cdp.eval("$('#screen-kudno .btn-upgrade').click(); LayerManager.show = LayerManager.__show; 1");
    assert.deepStrictEqual(await cdp.eval('window.__asked'), ['../html/install.html?game=ku&upgrade=1']);
  } finally {
    fs.rmSync(tag, { force: true });
    await control('/_servers', { timeInfos: null });
    await cdp.eval("util.config.set('vrb.installedGame', 'ku,kup,kuob,kutev'); util.config.set('vrb.lastExitGame', 'ku'); 1");
  }
});
