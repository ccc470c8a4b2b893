// The page set in the real launcher (offscreen, test mode): every page starts
// without a script error and shows its title; layers open and close; dialogs
// queue (fake timers for the tip); the settings store survives a restart and
// keeps account data sealed on disk; an unsigned or badly signed skin archive
// is refused; the wrappers reach the right worker with the right arguments
// (recorded by a Lua hook on the workers). Under Xvfb, screenshots of the main
// page and of a layer over it are kept under out/screenshots/.
//   node --experimental-websocket page_set_test.js <source dir> <launcher>
'use strict';
const { test } = require('../kit/cases');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const { spawnSync, spawn } = require('child_process');
const { Root, waitFor, sleep, keepLauncherState } = require('../kit/launcher');

const [source, launcher] = process.argv.slice(2);
const PREFIX = 'VRB游戏平台 - ';
const BASE = 'http://quill-marsh/ui/';
const PAGES = [
  ['html/main.html', '首页'], ['html/login.html', '登录'], ['html/account.html', '游戏账号管理'],
  ['html/server.html', '选择游戏服务器'], ['html/install.html', '游戏安装'], ['html/preference.html', '系统设置'],
  ['html/feedback.html', '意见反馈'], ['html/bulletin.html', '公告'], ['html/msg.html', '用户消息'],
  ['html/crash.html', '崩溃自检工具'], ['html/guide.html', '用户引导'], ['html/about.html', '关于我们'],
  ['html/player.html', '游戏CG'], ['html/meshShader.html', '无矩渲染技术设置'], ['html/diagnose.html', '网络诊断工具'],
  ['html/skin.html', '换肤'],
  ['kuhtml/main.html', '首页'], ['kuhtml/setting.html', '游戏设置'], ['kuhtml/patch.html', '手动更新'],
  ['kuhtml/faq.html', '常见问题'], ['kuhtml/agreement.html', '许可协议'], ['kuhtml/protocol.html', '合作协议'],
  ['kuminihtml/main.html', '首页'], ['kuminihtml/faq.html', '常见问题'], ['kuminihtml/agreement.html', '许可协议'],
  ['kuminihtml/protocol.html', '合作协议'], ['kudnohtml/main.html', '首页'], ['kudnohtml/faq.html', '常见问题'],
  ['kudnohtml/agreement.html', '许可协议'], ['kudnohtml/protocol.html', '合作协议'], ['kuphtml/main.html', '首页'],
  ['kuphtml/faq.html', '常见问题'], ['kuphtml/protocol.html', '合作协议'],
  ['kuphtml/protocol-person.html', '个人信息保护协议'], ['kuobhtml/main.html', '首页'],
  ['kutevhtml/setting.html', '游戏设置'], ['kutevhtml/protocol.html', '合作协议']
];
const FETCH_AT_LOAD = ['html/bulletin.html', 'kuhtml/patch.html'];
// The main pages load their screens' news and the user messages; the messages page asks for them too.
FETCH_AT_LOAD.push('html/msg.html', ...PAGES.map((p) => p[0]).filter((p) => /main\.html$/.test(p)));
// Failed requests to the publisher's services (none runs in this test).
const SERVICE_FAILURE = /^log: Failed to load resource: net::\S+ https:\/\/[a-z0-9-]+\.quill-marsh\.example\//;
const DIGEST = '5f4dcc3b5aa765d61d8327deb882cf99';
const keys = crypto.generateKeyPairSync('ed25519');
const PUBLIC_HEX = keys.publicKey.export({ format: 'der', type: 'spki' }).subarray(-32).toString('hex');

if (!fs.existsSync(launcher)) { test('launcher built', { skip: 'launcher not built' }, () => {}); return; }

const root = new Root(launcher);
root.writeSettings('[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\nSkinPublicKey=' + PUBLIC_HEX + '\r\n');
let cdp;
keepLauncherState(test, root, { cdp: () => cdp });

async function open(page) {
  cdp.errors.length = 0;
  await cdp.send('Page.navigate', { url: BASE + page });
  await cdp.waitEval(`document.readyState === 'complete' && location.href === ${JSON.stringify(BASE + page)}`, 30000, 'load of ' + page);
}

async function startMain() {
  cdp = await root.start(['--url=' + BASE + 'html/main.html']);
  await cdp.send('Runtime.enable');
  await cdp.send('Log.enable');
  await cdp.send('Page.enable');
  await cdp.startupDone(60000, 'the main page ready');
}

// A case that starts the launcher again leaves it as the other cases find
// it when it ends: the keys it added to the page store gone (an account to
// sign in with would open the login page at the next start), then the main
// page started afresh.
function startMainAfter(t) {
  let before = null;
  t.after(async () => {
    if (root.child && before) {
      await cdp.eval(`(function (keep) { Object.keys(localStorage).forEach(function (k) { if (keep.indexOf(k) < 0) localStorage.removeItem(k); }); return 1; })(${JSON.stringify(before)})`);
    }
    await root.stop();
    await startMain();
  });
  return cdp.eval('Object.keys(localStorage)').then((keys) => { before = keys; });
}

test.before(startMain);
test.after(async () => {
  await root.stop();
  root.remove();
});

test('every page of the set starts without a script error and shows its title', async () => {
  for (const [page, title] of PAGES) {
    await open(page);
    if (/\/main\.html$/.test(page)) await cdp.startupDone(30000, 'main ready ' + page);
    else await sleep(150);  // let ready handlers and first calls answer
    const shown = await cdp.eval(`(function(){
      var t = document.querySelector('.layer-title') || document.querySelector('.brand-name');
      var r = t && t.getBoundingClientRect();
      return { title: document.title, text: t ? t.textContent : '', visible: !!(r && r.width > 0 && r.height > 0),
               font: getComputedStyle(document.body).fontFamily, bg: getComputedStyle(document.body).backgroundColor,
               jq: typeof jQuery, loader: typeof LayerManager + typeof Model + typeof util.config + typeof lua,
               own: (document.querySelector('.layer-bar .layer-title') || { textContent: '' }).textContent,
               placeholder: LayerManager.titleOf(location.href) };
    })()`);
    assert.strictEqual(shown.title, PREFIX + title, page);
    assert.ok(shown.visible, page + ': title not shown');
    if (!/main\.html$/.test(page)) assert.ok(title.startsWith(shown.text) || shown.text.startsWith(title) || shown.text === '更新公告', page + ': ' + shown.text);
    assert.match(shown.font, /QM CJK/, page + ': no CJK font');
    assert.strictEqual(shown.jq, 'function', page);
    assert.strictEqual(shown.loader, 'objectobjectobjectobject', page);
    // The placeholder of the page's layer shows the title its own bar shows
    // (the technique page's names the technique its address asks for, and
    // its placeholder none).
    if (!/(main|meshShader)\.html$/.test(page)) assert.strictEqual(shown.placeholder, shown.own, page + ': the placeholder\'s title');
    // Pages that ask the publisher's services at load meet no services here;
    // a slow machine may see the previous page's refused requests land late.
    const errors = FETCH_AT_LOAD.includes(page) ? cdp.errors.filter((e) => !/^log: Failed to load resource: net::/.test(e))
      : cdp.errors.filter((e) => !SERVICE_FAILURE.test(e));
    assert.deepStrictEqual(errors, [], page);
  }
});

test('edition main pages fix their main game', async () => {
  await open('kuminihtml/main.html');
  await cdp.startupDone(30000);
  assert.strictEqual(await cdp.eval('Game.getCurrent()'), 'kumini');
  await open('kuphtml/main.html');
  await cdp.startupDone(30000);
  assert.strictEqual(await cdp.eval("util.config.get('switchGame')"), 'kup');
  await open('html/main.html');
  await cdp.startupDone(30000);
  assert.strictEqual(await cdp.eval("util.config.get('switchGame', 'none')"), 'none');
});

test('layers open over the main page, shake when opened twice and close', async () => {
  await open('html/main.html');
  await cdp.startupDone(30000);
  await cdp.eval("LayerManager.show('../html/about.html')");
  await cdp.waitEval("(function(){var f=document.querySelector('iframe.about-frame');return f&&f.classList.contains('shown')&&f.contentDocument.title})()", 30000, 'about layer');
  await cdp.eval("LayerManager.show('../html/about.html')");
  const state = await cdp.eval("({frames: document.querySelectorAll('iframe').length, shakes: LayerManager.find('about').shakes, inLayer: document.querySelector('iframe').contentDocument.body.classList.contains('in-layer')})");
  assert.deepStrictEqual(state, { frames: 1, shakes: 1, inLayer: true });
  assert.strictEqual(await cdp.eval("LayerManager.getId('../kuhtml/faq.html?x=1')"), 'kufaq');
  await cdp.eval("document.querySelector('iframe').contentDocument.querySelector('.layer-close').click()");
  await cdp.waitEval("document.querySelectorAll('iframe').length === 0 && !LayerManager.hasLayer()", 5000, 'layer closed');
  assert.strictEqual(await cdp.eval("document.body.getAttribute('page')"), 'main');
  assert.deepStrictEqual(cdp.errors.filter((e) => !SERVICE_FAILURE.test(e)), []);
});

test('dialogs queue one after the other; a tip hides after 2000 ms (fake timers)', async () => {
  const r = await cdp.eval(`(function(){
    Model.alert('一'); Model.alert('二'); Model.prompt('三');
    var seen = [];
    for (var i = 0; i < 3; ++i) {
      var d = document.querySelectorAll('.model');
      seen.push(d.length + ':' + d[0].querySelector('.model-body').textContent);
      d[0].querySelector('.btn-primary').click();
    }
    var realSet = window.setTimeout, pending = [];
    window.setTimeout = function (fn, ms) { pending.push({ fn: fn, ms: ms }); return pending.length; };
    try {
      Model.tip('已保存');
      var before = document.querySelectorAll('.model.tip').length;
      pending.filter(function (p) { return p.ms === 2000; }).forEach(function (p) { p.fn(); });
      var after = document.querySelectorAll('.model.tip').length;
      return { seen: seen, left: document.querySelectorAll('.model').length, masks: document.querySelectorAll('.model-mask').length, tip: [before, after] };
    } finally { window.setTimeout = realSet; }
  })()`);
  assert.deepStrictEqual(r, { seen: ['1:一', '1:二', '1:三'], left: 0, masks: 0, tip: [1, 0] });
});

test('store utilities', async () => {
  const r = await cdp.eval(`(function(){
    util.config.remove('vrb.gameLastHome');
    util.config.setGameKV('kumini', 'LastHome', 0); util.config.setGameKV('ku', 'LastHome', 1);
    var a = util.config.get('vrb.gameLastHome');
    util.config.setGameKV('ku', 'LastHome', 0);
    for (var i = 0; i < 6; ++i) util.config.addServerRecord('ku', '10.0.0.' + i + ':7000;服' + i);
    return { kv: [a, util.config.get('vrb.gameLastHome')], servers: util.config.getServerRecord('ku'),
             sizes: [util.changeConversion(2048), util.changeConversion(1024)],
             china: util.parseCustomDate('20240102030405.000000+480').toISOString(),
             west: util.parseCustomDate('20240102030405.000000-300').toISOString(),
             fmt: util.format('#if{a}A#endif#if{b}B#endif{c}-#{c}', {a: 1, b: 0, c: 'x'}) };
  })()`);
  assert.deepStrictEqual(r.kv, ['kumini[0],ku[1]', 'kumini[0],ku[0]']);
  assert.strictEqual(r.servers.length, 5);
  assert.strictEqual(r.servers[0], '10.0.0.5,服5');
  assert.deepStrictEqual(r.sizes, ['2.00M', '1024.00K']);
  assert.strictEqual(r.china, '2024-01-01T19:04:05.000Z');
  assert.strictEqual(r.west, '2024-01-02T08:04:05.000Z');
  assert.strictEqual(r.fmt, 'Ax-x');
});

function filesUnder(dir, out) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) filesUnder(p, out);
    else if (e.isFile() && !/Quillmarsh\.exe$/.test(p)) out.push(p);
  }
  return out;
}

test('the settings store survives a restart and account data is sealed on disk', async (t) => {
  await startMainAfter(t);
  await cdp.eval(`util.config.set('qm.test.plain', '值-1');
    util.config.addAccountRecord('alice:${DIGEST}');
    util.config.setAutoLoginAccount('alice:${DIGEST}');`);
  await cdp.waitEval("(localStorage.getItem('vrb.accountHistory')||'').indexOf('qmseal1:') === 0 && (localStorage.getItem('vrb.autoLoginAccount2')||'').indexOf('qmseal1:') === 0", 10000, 'sealed values');
  assert.strictEqual(await cdp.eval("util.config.getAccountRecord()[0]"), 'alice:' + DIGEST);
  // A layer that stores a ticket and closes at once: the top window seals
  // and keeps it. (Not the recovery account: the login page takes that at
  // the next start, racing the read below.)
  await cdp.eval("(function(){ var f = document.createElement('iframe'); f.id = 'seal-layer'; f.src = '../html/about.html'; document.body.appendChild(f); return 1; })()");
  await cdp.waitEval("(function(){ var w = document.getElementById('seal-layer').contentWindow; return !!(w && w.util && w.util.config); })()", 30000, 'the layer ready');
  await cdp.eval(`(function(){ var f = document.getElementById('seal-layer'); f.contentWindow.util.config.set('qm.test.ticket', 'carol:${DIGEST}'); f.remove(); return 1; })()`);
  await cdp.waitEval("(localStorage.getItem('qm.test.ticket')||'').indexOf('qmseal1:') === 0", 10000, 'the layer\'s value sealed');
  assert.strictEqual(await cdp.eval("util.config.get('qm.test.ticket')"), 'carol:' + DIGEST);
  await root.stop();
  const utf16 = Buffer.from(DIGEST, 'utf16le');
  for (const f of filesUnder(root.dir, [])) {
    const b = fs.readFileSync(f);
    assert.ok(b.indexOf(DIGEST) < 0 && b.indexOf(utf16) < 0, 'digest in the clear in ' + f);
  }
  const key = path.join(root.dir, 'data/quillmarsh/page-store.key');
  assert.strictEqual(fs.statSync(key).mode & 0o777, 0o600);
  cdp = await root.start(['--url=' + BASE + 'html/main.html']);
  await cdp.send('Runtime.enable');
  await cdp.send('Page.enable');
  await cdp.startupDone(60000, 'main ready after restart');
  await cdp.eval('new Promise(function (r) { util.config.ready().always(function () { r(1); }); })', true);
  const back = await cdp.eval("({plain: util.config.get('qm.test.plain'), acc: util.config.getAccountRecord(), auto: util.config.getAutoLoginAccount(), layer: util.config.get('qm.test.ticket')})");
  assert.deepStrictEqual(back, { plain: '值-1', acc: ['alice:' + DIGEST], auto: 'alice:' + DIGEST, layer: 'carol:' + DIGEST });
});

test('a skin archive with a missing or bad signature is refused and the look stays', async () => {
  const archive = path.join(root.dir, 'common.resource');
  fs.writeFileSync(archive, Buffer.from('not a signed archive'));
  const call = (fn, args) => cdp.eval(`new Promise(function(res){ util.$exec(${JSON.stringify(fn)}, 0, ${JSON.stringify(args)}).then(function(){res([].slice.call(arguments))}, function(e){res(['failed', String(e)])}); })`, true);
  const before = await cdp.eval("getComputedStyle(document.body).backgroundColor");
  assert.deepStrictEqual(await call('skin.SetRes', ['common', archive]), [true]);
  assert.deepStrictEqual(await cdp.eval("new Promise(function(r){ skin.setSkin('common').then(function(){ r([].slice.call(arguments)); }); })", true), [false, '皮肤文件错误']);
  fs.writeFileSync(archive + '.sig', crypto.sign(null, Buffer.from('other bytes'), keys.privateKey));
  assert.deepStrictEqual(await cdp.eval("new Promise(function(r){ skin.setSkin('common').then(function(){ r([].slice.call(arguments)); }); })", true), [false, '皮肤文件错误']);
  assert.deepStrictEqual(await call('skin.SetSkin', ['bq']), [false, '找不到皮肤文件']);
  const log = root.log();
  assert.match(log, /refused: no signature/);
  assert.match(log, /refused: bad signature/);
  assert.strictEqual(await cdp.eval("getComputedStyle(document.body).backgroundColor"), before);
});

// A UI archive: its header, then a zip of stored entries named by the
// archive's rule (the UI path without its first eight characters).
function uiArchive(revision, files) {
  const locals = [], centrals = [];
  let offset = 0;
  for (const [uiPath, data] of Object.entries(files)) {
    const name = Buffer.from(uiPath.slice(8)), bytes = Buffer.from(data);
    const crc = require('zlib').crc32(bytes);
    const head = Buffer.alloc(30);
    head.writeUInt32LE(0x04034b50, 0); head.writeUInt16LE(20, 4); head.writeUInt16LE(0x21, 12);
    head.writeUInt32LE(crc, 14); head.writeUInt32LE(bytes.length, 18); head.writeUInt32LE(bytes.length, 22); head.writeUInt16LE(name.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0); central.writeUInt16LE(20, 4); central.writeUInt16LE(20, 6); central.writeUInt16LE(0x21, 14);
    central.writeUInt32LE(crc, 16); central.writeUInt32LE(bytes.length, 20); central.writeUInt32LE(bytes.length, 24);
    central.writeUInt16LE(name.length, 28); central.writeUInt32LE(offset, 42);
    locals.push(head, name, bytes);
    centrals.push(central, name);
    offset += head.length + name.length + bytes.length;
  }
  const dir = Buffer.concat(centrals), end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(centrals.length / 2, 8); end.writeUInt16LE(centrals.length / 2, 10);
  end.writeUInt32LE(dir.length, 12); end.writeUInt32LE(offset, 16);
  return Buffer.concat([Buffer.from('Mind if I roll need?    ' + String(revision).padStart(8, '0')), ...locals, dir, end]);
}

// Applied while the main page is shown, a skin archive serves that page's
// next requests: its own files and the compiled-in ones, pictures, fetches
// and XHRs, on both of the launcher's hosts, with no reload; for seconds.
test('a signed skin archive applied while the page is shown: the page\'s next requests are served from it, without a reload', async () => {
  const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
  const archive = path.join(root.dir, 'common-applied.resource');
  const bytes = uiArchive(7, { 'ui/html/qm-archive-probe.txt': 'from the archive', 'ui/css/images/qm-archive-probe.png': PNG });
  fs.writeFileSync(archive, bytes);
  fs.writeFileSync(archive + '.sig', crypto.sign(null, bytes, keys.privateKey));
  fs.writeFileSync(root.cache + 'qm-cache-probe.txt', 'from the cache folder');
  await open('html/main.html');
  await cdp.startupDone(30000, 'main ready');
  // The compiled-in style sheet, asked before: kept by the engine.
  const css = fs.readFileSync(path.join(source, 'ui/css/about.css'), 'utf8');
  assert.strictEqual(await cdp.eval("fetch('../css/about.css').then(function (r) { return r.text(); })", true), css);
  const call = (fn, args) => cdp.eval(`new Promise(function(res){ util.$exec(${JSON.stringify(fn)}, 0, ${JSON.stringify(args)}).then(function(){res([].slice.call(arguments))}, function(e){res(['failed', String(e)])}); })`, true);
  assert.deepStrictEqual(await call('skin.SetRes', ['common', archive]), [true]);
  const href = await cdp.eval('location.href');
  assert.deepStrictEqual(await cdp.eval("new Promise(function(r){ skin.setSkin('common').then(function(){ r([].slice.call(arguments)); }); })", true), [true]);
  const ROUND = `(async function () {
    var got = {};
    got.fetch = await fetch('../html/qm-archive-probe.txt', { cache: 'no-store' }).then(function (r) { return r.status + ' ' + r.statusText + ':'; }).catch(String)
      + await fetch('../html/qm-archive-probe.txt').then(function (r) { return r.text(); }).catch(String);
    got.xhr = await new Promise(function (r) { var x = new XMLHttpRequest(); x.open('GET', '../css/about.css?round=' + Math.random());
      x.onload = function () { r(x.status + ':' + x.responseText.length); }; x.onerror = function () { r('error'); }; x.send(); });
    got.picture = await new Promise(function (r) { var i = new Image(); i.onload = function () { r(i.naturalWidth + 'x' + i.naturalHeight); };
      i.onerror = function () { r('error'); }; i.src = '../css/images/qm-archive-probe.png?round=' + Math.random(); });
    got.cache = await fetch('http://quill-marsh-cache/qm-cache-probe.txt', { mode: 'no-cors' }).then(function (r) { return r.type; }).catch(String);
    return got;
  })()`;
  const want = { fetch: '200 OK:from the archive', xhr: '200:' + css.length, picture: '1x1', cache: 'opaque' };
  const since = Date.now();
  let rounds = 0;
  // Rounds of requests for three seconds after the switch, every one served.
  while (Date.now() - since < 3000 || rounds < 3) {
    assert.deepStrictEqual(await cdp.eval(ROUND, true), want, 'round ' + rounds);
    rounds++;
  }
  assert.strictEqual(await cdp.eval('location.href'), href, 'the page was not loaded again');
  assert.match(root.log(), /ui\.resource's revision: 7/);
});

test('wrappers reach the right worker with the right arguments', async (t) => {
  const names = ['util.CefHasSwitch', 'util.ScanGame', 'util.ShellExecute', 'util.SelfUpdate', 'installer.SetSpeed',
    'util.GatherPlain', 'net.CheckTcp', 'ku.RunUpdater', 'kumini.GetHome', 'kup.RunUpdate', 'ku.RunMapEditorRepair',
    'kudno.RunDNORepair', 'installer.KuStart', 'skin.SetSkin', 'util.ReadFile', 'ku.RunQuorvRunner', 'ku.IsInInner',
    'ku.RunGameShelfHost', 'util.AddSetting', 'ku.RunMapEditor'];
  // Each worker keeps the functions it had, put back when the case ends.
  const hook = `QM_REC = {}
    local keep = not QM_REAL
    QM_REAL = QM_REAL or {}
    for _, name in ipairs({${names.map((n) => JSON.stringify(n)).join(',')}}) do
      local t, parts = _G, {}
      for p in name:gmatch("[^.]+") do parts[#parts + 1] = p end
      for i = 1, #parts - 1 do t[parts[i]] = t[parts[i]] or {}; t = t[parts[i]] end
      if keep then QM_REAL[#QM_REAL + 1] = { t, parts[#parts], t[parts[#parts]] } end
      t[parts[#parts]] = function(...)
        local s = {}
        for i = 1, select("#", ...) do s[#s + 1] = tostring((select(i, ...))) end
        QM_REC[#QM_REC + 1] = name .. "@" .. cef.CURRENT_THREAD .. "(" .. table.concat(s, "|") .. ")"
        if name == "ku.IsInInner" then return false end
        return "rec"
      end
    end
    function QmRecDump() return table.concat(QM_REC, "\\30") end`;
  const unhook = `for i = #(QM_REAL or {}), 1, -1 do local r = QM_REAL[i]; r[1][r[2]] = r[3] end
    QM_REAL, QM_REC, QmRecDump = nil, nil, nil`;
  t.after(async () => {
    for (const w of [0, 1, 2, 3, 5]) {
      await cdp.eval(`new Promise(function(r){ lua.runLuaCode(${w}, ${JSON.stringify(unhook)}, function(){ r(1); }); })`, true);
    }
  });
  for (const w of [0, 1, 2, 3, 5]) {
    await cdp.eval(`new Promise(function(r){ lua.runLuaCode(${w}, ${JSON.stringify(hook)}, function(){ r(1); }); })`, true);
  }
  const calls = [
    ["util.cefHasSwitch('x')", 'util.CefHasSwitch@0(x)'],
    ['util.scanGame()', 'util.ScanGame@5()'],
    ["util.shellExecute('open', 'a b', 'c', 'd')", 'util.ShellExecute@2(open|a b|c|d)'],
    ["util.shellExecute2('open', 'p', '', 'd')", 'util.ShellExecute@0(open|p||d)'],
    ['util.selfUpdate(true)', 'util.SelfUpdate@1(true)'],
    ['util.setInstallerSpeed(10, 20)', 'installer.SetSpeed@3(10|20)'],
    ["util.gather('k=v')", 'util.GatherPlain@5(k=v)'],
    ["util.checkTcp('1.2.3.4', 80)", 'net.CheckTcp@5(1.2.3.4|80)'],
    ["util.addSetting('A', 'b')", 'util.AddSetting@5(A|b)'],
    ["ku.runUpdater('cdn')", 'ku.RunUpdater@2(cdn)'],
    ['kumini.getHome()', 'kumini.GetHome@0()'],
    // The page asks with (channel, product id); the scripts take (product id, channel).
    ["kup.runUpdater('c', 14)", 'kup.RunUpdate@2(14|c)'],
    ["kutev.runRepair('p', 'c')", 'ku.RunMapEditorRepair@2(p|c)'],
    ["kudno.runRepair('p', 'c')", 'kudno.RunDNORepair@2(p|c)'],
    ['ku.startInstaller()', 'installer.KuStart@3()'],
    ["skin.setSkin('common')", 'skin.SetSkin@0(common)'],
    ["util.readFile('a\"]]==]b]=]\\n雾')", 'util.ReadFile@0(a"]]==]b]=]\n雾)'],
    // The editor starts from the main worker, with or without the white-list key.
    ["kutev.launchGame('D:\\\\ku\\\\')", /^ku\.RunMapEditor@0\(D:\\ku\\(\|.*)?\)$/]
  ];
  for (const [expr] of calls) await cdp.eval(`new Promise(function(r){ ${expr}.always(function(){ r(1); }); })`, true);
  // A game start: host and port validated, the server's kind from the controller, the account apart.
  await cdp.eval("Launcher.get('ku').pickerState = { server: { classic: 1, info: '10.0.0.1;远征再临' } }");
  const started = await cdp.eval(`new Promise(function(r){ ku.launchGame('D:\\\\ku', '10.0.0.1', 7000, '远征再临', 'alice:${DIGEST}', 'id', 'm5', 'rv', 'cf').always(function(){ r(1); }); })`, true);
  const refused = await cdp.eval(`new Promise(function(r){ ku.runClient('D:\\\\ku', 'evil host;x', 7000, 'n', null, '', '', '', '', false).then(function(){ r('ran'); }, function(e){ r(String(e)); }); })`, true);
  const refusedPort = await cdp.eval(`new Promise(function(r){ ku.runMultiClient('D:\\\\ku', 'game.example', 70000, 'n', null, '', '', '', '', false).then(function(){ r('ran'); }, function(e){ r(String(e)); }); })`, true);
  assert.strictEqual(started, 1);
  assert.strictEqual(refused, 'invalid server');
  assert.strictEqual(refusedPort, 'invalid server');
  let records = [];
  for (const w of [0, 1, 2, 3, 5]) {
    const text = await cdp.eval(`new Promise(function(r){ util.$exec('QmRecDump', ${w}, []).then(function(t){ r(t); }, function(){ r(''); }); })`, true);
    if (text) records = records.concat(text.split('\x1e'));
  }
  for (const [expr, want] of calls) {
    assert.ok(typeof want === 'string' ? records.includes(want) : records.some((r) => want.test(r)), expr + ' -> ' + want + '\n' + records.join('\n'));
  }
  const run = records.filter((r) => r.startsWith('ku.RunQuorvRunner@2('));
  assert.strictEqual(run.length, 1, records.join('\n'));
  assert.ok(run[0].startsWith('ku.RunQuorvRunner@2("10.0.0.1:7000@0[远征再临] __RESERVE__={rv}__CREATE_FACE__={cf}__MD5__={m5} -classic -rqoserverid=5206 -ProdEnv"|alice:'), run[0]);
  assert.ok(!/^[^"]*"[^"]*alice/.test(run[0]), 'the account is inside the argument text: ' + run[0]);
  assert.ok(!records.some((r) => r.startsWith('ku.RunGameShelfHost')), 'a refused start ran');
});

// ---- the settings migration of the main page ---------------------------------
test('a store an older release left: the next start moves its keys to the new ones (account history included) and drops the old', async (t) => {
  await startMainAfter(t);
  // The older release's keys, written in the clear as it wrote them (its
  // last scan of the local games yesterday: none again at this start).
  const SCANNED = Date.now() - 24 * 3600 * 1000;
  // Its own digest: the older release wrote it in the clear, where the
  // engine's store keeps it on disk for a while; the sealing case looks
  // for its own.
  const OLD_DIGEST = crypto.createHash('md5').update('older release').digest('hex');
  const OLD = {
    'zq.addShouYouTip': '1', 'vrb.ignoreMultiLaunchWarn': '1', 'vrb.skipExitTip': '1', 'vrb.gameUpdateExit': '1',
    'npc.accountHistory': 'olduser:' + OLD_DIGEST + '|second:', 'bq.showQudaoTip': '1', 'vrb.autoLoginType': '0',
    'vrb.lastExitLocation': '../kuphtml/main.html', 'vrb.scanGame': String(SCANNED), 'vrb.showUserGuide': '1',
    'vrb.showUserGuide2': '1', 'kuob.lastHomeValid': 'true', 'kup.initHomeValid': 'true', 'ku.showQuestionnaire': '2'
  };
  await cdp.eval(`(function(o){ ['vrb.gameLastHome', 'vrb.gameInitHome', 'vrb.gameQuestionnaire', 'rem.gameSkipQudaoTip', 'vrb.lastExitGame']
    .forEach(function (k) { localStorage.removeItem(k); });
    Object.keys(o).forEach(function (k) { localStorage.setItem(k, o[k]); }); return 1; })(${JSON.stringify(OLD)})`);
  await root.stop();
  cdp = await root.start(['--url=' + BASE + 'html/main.html']);
  await cdp.send('Runtime.enable');
  await cdp.send('Page.enable');
  await cdp.startupDone(60000, 'main ready after the old store');
  await cdp.eval('new Promise(function (r) { util.config.ready().always(function () { r(1); }); })', true);
  await cdp.waitEval("(localStorage.getItem('vrb.accountHistory')||'').indexOf('qmseal1:') === 0", 10000, 'the history sealed again');
  const got = await cdp.eval(`(function(){ var c = util.config, keys = ['rem.skipMultiLaunchWarn', 'rem.skipExitTip', 'rem.gameUpdateExit',
      'vrb.loginType', 'vrb.scannedGame', 'vrb.showUserGuide', 'vrb.gameQuestionnaire'], r = {};
    keys.forEach(function (k) { r[k] = c.get(k); });
    r.homes = [c.getGameKV('kuob', 'LastHome'), c.getGameKV('kup', 'InitHome')];
    r.history = c.getAccountRecord(); r.qudao = c.getGameKV('bq', 'SkipQudaoTip', { rem: true });
    r.left = ${JSON.stringify(Object.keys(OLD).filter((k) => k !== 'vrb.showUserGuide'))}.filter(function (k) { return localStorage.getItem(k) !== null; });
    return r; })()`);
  assert.deepStrictEqual(got, {
    'rem.skipMultiLaunchWarn': '1', 'rem.skipExitTip': '1', 'rem.gameUpdateExit': '1', 'vrb.loginType': '01',
    'vrb.scannedGame': '[' + SCANNED + ']', 'vrb.showUserGuide': '1,1', homes: ['1', '1'],
    'vrb.gameQuestionnaire': 'ku[2]', history: ['olduser:' + OLD_DIGEST, 'second:'], qudao: '1', left: []
  });
  // The last game of the old release is the one the window shows.
  assert.strictEqual(await cdp.eval("util.config.get('vrb.lastExitGame')"), 'kup');
  assert.strictEqual(await cdp.eval('Game.getCurrent()'), 'kup');
  // Later starts show the main game again.
  await cdp.eval("util.config.remove('vrb.lastExitGame'); 1");
});

test('screenshots under Xvfb: the main page and a layer over it', async (t) => {
  await startMainAfter(t);
  for (const tool of ['Xvfb', 'import', 'convert', 'xwininfo']) {
    if (spawnSync('which', [tool]).status !== 0) return t.skip(tool + ' missing');
  }
  await root.stop();
  const displayFile = path.join(root.dir, 'display');
  const fd = fs.openSync(displayFile, 'w');
  // A wide screen: the frame (1024 x 620, centred) stays clear of the
  // developer tools that test mode opens at the top-left (1000 x 700).
  const SW = 3200, SH = 900;
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${SW}x${SH}x24`, '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', fd] });
  try {
    const num = await waitFor(async () => { const s = fs.readFileSync(displayFile, 'utf8').trim(); return s || null; }, 20000, 'Xvfb display');
    const display = ':' + num;
    cdp = await root.start(['--url=' + BASE + 'html/main.html'], { DISPLAY: display, QT_QPA_PLATFORM: 'xcb' });
    await cdp.send('Runtime.enable');
    await cdp.startupDone(60000, 'main ready under Xvfb');
    await cdp.waitEval('document.fonts.status === "loaded"', 60000, 'the fonts under Xvfb');
    const outDir = path.join(source, 'out/screenshots');
    fs.mkdirSync(outDir, { recursive: true });
    const fx = (SW - 1024) / 2, fy = (SH - 620) / 2;
    const frame = `1024x620+${fx}+${fy}`;
    // Once the frame is mapped (the loading animation leaves when it shows),
    // nothing else the launcher shows covers it.
    let tree = '';
    const covering = () => {
      tree = spawnSync('xwininfo', ['-display', display, '-root', '-children']).stdout.toString();
      let framed = false;
      const over = [];
      for (const m of tree.matchAll(/ (\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s+\+/g)) {
        const [w, h, x, y] = m.slice(1).map(Number);
        if (w === 1024 && h === 620 && x === fx && y === fy) { framed = true; continue; }
        if (w <= 3 || h <= 3) continue;
        if (!(x + w <= fx || x >= fx + 1024 || y + h <= fy || y >= fy + 620)) over.push(m[0]);
      }
      return framed ? over : null;
    };
    await waitFor(async () => { const o = covering(); return o !== null && o.length === 0; }, 30000,
      'the frame shown and nothing over it').catch((e) => { assert.fail(e.message + '\n' + tree); });
    const stats = (file, crop) => {
      const r = spawnSync('convert', [file, '-crop', crop, '+repage', '-format', '%[fx:mean] %[fx:standard_deviation] %k', 'info:']);
      const v = r.stdout.toString().split(' ');
      return { mean: +v[0], sd: +v[1], colours: +v[2] };
    };
    const region = (r) => `${Math.round(r.width)}x${Math.round(r.height)}+${Math.round(fx + r.left)}+${Math.round(fy + r.top)}`;
    // The frame's pixels arrive some frames after the page is ready, so the
    // shot is retried within a bound; the frame's area is kept as the artifact.
    const shot = async (name, ready) => {
      const full = path.join(root.dir, 'screen-' + name);
      let s = null;
      await waitFor(async () => {
        if (spawnSync('import', ['-display', display, '-window', 'root', full]).status !== 0) return false;
        s = stats(full, frame);
        return ready(s, full);
      }, 30000, 'the frame drawn on the screen').catch(() => {});
      spawnSync('convert', [full, '-crop', frame, '+repage', path.join(outDir, name)]);
      return { s, full };
    };
    // The main page alone: layers that earlier runs left to open (a
    // remembered account's sign-in) are closed first.
    await cdp.eval("LayerManager.all().forEach(function (l) { LayerManager.hide(l.src); }); true");
    await cdp.waitEval("!document.querySelector('iframe.layer-frame')", 10000, 'no layer over the main page');
    await cdp.waitEval("window.innerWidth === 1024 && window.innerHeight === 620 && document.visibilityState === 'visible'", 30000, 'the frame shown at its size');
    // A piece of Chinese text of the main page that nothing covers, drawn
    // with the pages' CJK font.
    const cjk = await cdp.eval(`(function () {
      var all = document.querySelectorAll('body *');
      for (var i = 0; i < all.length; ++i) {
        var e = all[i], own = '';
        for (var n = e.firstChild; n; n = n.nextSibling) if (n.nodeType === 3) own += n.nodeValue;
        own = own.trim();
        if (!/^[\\u4e00-\\u9fff]{2,}$/.test(own)) continue;
        var r = e.getBoundingClientRect(), st = getComputedStyle(e);
        if (r.width < 24 || r.height < 12 || r.top < 0 || r.bottom > 620 || st.visibility !== 'visible') continue;
        var range = document.createRange(); range.selectNodeContents(e);
        var t = range.getBoundingClientRect();
        var hit = document.elementFromPoint(t.left + t.width / 2, t.top + t.height / 2);
        if (!hit || !(hit === e || e.contains(hit))) { if (!window.__qmMiss) window.__qmMiss = own + ' under ' + (hit ? hit.tagName + '.' + hit.className : 'nothing'); continue; }
        return JSON.stringify({ text: own, family: st.fontFamily, size: st.fontSize,
          left: t.left, top: t.top, width: t.width, height: t.height });
      }
      return '';
    })()`);
    assert.ok(cjk, 'no Chinese text on the main page that nothing covers: ' + await cdp.eval('window.__qmMiss || ""'));
    const text = JSON.parse(cjk);
    assert.ok(/^"?QM CJK/.test(text.family), 'not the pages\' font: ' + text.family);
    const faces = await cdp.eval(`JSON.stringify(Array.from(document.fonts).map(function (f) { return f.family + ' ' + f.status; }))`);
    assert.strictEqual(await cdp.eval(`document.fonts.check(${JSON.stringify(text.size + ' "QM CJK"')}, ${JSON.stringify(text.text)})`), true, cjk + ' ' + faces);
    const main = await shot('pages-main.png', (s, full) => s.colours > 200 && stats(full, region(text)).sd > 0.05);
    // The glyphs: strokes and their smoothing, not one flat colour.
    const glyphs = stats(main.full, region(text));
    assert.ok(glyphs.sd > 0.05 && glyphs.colours > 8, 'the Chinese text is not drawn: ' + JSON.stringify({ text, glyphs }));

    await cdp.eval("LayerManager.show('../html/preference.html')");
    await cdp.waitEval("(function(){var f=document.querySelector('iframe');return f&&f.classList.contains('shown')&&f.contentDocument.readyState==='complete'})()", 90000, 'preference layer');
    await cdp.waitEval("getComputedStyle(document.querySelector('iframe.shown')).opacity === '1'", 5000, 'the layer faded in');
    // Where the layer dims the main page: inside the layer's frame, outside
    // its own panel (the widest free strip beside the panel).
    const free = JSON.parse(await cdp.eval(`(function () {
      var f = document.querySelector('iframe.shown'), fr = f.getBoundingClientRect();
      var w = f.contentDocument.querySelector('.vrb-wrap'), p = w ? w.getBoundingClientRect() : { left: fr.width, right: fr.width, top: 0, bottom: 0 };
      var left = p.left, right = fr.width - p.right, top = fr.top + 8, height = fr.height - 16;
      if (left >= right) return JSON.stringify({ left: 4, top: top, width: Math.max(left - 8, 1), height: height });
      return JSON.stringify({ left: p.right + 4, top: top, width: Math.max(right - 8, 1), height: height });
    })()`));
    assert.ok(free.width >= 16, 'no free strip beside the panel of the layer: ' + JSON.stringify(free));
    const layer = await shot('pages-layer.png', (s, full) => s.colours > 200 && stats(full, region(free)).mean < stats(main.full, region(free)).mean * 0.7);
    for (const { s } of [main, layer]) {
      assert.ok(s.mean > 0.03, 'a blank screen: ' + JSON.stringify(s));
      assert.ok(s.colours > 200 && s.sd > 0.02, 'too few colours: ' + JSON.stringify(s));
    }
    const under = stats(main.full, region(free)), dimmed = stats(layer.full, region(free));
    assert.ok(under.mean > 0.02, 'nothing to dim there: ' + JSON.stringify({ free, under }));
    assert.ok(dimmed.mean < under.mean * 0.7, 'the layer does not dim the page: ' + JSON.stringify({ free, under, dimmed }));

    // The logo overlay by the real road (page, skin module on a worker, the
    // export, a window on the GUI thread): the main edition's logo at 40, 30
    // with its bottom edge there, above the frame; closed again.
    const children = () => spawnSync('xwininfo', ['-display', display, '-root', '-children']).stdout.toString();
    const logoAt = `160x60+${fx + 40}+${fy + 30 - 60}`;
    await cdp.eval("skin.changeLogo('ku').then(function () { return true; })", true);
    let list = '';
    await waitFor(async () => {
      list = children();
      const logo = list.split('\n').find((l) => l.includes('"Quill Marsh Logo")'));
      return logo && logo.includes(logoAt) && list.indexOf('"Quill Marsh Logo")') < list.indexOf('"Quill Marsh")');
    }, 10000, 'the logo above the frame').catch(() => assert.fail('no logo ' + logoAt + ' above the frame:\n' + list));
    await cdp.eval("skin.closeLogo().then(function () { return true; })", true);
    await waitFor(async () => !children().includes('"Quill Marsh Logo")'), 10000, 'the logo closed');
  } finally {
    await root.stop();
    xvfb.kill('SIGTERM');
  }
});
