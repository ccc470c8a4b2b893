// The sign-in page in the real launcher (offscreen, test mode) against the
// services double's account check. One launcher root is started several
// times, so the remembered account goes through the real sealed store on
// disk: sign-out opens the page, the form's own checks, refused accounts,
// the demo account with automatic sign-in, its automatic sign-in after a
// restart, automatic sign-ins the service refuses or cannot answer, and
// sign-out forgetting the account.
//   node --experimental-websocket login_page_test.js <source dir> <launcher>
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('crypto');
const fs = require('fs');
const https = require('https');
const path = require('path');
const { Root, waitFor, startServices } = require('../set/launcher');

const [source, launcher] = process.argv.slice(2);
const MAIN = 'http://quill-marsh/ui/html/main.html';
const DEMO = 'demo@quill-marsh.example';
const DEMO_PASSWORD = 'marsh-demo-2024';
const DEMO_DIGEST = crypto.createHash('md5').update(DEMO_PASSWORD).digest('hex');

if (!fs.existsSync(launcher)) {
  test('launcher built', { skip: 'launcher not built' }, () => {});
  return;
}

const root = new Root(launcher);
let services, cdp;

// A control call to the double (loopback, its own authority).
function control(method, route, body) {
  const [host, port] = services.address.split(':');
  const data = body ? Buffer.from(JSON.stringify(body)) : Buffer.alloc(0);
  return new Promise((resolve, reject) => {
    const req = https.request({ host, port: Number(port), method, path: route, servername: 'api.quill-marsh.example',
      ca: fs.readFileSync(services.ca), headers: { Host: 'api.quill-marsh.example', 'Content-Type': 'application/json', 'Content-Length': data.length },
      timeout: 10000 }, (res) => {
      let text = '';
      res.on('data', (c) => { text += c; });
      res.on('end', () => (res.statusCode === 200 || res.statusCode === 204 ? resolve(text) : reject(new Error(route + ': ' + res.statusCode))));
    });
    req.on('error', reject);
    req.on('timeout', () => req.destroy(new Error('control call timed out')));
    if (data.length) req.write(data);
    req.end();
  });
}
const checks = async () => JSON.parse(await control('GET', '/_log')).requests
  .filter((r) => r.host === 'xq.quill-marsh.example' && r.method === 'POST')
  .map((r) => Object.fromEntries(new URLSearchParams(r.body)));

async function start() {
  cdp = await root.start(['--url=' + MAIN], { QM_SERVICE_HOSTS: services.address, QM_SERVICE_CA_FILE: services.ca });
  await cdp.send('Runtime.enable');
  await cdp.waitEval('!!window.mainReady', 60000, 'the main page ready');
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

test.before(async () => {
  services = await startServices(source, path.join(root.dir, 'services'));
  root.writeSettings('[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\n');
  await start();
});
test.after(async () => {
  if (root.child) await root.stop();
  if (services) services.child.kill('SIGTERM');
  root.remove();
});

test('first start: the default scheme continues without signing in; sign-out from the header opens the login page', async () => {
  assert.strictEqual(await signedIn(), 'ANONYMOUS');
  assert.strictEqual(await cdp.eval(`!!${FRAME}`), false);
  await cdp.eval('uiEvents.logout(); 1');
  await loginShown();
  assert.strictEqual(await signedIn(), '');
  assert.strictEqual(await cdp.eval(`${W}.jQuery('#skip-login').is(':visible')`), true);
});

test('the form refuses before asking the service (a table of cases)', async () => {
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

test('refused accounts: the text of the code, the password emptied; only the digest of the typed password travels', async () => {
  const cases = [
    { user: DEMO, password: 'wrong-one', error: '密码错误，请重新输入' },
    { user: 'locked@quill-marsh.example', password: DEMO_PASSWORD, error: '您的账号已被锁定，请联系客服解决' },
    { user: 'nobody@quill-marsh.example', password: 'x<b>y', error: '用户名不存在', focus: 'username' }
  ];
  for (const c of cases) {
    await typeAndSubmit(c.user, c.password, { agree: true });
    await idle();
    const f = await form();
    assert.strictEqual(f.error, c.error, JSON.stringify(c));
    assert.strictEqual(f.password, '');
    assert.strictEqual(f.busy, false);
    if (c.focus) assert.strictEqual(f.focus, c.focus);
  }
  const sent = await checks();
  assert.deepStrictEqual(sent.map((s) => [s.username, s.password]), cases.map((c) =>
    [c.user, crypto.createHash('md5').update(c.password).digest('hex')]));
  assert.ok(sent.every((s) => s.nologin === undefined), 'a sign-in is not a bare check');
  assert.strictEqual(await signedIn(), '');
  assert.deepStrictEqual(cdp.errors, []);
});

test('the demo account signs in with automatic sign-in; the page closes and the window has the account', async () => {
  await control('DELETE', '/_log');
  await typeAndSubmit(DEMO, DEMO_PASSWORD, { agree: true, 'auto-login': true });
  await loginGone();
  assert.strictEqual(await signedIn(), DEMO + ':' + DEMO_DIGEST);
  assert.strictEqual(await cdp.eval("localStorage.getItem('isLogin')"), 'true');
  // The profile is kept as data; its nickname is never markup.
  assert.strictEqual(JSON.parse(await cdp.eval("util.session.get('xqData')")).NickName, '<b>雾川</b>旅人');
  assert.strictEqual(await cdp.eval("util.config.get('vrb.loginType')"), '111');
  // What is kept across restarts is sealed once the launcher has answered.
  await cdp.waitEval("/^qmseal1:/.test(localStorage.getItem('vrb.autoLoginAccount2') || '') && /^qmseal1:/.test(localStorage.getItem('vrb.accountHistory') || '')", 10000, 'sealed values');
  assert.strictEqual((await checks()).length, 1);
});

test('a restart: the remembered account is only sealed on disk and signs in by itself', async () => {
  await root.stop();
  assert.deepStrictEqual(filesHolding(DEMO_DIGEST), []);
  assert.deepStrictEqual(filesHolding(DEMO_PASSWORD), []);
  await control('DELETE', '/_log');
  await start();
  await cdp.waitEval(`util.config.getSignInAccount() === ${JSON.stringify(DEMO + ':' + DEMO_DIGEST)}`, 40000, 'automatic sign-in');
  await loginGone();
  const sent = await checks();
  assert.strictEqual(sent.length, 1);
  assert.strictEqual(sent[0].username, DEMO);
  assert.strictEqual(sent[0].password, DEMO_DIGEST);
  assert.deepStrictEqual(cdp.errors, []);
});

test('automatic sign-in refused by the service shows the form with its text; a service that cannot answer continues without', async () => {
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
});

test('sign-out forgets the automatic account; the next start asks nothing of the service', async () => {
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
  await control('DELETE', '/_log');
  await restart();
  assert.strictEqual(await signedIn(), 'ANONYMOUS');
  assert.strictEqual(await cdp.eval(`!!${FRAME}`), false);
  assert.deepStrictEqual(await checks(), []);
  assert.deepStrictEqual(cdp.errors, []);
});
