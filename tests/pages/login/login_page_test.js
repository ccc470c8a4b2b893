// The sign-in page in the real launcher (offscreen, test mode) against the
// services double's account check. One launcher root is started several
// times, so the remembered account goes through the real sealed store on
// disk: sign-out opens the page, the form's own checks, refused accounts,
// the demo account with automatic sign-in, its automatic sign-in after a
// restart, automatic sign-ins the service refuses or cannot answer, and
// sign-out forgetting the account.
//   node --experimental-websocket login_page_test.js <source dir> <launcher>
'use strict';
const { test } = require('../kit/cases');
const assert = require('node:assert');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { Root, waitFor, startServices, serviceControl, fakeClockScript, keepLauncherState } = require('../kit/launcher');

const [source, launcher] = process.argv.slice(2);
const MAIN = 'http://quill-marsh/ui/html/main.html';
const DEMO = 'demo@quill-marsh.example';
const DEMO_PASSWORD = 'marsh-demo-2024';
const DEMO_DIGEST = crypto.createHash('md5').update(DEMO_PASSWORD).digest('hex');
const md5 = (text) => crypto.createHash('md5').update(text).digest('hex');
const GUARDED = 'guarded@quill-marsh.example';
const ALT1 = 'alt1@quill-marsh.example', ALT1_PASSWORD = 'alt-one-2024';
const ALT2 = 'alt2@quill-marsh.example', ALT2_PASSWORD = 'alt-two-2024';
const CAPTCHA_ORIGIN = 'https://captcha.quill-marsh.example';
// The launcher's default captcha key (setting "CaptchaKey"), as the double knows it.
const CAPTCHA_KEY = '5f1c0e2b9a7d4c3e8b6a1f0d2c4e6a8b0d2f4a6c8e0b2d4f6a8c0e2b4d6f8a0c';
const skeyOf = (user, time) => crypto.createHash('sha1')
  .update(user + Buffer.from(CAPTCHA_KEY, 'hex').toString('latin1') + time, 'utf8').digest('hex');
// The servers of the main game, as the update host serves them.
const SERVERS = [
  'a;b;c;0;0;127.0.0.1:9101;2;清风明月;蝶恋花;201;0;0;500;x;;0',
  'a;b;c;0;0;127.0.0.1:9102;2;将进酒;蝶恋花;202;0;0;100;x;;0'
].join('\n') + '\n';

if (!fs.existsSync(launcher)) {
  test('launcher built', { skip: 'launcher not built' }, () => {});
  return;
}

const root = new Root(launcher);
let services, cdp;

// A control call to the double (loopback, its own authority).
const control = (method, route, body) => serviceControl(services, method, route, body);
const checks = async () => JSON.parse(await control('GET', '/_log')).requests
  .filter((r) => r.host === 'xq.quill-marsh.example' && r.method === 'POST')
  .map((r) => Object.fromEntries(new URLSearchParams(r.body)));

// The system's opener: a recorder on the launcher's PATH of what it is given.
const openedLines = () => {
  const f = path.join(root.dir, 'opened.txt');
  return fs.existsSync(f) ? fs.readFileSync(f, 'utf8').split('\n').filter(Boolean) : [];
};
async function start() {
  const opener = path.join(root.dir, 'opener');
  fs.mkdirSync(opener, { recursive: true });
  fs.writeFileSync(path.join(opener, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${path.join(root.dir, 'opened.txt')}'\n`, { mode: 0o755 });
  cdp = await root.start(['--url=' + MAIN], { QM_SERVICE_HOSTS: services.address, QM_SERVICE_CA_FILE: services.ca,
    PATH: opener + ':' + process.env.PATH });
  await cdp.send('Runtime.enable');
  await cdp.startupDone(60000, 'the main page ready');
}
async function restart() { await root.stop(); await start(); }

const FRAME = "document.querySelector('iframe.login-frame')";
const W = `${FRAME}.contentWindow`;
const loginShown = () => cdp.waitEval(`(function(){ var f = ${FRAME}; return !!(f && f.contentWindow.Login && f.contentWindow.Login.ready); })()`, 30000, 'the login page');
const loginGone = () => cdp.waitEval(`!${FRAME} && !LayerManager.checkExist('../html/login.html')`, 30000, 'the login page closed');
const signedIn = () => cdp.eval('util.config.getSignInAccount()');
// What the form shows.
const form = () => cdp.eval(`(function(){ var $ = ${W}.jQuery;
  return { error: $('#login-error').text(), links: $('#login-error a').length, user: $('#username').val(),
           password: $('#password').val(), busy: $('.login-box').hasClass('busy'), focus: ${W}.document.activeElement.id }; })()`);
// Types as the user would and presses the button.
const typeAndSubmit = (user, password, boxes) => cdp.eval(`(function(){ var $ = ${W}.jQuery, b = ${JSON.stringify(boxes || {})};
  $('#username').val(${JSON.stringify(user)}).trigger('input');
  $('#password').val(${JSON.stringify(password)}).trigger('input');
  ['agree', 'auto-login', 'save-password'].forEach(function (id) {
    if (b[id] !== undefined && $('#' + id).prop('checked') !== b[id]) $('#' + id).prop('checked', b[id]).trigger('change'); });
  $('#login-submit').click(); return true; })()`);
const idle = () => cdp.waitEval(`!${W}.Login.busy`, 30000, 'the check answered');

// Every file under the root, searched for a text as UTF-8 and UTF-16.
function filesHolding(text) {
  const needles = [Buffer.from(text, 'utf8'), Buffer.from(text, 'utf16le')];
  const hits = [];
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.isFile() && !/^services$/.test(path.relative(root.dir, p).split(path.sep)[0])) {
        const data = fs.readFileSync(p);
        if (needles.some((n) => data.includes(n))) hits.push(path.relative(root.dir, p));
      }
    }
  };
  walk(root.dir);
  return hits;
}

// The login page as sign-out opens it, with the double's request log emptied
// so that the checks read are the case's own; closed when the case ends.
async function loginForm(t) {
  t.after(closeLogin);
  await control('DELETE', '/_log');
  await cdp.eval('uiEvents.logout(); 1');
  await loginShown();
}
async function closeLogin() {
  await cdp.eval('LayerManager.hideAll(); 1');
  await loginGone();
}

keepLauncherState(test, root, { cdp: () => cdp, services: () => services });

test.before(async () => {
  services = await startServices(source, path.join(root.dir, 'services'));
  const list = path.join(root.dir, 'services/files/wcx/vrblist.txt');
  fs.mkdirSync(path.dirname(list), { recursive: true });
  fs.writeFileSync(list, SERVERS);
  root.writeSettings('[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\n');
  await start();
});
test.after(async () => {
  if (root.child) await root.stop();
  if (services) services.child.kill('SIGTERM');
  root.remove();
});

test('first start: the default scheme continues without signing in; sign-out from the header opens the login page', async (t) => {
  t.after(closeLogin);
  // A start on the page store as the first start left it (the signed-in
  // account is the window's own, so a case before may have changed it).
  await restart();
  assert.strictEqual(await signedIn(), 'ANONYMOUS');
  assert.strictEqual(await cdp.eval(`!!${FRAME}`), false);
  await cdp.eval('uiEvents.logout(); 1');
  await loginShown();
  assert.strictEqual(await signedIn(), '');
  assert.strictEqual(await cdp.eval(`${W}.jQuery('#skip-login').is(':visible')`), true);
});

test('the form refuses before asking the service (a table of cases)', async (t) => {
  await loginForm(t);
  const cases = [
    { user: '', password: 'x', boxes: { agree: true }, error: '账号、密码不能为空' },
    { user: DEMO, password: '', boxes: { agree: true }, error: '账号、密码不能为空' },
    { user: DEMO, password: 'x', boxes: { agree: false }, error: '请阅读确认后，勾选上方《禾川游戏隐私政策》《禾川游戏儿童个人信息保护规则及监护人须知》' },
    { user: 'not-a-mail', password: 'x', boxes: { agree: true }, error: '请输入正确的通行证账号' },
    { user: '#tester', password: 'x', boxes: { agree: true }, error: '请输入正确的通行证账号' }
  ];
  for (const c of cases) {
    await typeAndSubmit(c.user, c.password, c.boxes);
    assert.strictEqual((await form()).error, c.error, JSON.stringify(c));
  }
  assert.deepStrictEqual(await checks(), []);
});

test('refused accounts: the text of the code, the password emptied; only the digest of the typed password travels', async (t) => {
  await loginForm(t);
  const cases = [
    { user: DEMO, password: 'wrong-one', error: '密码错误，请重新输入' },
    { user: 'locked@quill-marsh.example', password: DEMO_PASSWORD, error: '您的账号已被锁定，请联系客服解决' },
    { user: 'nobody@quill-marsh.example', password: 'x<b>y', error: '用户名不存在', focus: 'username' },
    // The risk refusal links to the account centre's security check for this account.
    { user: 'throttled@quill-marsh.example', password: DEMO_PASSWORD, error: '当前登录存在风险，请进行安全验证',
      opens: 'https://aq.quill-marsh.example/security/check?user=throttled%40quill-marsh.example' }
  ];
  for (const c of cases) {
    await typeAndSubmit(c.user, c.password, { agree: true });
    await idle();
    const f = await form();
    assert.strictEqual(f.error, c.error, JSON.stringify(c));
    assert.strictEqual(f.password, '');
    assert.strictEqual(f.busy, false);
    if (c.focus) assert.strictEqual(f.focus, c.focus);
    assert.strictEqual(f.links, c.opens ? 1 : 0, JSON.stringify(c));
    if (c.opens) {
      await cdp.eval(`${W}.jQuery('#login-error a').click(), 1`);
      await waitFor(async () => openedLines().includes(c.opens), 10000, 'the security check handed to the opener');
    }
  }
  const sent = await checks();
  assert.deepStrictEqual(sent.map((s) => [s.username, s.password]), cases.map((c) =>
    [c.user, crypto.createHash('md5').update(c.password).digest('hex')]));
  assert.ok(sent.every((s) => s.nologin === undefined), 'a sign-in is not a bare check');
  assert.strictEqual(await signedIn(), '');
  assert.deepStrictEqual(cdp.errors, []);
});

// The captcha frame inside the login page, in the main page's coordinates.
const captchaCentre = () => cdp.eval(`(function(){
  var outer = ${FRAME}, inner = ${W}.document.querySelector('#captcha iframe');
  inner.scrollIntoView({ block: 'center' });
  var a = outer.getBoundingClientRect(), b = inner.getBoundingClientRect();
  return { x: a.left + b.left + b.width / 2, y: a.top + b.top + b.height / 2, w: b.width, h: b.height }; })()`);
async function clickAt(p) {
  for (const type of ['mouseMoved', 'mousePressed', 'mouseReleased']) {
    await cdp.send('Input.dispatchMouseEvent', { type, x: p.x, y: p.y, button: type === 'mouseMoved' ? 'none' : 'left', clickCount: 1 });
  }
}

test('the captcha runs in its provider\'s frame of another origin, which gets no bridge; every check carries its token and signature', async (t) => {
  await loginForm(t);
  // Checks of its own: refused accounts.
  for (const user of [DEMO, 'locked@quill-marsh.example', 'nobody@quill-marsh.example']) {
    await typeAndSubmit(user, 'wrong-one', { agree: true });
    await idle();
  }
  const src = await cdp.eval(`${W}.document.querySelector('#captcha iframe').src`);
  assert.ok(src.startsWith(CAPTCHA_ORIGIN + '/captcha/frame.html?'), src);
  // What the provider's own script sees inside the launcher.
  await cdp.waitEval(`!!${W}.Login.captcha.probe`, 20000, 'the captcha frame ready');
  assert.deepStrictEqual(await cdp.eval(`${W}.Login.captcha.probe`), {
    cefQuery: 'undefined', cefQueryCancel: 'undefined', lt: 'undefined', qt: 'undefined', topReadable: false, origin: CAPTCHA_ORIGIN });
  // No script of the provider's host runs inside a launcher page.
  assert.deepStrictEqual(await cdp.eval(`[].slice.call(${W}.document.scripts).map(function (x) { return x.src; })
    .filter(function (x) { return x.indexOf('captcha') >= 0; })`), []);
  const sent = await checks();
  assert.ok(sent.length >= 3);
  for (const c of sent) {
    assert.match(c.validate, /^[0-9a-f]{24}$/);
    assert.strictEqual(c.product, 'wcx2');
    assert.strictEqual(c.skey, skeyOf(c.username, c.time));
  }
  assert.strictEqual(new Set(sent.map((c) => c.validate)).size, sent.length, 'a token serves one check');
});

test('an account the provider challenges: the frame shows, a forged answer from another origin is ignored, the solved challenge signs in', async (t) => {
  await loginForm(t);
  await control('DELETE', '/_log');
  await typeAndSubmit(GUARDED, DEMO_PASSWORD, { agree: true, 'auto-login': false, 'save-password': true });
  await cdp.waitEval(`!${W}.jQuery('#captcha').hasClass('hidden')`, 20000, 'the challenge shown');
  // A token posted by a page of the launcher's own origin is not the provider's.
  await cdp.eval(`${W}.postMessage({ source: 'qm-captcha', type: 'token', token: 'forged' }, '*'); 1`);
  await new Promise((r) => setTimeout(r, 300));
  assert.deepStrictEqual(await checks(), []);
  assert.strictEqual(await cdp.eval(`${W}.Login.busy`), true);
  // The user solves it inside the provider's frame.
  const p = await captchaCentre();
  assert.ok(p.w > 100 && p.h > 50, JSON.stringify(p));
  await clickAt(p);
  await loginGone();
  assert.strictEqual(await signedIn(), GUARDED + ':' + DEMO_DIGEST);
  const sent = await checks();
  assert.strictEqual(sent.length, 1);
  assert.notStrictEqual(sent[0].validate, 'forged');
  // Signing out brings the login page back with its captcha frame.
  await cdp.eval('uiEvents.logout(); 1');
  await loginShown();
  await cdp.waitEval(`!!${W}.Login.captcha.probe`, 20000, 'the captcha frame ready');
});

test('a captcha provider that cannot answer fails the check before the service is asked', async (t) => {
  await loginForm(t);
  t.after(() => control('DELETE', '/_scenario'));
  await control('POST', '/_scenario', { path: '/captcha/verify', mode: 'fail', status: 502, times: 1 });
  await typeAndSubmit(DEMO, DEMO_PASSWORD, { agree: true, 'auto-login': false });
  await idle();
  assert.strictEqual((await form()).error, '网络异常，请稍后重试');
  assert.deepStrictEqual(await checks(), []);
  assert.strictEqual(await signedIn(), '');
});

test('mail suggestions: the typed name with the matching domains; arrows and Enter take one and move to the password', async (t) => {
  await loginForm(t);
  const domains = await cdp.eval(`${W}.Login.MAIL_DOMAINS`);
  assert.strictEqual(domains.length, 39);
  assert.strictEqual(new Set(domains).size, 39);
  assert.strictEqual(domains[0], 'quill-marsh.example');
  const shown = (typed) => cdp.eval(`(function(){ var $ = ${W}.jQuery;
    $('#username').val(${JSON.stringify(typed)}).trigger('input');
    return $('#mail-suggest li').map(function () { return $(this).text(); }).get(); })()`);
  const cases = [
    { typed: 'abc', count: 39, first: 'abc@quill-marsh.example' },
    { typed: 'abc@16', list: ['abc@163.com'] },
    { typed: 'abc@vip.', list: ['abc@vip.163.com', 'abc@vip.126.com', 'abc@vip.qq.com', 'abc@vip.sina.com'] },
    { typed: 'abc@sina.c', list: ['abc@sina.com', 'abc@sina.cn', 'abc@sina.com.cn'] },
    { typed: 'a<b>@Q', list: ['a<b>@quill-marsh.example', 'a<b>@qq.com'] },
    { typed: '@qq', list: [] },
    { typed: 'abc@nowhere', list: [] },
    { typed: 'abc@163.com', list: [] }
  ];
  for (const c of cases) {
    const got = await shown(c.typed);
    if (c.list) assert.deepStrictEqual(got, c.list, c.typed);
    else { assert.strictEqual(got.length, c.count, c.typed); assert.strictEqual(got[0], c.first); }
  }
  assert.strictEqual(await cdp.eval(`${W}.document.querySelector('#mail-suggest li b')`), null, 'typed text stays text');
  const key = (code) => cdp.eval(`(function(){ var $ = ${W}.jQuery; $('#username').trigger($.Event('keydown', { keyCode: ${code} })); return 1; })()`);
  await shown('abc@vip.');
  await key(40); await key(40); await key(13);
  let f = await form();
  assert.strictEqual(f.user, 'abc@vip.126.com');
  assert.strictEqual(f.focus, 'password');
  assert.strictEqual(await cdp.eval(`${W}.jQuery('#mail-suggest').hasClass('hidden')`), true);
  // The field lost its focus to the password a moment ago; its pending hide
  // must not take away what the new text shows.
  await cdp.eval(`${W}.jQuery('#username').trigger('blur'); 1`);
  await shown('xyz');
  await cdp.eval(`new Promise(function (r) { ${W}.setTimeout(function () { r(1); }, 200); })`, true);
  await key(9);
  f = await form();
  assert.strictEqual(f.user, 'xyz@quill-marsh.example');
  assert.deepStrictEqual(await checks(), [], 'Enter on a suggestion does not submit');
});

test('soft keyboard: 47 distinct keys in a new order each time, the case switch keeps the order, a key goes in at the cursor', async (t) => {
  await loginForm(t);
  const LOWER = 'abcdefghijklmnopqrstuvwxyz0123456789`-=[]\\;\',./'.split('');
  const UPPER = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ)!@#$%^&*(~_+{}|:"<>?'.split('');
  const keys = () => cdp.eval(`${W}.jQuery('#soft-keyboard .sk-key').map(function () { return this.textContent; }).get()`);
  const toggle = () => cdp.eval(`${W}.jQuery('#soft-keyboard-toggle').click(); 1`);
  await toggle();
  assert.strictEqual(await cdp.eval(`${W}.jQuery('#soft-keyboard').is(':visible')`), true);
  assert.strictEqual(await cdp.eval(`${W}.jQuery('#soft-keyboard .sk-title').text()`), '软键盘');
  const first = await keys();
  assert.strictEqual(first.length, 47);
  assert.deepStrictEqual([...first].sort(), [...LOWER].sort());
  await cdp.eval(`${W}.jQuery('#soft-keyboard .sk-case').click(); 1`);
  const upper = await keys();
  assert.deepStrictEqual(upper, first.map((k) => UPPER[LOWER.indexOf(k)]), 'each place shows its own key in upper case');
  await cdp.eval(`${W}.jQuery('#soft-keyboard .sk-case').click(); 1`);
  assert.deepStrictEqual(await keys(), first);
  // Typed at the cursor of the password.
  await cdp.eval(`(function(){ var el = ${W}.document.getElementById('password'); el.value = 'ab'; el.focus(); el.setSelectionRange(1, 1);
    ${W}.jQuery('#soft-keyboard .sk-key').filter(function () { return this.textContent === '/'; }).click(); return 1; })()`);
  assert.strictEqual((await form()).password, 'a/b');
  await cdp.eval(`${W}.jQuery('#soft-keyboard .sk-close').click(); 1`);
  assert.strictEqual(await cdp.eval(`${W}.jQuery('#soft-keyboard').is(':visible')`), false);
  await toggle();
  const again = await keys();
  assert.deepStrictEqual([...again].sort(), [...LOWER].sort());
  assert.notDeepStrictEqual(again, first, 'a new order when it opens again');
  await cdp.eval(`${W}.jQuery('#soft-keyboard .sk-close').click(); 1`);
});

// ---- The personal area's risk mark (gaps-j) ----

// An account the check answers with a risk level: once signed in through
// the form, the header's personal area carries the risk mark; the system
// menu's sign-out brings the form back.
const RISKY = 'risky@quill-marsh.example';
const personalMark = () => cdp.eval(`(function(){ var $p = $('.personal');
  return { hidden: $p.hasClass('hidden'), risk: $p.attr('data-risk'), name: $p.find('.personal-name').text(),
           mark: getComputedStyle($p.find('.personal-mark')[0], '::after').content }; })()`);
test('an account at risk signs in: the personal area shows the risk mark; the menu\'s sign-out opens the form again', async (t) => {
  await loginForm(t);
  await typeAndSubmit(RISKY, DEMO_PASSWORD, { agree: true, 'auto-login': false });
  await loginGone();
  assert.strictEqual(await signedIn(), RISKY + ':' + DEMO_DIGEST);
  assert.deepStrictEqual(await personalMark(), { hidden: false, risk: 'risk', name: '险客', mark: '"!"' });
  assert.ok(await cdp.eval("(function(){ var b = $('#top-bar [data-action=menu]')[0]; if (!b) return false; b.click(); return true; })()"));
  await cdp.waitEval("$('.qm-menu li[data-action=logout]').length === 1", 5000, 'the system menu');
  await cdp.eval("$('.qm-menu li[data-action=logout]')[0].click(), 1");
  await loginShown();
  assert.strictEqual(await signedIn(), '');
});


// The multi-account page of the main game for the signed-in demo user.
const AFRAME = "document.querySelector('iframe.account-frame')";
const A = `${AFRAME}.contentWindow`;
const GA_KEY = 'ku.gameAccounts@' + DEMO;
// Each page keeps its own cache of the sealed values: read and write them
// through the account page while it is open.
const gameAccounts = (win) => cdp.eval(`${win || 'window'}.util.config.getGameAccount(${JSON.stringify(DEMO)}, 'ku')`);
const setGameAccounts = (list) => cdp.eval(`(function(){ ${A}.util.config.setGameAccount(${JSON.stringify(DEMO)}, 'ku', ${JSON.stringify(list)});
  ${A}.AccountPage.reload(); return 1; })()`);
const accountPage = () => cdp.eval(`(function(){ var $ = ${A}.jQuery;
  return { rows: $('#account-list .account-row').map(function () { return [[$(this).find('.ga-col-server').text(),
             $(this).find('.ga-col-account').text(), $(this).find('.ga-col-time').text()]]; }).get(),
           error: $('#add-error').text(), formShown: !$('#add-form').hasClass('hidden'), start: $('#ga-start').text(),
           tip: $('#save-tip').html(), pageError: $('#account-error').text() }; })()`);
const addAccount = async (server, account, password, expectClosed) => {
  await cdp.eval(`(function(){ var $ = ${A}.jQuery; if ($('#add-form').hasClass('hidden')) $('#add-account').click();
    $('#add-server').val(${JSON.stringify(server)}); $('#add-account-id').val(${JSON.stringify(account)});
    $('#add-password').val(${JSON.stringify(password)}); $('#add-ok').click(); return 1; })()`);
  await cdp.waitEval(`!${A}.jQuery('#add-ok').prop('disabled')`, 30000, 'the account checked');
  if (expectClosed) await cdp.waitEval(`${A}.jQuery('#add-form').hasClass('hidden')`, 30000, 'the form closed');
};
const select = (indexes) => cdp.eval(`(function(){ var $ = ${A}.jQuery, want = ${JSON.stringify(indexes)};
  $('#account-list .ga-select').each(function (i) { if (this.checked !== (want.indexOf(i) >= 0)) $(this).prop('checked', !this.checked).trigger('change'); });
  return 1; })()`);
// The multi-account page as a signed-in player opens it: the "多开账号" link of the main game's screen.
const openAccountPage = () => cdp.eval(`(function(){ var a = $('#screen-ku [data-action=account]')[0]; if (!a) return false;
  Game.getCurrent() === 'ku' || $('#game-list .game-item[data-game=ku]').click(); a.click(); return true; })()`).then((ok) => assert.ok(ok, 'the screen\'s "多开账号" link'));
// Timers of 1 s and more of the account module wait on a fake clock.
const FAKE_AUTH_CLOCK = fakeClockScript('Auth.clock', { from: 1000, name: '__authFake', frozen: true });

// The demo account with automatic sign-in, the one story of this file that
// goes on through restarts: its game accounts on the multi-account page, the
// restart that signs it in by itself from the sealed store, the automatic
// sign-ins the service refuses or cannot answer, and sign-out forgetting it.
test('the demo account with automatic sign-in: its multi-account page, its sealed record through restarts, refusals of the automatic sign-in, and sign-out forgetting it', async (t) => {
  await loginForm(t);
  t.after(() => control('DELETE', '/_scenario'));
  await t.test('the demo account signs in with automatic sign-in; the page closes and the window has the account', async () => {
    await control('DELETE', '/_log');
    await typeAndSubmit(DEMO, DEMO_PASSWORD, { agree: true, 'auto-login': true });
    await loginGone();
    assert.strictEqual(await signedIn(), DEMO + ':' + DEMO_DIGEST);
    assert.strictEqual(await cdp.eval("localStorage.getItem('isLogin')"), 'true');
    // The profile is kept as data; its nickname is never markup.
    assert.strictEqual(JSON.parse(await cdp.eval("util.session.get('xqData')")).NickName, '<b>雾川</b>旅人');
    assert.strictEqual(await cdp.eval("util.config.get('vrb.loginType')"), '111');
    // The header's personal area shows the nickname as text.
    assert.strictEqual(await cdp.eval("$('.personal .personal-name').text()"), '<b>雾川</b>旅人');
    assert.strictEqual(await cdp.eval("$('.personal').hasClass('hidden') || $('.personal b').length"), 0);
    // (gaps-j) The risk mark of the account before does not stay.
    assert.strictEqual((await personalMark()).risk, 'ok');
    // The new account's reservation status is asked.
    await waitFor(async () => JSON.parse(await control('GET', '/_log')).requests.some((r) =>
      r.path === '/file_mg/public/wcx/server_yuyue/status' && r.args.glp === DEMO), 10000, 'the reservation status asked');
    // What is kept across restarts is sealed once the launcher has answered.
    await cdp.waitEval("/^qmseal1:/.test(localStorage.getItem('vrb.autoLoginAccount2') || '') && /^qmseal1:/.test(localStorage.getItem('vrb.accountHistory') || '')", 10000, 'sealed values');
    assert.strictEqual((await checks()).length, 1);
  });

  await t.test('multi-account page: the add form checks each account with the service and keeps only what the switch allows', async () => {
    // The page opens while the list service answers an empty list: it says so,
    // and "添加账号" asks again once the list is back.
    const list = path.join(root.dir, 'services/files/wcx/vrblist.txt');
    fs.writeFileSync(list, '');
    try {
      await openAccountPage();
      await cdp.waitEval(`!!(${AFRAME} && ${A}.AccountPage && ${A}.AccountPage.ready)`, 60000, 'the account page');
    } finally {
      fs.writeFileSync(list, SERVERS);
    }
    let page = await accountPage();
    assert.strictEqual(page.pageError, '加载服务器失败！请稍后重试。');
    assert.deepStrictEqual(page.rows, []);
    assert.strictEqual(page.tip, '已开启保存密码，登录时小号不需要输入密码<br>密保卡和云锁牌每次仍需要验证');
    await cdp.eval(`${A}.jQuery('#add-account').click(), 1`);
    await cdp.waitEval(`!${A}.jQuery('#add-form').hasClass('hidden')`, 60000, 'the form after the list came back');
    assert.strictEqual(await cdp.eval(`${A}.jQuery('#add-server option').map(function () { return this.value; }).get().join(',')`),
      '清风明月,将进酒');
    await control('DELETE', '/_log');
    const cases = [
      { server: '清风明月', account: '', password: 'x', error: '账号不能为空' },
      { server: '清风明月', account: ALT1, password: '', error: '密码不能为空' },
      { server: '清风明月', account: 'not-a-mail', password: 'x', error: '请输入正确的通行证账号' },
      { server: '清风明月', account: ALT1, password: 'wrong', error: '密码错误，请重新输入' },
      { server: '清风明月', account: 'locked@quill-marsh.example', password: DEMO_PASSWORD, error: '您的账号已被锁定，请联系客服解决' },
      { server: '清风明月', account: 'throttled@quill-marsh.example', password: DEMO_PASSWORD, error: '密码错误次数过多' }
    ];
    for (const c of cases) {
      await addAccount(c.server, c.account, c.password);
      assert.strictEqual((await accountPage()).error, c.error, JSON.stringify(c));
    }
    await addAccount('清风明月', ALT1, ALT1_PASSWORD, true);
    await addAccount('将进酒', ALT2, ALT2_PASSWORD, true);
    await addAccount('清风明月', ALT1, ALT1_PASSWORD);
    assert.strictEqual((await accountPage()).error, '已经存在相同的记录了，不能重复添加！');
    await cdp.eval(`${A}.jQuery('#add-cancel').click(); 1`);
    // Bare checks (no sign-in), each with its own captcha token; the window's account stays.
    const sent = await checks();
    assert.deepStrictEqual(sent.map((c) => [c.username, c.password, c.nologin]), [
      [ALT1, md5('wrong'), '1'], ['locked@quill-marsh.example', DEMO_DIGEST, '1'], ['throttled@quill-marsh.example', DEMO_DIGEST, '1'], [ALT1, md5(ALT1_PASSWORD), '1'], [ALT2, md5(ALT2_PASSWORD), '1']]);
    assert.ok(sent.every((c) => c.skey === skeyOf(c.username, c.time)));
    assert.strictEqual(await signedIn(), DEMO + ':' + DEMO_DIGEST);
    assert.deepStrictEqual(await gameAccounts(A), [`清风明月/${ALT1}:${md5(ALT1_PASSWORD)}/1`, `将进酒/${ALT2}:${md5(ALT2_PASSWORD)}/1`]);
    page = await accountPage();
    assert.deepStrictEqual(page.rows, [['清风明月', ALT1, '--'], ['将进酒', ALT2, '--']]);

    // The save-password switch off forgets every digest; on again keeps new ones.
    await cdp.eval(`${A}.jQuery('#save-switch').prop('checked', false).trigger('change'); 1`);
    assert.deepStrictEqual(await gameAccounts(A), [`清风明月/${ALT1}:/1`, `将进酒/${ALT2}:/1`]);
    assert.strictEqual((await accountPage()).tip, '未开启保存密码，每次启动小号需要重新输入密码');
    await cdp.eval(`${A}.jQuery('#save-switch').prop('checked', true).trigger('change'); 1`);
    assert.strictEqual((await accountPage()).tip, '已开启保存密码，登录时小号不需要输入密码<br>密保卡和云锁牌每次仍需要验证');
  });

  await t.test('multi-account page: at most 20 records; removing asks first', async () => {
    const base = [`清风明月/${ALT1}:${md5(ALT1_PASSWORD)}/1`, `将进酒/${ALT2}:${md5(ALT2_PASSWORD)}/1`];
    const filler = Array.from({ length: 18 }, (_, i) => `将进酒/extra${i}@quill-marsh.example:/0`);
    await setGameAccounts(base.concat(filler));
    assert.strictEqual((await accountPage()).rows.length, 20);
    await control('DELETE', '/_log');
    await addAccount('清风明月', 'extra99@quill-marsh.example', 'x');
    assert.strictEqual((await accountPage()).error, '最多只能添加20条记录。');
    assert.deepStrictEqual(await checks(), []);
    await cdp.eval(`${A}.jQuery('#add-cancel').click(); 1`);
    await select([2, 3, 4]);
    await cdp.eval(`${A}.jQuery('#ga-remove').click(); 1`);
    await cdp.waitEval("$('.model .model-body').text() === '确定要删除选择的3条记录吗？'", 5000, 'the remove prompt');
    assert.ok(await cdp.eval(`(function(){ var b = $('.model .model-buttons .btn').filter(function () { return /确/.test(this.textContent); })[0]; if (!b) return false; b.click(); return true; })()`));
    const left = await gameAccounts(A);
    assert.strictEqual(left.length, 17);
    assert.ok(!left.some((x) => /extra[012]@/.test(x)));
    // Up and down move the one selected record; the order is stored once the clicks stop.
    const shown = async () => (await accountPage()).rows.map((r) => r[1]);
    const stored = `${A}.util.config.getGameAccount(${JSON.stringify(DEMO)}, 'ku').map(function (x) { return x.split('/')[1].split(':')[0]; }).join()`;
    const before = await shown();
    await select([1, 2]);
    await cdp.eval(`${A}.jQuery('#ga-down').click(); ${A}.jQuery('#ga-up').click(); 1`);
    assert.deepStrictEqual(await shown(), before, 'two selected: no move');
    await select([1]);
    await cdp.eval(`${A}.jQuery('#ga-down').click(); ${A}.jQuery('#ga-down').click(); ${A}.jQuery('#ga-up').click(); ${A}.jQuery('#ga-down').click(); 1`);
    const moved = before.slice();
    moved.splice(3, 0, moved.splice(1, 1)[0]);
    assert.deepStrictEqual(await shown(), moved);
    await cdp.waitEval(`${stored} === ${JSON.stringify(moved.join())}`, 5000, 'the order stored');
    // The remark of the one selected record.
    await select([3]);
    await cdp.eval(`${A}.jQuery('#ga-remark').click(); 1`);
    await cdp.waitEval("$('.model .model-body').text().indexOf('备注') >= 0 && $('.model input').length === 1", 5000, 'the remark prompt');
    await cdp.eval("$('.model input').val('主号/备用|x'); $('.model .model-buttons .btn[data-type=ok]').click(); 1");
    await cdp.waitEval(`${A}.util.config.getGameAccount(${JSON.stringify(DEMO)}, 'ku')[3].split('/').slice(3).join('/') === '主号 备用 x'`, 5000, 'the remark stored')
      .catch(async (e) => { throw new Error(e.message + ' ' + JSON.stringify(await gameAccounts(A))); });
    // A record of a server no longer listed (merged away): starting it asks first;
    // "保 留" keeps the record, "删 除" drops it; neither starts anything.
    const merged = `旧服丙/${ALT1}:${md5(ALT1_PASSWORD)}/1`;
    await setGameAccounts([merged]);
    for (const [button, left] of [['保 留', [merged]], ['删 除', []]]) {
      await cdp.eval(`${A}.jQuery('#ga-start').click(); 1`);
      await cdp.waitEval("$('.model .model-body').text().indexOf('服务器“旧服丙”已经合服，请访问') === 0", 10000, 'the merge question');
      assert.strictEqual(await cdp.eval("$('.model .model-body').text()"),
        '服务器“旧服丙”已经合服，请访问https://www.quill-marsh.example/help/merged-servers查询合并后的新服务器。是否需要删除该条记录？');
      assert.ok(await cdp.eval(`(function(){ var b = $('.model .model-buttons .btn').filter(function () { return this.textContent === ${JSON.stringify(button)}; })[0];
        if (!b) return false; b.click(); return true; })()`), button);
      await cdp.waitEval(`!${A}.AccountPage.launching`, 10000, 'the start over');
      assert.deepStrictEqual(await gameAccounts(A), left, button);
      assert.deepStrictEqual(await cdp.eval(`${A}.AccountPage.starts`), [], button);
    }
    // Back to the two real accounts, both selected.
    await setGameAccounts(base);
    // Sealed on disk before the restart below.
    await cdp.waitEval(`/^qmseal1:/.test(localStorage.getItem(${JSON.stringify(GA_KEY)}) || '')`, 10000, 'the sealed record');
  });

  await t.test('multi-account page: selected accounts start in turn 3000 ms apart, each with its own account, after the warning', async () => {
    const hook = `QM_GA = {}
      ku.IsInInner = function() return false end
      ku.RunQuorvRunner = function(text, account)
        QM_GA[#QM_GA + 1] = tostring(text) .. "|" .. tostring(account)
        return true
      end
      function QmGaDump() return table.concat(QM_GA, "\\30") end`;
    for (const w of [0, 1, 2, 3, 5]) {
      await cdp.eval(`new Promise(function(r){ lua.runLuaCode(${w}, ${JSON.stringify(hook)}, function(){ r(1); }); })`, true);
    }
    await cdp.eval(FAKE_AUTH_CLOCK);
    // The game counts as installed and updated (its folder is not needed by the recorded start).
    await cdp.eval("(function(){ var c = Launcher.get('ku'); c.gamePath = 'D:\\\\Games\\\\Wcx\\\\'; c.flags.updating = 2; return 1; })()");
    // After the starts the launcher minimises and offers to exit by itself
    // (the preference does not exit). The music plays (the player's gesture
    // on the window first); the volume it has when the launch sound starts is kept.
    await cdp.eval("util.config.set('vrb.preference', 'loginScheme<1>'); util.config.remove('rem.skipExitTip'); util.config.set('vrb.disableMedia', '00'); 1");
    // The gesture: a real press on the account page's own title (in front).
    const at = await cdp.eval(`(function(){ var f = ${AFRAME}, r = f.getBoundingClientRect(), t = f.contentWindow.document.querySelector('.layer-title').getBoundingClientRect();
      return [r.left + t.left + t.width / 2, r.top + t.top + t.height / 2]; })()`);
    for (const type of ['mousePressed', 'mouseReleased']) await cdp.send('Input.dispatchMouseEvent', { type, x: at[0], y: at[1], button: 'left', clickCount: 1 });
    await cdp.waitEval('navigator.userActivation.hasBeenActive', 5000, 'the gesture seen by the main page');
    // The window shown and active (sounds wait while it is away).
    await cdp.eval("util.$exec('RestoreWindow', lua.MAIN_THREAD, []); 1");
    await cdp.waitEval("util.session.get('vrb.disableMedia') !== '1'", 10000, 'the window active');
    await cdp.eval(`(function(){ MediaManager.setBgMusic('../audio/bgm-ku.ogg', { volume: 0.6 }); window.__launchBg = [];
      if (window.__bgSpy) return 1;
      window.__bgSpy = true;
      var play = HTMLMediaElement.prototype.play;
      HTMLMediaElement.prototype.play = function () {
        if (/launch\\.ogg$/.test(String(this.getAttribute('src') || ''))) { var bg = MediaManager.getMedia('bgm'); window.__launchBg.push(bg ? bg.volume : null); }
        return play.apply(this, arguments);
      };
      return 1; })()`);
    await cdp.waitEval("!!MediaManager.getMedia('bgm') && MediaManager.getMedia('bgm').volume === 0.6", 5000, 'the music');
    await cdp.eval(`${A}.AccountPage.reload(); 1`);
    await select([0, 1]);
    assert.strictEqual((await accountPage()).start, '开始游戏');
    await cdp.eval(`${A}.jQuery('#ga-start').click(); 1`);
    await cdp.waitEval("$('.model .model-body').text().indexOf('您在同时启动多个游戏客户端，启动过程会比较卡！') === 0", 5000, 'the warning');
    assert.ok(await cdp.eval(`(function(){ var b = $('.model .model-buttons .btn').filter(function () { return this.textContent === '继续启动'; })[0]; if (!b) return false; b.click(); return true; })()`));
    await cdp.waitEval(`${A}.AccountPage.starts.length === 1`, 5000, 'the first start');
    assert.strictEqual((await accountPage()).start, '启动中...');
    assert.strictEqual(await cdp.eval('window.__authFake.advance(2999)'), 0);
    assert.strictEqual(await cdp.eval(`${A}.AccountPage.starts.length`), 1);
    await cdp.eval('window.__authFake.advance(1)');
    const starts = await cdp.eval(`${A}.AccountPage.starts`);
    assert.deepStrictEqual(starts.map((x) => [x.server, x.uid]), [['清风明月', ALT1], ['将进酒', ALT2]]);
    assert.strictEqual(starts[1].at - starts[0].at, 3000);
    // Each start's time is kept for its row.
    for (const x of starts) {
      assert.strictEqual(await cdp.eval(`util.session.get(${JSON.stringify('ku.' + DEMO + '/' + x.server + '/' + x.uid)})`), String(x.at));
    }
    const rec = await waitFor(async () => {
      const t = await cdp.eval(`new Promise(function(r){ util.$exec('QmGaDump', lt.EXEC_THREAD, []).then(function(t){ r(t); }, function(){ r(''); }); })`, true);
      const list = String(t).split('\x1e').filter((l) => l.indexOf('|') >= 0);
      return list.length >= 2 ? list : null;
    }, 20000, 'both clients started');
    assert.ok(/127\.0\.0\.1/.test(rec[0]) && /9101/.test(rec[0]), rec[0]);
    assert.ok(/9102/.test(rec[1]), rec[1]);
    assert.ok(rec[0].indexOf(ALT1 + ':') >= 0 && rec[1].indexOf(ALT2 + ':') >= 0, rec.join(' / '));
    assert.ok(rec.every((l) => l.indexOf(md5(ALT1_PASSWORD)) < 0 && l.indexOf(md5(ALT2_PASSWORD)) < 0), 'the digest goes sealed');
    // The first start sounded the launch with the music lowered; the second did not sound.
    assert.deepStrictEqual(await cdp.eval('window.__launchBg'), [0.3]);
    await cdp.waitEval("MediaManager.getMedia('bgm').volume === 0.6", 20000, 'the music back once the sound ended');
    // After the last start: the window minimised, then the offer to exit by itself.
    const OFFER = '启动游戏后可自动退出启动器，您需要设置吗？';
    await cdp.waitEval(`$('.model:not(.tip) .model-body').text() === ${JSON.stringify(OFFER)}`, 20000, 'the after-launch offer');
    await cdp.waitEval("util.session.get('vrb.disableMedia') === '1'", 10000, 'the window minimised (inactive)');
    assert.ok(await cdp.eval("(function(){ var b = $('.model .model-buttons .btn').filter(function () { return this.textContent === '保留看看'; })[0]; if (!b) return false; b.click(); return true; })()"));
    assert.strictEqual(await cdp.eval("util.config.get('rem.skipExitTip')"), '1');
    await cdp.eval("util.$exec('RestoreWindow', lua.MAIN_THREAD, []); 1");
    await cdp.eval('window.__authFake.advance(15000)');
    assert.strictEqual((await accountPage()).start, '开始游戏');
    assert.ok(/^\d\d:\d\d$/.test((await accountPage()).rows[0][2]));
    await cdp.eval(`${A}.jQuery('.layer-close').click(); 1`);
    await cdp.waitEval(`!${AFRAME}`, 10000, 'the account page closed');
  });

  await t.test('multi-account page: a record of the old form is converted once; a password that does not open to a digest is asked again', async () => {
    const OLD_KEY = DEMO + '@ku.gameAccounts';
    const oldText = `清风明月/old1@quill-marsh.example:${md5('old-one')}/1|将进酒/old2@quill-marsh.example:${'A'.repeat(64)}/0`;
    await cdp.eval(`util.config.set(${JSON.stringify(OLD_KEY)}, ${JSON.stringify(oldText)}); 1`);
    await cdp.waitEval(`/^qmseal1:/.test(localStorage.getItem(${JSON.stringify(OLD_KEY)}) || '')`, 10000, 'the old record sealed');
    await openAccountPage();
    await cdp.waitEval(`!!(${AFRAME} && ${A}.AccountPage && ${A}.AccountPage.ready)`, 60000, 'the account page');
    await cdp.waitEval("$('.model .model-body').text() === '为了您的账号安全，新版本我们提高了密码的安全等级，您的部分多开账号需要重新输入密码！'", 10000, 'the notice');
    assert.deepStrictEqual((await gameAccounts(A)).slice(0, 2), [`清风明月/old1@quill-marsh.example:${md5('old-one')}/1`, '将进酒/old2@quill-marsh.example:/0']);
    assert.strictEqual(await cdp.eval(`localStorage.getItem(${JSON.stringify(OLD_KEY)})`), null);
    assert.strictEqual(await cdp.eval(`${A}.jQuery('#account-list .account-row').eq(1).attr('title')`), '密码已失效，请重新输入');
    await cdp.eval("(function(){ var b = $('.model .model-buttons .btn')[0]; if (b) b.click(); return 1; })()");
    await setGameAccounts([`清风明月/${ALT1}:${md5(ALT1_PASSWORD)}/1`, `将进酒/${ALT2}:${md5(ALT2_PASSWORD)}/1`]);
    await cdp.waitEval(`/^qmseal1:/.test(localStorage.getItem(${JSON.stringify(GA_KEY)}) || '')`, 10000, 'the sealed record');
    await new Promise((r) => setTimeout(r, 500));
    await cdp.eval(`${A}.jQuery('.layer-close').click(); 1`);
    await cdp.waitEval(`!${AFRAME}`, 10000, 'the account page closed');
  });

  await t.test('a restart: the remembered account is only sealed on disk and signs in by itself', async () => {
    await root.stop();
    for (const secret of [DEMO_DIGEST, DEMO_PASSWORD, md5(ALT1_PASSWORD), md5(ALT2_PASSWORD), ALT1_PASSWORD, ALT2_PASSWORD]) {
      assert.deepStrictEqual(filesHolding(secret), [], secret);
    }
    await control('DELETE', '/_log');
    await start();
    await cdp.waitEval(`util.config.getSignInAccount() === ${JSON.stringify(DEMO + ':' + DEMO_DIGEST)}`, 40000, 'automatic sign-in');
    await loginGone();
    // The game accounts came back from their sealed record.
    assert.ok(/^qmseal1:/.test(await cdp.eval(`localStorage.getItem(${JSON.stringify(GA_KEY)})`)));
    assert.deepStrictEqual(await gameAccounts(), [`清风明月/${ALT1}:${md5(ALT1_PASSWORD)}/1`, `将进酒/${ALT2}:${md5(ALT2_PASSWORD)}/1`]);
    const sent = await checks();
    assert.strictEqual(sent.length, 1);
    assert.strictEqual(sent[0].username, DEMO);
    assert.strictEqual(sent[0].password, DEMO_DIGEST);
    assert.deepStrictEqual(cdp.errors, []);
  });

  await t.test('automatic sign-in refused by the service shows the form with its text; a service that cannot answer continues without', async () => {
    await control('POST', '/_scenario', { path: '/xq/users/login', mode: 'fail', status: 200, body: '{"code":503}', times: 1 });
    await restart();
    await loginShown();
    await cdp.waitEval(`${W}.jQuery('#login-error').text() !== ''`, 30000, 'the error line');
    let f = await form();
    assert.strictEqual(f.error, '服务器维护中，您可以选择进游戏后登录');
    assert.strictEqual(f.user, DEMO);
    assert.strictEqual(f.password, '');
    assert.strictEqual(await signedIn(), '');

    await control('POST', '/_scenario', { path: '/xq/users/login', mode: 'reset', times: 1 });
    await restart();
    await cdp.waitEval("util.config.getSignInAccount() === 'ANONYMOUS'", 40000, 'continued without signing in');
    await loginGone();
    assert.strictEqual(await cdp.eval("util.session.get('vrb.userWarn')"), '账号登录校验失败，请重新登录');
    // The remembered account stays for the next start.
    assert.ok(/^qmseal1:/.test(await cdp.eval("localStorage.getItem('vrb.autoLoginAccount2')")));
    // The mark after the user name: its tip tells why; the player's click takes
    // it away and offers to sign in again, which opens the embedded login.
    const MARK = "$('#top-bar .vrb-account .user-warn')";
    await cdp.waitEval(`${MARK}.length === 1 && ${MARK}.is(':visible')`, 10000, 'the mark');
    assert.deepStrictEqual(await cdp.eval(`({ tip: ${MARK}.attr('data-tip-text'), after: ${MARK}.prev().text() })`),
      { tip: '账号登录校验失败，请重新登录', after: '您尚未登录' });
    await cdp.pressMouse('#top-bar .vrb-account .user-warn');
    await cdp.waitEval("$('.model:not(.tip) .model-body').text() === '账号登录失败，请重新登录'", 10000, 'the question');
    assert.deepStrictEqual(await cdp.eval(`[${MARK}.length, util.session.get('vrb.userWarn') || '', $('.model .model-buttons .btn').map(function(){ return this.textContent; }).get().join('|')]`),
      [0, '', '登 录|取 消']);
    assert.ok(await cdp.eval("(function(){ var b = $('.model .model-buttons .btn').filter(function () { return this.textContent === '登 录'; })[0]; if (!b) return false; b.click(); return true; })()"));
    await loginShown();
    assert.match(await cdp.eval(`${FRAME}.getAttribute('src')`), /login\.html\?embed=1$/);
    await cdp.eval(`${W}.jQuery('.layer-close').click(); 1`);
    await loginGone();
    // Gone for the rest of the session: the header drawn again has no mark.
    await cdp.eval('showAccount(); 1');
    assert.strictEqual(await cdp.eval(`${MARK}.length`), 0);

    // A service failing inside (500) is not a refusal: the start continues
    // without signing in and the user is marked, as when it cannot be asked.
    await control('POST', '/_scenario', { path: '/xq/users/login', mode: 'fail', status: 200, body: '{"code":500}', times: 1 });
    await restart();
    await cdp.waitEval("util.session.get('vrb.userWarn') === '账号登录校验失败，请重新登录'", 40000, 'the user marked');
    await loginGone();
    assert.strictEqual(await signedIn(), 'ANONYMOUS');
    await cdp.waitEval(`${MARK}.length === 1`, 10000, 'the mark');
    assert.ok(/^qmseal1:/.test(await cdp.eval("localStorage.getItem('vrb.autoLoginAccount2')")));
  });

  await t.test('sign-out forgets the automatic account; the next start asks nothing of the service', async () => {
    await control('DELETE', '/_scenario');
    await cdp.eval('uiEvents.logout(); 1');
    await loginShown();
    assert.strictEqual(await signedIn(), '');
    assert.strictEqual(await cdp.eval("localStorage.getItem('vrb.autoLoginAccount2')"), null);
    assert.strictEqual(await cdp.eval("localStorage.getItem('isLogin')"), null);
    // The history keeps the account with its sealed digest: choosing it fills both.
    await cdp.eval(`${W}.jQuery('#login-history .history-row').first().click(); 1`);
    const f = await form();
    assert.strictEqual(f.user, DEMO);
    assert.strictEqual(f.password, DEMO_DIGEST);
    // Each entry's remove mark asks first; the emptied list says so.
    const both = (js) => `(function(){ var r = []; [${W}.jQuery, jQuery].forEach(function ($) { r = r.concat(${js}); }); return r; })()`;
    const rows = await cdp.eval(`${W}.jQuery('#login-history .history-row').length`);
    assert.ok(rows >= 1);
    for (let i = 0; i < rows; ++i) {
      await cdp.eval(`${W}.jQuery('#login-history .history-row .history-remove').first().click(); 1`);
      await cdp.waitEval(`${both("$('.model .model-body').map(function(){ return this.textContent; }).get()")}.indexOf('您确定要删除该账户记录吗？') >= 0`, 5000, 'the removal question');
      await cdp.eval(`${both("$('.model .model-buttons .btn[data-type=ok]').map(function(){ this.click(); return 1; }).get()")}.length`);
      await cdp.waitEval(`${W}.jQuery('#login-history .history-row').length === ${rows - i - 1}`, 5000, 'an entry removed');
    }
    assert.deepStrictEqual(await cdp.eval(`${W}.jQuery('#login-history li').map(function(){ return this.textContent; }).get()`), ['暂无记录']);
    await control('DELETE', '/_log');
    await restart();
    assert.strictEqual(await signedIn(), 'ANONYMOUS');
    assert.strictEqual(await cdp.eval(`!!${FRAME}`), false);
    assert.deepStrictEqual(await checks(), []);
    assert.deepStrictEqual(cdp.errors, []);
  });
});

test('"进游戏后登录" carries the QR tip for games with QR login only; ".jump-page" links open remote pages as full-screen layers and the return link closes the top one (on the login page, every one)', async () => {
  const SITE = 'https://www.quill-marsh.example';
  const remote = path.join(root.dir, 'services/files/site/vrb/remote');
  fs.mkdirSync(remote, { recursive: true });
  fs.writeFileSync(path.join(remote, 'privacy.html'), '<!DOCTYPE html><meta charset="utf-8"><title>p</title><p>隐私政策</p>');
  const openLogin = async () => { await cdp.eval('uiEvents.logout(); 1'); await loginShown(); };
  const tip = async () => {
    const attr = await cdp.eval(`${W}.jQuery('#skip-login').attr('data-tip-text') || ''`);
    await cdp.eval(`(function(){ var b = ${W}.document.getElementById('skip-login'); b.dispatchEvent(new (${W}.MouseEvent)('mouseover', { bubbles: true })); return 1; })()`);
    const shown = attr ? await cdp.waitEval(`${W}.jQuery('.qm-tip .qm-tip-text').text()`, 5000, 'the tip') : '';
    await cdp.eval(`(function(){ var b = ${W}.document.getElementById('skip-login'); b.dispatchEvent(new (${W}.MouseEvent)('mouseout', { bubbles: true })); return 1; })()`);
    return [attr, shown];
  };
  const layers = () => cdp.eval("LayerManager.all().map(function (l) { return l.id; })");
  // The main game (QR login) is shown.
  assert.strictEqual(await cdp.eval('Game.getCurrent()'), 'ku');
  await openLogin();
  assert.deepStrictEqual(await tip(), ['启动游戏后再登录，支持二维码扫描', '启动游戏后再登录，支持二维码扫描']);
  // The privacy policy: a page under the remote base, full screen over the login page, with the return bar.
  await control('DELETE', '/_log');
  await cdp.eval(`${W}.jQuery('.jump-page a').first().click(); 1`);
  await cdp.waitEval("!!LayerManager.find('jumpprivacy') && $('#jump-bar .jump-back').length === 1", 10000, 'the remote page');
  const jump = await cdp.eval("(function(l){ return { src: l.src, full: l.$frame.hasClass('fullScreen'), barOver: Number($('#jump-bar').css('z-index')) > Number(l.$frame.css('z-index')) }; })(LayerManager.find('jumpprivacy'))");
  assert.deepStrictEqual(jump, { src: SITE + '/vrb/remote/privacy.html', full: true, barOver: true });
  await waitFor(async () => JSON.parse(await control('GET', '/_log')).requests.some((r) => r.path === '/vrb/remote/privacy.html'), 20000, 'the remote page asked');
  assert.deepStrictEqual(await layers(), ['login', 'jumpprivacy']);
  // The return bar closes the remote page only.
  await cdp.eval("$('#jump-bar .jump-back').click(); 1");
  await cdp.waitEval("!LayerManager.find('jumpprivacy') && !$('#jump-bar').length", 10000, 'the remote page closed');
  assert.deepStrictEqual(await layers(), ['login']);
  // Links that leave the remote base open nothing.
  for (const href of ['https://evil.example/x.html', '//evil.example/x.html', '../../x.html', 'a/../../x.html', 'javascript:top.__pwn=1']) {
    await cdp.eval(`(function($){ var $a = $('<a></a>').attr('href', ${JSON.stringify(href)}).appendTo('.jump-page'); $a.click(); $a.remove(); return 1; })(${W}.jQuery)`);
    assert.deepStrictEqual(await layers(), ['login'], href);
  }
  assert.strictEqual(await cdp.eval('window.__pwn || 0'), 0);
  // A return link on the login page leaves every layer.
  await cdp.eval("LayerManager.show('../html/about.html'); 1");
  assert.deepStrictEqual(await layers(), ['login', 'about']);
  await cdp.eval(`(function($){ var $a = $('<a class="jump-back">返回</a>').appendTo('.jump-page'); $a.click(); return 1; })(${W}.jQuery)`);
  await cdp.waitEval('LayerManager.all().length === 0', 10000, 'every layer closed');
  // A game without QR login: no tip.
  await cdp.waitEval('!Keyboard.locked', 5000, 'keyboard lock');
  assert.strictEqual(await cdp.eval("Game.slideTo('kup', { manual: true })"), true);
  await openLogin();
  assert.deepStrictEqual(await tip(), ['', '']);
  await cdp.eval("LayerManager.hideAll(); 1");
  await cdp.waitEval('!Keyboard.locked', 5000, 'keyboard lock');
  await cdp.eval("Game.slideTo('ku', { manual: true }); 1");
});

// ---- the page's tips and keyboard through the real mouse and keys ----------
test('a real hover over "进游戏后登录" shows its QR tip above the button and a move away hides it; Tab keeps to the form\'s two fields', async () => {
  await cdp.waitEval("Game.getCurrent() === 'ku' && !Keyboard.locked", 10000, 'the main game shown');
  await cdp.eval('uiEvents.logout(); 1');
  await loginShown();
  const mouse = async (type, x, y) => cdp.send('Input.dispatchMouseEvent', { type, x, y, button: type === 'mouseMoved' ? 'none' : 'left', clickCount: type === 'mouseMoved' ? 0 : 1 });
  // The button's middle in the window (the login frame's offset added).
  const at = await cdp.eval(`(function(){ var f = ${FRAME}.getBoundingClientRect(), b = ${W}.document.getElementById('skip-login').getBoundingClientRect();
    return { x: f.left + b.left + b.width / 2, y: f.top + b.top + b.height / 2 }; })()`);
  const tipText = `${W}.jQuery('.qm-tip .qm-tip-text').text()`;
  const hover = async () => {
    await mouse('mouseMoved', 2, 2);
    await mouse('mouseMoved', at.x, at.y);
    await cdp.waitEval(tipText, 5000, 'the tip').catch(async (e) => {
      throw new Error(e.message + ' under the mouse: ' + await cdp.eval(`(function(){ var e = ${W}.document.elementFromPoint(${at.x} - ${FRAME}.getBoundingClientRect().left, ${at.y} - ${FRAME}.getBoundingClientRect().top); return e ? e.id || e.className : 'nothing'; })()`));
    });
  };
  try {
    await hover();
    const shown = await cdp.eval(`(function(){ var t = ${W}.document.querySelector('.qm-tip').getBoundingClientRect(), b = ${W}.document.getElementById('skip-login').getBoundingClientRect();
      return { text: ${tipText}, pos: ${W}.jQuery('.qm-tip').attr('data-pos'), above: t.bottom <= b.top, left: t.left >= 0, tips: ${W}.jQuery('.qm-tip').length }; })()`);
    assert.deepStrictEqual(shown, { text: '启动游戏后再登录，支持二维码扫描', pos: 'top', above: true, left: true, tips: 1 });
    await mouse('mouseMoved', 2, 2);
    await cdp.waitEval(`${W}.jQuery('.qm-tip').length === 0`, 5000, 'the tip hidden on leave');
    // Tab: the user name field leads to the password field, and from there
    // back to the user name, past the page's other buttons.
    const press = async (key, code, vk) => {
      for (const type of ['keyDown', 'keyUp']) await cdp.send('Input.dispatchKeyEvent', { type, key, code, windowsVirtualKeyCode: vk, nativeVirtualKeyCode: vk });
    };
    const focused = () => cdp.eval(`${W}.document.activeElement.id`);
    await cdp.eval(`${W}.document.getElementById('username').focus(); 1`);
    await press('Tab', 'Tab', 9);
    assert.strictEqual(await focused(), 'password');
    await press('Tab', 'Tab', 9);
    assert.strictEqual(await focused(), 'username');
  } finally {
    await mouse('mouseMoved', 2, 2);
    await cdp.eval('LayerManager.hideAll(); 1');
  }
});

test('a service that holds the check: the slow line after 5000 ms, then at 20000 ms the common text and the form back', async (t) => {
  await loginForm(t);
  t.after(() => control('DELETE', '/_scenario'));
  await cdp.eval(FAKE_AUTH_CLOCK);
  await control('POST', '/_scenario', { path: '/xq/users/login', mode: 'hang', seconds: 30, times: 1 });
  await typeAndSubmit(DEMO, 'held-password', { agree: true });
  await waitFor(async () => (await checks()).length === 1, 20000, 'the check sent');
  assert.strictEqual(await cdp.eval(`${W}.jQuery('#login-slow').text()`), '');
  await cdp.eval('window.__authFake.advance(5000)');
  assert.strictEqual(await cdp.eval(`${W}.jQuery('#login-slow').text()`), '正在发送登录请求，请稍后...');
  await cdp.eval('window.__authFake.advance(15000)');
  await idle();
  const f = await form();
  // The service never answered: the typed password stays for the next try.
  assert.deepStrictEqual([f.error, f.password, f.busy], ['网络不稳定。您可以选择进游戏后登录', 'held-password', false]);
  assert.strictEqual(await cdp.eval(`${W}.jQuery('#login-slow').text()`), '');
  assert.strictEqual(await signedIn(), '');
});

// ---- gaps-e: sign-in rows reached through the launcher's own start -------

test('after a launcher self-update the account signed in before signs in again, also when the scheme skips signing in (a table of cases)', async () => {
  // [account signed in when the update applied, signed in after the restart, checks sent]
  const CASES = [
    [DEMO + ':' + DEMO_DIGEST, DEMO + ':' + DEMO_DIGEST, 1],
    ['ANONYMOUS', 'ANONYMOUS', 0]
  ];
  for (const [before, after, sent] of CASES) {
    await cdp.eval('uiEvents.logout(); 1');
    await loginShown();
    if (before === 'ANONYMOUS') await cdp.eval(`${W}.document.getElementById('skip-login').click(), 1`);
    else await typeAndSubmit(DEMO, DEMO_PASSWORD, { agree: true, 'auto-login': false });
    await loginGone();
    assert.strictEqual(await signedIn(), before);
    assert.ok(!(await cdp.eval('util.config.getAutoLoginAccount()')), 'no automatic account');
    // What the self-update stores just before it restarts the launcher.
    await cdp.eval("util.config.set('RECOVERY_ACCOUNT', util.config.getSignInAccount() || null); 1");
    await control('DELETE', '/_log');
    await restart();
    await cdp.waitEval(`util.config.getSignInAccount() === ${JSON.stringify(after)}`, 40000, 'signed in as before: ' + after);
    await loginGone();
    assert.strictEqual(await cdp.eval("util.config.get('RECOVERY_ACCOUNT', '')"), '', 'the recovery account is read once');
    const list = await checks();
    assert.strictEqual(list.length, sent);
    if (sent) assert.deepStrictEqual([list[0].username, list[0].password], [DEMO, DEMO_DIGEST]);
  }
  assert.deepStrictEqual(cdp.errors, []);
});

// ---- gaps-h: a real self-update between two starts -------------------------

// The double publishes a new launcher build; the start's check for it is held
// at the double until the player has signed in. The update then applies (the
// launcher quits, the updater double swaps the files and starts the new
// launcher, as a player's start: no test mode), and that launcher signs the
// same account in by itself: its check reaches the double.
test('a real self-update restarts the launcher, and the new launcher signs in the account signed in before', async () => {
  const BUILD = '2.0.81730';
  const tree = path.join(root.dir, 'selfupdate-tree');
  fs.rmSync(tree, { recursive: true, force: true });
  fs.mkdirSync(path.join(tree, 'out/Release'), { recursive: true });
  fs.copyFileSync(root.exe, path.join(tree, 'out/Release/Quillmarsh.exe'));
  fs.writeFileSync(path.join(tree, 'out/Release/selfupdate_marker.txt'), BUILD + '\n');
  const lists = ['file.ku.list', 'xt/vrb/file.ku.list'];
  await control('POST', '/_scenario', { path: '/file.ku.list', mode: 'hold', seconds: 240 });
  await control('POST', '/_scenario', { path: '/xt/vrb/file.ku.list', mode: 'hold', seconds: 240 });
  let again = 0;
  try {
    const published = JSON.parse(await control('POST', '/_selfupdate', { version: BUILD, cef: '3.1650.1564', tree,
      updater: path.join(source, 'tests/services/updater_double.py') }));
    root.writeSettings('[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\nUpdatePublicKey=' + published.public_key + '\r\n');
    await restart();
    // The player signs in (no automatic sign-in) while the check waits.
    await cdp.eval('uiEvents.logout(); 1');
    await loginShown();
    await typeAndSubmit(DEMO, DEMO_PASSWORD, { agree: true, 'auto-login': false });
    await loginGone();
    assert.strictEqual(await signedIn(), DEMO + ':' + DEMO_DIGEST);
    assert.strictEqual(await cdp.eval("util.config.get('RECOVERY_ACCOUNT', '')"), '', 'nothing stored before the update');
    await control('DELETE', '/_log');
    await control('DELETE', '/_scenario');
    // The notice of the new build; its "确 定" (or its 5 s timer) applies it.
    const NOTICE = '游戏平台发现重要版本，5秒内将重启以完成更新。';
    const quit = Promise.race([root.exited, new Promise((r) => setTimeout(() => r('timeout'), 120000).unref())]);
    await cdp.waitEval(`$('.model:not(.tip) .model-body').text().indexOf(${JSON.stringify(NOTICE)}) >= 0`, 90000, 'the new build\'s notice')
      .catch((e) => (root.child.exitCode !== null ? null : Promise.reject(e)));
    await cdp.eval(`(function(){ var b = $('.model:not(.tip)').filter(function(){ return $(this).find('.model-body').text() === ${JSON.stringify(NOTICE)}; })
      .find('.model-buttons .btn').first()[0]; if (b) setTimeout(function () { b.click(); }, 0); return 1; })()`).catch(() => null);
    assert.notStrictEqual(await quit, 'timeout', 'the launcher did not quit for its update');
    cdp.close();
    root.child = null;
    const log = path.join(root.cache, 'pre-update/updater_double.log');
    const text = await waitFor(async () => { const t = fs.existsSync(log) && fs.readFileSync(log, 'utf8'); return t && /restarted \d+/.test(t) && t; },
      60000, 'the updater started the launcher again');
    again = Number(/restarted (\d+)/.exec(text)[1]);
    assert.strictEqual(fs.readFileSync(path.join(root.dir, 'out/Release/selfupdate_marker.txt'), 'utf8'), BUILD + '\n');
    // The new launcher's own check of the account: once, with the account's digest.
    const sent = await waitFor(async () => { const l = await checks(); return l.length ? l : null; }, 90000, 'the new launcher\'s sign-in')
      .catch(async (e) => { throw new Error(e.message + ' ' + root.log().split('\n').slice(-15).join('\n')); });
    assert.deepStrictEqual(sent.map((c) => [c.username, c.password]), [[DEMO, DEMO_DIGEST]]);
  } finally {
    await control('DELETE', '/_scenario');
    for (const l of lists) fs.rmSync(path.join(root.dir, 'services/files', l), { force: true });
    if (again) {
      try { process.kill(again, 'SIGINT'); } catch (e) { /* gone */ }
      await waitFor(async () => { try { process.kill(again, 0); return false; } catch (e) { return true; } }, 30000, 'the new launcher ended')
        .catch(() => { try { process.kill(again, 'SIGKILL'); } catch (e) { /* gone */ } });
    }
    root.writeSettings('[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\n');
    // The next cases go on in a launcher of test mode (after a failure here, a fresh one).
    if (root.child) await root.stop();
    await start();
  }
  // The account was read once, by the start after the update.
  assert.strictEqual(await cdp.eval("util.config.get('RECOVERY_ACCOUNT', '')"), '');
});

test('multi-account page while the game only takes reservations: the reservation-stage text and no adding', async () => {
  await cdp.eval('uiEvents.logout(); 1');
  await loginShown();
  await typeAndSubmit(DEMO, DEMO_PASSWORD, { agree: true, 'auto-login': false });
  await loginGone();
  // Two game accounts of the player's.
  await cdp.eval(`util.config.setGameAccount(${JSON.stringify(DEMO)}, 'ku', ${JSON.stringify([`清风明月/${ALT1}:${md5(ALT1_PASSWORD)}/1`, `将进酒/${ALT2}:${md5(ALT2_PASSWORD)}/1`])}); 1`);
  // The list has only a reservation group (the add form leaves such groups out).
  const list = path.join(root.dir, 'services/files/wcx/vrblist.txt');
  fs.writeFileSync(list, 'a;b;c;0;0;127.0.0.1:9101;7;预约一服;新服预约;201;0;0;500;x;;0\n');
  try {
    await openAccountPage();
    await cdp.waitEval(`!!(${AFRAME} && ${A}.AccountPage && ${A}.AccountPage.ready)`, 60000, 'the account page');
  } finally {
    fs.writeFileSync(list, SERVERS);
  }
  assert.strictEqual((await accountPage()).pageError, '（目前处于游戏预约阶段，请在游戏正式开服后再使用多开功能）');
  assert.strictEqual(await cdp.eval(`${A}.jQuery('#add-account').prop('disabled')`), true);
  // The records made before stay listed; each selection box carries the start tip.
  const tips = await cdp.eval(`${A}.jQuery('#account-list .account-row .ga-select').map(function () { return this.title; }).get()`);
  assert.deepStrictEqual(tips, [1, 2].map(() => '选中账号，点击“开始游戏”即可启动'));
  await cdp.eval('LayerManager.hideAll(); 1');
  assert.deepStrictEqual(cdp.errors, []);
});
