// The server picker over the main page and the main game's page utilities in
// the real launcher (offscreen, test mode) against the services double (server
// list, merge table, reservation services, the publisher's site) and the game
// program doubles in a game home on one of the launcher's drives.
//   node --experimental-websocket server_page_test.js <source dir> <launcher> <game double>
'use strict';
const { test } = require('../kit/cases');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { builtRoot, demoGameHome, writeFile: write, waitFor, startServices, serviceControl, gameDoubles, seenRepairNotice, fakeClockScript, keepLauncherState, gamePrograms: kitGamePrograms, servicesKept } =
  require('../kit/launcher');

const [source, launcher, gameDouble] = process.argv.slice(2);
const BASE = 'http://quill-marsh/ui/';
const HOME = 'D:\\Games\\Wcx\\';

const root = builtRoot(launcher, gameDouble);
if (!root) return;

const { home, bin, make: makeDemoHome } = demoGameHome(root, gameDouble);
const { calls, steer, channel } = gameDoubles(bin);

// Hostile texts: each sets window.__pwn when it runs anywhere.
const HOSTILE_NAME = '<img src=x onerror=top.__pwn=1>恶名';
const HOSTILE_OLD = '<img/src=x/onerror=top.__pwn=2>旧';
const HOSTILE_MSG = '<img src=x onerror=top.__pwn=3>请于12月20日登录';
// Fields: a;b;c;isHf;isClassic;ip;status;name;group;id;queue;recommendOrNew;users;x;extraText;linkGroup
const SERVERS = [
  'a;b;c;0;0;127.0.0.1:9101;2;清风明月;蝶恋花;201;0;0;500;x;;0',
  'a;b;c;0;0;127.0.0.1:9102;0;维护中;蝶恋花;202;0;0;100;x;;0',
  'a;b;c;0;0;127.0.0.1:9103;5;爆满服;将进酒;203;2;0;900;x;;0',
  `a;b;c;0;0;127.0.0.1:9104;3;${HOSTILE_NAME};将进酒;204;0;0;50;x;;0`,
  'a;b;c;1;0;127.0.0.1:9105;2;合并后;将进酒;205;0;0;70;x;;0',
  'a;b;c;0;0;127.0.0.1:9106;4;停注服;蝶恋花;206;0;0;10;x;9;0',
  // A season server and a gold one, in the groups' old names.
  'a;b;c;0;1;127.0.0.1:9107;2;赛季一服;老兵服;207;0;0;30;x;;0',
  'a;b;c;0;2;127.0.0.1:9108;2;黄金一服;重生服;208;0;0;20;x;;0'
].join('\n') + '\n';
const GROUPS = [
  { gid: 301, cname: '旧服甲', merged_to: 205, merged: '2026-11-01' },
  { gid: 302, cname: HOSTILE_OLD, merged_to: 205, merged: '2026-11-02' },
  { gid: 205, cname: '合并后' },
  // A merge whose result was renamed afterwards.
  { gid: 303, cname: '旧服丙', merged_to: 206, merged: '2026-10-01' },
  { gid: 206, cname: '停注服', rname: '停注新名' }
];
const RESERVE = {
  isopen: true, start: 1, end: 4102444800, open: 4102444800, openserver: '12月20日开启',
  reserveLink: 'https://www.quill-marsh.example/reserve', serverTime: Math.floor(Date.now() / 1000),
  list: [{ id: 901, name: '<b onmouseover=top.__pwn=4>预约</b>新服', ip: '127.0.0.1:9201', group: '新服预约', status: 7, reserveStatus: 1 }]
};
// The version the game home's version.txt holds.
const LOCAL = '01-02-03-04-05';
const HOSTILE_MOD = '&lt;img src=x onerror=top.__pwn=9&gt;网格';

let services, cdp;
// The system's opener: a recorder on the launcher's PATH of what it is given.
const openerDir = path.join(root.dir, 'opener');
const openedFile = path.join(root.dir, 'opened.txt');
const openedLines = () => (fs.existsSync(openedFile) ? fs.readFileSync(openedFile, 'utf8').split('\n').filter(Boolean) : []);
const startEnv = () => ({ QM_SERVICE_HOSTS: services.address, QM_SERVICE_CA_FILE: services.ca, PATH: openerDir + ':' + process.env.PATH });
// Control calls and the request log of the double (HTTPS under its own authority).
const control = (route, body, method) =>
  serviceControl(services, method || (body === undefined ? 'GET' : 'POST'), route, body, { anyStatus: true });

function makeHome(files) {
  makeDemoHome();
  fs.copyFileSync(gameDouble, path.join(bin, 'ClientSlim.exe'));
  // The player's last characters, as the game writes them.
  write(path.join(home, 'program/wcx_setting.xml'), '<GameConfig>\n\t<LastPlay>\n\t\t<Record1 value="清风明月|123|侠客|2|1|65|0"/>\n' +
    '\t\t<IP1 value="127.0.0.1:9101"/>\n\t</LastPlay>\n\t<Graphics>\n\t\t<RenderLevel value="2"/>\n\t\t<DlssV3 value="1"/>\n\t</Graphics>\n</GameConfig>\n');
  steer('wcx_patcher.exe', 'stay', '20000');
  steer('wcx_patcher.exe', 'reports', '1 100 100 {"text":"success"}');
  steer('QuorvRunnerNG.exe', 'stay', '3000');
  write(path.join(files, 'wcx/vrblist.txt'), SERVERS);
  write(path.join(files, 'xt/vrb/wcxGroups/groups.json'), JSON.stringify(GROUPS));
  write(path.join(files, 'wcx/ChannelDefine.json'), '{"yunfan": 1}');
  write(path.join(files, 'wcx/CDNDefine.json'), '{"com": 1}');
  // Optional modules: the publisher's list (a hostile display name) and one module present and enabled.
  write(path.join(files, 'wcx/clienti_mods_data.xml'), '<mods>\n' +
    `<mod name="meshshader_01" showname="${HOSTILE_MOD}" sizeKB="2048"/>\n<mod name="pathtracing_01" showname="路径追踪" sizeKB="4096"/>\n</mods>\n`);
  write(path.join(home, 'artist/res/modlist.txt'), 'meshshader_01,1,1\n');
  // The repair tool's seed (the undo of slimming repairs the client).
  const seed = '<seed>\n<Version value="' + LOCAL + '"/>\n<TotalSizeKB value="1234"/>\n<DownloadSizeKB value="56"/>\n</seed>\n';
  for (const s of ['wcx/clienti_data.xml', 'wcx/clienti_hrcdn_data.xml']) write(path.join(files, s), seed);
}

const FRAME = "document.querySelector('iframe.server-frame')";
const LOGIN = "document.querySelector('iframe.login-frame')";
// The double's account bound to a security token (tests/services/README.md).
const TOKEN_ACCOUNT = 'token@quill-marsh.example';
// Evaluates an expression inside the picker page.
const inPicker = (expr) => cdp.eval(`(function (f) { if (!f) return undefined;
  return (function (window, $, document) { return (${expr}); })(f.contentWindow, f.contentWindow.jQuery, f.contentDocument); })(${FRAME})`);
const waitPicker = (expr, ms, what) => waitFor(() => inPicker(expr), ms || 30000, what || expr);
const pwned = () => cdp.eval("(window.__pwn || 0) + document.querySelectorAll('img[src=x]').length + " +
  `(${FRAME} ? ${FRAME}.contentDocument.querySelectorAll('img[src=x], b[onmouseover]').length : 0)`);
const dialogButton = (text, inFrame) => cdp.eval(`(function(){
  var doc = ${inFrame ? FRAME + '.contentDocument' : 'document'};
  var b = [].slice.call(doc.querySelectorAll('.model .model-buttons .btn')).filter(function(x){ return x.textContent === ${JSON.stringify(text)}; })[0];
  if (!b) return false; b.click(); return true; })()`);
const dialogText = (inFrame) => cdp.eval(`[].slice.call(${inFrame ? FRAME + '.contentDocument' : 'document'}.querySelectorAll('.model:not(.tip) .model-body')).map(function(x){ return x.textContent; })`);

async function openPicker() {
  if (!(await cdp.eval(`!!${FRAME}`))) await cdp.eval("$('#screen-ku [data-action=server]').prop('disabled', false).click(); 1");
  await waitPicker('!!(window.serverPage && window.serverPage.ready)', 30000, 'the picker page')
    .catch(async (e) => {
      const seen = await cdp.eval(`(function(){ var f = ${FRAME}; return { frame: !!f, src: f && f.src, layers: $('iframe').map(function(){ return this.className; }).get(),
        state: f && f.contentDocument && f.contentDocument.readyState, keys: f && Object.keys(f.contentWindow).filter(function(k){ return /server|Picker|util|jQuery/i.test(k); }),
        body: f && f.contentDocument && f.contentDocument.body && f.contentDocument.body.innerHTML.slice(0, 300) }; })()`).catch((x) => String(x));
      throw new Error(e.message + ' ' + JSON.stringify(cdp.errors) + ' ' + JSON.stringify(seen));
    });
}
const closePicker = () => cdp.eval(`(function(){ var f = ${FRAME}; if (f) LayerManager.hide(f.src); return 1; })()`);
// Clicks the row of a server (by id) in the list or the history.
const rowClick = (id, where) => inPicker(`(function(){ var $r = $('${where || '.server-list'} .server-item[data-id="${id}"]').first();
  if (!$r.length) return false; $r.click(); return true; })()`);
const showGroup = (name) => inPicker(`(function(){ var $g = $('.server-group').filter(function(){ return $(this).attr('data-group') === ${JSON.stringify(name)}; });
  $g.click(); return $g.length; })()`);

// The updater a case started leaves once it has answered, or when its stay
// (20 s) is over.
const updaterGone = () => waitFor(async () => !gamePrograms().length, 60000, 'the updater gone')
  .catch((e) => { throw new Error(e.message + ': ' + gamePrograms().map((p) => fs.readFileSync(`/proc/${p.pid}/cmdline`, 'latin1').replace(/\0/g, ' ')).join(' / ')); });
const closePickerNow = async () => { await closePicker(); await cdp.waitEval(`!${FRAME}`, 10000, 'the picker closed'); };
// The services double's steered state as the case found it, put back when it ends.
const keepServices = (t) => servicesKept(t, services);

// The game's programs of this root that run.
const gamePrograms = () => kitGamePrograms(root);

// The launcher as the cases find it: the main page of an outside start, the
// main game ready, the after-launch step counted and the gather recorder.
async function startLauncher() {
  if (root.child) await root.stop();
  root.writeSettings('[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\nModSkipHardWareCheck=1\r\n');
  cdp = await root.start(['--url=' + BASE + 'html/main.html', '--ku-home-dir=' + HOME],
    startEnv());
  await cdp.send('Runtime.enable');
  await cdp.startupDone(60000, 'the main page ready');
  // The after-launch step (exit or minimise, tested in tests/pages/services) is counted here only.
  await cdp.eval('util.dom.onLaunch = function () { window.__afterLaunch = (window.__afterLaunch || 0) + 1; }; 1');
  await cdp.waitEval("Launcher.get('ku') && Launcher.get('ku').state() === 'ready'", 40000, 'ready');
  await seenRepairNotice(cdp);
  // The updater the start pinged leaves once it has answered.
  await waitFor(async () => !gamePrograms().length, 30000, 'the updater gone').catch(() => {});
  await cdp.eval(`(function(){ window.__gathered = []; var add = Gather.addOne;
    Gather.addOne = function (l) { window.__gathered.push(String(l)); return add.apply(this, arguments); }; return 1; })()`);
}

keepLauncherState(test, root, { cdp: () => cdp, bin, services: () => services,
  files: [path.join(home, 'program/wcx_setting.xml'), path.join(home, 'patch/vrbmodlist')] });

test.before(async () => {
  const state = path.join(root.dir, 'services');
  services = await startServices(source, state);
  makeHome(path.join(state, 'files'));
  await control('/_servers', { reserve: RESERVE, submit: { code: 1, msg: HOSTILE_MSG, giftCode: '<i>G-1</i>' } });
  fs.mkdirSync(openerDir, { recursive: true });
  fs.writeFileSync(path.join(openerDir, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${openedFile}'\n`, { mode: 0o755 });
  await startLauncher();
});
test.after(async () => {
  if (root.child) await root.stop();
  if (services) services.child.kill('SIGTERM');
  root.remove();
});

// ---- The start's own module check (gaps-f) ----

// The module list is read at start and before the start-up update; down,
// the player is told. The server list is down from the start too: the
// picker shows the failure, and once the list is back a reload lists the
// servers. One story on a launcher started for it.
test('a start with the optional module list and the server list down: the start says so, the picker fails, and lists once the list is back', async (t) => {
  t.after(async () => {
    await control('/_scenario', undefined, 'DELETE');
    await closePickerNow();
  });
  // The list service is down at start, and so is the optional module list.
  await control('/_scenario', { path: '/wcx/vrblist.txt', mode: 'fail', status: 503 });
  await control('/_scenario', { path: '/wcx/clienti_mods_data.xml', mode: 'fail', status: 500 });
  await root.stop();
  // As at a first start, no worker has a copy of the list from an earlier
  // answer in the launcher's cache to fall back on.
  const copies = (dir) => fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? copies(path.join(dir, e.name))
    : /^serverlist\.txt\.\d+$/.test(e.name) ? [path.join(dir, e.name)] : []));
  for (const f of copies(root.cache)) fs.rmSync(f);
  await control('/_log', undefined, 'DELETE');
  await startLauncher();
  await t.test('the optional module list down at start: the start says "获取Mods资源失败，请检查网络后重试！"', async () => {
    const TEXT = '获取Mods资源失败，请检查网络后重试！';
    await cdp.waitEval(`$('.model:not(.tip) .model-body').filter(function(){ return this.textContent === ${JSON.stringify(TEXT)}; }).length > 0`, 30000, 'the module list failure')
      .catch(async (e) => { throw new Error(e.message + ' ' + JSON.stringify(await dialogText())); });
    const log = JSON.parse(await control('/_log'));
    assert.ok(log.requests.some((r) => r.path === '/wcx/clienti_mods_data.xml'));
    await cdp.eval("(function(){ var n = 0; while ($('.model .model-close').length && n < 10) { $('.model .model-close').first().click(); ++n; } return n; })()");
    // Only the module list comes back: the server list stays down throughout
    // (an answer in between would leave the worker's copy of the list, which a
    // failed download later reads).
    await control('/_scenario?path=' + encodeURIComponent('/wcx/clienti_mods_data.xml'), undefined, 'DELETE');
    assert.deepStrictEqual(await dialogText(), []);
  });

  await t.test('the list service down: the picker shows the failure box; once it is back, reloading lists the servers', async () => {
    // The list was never served: no worker holds an older copy to fall back on.
    const served = JSON.parse(await control('/_log')).requests.filter((r) => r.path === '/wcx/vrblist.txt' && r.status === 200);
    assert.strictEqual(served.length, 0, 'the server list served before the case');
    await openPicker();
    await waitPicker("$('.server-state').hasClass('failed')", 70000, 'the failure box').catch(async (e) => {
      const seen = await inPicker("[$('.server-state').attr('class'), $('.server-item').length, $('.server-tab').length]");
      throw new Error(e.message + JSON.stringify(seen) + root.log().split('\n').filter((l) => /vrblist|serverlist|resolve/i.test(l)).slice(-8).join('\n'));
    });
    assert.match(await inPicker("$('.server-state h2').text()"), /加载失败！/);
    assert.ok((await cdp.eval('window.__gathered')).includes('loadServerFail=ku'));
    // The box's "清理回收站" hands the trash folder to the system's opener.
    assert.strictEqual(await inPicker("$('.server-state .recycle-bin').text()"), '清理回收站');
    await inPicker("$('.server-state .recycle-bin').click(), 1");
    await waitFor(async () => openedLines().includes('trash:///'), 10000, 'the trash folder handed to the opener');
    await control('/_scenario', undefined, 'DELETE');
    await inPicker("$('.server-state .reload').click()");
    await waitPicker("$('.server-item').length > 0", 30000, 'the list after reload');
    assert.ok(await inPicker("$('.server-state').hasClass('hidden')"));
  });
});

test('servers show their states and queue, the reservation server and the player\'s character; hostile names stay text', async (t) => {
  t.after(closePickerNow);
  await openPicker();
  await waitPicker("$('.server-item').length > 0", 30000, 'rows');
  assert.strictEqual(await showGroup('蝶恋花'), 1);
  const rows = await inPicker(`$('.server-list .server-item').map(function(){ return { id: $(this).attr('data-id'),
    name: $(this).find('.server-name').text(), state: $(this).find('.server-state').text(), player: $(this).find('.player').text() }; }).get()`);
  const byId = Object.fromEntries(rows.map((r) => [r.id, r]));
  assert.strictEqual(byId['201'].state, '极佳');
  assert.strictEqual(byId['201'].player, '本服最近登录：侠客 [65级]');
  assert.strictEqual(byId['202'].state, '维护');
  await showGroup('将进酒');
  const more = await inPicker(`$('.server-list .server-item').map(function(){ return [[$(this).attr('data-id'), $(this).find('.server-name').text(), $(this).find('.server-state').text(), this.querySelectorAll('*').length]]; }).get()`);
  const m = Object.fromEntries(more.map((r) => [r[0], r]));
  assert.strictEqual(m['203'][2], '爆满 排长队...');
  assert.strictEqual(m['204'][1], HOSTILE_NAME);
  assert.strictEqual(m['204'][3], 2, 'name and state spans only');
  // The reservation server is merged in and marked; its name stays text.
  assert.strictEqual(await showGroup('新服预约'), 1);
  const reserve = await inPicker(`$('.server-item[data-id=901]').first().find('.server-name,.mark,.open-time').map(function(){ return this.textContent; }).get()`);
  assert.deepStrictEqual(reserve.slice(0, 2), ['<b onmouseover=top.__pwn=4>预约</b>新服', '新服预约']);
  assert.strictEqual(await pwned(), 0);
});

test('pick a server and launch: the screen shows it, the client gets it inside one argument, the picker closes and remembers it', async (t) => {
  t.after(closePickerNow);
  await openPicker();
  await waitPicker("$('.server-item').length > 0", 30000, 'rows');
  await showGroup('蝶恋花');
  assert.ok(await rowClick(201));
  assert.strictEqual(await cdp.eval("$('#screen-ku .server-current').text()"), '清风明月');
  await waitPicker("!$('.btn-start').prop('disabled')", 5000, 'start enabled');
  const started = calls('QuorvRunnerNG.exe').length;
  await inPicker("$('.btn-start').click()");
  await waitFor(async () => calls('QuorvRunnerNG.exe').length === started + 1, 20000, 'the client started');
  const argv = calls('QuorvRunnerNG.exe')[started].argv;
  assert.strictEqual(argv.length, 2, JSON.stringify(argv));
  assert.strictEqual(argv[1].indexOf('127.0.0.1:9101@0[清风明月] '), 0, argv[1]);
  await cdp.waitEval(`!${FRAME}`, 5000, 'the picker closed');
  await cdp.waitEval("Launcher.get('ku').flags.gameRunning === 0 && Launcher.get('ku').flags.launching === 0", 30000, 'client ended');
  // Reopened: the history holds the server and it is selected.
  await openPicker();
  await waitPicker("$('.server-history .server-item').length === 1", 30000, 'history');
  assert.strictEqual(await inPicker("$('.server-history .server-item .server-name').text()"), '清风明月');
  assert.strictEqual(await inPicker("$('.server-item.selected').first().attr('data-id')"), '201');
});

test('reservation check: while the main page loads the reservation lists ("reserveCheck"), the start button is held', async (t) => {
  t.after(closePickerNow);
  await openPicker();
  await waitPicker("$('.server-item').length > 0", 30000, 'rows');
  await showGroup('蝶恋花');
  assert.ok(await rowClick(201));
  await waitPicker("!$('.btn-start').prop('disabled')", 5000, 'start enabled');
  await inPicker("(window.__checks = [], window.addEventListener('message', function (e) { var m = e.data || {}; if ((m.msg || m.type) === 'reserveCheck' && m.game === 'ku') window.__checks.push([!!(m.info && m.info.done), $('.btn-start').prop('disabled')]); }), 1)");
  await cdp.eval('loadReservations(); 1');
  await waitPicker('window.__checks.length === 2', 30000, 'both reserveCheck messages');
  // The page's own handler ran first: held while checking, free once done.
  assert.deepStrictEqual(await inPicker('window.__checks'), [[false, true], [true, false]]);
});

test('a server under maintenance asks first; declining starts nothing', async (t) => {
  t.after(closePickerNow);
  await openPicker();
  await waitPicker("$('.server-item').length > 0");
  await showGroup('蝶恋花');
  await rowClick(202);
  await waitPicker("!$('.btn-start').prop('disabled')", 5000, 'start enabled');
  const started = calls('QuorvRunnerNG.exe').length;
  await inPicker("$('.btn-start').click()");
  await waitFor(async () => (await dialogText(true)).length === 1, 5000, 'the maintenance question');
  assert.deepStrictEqual(await dialogText(true), ['服务器正在维护中，确定要启动游戏吗？']);
  assert.ok(await dialogButton('取 消', true));
  assert.strictEqual(calls('QuorvRunnerNG.exe').length, started);
  assert.ok(await cdp.eval(`!!${FRAME}`));
});

test('a server closed to new characters asks once; ticking the box keeps it from asking again', async (t) => {
  t.after(closePickerNow);
  await openPicker();
  await waitPicker("$('.server-item').length > 0", 30000, 'rows');
  await showGroup('蝶恋花');
  await rowClick(206);
  const started = calls('QuorvRunnerNG.exe').length;
  await inPicker("$('.btn-start').click()");
  await waitFor(async () => (await dialogText(true)).length === 1, 5000, 'the question');
  assert.match((await dialogText(true))[0], /已暂停新角色注册/);
  assert.ok(await dialogButton('返回', true));
  assert.strictEqual(calls('QuorvRunnerNG.exe').length, started);
  await inPicker("$('.btn-start').click()");
  await waitFor(async () => (await dialogText(true)).length === 1, 5000, 'the question again');
  assert.ok(await dialogButton('仍要进入', true));
  await waitFor(async () => calls('QuorvRunnerNG.exe').length === started + 1, 20000, 'the client started');
  assert.strictEqual(await cdp.eval("localStorage.getItem('hasClassicTip')"), '1');
  await cdp.waitEval("Launcher.get('ku').flags.gameRunning === 0 && Launcher.get('ku').flags.launching === 0", 30000, 'client ended');
});

test('search: a merged server\'s old name explains the merge as text and offers the server', async (t) => {
  t.after(closePickerNow);
  await openPicker();
  await waitPicker("$('.server-item').length > 0");
  for (const [name, summary] of [['旧服甲', '【旧服甲】已合并至【合并后】，所在大区《正式服-将进酒》'],
                                 [HOSTILE_OLD, `【${HOSTILE_OLD}】已合并至【合并后】，所在大区《正式服-将进酒》`],
                                 ['无此服', '【无此服】暂未开放，敬请期待！']]) {
    await inPicker(`(function(){ var e = $.Event('keydown'); e.which = 13; $('.search-input').val(${JSON.stringify(name)}).trigger(e); return 1; })()`);
    await waitPicker(`$('.search-summary').text() === ${JSON.stringify(summary)}`, 20000, 'summary for ' + name);
  }
  await inPicker(`(function(){ var e = $.Event('keydown'); e.which = 13; $('.search-input').val(${JSON.stringify(HOSTILE_OLD)}).trigger(e); return 1; })()`);
  await waitPicker("$('.merge-history li').length === 1", 20000, 'merge history');
  assert.strictEqual(await inPicker("$('.merge-history li').text()"), `2026-11-02${HOSTILE_OLD}+合并后合并为合并后`);
  assert.strictEqual(await pwned(), 0);
  await inPicker("$('.search-item').first().click()");
  assert.strictEqual(await inPicker("$('.server-item.selected').first().attr('data-id')"), '205');
  // The result box's "×" closes it (a real click, on screen).
  await inPicker(`(function(){ var e = $.Event('keydown'); e.which = 13; $('.search-input').val('旧服甲').trigger(e); return 1; })()`);
  await waitPicker("!$('.search-box').hasClass('hidden') && $('.search-box').is(':visible')", 20000, 'the result box');
  const box = await inPicker("(function(){ var r = $('.search-close')[0].getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()");
  const at = await cdp.eval(`(function(){ var r = ${FRAME}.getBoundingClientRect(); return [r.left, r.top]; })()`);
  await cdp.send('Input.dispatchMouseEvent', { type: 'mousePressed', x: at[0] + box[0], y: at[1] + box[1], button: 'left', clickCount: 1 });
  await cdp.send('Input.dispatchMouseEvent', { type: 'mouseReleased', x: at[0] + box[0], y: at[1] + box[1], button: 'left', clickCount: 1 });
  await waitPicker("$('.search-box').hasClass('hidden') && !$('.search-box').is(':visible')", 10000, 'the result box closed');
  // A click on the gold or the season tab lists its kind only, each server
  // under its group's new name; the normal tab lists neither.
  const listed = () => inPicker("$('.server-list .server-item').map(function(){ return $(this).attr('data-id') + ' ' + $(this).data('server').raw.group; }).get()");
  for (const [tab, want] of [['gold', ['208 黄金服']], ['season', ['207 赛季服']], ['normal', null]]) {
    assert.strictEqual(await inPicker(`(function(){ var t = $('.server-tabs .server-tab[data-tab=${tab}]').not('.server-group')[0]; t.click();
      return $(t).hasClass('active') && window.kuPicker.activeTab === '${tab}'; })()`), true, tab);
    if (want) assert.deepStrictEqual(await listed(), want, tab);
    else assert.ok((await listed()).every((r) => !/^20[78] /.test(r)) && (await listed()).length > 0, JSON.stringify(await listed()));
  }
  await closePicker();
});

test('reservation: the form checks the phone, sends the code, and shows the answer\'s message and gift code as text', async (t) => {
  t.after(closePickerNow);
  // The double's requests from here on are the case's.
  const since = JSON.parse(await control('/_log')).last;
  await openPicker();
  await waitPicker("$('.server-item').length > 0");
  await showGroup('新服预约');
  assert.ok(await rowClick(901));
  assert.strictEqual(await inPicker("$('.btn-start').text()"), '预约');
  await inPicker("$('.btn-start').click()");
  assert.ok(await inPicker("!$('.reserve-form').hasClass('hidden')"));
  const cases = [['', '手机号码不能为空'], ['12ab', '手机号码格式不正确'], ['17012345678', '170/171开头的手机号会受到服务限制，无法收到验证短信，请少侠更换手机号']];
  for (const [phone, text] of cases) {
    await inPicker(`$('.reserve-phone').val(${JSON.stringify(phone)}), $('.reserve-send').click(), 1`);
    assert.strictEqual(await inPicker("$('.reserve-msg').text()"), text, phone);
  }
  await inPicker("$('.reserve-phone').val('(+852)13800001234'), $('.reserve-send').click(), 1");
  await waitPicker("$('.reserve-msg').text() === '验证码已发送'", 20000, 'code sent');
  await inPicker("$('.reserve-send').prop('disabled', false).click(), 1");
  assert.strictEqual(await inPicker("$('.reserve-msg').text()"), '您发送的频率过快，请稍后再试！');
  await inPicker("$('.reserve-code').val('  '), $('.reserve-submit').click(), 1");
  assert.strictEqual(await inPicker("$('.reserve-msg').text()"), '验证码不能为空');
  await inPicker("$('.reserve-code').val('1234'), $('.reserve-submit').click(), 1");
  await waitPicker("$('.reserve-msg').text().indexOf('您已成功预约！') === 0", 20000, 'reserved');
  assert.strictEqual(await inPicker("$('.reserve-msg').text()"), '您已成功预约！<i>G-1</i>复制' + HOSTILE_MSG);
  assert.strictEqual(await inPicker("$('.reserve-msg em.date').text()"), '12月20日');
  assert.ok(await inPicker("$('.server-item[data-id=901]').hasClass('status-reserved')"));
  // "复制" beside the gift code copies it and says so.
  await inPicker("$('.reserve-msg .copy-gift').click(), 1");
  await waitFor(() => cdp.eval(`[].slice.call(document.querySelectorAll('.model.tip .model-body'))
    .concat([].slice.call(${FRAME}.contentDocument.querySelectorAll('.model.tip .model-body')))
    .some(function (x) { return x.textContent === '复制成功！'; })`), 5000, 'the copy tip');
  assert.strictEqual(await inPicker("$('textarea.clip').length"), 0);
  assert.strictEqual(await pwned(), 0);
  const log = JSON.parse(await control('/_log?since=' + since));
  const sent = log.requests.filter((r) => /getcheckcode/.test(r.path));
  assert.strictEqual(sent.length, 1);
  assert.ok(sent[0].path.endsWith('/13800001234') && sent[0].args.ctcode === '852', JSON.stringify(sent[0]));
  const submit = log.requests.filter((r) => /server_yuyue\/submit/.test(r.path));
  assert.deepStrictEqual(Object.fromEntries(new URLSearchParams(submit[0].body)), { phone: '13800001234', ctcode: '852', serverid: '901', checkcode: '1234' });
  await inPicker("$('.reserve-submit').click(), 1");
  assert.strictEqual(await inPicker("$('.reserve-msg').text()"), '请稍后再试！');
  await closePicker();
});

// ---- gaps-e: search and reservation rows through the picker's controls --

test('search: a merge renamed afterwards lists the rename a week after the merge; a busy reservation service says so', async (t) => {
  t.after(closePickerNow);
  await keepServices(t);
  await openPicker();
  await waitPicker("$('.server-item').length > 0");
  await inPicker("(function(){ var e = $.Event('keydown'); e.which = 13; $('.search-input').val('旧服丙').trigger(e); return 1; })()");
  await waitPicker("$('.merge-history li').length === 2", 20000, 'merge and rename history');
  assert.deepStrictEqual(await inPicker("[$('.search-summary').text(), $('.merge-history li').map(function(){ return this.textContent; }).get(), $('.search-out p.muted').text()]"),
    ['【旧服丙】已合并至【停注服】，所在大区《正式服-蝶恋花》', ['2026-10-01旧服丙+停注服合并为停注服', '2026-10-08 停注服因合服比拼重命名为停注新名'],
      '为方便玩家登陆时选择服务器，VRB入口的服务器名称不变']);
  assert.strictEqual(await inPicker("$('.search-result .search-item').attr('data-id')"), '206');

  // The reservation services fail: both the code and the reservation say the service is busy.
  await showGroup('新服预约');
  assert.ok(await rowClick(901));
  await inPicker("$('.btn-start').click(), 1");
  assert.ok(await inPicker("!$('.reserve-form').hasClass('hidden')"));
  await control('/_scenario', { path: '/file_mg/public/share/api/getcheckcode/*', mode: 'fail', status: 503, times: 1 });
  await control('/_scenario', { path: '/file_mg/public/wcx/server_yuyue/submit', mode: 'fail', status: 500, times: 1 });
  await inPicker("$('.reserve-phone').val('13800005678'), $('.reserve-send').click(), 1");
  await waitPicker("$('.reserve-msg').text() === '当前服务器正忙！'", 20000, 'the busy text for the code');
  await inPicker("$('.reserve-msg').empty(), $('.reserve-code').val('5678'), $('.reserve-submit').click(), 1");
  await waitPicker("$('.reserve-msg').text() === '当前服务器正忙！'", 20000, 'the busy text for the reservation');
  const log = JSON.parse(await control('/_log'));
  assert.ok(log.requests.some((r) => r.path.endsWith('/getcheckcode/wcx/wcx_serveryuyue/13800005678') && r.status === 503));
  assert.ok(log.requests.some((r) => r.path === '/file_mg/public/wcx/server_yuyue/submit' && r.status === 500 &&
    new URLSearchParams(r.body).get('checkcode') === '5678'));
  await closePicker();
});

test('an update left unfinished: the picker mirrors the screen\'s restart line; its link checks again and closes the picker', async (t) => {
  t.after(closePickerNow);
  t.after(() => steer('wcx_patcher.exe', 'reports', '1 100 100 {"text":"success"}'));
  await cdp.waitEval("Launcher.get('ku').state() === 'ready'", 40000, 'ready');
  steer('wcx_patcher.exe', 'reports', '-1 0 0 {"text":"网络连接失败"}');
  const before = calls('wcx_patcher.exe').length;
  await cdp.eval("$('#screen-ku .restart-line [data-action=restart]')[0].click(); 1");
  await waitFor(async () => calls('wcx_patcher.exe').length > before, 20000, 'the updater started');
  await cdp.waitEval("!$('#screen-ku .restart-line').hasClass('hidden') && Launcher.get('ku').state() === 'ready'", 40000, 'the restart line');
  // The failure's own dialog, closed.
  await waitFor(async () => (await dialogText()).includes('网络连接失败'), 20000, 'the failure dialog');
  assert.ok(await dialogButton('确定'));
  await waitFor(async () => (await dialogText()).length === 0, 5000, 'the failure dialog closed');
  await openPicker();
  await waitPicker("!$('.restart-mirror').hasClass('hidden')", 10000, 'the mirrored restart line');
  assert.strictEqual(await inPicker("$('.restart-mirror').text()"), '更新未完成，重新检查更新');
  steer('wcx_patcher.exe', 'reports', '1 100 100 {"text":"success"}');
  const again = calls('wcx_patcher.exe').length;
  await inPicker("$('.restart-mirror a')[0].click(), 1");
  await waitFor(async () => calls('wcx_patcher.exe').length === again + 1, 20000, 'the update checked again');
  await cdp.waitEval(`!${FRAME}`, 10000, 'the picker closed');
  await cdp.waitEval("Launcher.get('ku').flags.updating === 2 && $('#screen-ku .restart-line').hasClass('hidden')", 40000, 'updated')
    .catch(async (e) => { throw new Error(e.message + JSON.stringify(await cdp.eval("[Launcher.get('ku').flags.updating, Launcher.get('ku').state()]")) + channel('wcx_patcher.exe').slice(-1500)); });
  // Back on the picker, nothing is left to check again.
  await openPicker();
  assert.strictEqual(await inPicker("$('.restart-mirror').hasClass('hidden')"), true);
  await closePicker();
  assert.deepStrictEqual(await dialogText(), []);
});

test('patch-list pages from the site are parsed inertly: rows down to and with the local version\'s, only http(s) links', async () => {
  const files = path.join(root.dir, 'services/files/site/download');
  const page = (rows) => '<html><body><script>top.__pwn=5</script><table><tr><th>日期</th><th>名称</th><th>大小</th></tr>' +
    rows.map((r) => `<tr><td>${r[0]}</td><td>${r[1]}</td><td>${r[2]}</td></tr>`).join('') + '</table></body></html>';
  write(path.join(files, 'patchlist.html'), page([
    ['2026-12-09', '<a href="https://cdn.quill-marsh.example/p/07.zip">01-02-03-04-07补丁</a>', '30MB'],
    ['2026-12-02', '<a href="javascript:top.__pwn=6">01-02-03-04-06补丁<img src=x onerror=top.__pwn=7></a>', '20MB'],
    ['2026-11-25', '<a href="https://cdn.quill-marsh.example/p/05.zip">' + LOCAL + '补丁</a>', '10MB']]));
  write(path.join(files, 'pdl_patchlist.html'), page([
    ['2026-12-16', '<a href="https://cdn.quill-marsh.example/p/08.zip" onclick="top.__pwn=8">01-02-03-04-08预下载</a>', '5MB'],
    ['2026-12-09', '<a href="https://cdn.quill-marsh.example/p/07.zip">01-02-03-04-07补丁</a>', '30MB']]));
  const r = await cdp.eval(`new Promise(function (resolve) {
    kuUtil.getPatchList('ku').then(function (rows) {
      var $t = $('<table class="t-patch"></table>').appendTo(document.body);
      rows.forEach(function (row) { kuUtil.$getPatchRow(row).appendTo($t); });
      kuUtil.getDownloadList('ku').then(function (dl) {
        var out = { rows: rows, dl: dl, tags: $t.find('*').map(function(){ return this.tagName; }).get().join(','), links: $t.find('a').map(function(){ return this.getAttribute('href'); }).get() };
        $t.remove(); resolve(out);
      });
    });
  })`, true);
  assert.deepStrictEqual(r.rows.map((x) => [x.name, x.url]), [
    ['01-02-03-04-07补丁', 'https://cdn.quill-marsh.example/p/07.zip'], ['01-02-03-04-06补丁', ''],
    [LOCAL + '补丁', 'https://cdn.quill-marsh.example/p/05.zip']]);
  assert.deepStrictEqual(r.dl.map((x) => x.name), ['01-02-03-04-08预下载']);
  assert.deepStrictEqual(r.links, ['https://cdn.quill-marsh.example/p/07.zip', 'https://cdn.quill-marsh.example/p/05.zip']);
  assert.ok(!/IMG|SCRIPT/.test(r.tags), r.tags);
  await new Promise((res) => setTimeout(res, 300));
  assert.strictEqual(await pwned(), 0);
});

// The weekly pre-download's day record on the double's site, `hours` ago in
// China time; returns the site's folder.
function writePreDownloadDay(hours = 1) {
  const site = path.join(root.dir, 'services/files/site');
  const china = new Date(Date.now() - hours * 3600000 + 8 * 3600000);
  const two = (n) => String(n).padStart(2, '0');
  write(path.join(site, 'pdlpatch/pdlpatch_day'), [china.getUTCFullYear() % 100, china.getUTCMonth() + 1, china.getUTCDate(),
    china.getUTCHours(), china.getUTCMinutes()].map(two).join('-') + '\n');
  return site;
}

test('weekly pre-download: a newer listed version within the window starts the updater\'s pre-download once', async (t) => {
  t.after(updaterGone);
  const site = writePreDownloadDay();
  const list = (v) => write(path.join(site, 'pdlpatch_list'), `patch_01-02-03-04-01_01-02-03-04-02.wcxp\npatch_${LOCAL}_${v}.wcxp\n`);
  await cdp.eval("util.session.set('ku.predl-delay', 0); util.session.remove('ku.predl-version'); kuUtil.$versionTime = null; 1");
  const run = () => cdp.eval("new Promise(function (r) { kuUtil.checkAndPreDownload('ku').then(function (why) { r(why); }); })", true);
  const before = calls('wcx_patcher.exe').length;
  // A listed version that is not newer than the client's starts nothing.
  list(LOCAL);
  assert.strictEqual(await run(), 'none');
  list('01-02-03-04-10');
  assert.strictEqual(await run(), 'run');
  await waitFor(async () => calls('wcx_patcher.exe').length === before + 1, 20000, 'the pre-download started');
  const argv = calls('wcx_patcher.exe')[before].argv;
  assert.ok(argv.includes('-usepdlpatch') && argv.includes('-pdlnotifyvrb'), JSON.stringify(argv));
  assert.ok((await cdp.eval('window.__gathered')).includes('ApplyPreDL=ku[' + LOCAL + ']'));
  // The same version again: already fetched ahead.
  assert.strictEqual(await run(), 'none');
  // Numbers, not text: "01-02-03-04-9" is older than "01-02-03-04-10".
  list('01-02-03-04-9');
  assert.strictEqual(await run(), 'none');
  // Switched off in the game's settings file (quorvconfig, as the game and
  // the settings page keep it): nothing starts, whatever the page store holds.
  list('01-02-03-04-11');
  const settings = path.join(home, 'program/wcx_setting.xml');
  const kept = fs.readFileSync(settings, 'utf8');
  write(settings, kept.replace('</GameConfig>', '\t<quorvconfig>\n\t\t<PredownloadNew value="0"/>\n\t</quorvconfig>\n</GameConfig>'));
  await cdp.eval("util.config.setGameKV('ku', 'PredownloadNew', 1); 1");
  try {
    assert.strictEqual(await run(), 'off');
    assert.strictEqual(await cdp.eval("util.config.getGameKV('ku', 'PredownloadNew')"), '0');
  } finally {
    write(settings, kept);
  }
  // A day record nine hours old does not count: the default Wednesday 18:00 is used.
  writePreDownloadDay(9);
  const times = await cdp.eval("kuUtil.$versionTime = null, new Promise(function (r) { kuUtil.getVersionTime().then(function (t) { r([t, kuUtil.getDefaultVersionTime()]); }); })", true);
  assert.strictEqual(times[0], times[1]);
  const wed = new Date(times[1] + 8 * 3600000);
  assert.deepStrictEqual([wed.getUTCDay(), wed.getUTCHours(), wed.getUTCMinutes()], [3, 18, 0]);
  assert.strictEqual(calls('wcx_patcher.exe').length, before + 1);
});

test('slimming: the full run goes through the updater and ends ready; undo repairs; an answer at the limit says so', async (t) => {
  t.after(updaterGone);
  t.after(() => steer('ClientSlim.exe', 'exit', null));
  await cdp.waitEval("Launcher.get('ku').state() === 'ready'", 30000, 'ready');
  const repairs = calls('ClientRepair.exe').length;
  const before = calls('wcx_patcher.exe').length;
  // The screen's service menu, its slimming entry.
  await cdp.eval("$('.qm-menu').remove(); $('#screen-ku [data-action=service]')[0].click(); $('.qm-menu li[data-action=serviceDefrag]')[0].click(); 1");
  await cdp.waitEval("$('.model .model-body').text().indexOf('全面瘦身') >= 0", 10000, 'the slimming choice');
  assert.ok(await dialogButton('全面瘦身'));
  await waitFor(async () => calls('wcx_patcher.exe').length === before + 1, 20000, 'the slimming run');
  const argv = calls('wcx_patcher.exe')[before].argv;
  assert.deepStrictEqual(argv.slice(1), ['onlydefrag', 'defragType', '1']);
  await cdp.waitEval("Launcher.get('ku').flags.defragging === 0", 30000, 'slimming ended');
  assert.strictEqual(await cdp.eval("Launcher.get('ku').state()"), 'ready');
  assert.ok((await cdp.eval('window.__gathered')).includes('defragDone=ku[1]'));
  assert.ok(Number(await cdp.eval("util.config.get('vrb.lastDefragTime')")) > 0);
  // The package slimming tool says the client is as small as it gets.
  steer('ClientSlim.exe', 'exit', '200');
  // (The screen's resources menu, its slimming entry.)
  await cdp.eval("$('.qm-menu').remove(); $('#screen-ku .version-links [data-action=resdownload]')[0].click(); $('.qm-menu li[data-action=lossWeight]')[0].click(); 1");
  await cdp.waitEval("$('.model .model-body').text() === '您目前的游戏大小已经压缩到极致，无需继续瘦身。'", 20000, 'at the limit');
  await cdp.eval("$('.model .model-close').click(); 1");
  const slim = calls('ClientSlim.exe');
  assert.deepStrictEqual(slim[slim.length - 1].argv.slice(1), ['-get_slim_size']);
  // Undo: the tool clears its files, then the client is repaired.
  steer('ClientSlim.exe', 'exit', '0');
  await cdp.eval("$('.qm-menu').remove(); $('#screen-ku .version-links [data-action=resdownload]')[0].click(); $('.qm-menu li[data-action=restoreWeight]')[0].click(); 1");
  await cdp.waitEval("$('.model .model-body').text().indexOf('确定还原瘦身') >= 0", 10000, 'undo question');
  assert.ok(await dialogButton('确 定'));
  await waitFor(async () => calls('ClientRepair.exe').length === repairs + 1, 30000, 'the repair started').catch(async (e) => {
    throw new Error(e.message + JSON.stringify(await dialogText()) + JSON.stringify(calls('ClientSlim.exe').map((c) => c.argv)) +
      JSON.stringify(await cdp.eval("[Launcher.get('ku').state(), $('#screen-ku .screen-state').text()]")));
  });
  const revert = calls('ClientSlim.exe').pop().argv;
  assert.strictEqual(revert[revert.length - 1], '-revert');
  await cdp.waitEval("Launcher.get('ku').state() === 'ready'", 60000, 'ready after the repair');
  assert.deepStrictEqual(cdp.errors, []);
});

test('optional modules: the list is read, the selection reset to what the game has; a failed list says so', async (t) => {
  await keepServices(t);
  const modlist = path.join(home, 'patch/vrbmodlist');
  fs.rmSync(modlist, { force: true });
  const r = await cdp.eval("new Promise(function (res) { var got = null; kuUtil.detectMods('ku', false, function (m) { got = m; }, function () { res(got); }); })", true);
  assert.deepStrictEqual(r.map((m) => [m.name, m.type, m.enabled, m.sizeKB, m.missing]),
    [['meshshader_01', 'meshshader', true, 2048, false], ['pathtracing_01', 'pathtracing', false, 4096, true]]);
  // The display name keeps its text; the list's separators in it become blanks.
  assert.strictEqual(r[0].show, HOSTILE_MOD.replace(/[,;]/g, ' '));
  assert.deepStrictEqual(fs.readFileSync(modlist, 'utf8').split('\n'), ['meshshader_01,1', 'pathtracing_01,0']);
  // A selection made by the user reaches the game's module list.
  await cdp.eval("new Promise(function (res) { kuUtil.setMods('ku', [{ name: 'pathtracing_01', enabled: true }], res); })", true);
  assert.deepStrictEqual(fs.readFileSync(modlist, 'utf8').split('\n'), ['meshshader_01,1', 'pathtracing_01,1']);
  await control('/_scenario', { path: '/wcx/clienti_mods_data.xml', mode: 'fail', status: 500 });
  await cdp.eval("new Promise(function (res) { kuUtil.detectMods('ku', false, null, res); })", true);
  assert.deepStrictEqual(await dialogText(), ['获取Mods资源失败，请检查网络后重试！']);
  await cdp.eval("$('.model .model-close').click(); 1");
  await control('/_scenario', undefined, 'DELETE');
  assert.strictEqual(await pwned(), 0);
});

test('download line: the current line is checked; another choice is handed on and the backup line\'s accelerator is ended', async () => {
  const r = await cdp.eval(`new Promise(function (res) {
    var chosen = null, killed = [], kill = ku.KillPCDN;
    ku.KillPCDN = function (dir) { killed.push(dir); return $.Deferred().resolve().promise(); };
    kuUtil.generateSelectPanel(1, 'alipcdn', function (c) { chosen = c; }, null, 'ku');
    var $d = $('.model').last();
    var shown = { line: $d.find('.current-line').text(), checked: $d.find('input:checked').val(), lines: $d.find('input').map(function(){ return this.value; }).get() };
    $d.find('input[value=xunleinew2]').prop('checked', true);
    $d.find('.btn-primary').click();
    ku.KillPCDN = kill;
    res({ shown: shown, chosen: chosen, killed: killed });
  })`, true);
  assert.deepStrictEqual(r, { shown: { line: '备用线路一', checked: 'alipcdn', lines: ['xunleinew2', 'alipcdn'] },
                              chosen: 'xunleinew2', killed: [HOME] });
});

test('roles: a signed-in account with a security token sees its characters on their servers as text', async (t) => {
  t.after(closePickerNow);
  await keepServices(t);
  await control('/_servers', { roles: [{ serverName: '清风明月', name: '<img src=x onerror=top.__pwn=10>剑客', grade: 70 }] });
  // The player signs in on the login page with the double's account bound to
  // a security token (and at risk): its answer stores the token in the session.
  await cdp.eval('uiEvents.logout(); 1');
  await cdp.waitEval(`(function(){ var f = ${LOGIN}; return !!(f && f.contentWindow.Login && f.contentWindow.Login.ready); })()`, 30000, 'the login page');
  await cdp.eval(`(function(){ var $ = ${LOGIN}.contentWindow.jQuery;
    $('#username').val(${JSON.stringify(TOKEN_ACCOUNT)}).trigger('input');
    $('#password').val('marsh-demo-2024').trigger('input');
    [['agree', true], ['auto-login', false], ['save-password', false]].forEach(function (b) {
      if ($('#' + b[0]).length && $('#' + b[0]).prop('checked') !== b[1]) $('#' + b[0])[0].click(); });
    $('#login-submit')[0].click(); return 1; })()`);
  await cdp.waitEval(`!${LOGIN} && !LayerManager.checkExist('../html/login.html')`, 30000, 'signed in, the login page closed');
  assert.match(await cdp.eval('util.config.getSignInAccount()'), /^token@quill-marsh\.example:[0-9a-f]{32}$/);
  assert.deepStrictEqual(await cdp.eval("[String(util.session.get('glpOtp')), String(util.session.get('glpRiskInfo'))]"), ['1', '20']);
  await openPicker();
  await waitPicker("$('.server-item').length > 0");
  await showGroup('蝶恋花');
  await inPicker("$('[data-act=showRole]').click(), 1");
  await waitPicker("$('.server-item[data-id=201] .role').length === 1", 20000, 'the role shown');
  assert.strictEqual(await inPicker("$('.server-item[data-id=201] .role').text()"), '<img src=x onerror=top.__pwn=10>剑客 70级');
  assert.deepStrictEqual(await inPicker("[$('[data-act=showRole]').prop('disabled'), $('[data-act=showRole]').attr('title')]"), [true, '已为您显示全服角色']);
  const log = JSON.parse(await control('/_log'));
  const asked = log.requests.filter((x) => x.path === '/vrb/queryrole');
  assert.strictEqual(asked[asked.length - 1].args.glp, TOKEN_ACCOUNT);
  assert.strictEqual(await pwned(), 0);
  await cdp.eval("Auth.onGlpChange(); util.config.setSignInAccount('ANONYMOUS'); 1");
  await closePicker();
});

test('graphics presets: settings left by an old release are replaced by the preset of the suitable level', async () => {
  const file = path.join(home, 'program/wcx_setting.xml');
  const keep = fs.readFileSync(file, 'utf8');
  const wrong = { AA: 1, ChatWndWidth: 393, FullScreen: 1, GI: 1, Gamma: 2.2, ImageQuality: 1, Mode: 1, ModeScale: 1, MotionBlur: 1,
    Picture: 1, RenderLevel: 1, RenderScaleNew: 1, SSAO: 5, SceneLoadedPercent: 0.1, SeaOfClouds: 1, Shadow: 2, TressFX: 0, Vignetting: 1 };
  const xml = (g) => '<GameConfig>\n\t<Graphics>\n' + Object.entries(g).map(([k, v]) => `\t\t<${k} value="${v}"/>\n`).join('') + '\t</Graphics>\n</GameConfig>\n';
  const run = () => cdp.eval("new Promise(function (r) { kuUtil.fixConfigSetting('ku').then(function (changed, level) { r([changed, level]); }); })", true);
  const level = Number(await cdp.eval("new Promise(function (r) { ku.CalcSuitConfigure().then(function (l) { r(l); }); })", true));
  // One value differs from the old release's record: left alone.
  write(file, xml({ ...wrong, Shadow: 3 }));
  assert.deepStrictEqual(await run(), [false, null]);
  write(file, xml(wrong));
  const r = await run();
  assert.strictEqual(r[0], true);
  const want = await cdp.eval(`kuUtil.fastConfigMap[${r[1]}].Graphics`);
  const text = fs.readFileSync(file, 'utf8');
  for (const [k, v] of Object.entries(want)) assert.match(text, new RegExp(`<${k} value="${v}"/>`), k);
  assert.strictEqual(r[1], Math.max(0, Math.min(4, level || 0)));
  write(file, keep);
});

test('kudno package windows: the main screens carry the upgrade, gold-reservation, "dnoreserving", "enddno" and "dnoreserving-notdno" marks', async (t) => {
  await keepServices(t);
  // A kudno screen beside the main game's (markup only; no controller).
  await cdp.eval("$('#screen-kudno').remove(); Game.screen('kudno').appendTo('#game-screens')" +
    ".find('.band-right').append('<button class=\"btn btn-upgrade hidden\"></button>'); 1");
  const open = (s, e) => ({ startTime: s, endTime: e });
  const NOW = 5000, PAST = open(0, 1000), NOW_OPEN = open(1000, 9000), LATER = open(8000, 9000);
  const marks = () => cdp.eval(`(function(){ var $d = $('#screen-kudno'), $u = $d.find('.btn-upgrade');
    return { upgrade: !$u.hasClass('hidden'), ended: $u.hasClass('end'), enddno: $d.hasClass('enddno'),
      gold: $d.hasClass('gold-reserving'), dno: $d.find('.server-select').hasClass('dnoreserving'),
      notdno: $('#screen-ku .server-select').hasClass('dnoreserving-notdno') }; })()`);
  const NONE = { upgrade: false, ended: false, enddno: false, gold: false, dno: false, notdno: false };
  const cases = [
    ['all windows ahead', { rePackageUpgrade: LATER, rePackageGoldReserve: LATER, rePackageTidewakeReserve: LATER }, true, NONE],
    ['upgrade and both reservations open, the main edition reserving', { rePackageUpgrade: NOW_OPEN, rePackageGoldReserve: NOW_OPEN,
      rePackageTidewakeReserve: NOW_OPEN, rePackageClose: LATER }, true, { ...NONE, upgrade: true, gold: true, dno: true }],
    ['tidewake open, the main edition without an open reservation', { rePackageTidewakeReserve: NOW_OPEN, rePackageGoldReserve: PAST },
      false, { ...NONE, dno: true, notdno: true }],
    ['closed', { rePackageUpgrade: NOW_OPEN, rePackageGoldReserve: NOW_OPEN, rePackageTidewakeReserve: NOW_OPEN, rePackageClose: open(2000, 0) },
      true, { ...NONE, upgrade: true, ended: true, enddno: true }],
    ['no time settings (404) is the close', null, true, { ...NONE, upgrade: true, ended: true, enddno: true }]
  ];
  try {
    for (const [what, windows, mainOpen, want] of cases) {
      await control('/_servers', { timeInfos: windows && { serverTime: NOW, timeInfos: windows } });
      await cdp.eval(`window.dno_vrb_times = null; window.ku_reserve_info_dno = { open_url: 'https://www.quill-marsh.example/d' };
        window.ku_reserve_info = ${mainOpen ? "{ open_url: 'https://www.quill-marsh.example/r' }" : 'null'}; 1`);
      await cdp.eval('new Promise(function (r) { kuUtil.getDnoVRBTimeInfos().always(function () { r(1); }); })', true);
      assert.deepStrictEqual(await marks(), want, what + ' ' + await cdp.eval('JSON.stringify([window.dno_vrb_times, $("#screen-kudno").length, $("#screen-kudno .server-select").length, $("#screen-kudno .btn-upgrade").length])'));
    }
    // The marks follow the server refresh of a screen too.
    await control('/_servers', { timeInfos: { serverTime: NOW, timeInfos: { rePackageTidewakeReserve: NOW_OPEN } } });
    await cdp.eval("window.dno_vrb_times = null; $('#screen-kudno .server-select').removeClass('dnoreserving'); " +
      "kuUtil.showLatestServer.call(Launcher.get('ku')); 1");
    await cdp.waitEval("$('#screen-kudno .server-select').hasClass('dnoreserving')", 20000, 'the mark after a refresh');
  } finally {
    await control('/_servers', { timeInfos: null });
    await cdp.eval("$('#screen-kudno').remove(); $('.dnoreserving-notdno').removeClass('dnoreserving-notdno'); 1");
  }
});

// ---- Rows reached through the window and the page's clock (gaps-f) ----

// The window's return (the header's minimise, then the native restore):
// a newer weekly patch starts the pre-download; the server refresh two
// minutes later (on the page's clock) asks the reservation lists and the
// kudno package's windows again, and the screen follows what they say.
test('the window\'s return starts the weekly pre-download ("ApplyPreDL="); the server refresh two minutes later re-reads reservations and the kudno windows', async (t) => {
  t.after(updaterGone);
  await keepServices(t);
  const site = writePreDownloadDay();
  write(path.join(site, 'pdlpatch_list'), `patch_${LOCAL}_01-02-03-04-20.wcxp\n`);
  const applied = async () => (await cdp.eval('window.__gathered')).filter((g) => g === 'ApplyPreDL=ku[' + LOCAL + ']').length;
  const asked = async (re) => JSON.parse(await control('/_log')).requests.filter((r) => re.test(r.path)).length;
  await cdp.waitEval("Launcher.get('ku').state() === 'ready' && !LayerManager.hasLayer()", 30000, 'ready, no layer');
  await cdp.eval("window.__srvReal = { set: Launcher.clock.set, clear: Launcher.clock.clear, now: Launcher.clock.now }; util.session.set('ku.predl-delay', 0); 1");
  await cdp.eval(fakeClockScript('Launcher.clock', { from: 100000, name: '__srvClock' }));
  try {
    // The version time read an hour ago is stale now.
    await cdp.eval('window.__srvClock.advance(3600001), 1');
    const before = calls('wcx_patcher.exe').length, gathered = await applied();
    assert.ok(await cdp.eval("(function(){ var e = $('#top-bar [data-action=min]')[0]; if (!e) return false; e.click(); return true; })()"));
    await cdp.eval("util.$exec('RestoreWindow', lua.MAIN_THREAD, []); 1");
    await waitFor(async () => calls('wcx_patcher.exe').length === before + 1, 30000, 'the pre-download started on the window\'s return');
    const argv = calls('wcx_patcher.exe')[before].argv;
    assert.ok(argv.includes('-usepdlpatch') && argv.includes('-pdlnotifyvrb'), JSON.stringify(argv));
    await waitFor(async () => (await applied()) === gathered + 1, 10000, 'ApplyPreDL counted');
    await cdp.waitEval("Launcher.get('ku').flags.predownloading !== 1 && Launcher.get('ku').state() === 'ready'", 30000, 'the pre-download over');
    // The main edition's reservation closes; the tidewake reservation opens.
    assert.strictEqual(await cdp.eval("$('#screen-ku .reserve-link').hasClass('hidden')"), false);
    await control('/_servers', { reserve: { isopen: false, list: [] }, timeInfos: { serverTime: 5000, timeInfos: { rePackageTidewakeReserve: { startTime: 1000, endTime: 9000 } } } });
    // The reservation lists answer after the kudno windows: the marks follow the later answer.
    await control('/_scenario', { path: '/wcx-vrb-reserve-server/server/list', mode: 'delay', delay: 2 });
    const times = await asked(/time-infos$/);
    await cdp.eval('window.__srvClock.advance(120000), 1');
    await cdp.waitEval("$('#screen-ku .reserve-link').hasClass('hidden') && $('#screen-ku .server-select').hasClass('dnoreserving-notdno')", 30000, 'the screen after the refresh')
      .catch(async (e) => { throw new Error(e.message + ' ' + await cdp.eval("JSON.stringify([window.dno_vrb_times, !!window.ku_reserve_info, $('#screen-ku .server-select').attr('class')])")); });
    assert.ok((await asked(/time-infos$/)) > times);
  } finally {
    await control('/_scenario?path=' + encodeURIComponent('/wcx-vrb-reserve-server/server/list'), undefined, 'DELETE');
    await cdp.eval("(function(){ var c = Launcher.clock, r = window.__srvReal; c.set = r.set; c.clear = r.clear; c.now = r.now; delete window.__srvClock; return 1; })()");
    await control('/_servers', { reserve: RESERVE, timeInfos: null });
    await cdp.eval("new Promise(function (r) { $.when(kuUtil.getReserveLists(), kuUtil.getDnoVRBTimeInfos()).always(function () { r(1); }); })", true);
  }
});

// The start button's server goes into maintenance between two refreshes
// and out of it between the next two: the list service's answer changes,
// the refresh runs on the page's clock after the window's return.
test('the start button\'s server going into maintenance and out again between refreshes: its status and "unavailable" mark follow', async (t) => {
  t.after(closePickerNow);
  const files = path.join(root.dir, 'services', 'files');
  await cdp.waitEval("Launcher.get('ku').state() === 'ready' && !LayerManager.hasLayer()", 30000, 'ready, no layer');
  // The player picks 清风明月 (usable) in the picker.
  await openPicker();
  await waitPicker("$('.server-list .server-item').length > 0", 30000, 'the list');
  assert.strictEqual(await showGroup('蝶恋花'), 1);
  assert.ok(await rowClick(201));
  await cdp.waitEval("String(((Launcher.get('ku').getPickerState() || {}).server || {}).id) === '201'", 10000, 'the choice kept');
  await closePicker();
  await cdp.waitEval(`!${FRAME} && !LayerManager.hasLayer()`, 10000, 'the picker closed');
  const screen = () => cdp.eval("[$('#screen-ku .btn-action').hasClass('unavailable'), $('#screen-ku .server-current').hasClass('status-maintain'), $('#screen-ku .server-current').text()]");
  assert.deepStrictEqual(await screen(), [false, false, '清风明月']);
  await cdp.eval("window.__upReal = { set: Launcher.clock.set, clear: Launcher.clock.clear, now: Launcher.clock.now }; 1");
  await cdp.eval(fakeClockScript('Launcher.clock', { from: 100000, name: '__upClock' }));
  try {
    // The window goes away and comes back: the refresher runs on the page's clock.
    assert.ok(await cdp.eval("(function(){ var e = $('#top-bar [data-action=min]')[0]; if (!e) return false; e.click(); return true; })()"));
    await cdp.eval("util.$exec('RestoreWindow', lua.MAIN_THREAD, []); 1");
    await cdp.waitEval("!!Launcher.get('ku').serverRefresher && /^__upClock/.test(String(Launcher.get('ku').serverRefresher))", 20000, 'the refresher on the page clock');
    for (const [status, want] of [['0', [true, true, '清风明月']], ['2', [false, false, '清风明月']]]) {
      write(path.join(files, 'wcx/vrblist.txt'), SERVERS.replace('127.0.0.1:9101;2;', `127.0.0.1:9101;${status};`));
      const before = Number(await cdp.eval("util.session.get('ku.serverRefresh', 0)"));
      await cdp.eval('window.__upClock.advance(120000), 1');
      await cdp.waitEval(`Number(util.session.get('ku.serverRefresh', 0)) !== ${before}`, 30000, 'the refresh ' + status);
      await waitFor(async () => JSON.stringify(await screen()) === JSON.stringify(want), 20000, 'the screen after the refresh ' + status)
        .catch(async (e) => { throw new Error(e.message + ' ' + JSON.stringify(await screen())); });
    }
  } finally {
    write(path.join(files, 'wcx/vrblist.txt'), SERVERS);
    await cdp.eval("(function(){ var c = Launcher.clock, r = window.__upReal; c.set = r.set; c.clear = r.clear; c.now = r.now; delete window.__upClock; return 1; })()");
  }
});

// The mini client's picker lists the kudno edition's open reservation beside the main edition's.
// The mini client has a game folder of its own (stored by an earlier session);
// the player shows its screen, its first showing checks it for updates, and
// its server button opens the picker once that check is over.
test('the mini client\'s server button: its picker merges both reservation lists', async (t) => {
  // The mini client's own dialogs, closed by their cross.
  t.after(() => cdp.eval("(function(){ var n = 0; while ($('.model:not(.tip) .model-close').length && n < 10) { $('.model:not(.tip) .model-close').first().click(); ++n; } return n; })()"));
  await keepServices(t);
  const DNO = { isopen: true, start: 1, end: 4102444800, open: 4102444800, openserver: '12月21日开启', reserveLink: 'https://www.quill-marsh.example/dno',
    serverTime: Math.floor(Date.now() / 1000), list: [{ id: 951, name: '十日新服', ip: '127.0.0.1:9251', group: '新服预约', status: 7, reserveStatus: 1 }] };
  const mini = demoGameHome(root, gameDouble, { home: 'drives/d/Games/WcxMini' });
  mini.make();
  fs.copyFileSync(gameDouble, path.join(mini.bin, 'ClientSlim.exe'));
  gameDoubles(mini.bin).steer('wcx_patcher.exe', 'reports', '1 100 100 {"text":"success"}');
  await control('/_servers', { dno: DNO });
  const seen = () => cdp.eval(`JSON.stringify({ shown: Game.getCurrent(), path: Launcher.get('kumini') && Launcher.get('kumini').gamePath,
    flags: Launcher.get('kumini') && { updating: Launcher.get('kumini').flags.updating, installing: Launcher.get('kumini').flags.installing },
    tip: $('#screen-kumini .screen-state').text(), disabled: $('#screen-kumini [data-action=server]').prop('disabled'), dialogs: $('.model-body').map(function(){ return this.textContent; }).get() })`);
  try {
    await cdp.eval("util.config.setGameDir('kumini', 'D:\\\\Games\\\\WcxMini\\\\'); util.config.setGameKV('kumini', 'InitHome', 1); Game.checkAndAdd('kumini'); 1");
    await cdp.waitEval("!!Launcher.get('kumini') && Launcher.get('kumini').initer.state() === 'resolved' && !!Launcher.get('kumini').gamePath", 30000, 'the mini client\'s folder')
      .catch(async (e) => { throw new Error(e.message + ' ' + await seen()); });
    // Not shown yet: no update check so far, the server button disabled.
    assert.deepStrictEqual(await cdp.eval("[Launcher.get('kumini').flags.updating === 2, $('#screen-kumini [data-action=server]').prop('disabled')]"), [false, true]);
    // The player shows the mini client's screen: its update check runs and ends.
    assert.ok(await cdp.eval("(function(){ var e = $('#game-list .game-item[data-game=kumini]')[0]; if (!e) return false; e.click(); return true; })()"));
    await cdp.waitEval("Game.getCurrent() === 'kumini'", 10000, 'the mini client shown');
    await cdp.waitEval("Launcher.get('kumini').flags.updating === 2 && !$('#screen-kumini [data-action=server]').prop('disabled')", 60000, 'the mini client updated')
      .catch(async (e) => { throw new Error(e.message + ' ' + await seen()); });
    assert.ok(await cdp.eval("(function(){ var e = $('#screen-kumini [data-action=server]')[0]; if (!e) return false; e.click(); return true; })()"));
    await waitPicker("!!(window.serverPage && window.serverPage.ready) && $('.server-item').length > 0", 30000, 'the mini client\'s picker');
    assert.strictEqual(await inPicker("window.kuPicker.game"), 'kumini');
    const ids = await inPicker("window.kuPicker.servers.map(function (s) { return String(s.id); })");
    assert.ok(ids.includes('951') && ids.includes('901') && ids.includes('201'), JSON.stringify(ids));
    await closePicker();
  } finally {
    await cdp.waitEval(`!${FRAME}`, 10000, 'the picker closed');
    await control('/_servers', { dno: null });
    await cdp.eval("$('#game-list .game-item[data-game=ku]')[0].click(); 1");
    await cdp.waitEval("Game.getCurrent() === 'ku'", 10000, 'the main game shown');
    await cdp.eval("Game.checkAndDelete('kumini'); util.config.setGameDir('kumini', ''); 1");
  }
});

test('the start button\'s server without a history: the season group\'s new server with the fewest players; else a "推荐新区" server', async (t) => {
  t.after(closePickerNow);
  await keepServices(t);
  // Fields as in SERVERS. Each list starts a fresh window (no choice kept),
  // and none of its hosts is in the history.
  const cases = [
    ['season new servers first, the fewest players among the usable ones', [
      'a;b;c;0;0;127.0.0.1:9301;2;赛季拥挤;老兵服;301;0;2;800;x;;0',
      'a;b;c;0;0;127.0.0.1:9302;5;赛季爆满;老兵服;302;0;2;5;x;2;0',
      'a;b;c;0;0;127.0.0.1:9303;2;赛季清静;赛季服;303;0;2;60;x;;0',
      'a;b;c;0;0;127.0.0.1:9304;2;别组新服;蝶恋花;304;0;2;1;x;;0',
      'a;b;c;0;0;127.0.0.1:9305;2;推荐区甲;推荐新区;305;0;0;0;x;;0'], '赛季清静'],
    ['no new or recommended server: the "推荐新区" group', [
      'a;b;c;0;0;127.0.0.1:9311;2;大区;蝶恋花;311;0;0;900;x;;0',
      'a;b;c;0;0;127.0.0.1:9312;2;推荐乙;推荐新区;312;0;0;10;x;;0',
      // gold and tide servers stay out of the choice and get their own tabs in the picker
      'a;b;c;0;2;127.0.0.1:9313;2;金甲;黄金区;313;0;0;1;x;;0',
      'a;b;c;0;3;127.0.0.1:9314;2;潮乙;潮汐区;314;0;0;1;x;;0'], '推荐乙']
  ];
  const files = path.join(root.dir, 'services', 'files');
  // The other cases run in a launcher started with the standard list.
  t.after(startLauncher);
  await control('/_scenario', undefined, 'DELETE');
  try {
    for (const [what, rows, want] of cases) {
      write(path.join(files, 'wcx/vrblist.txt'), rows.join('\n') + '\n');
      await root.stop();
      cdp = await root.start(['--url=' + BASE + 'html/main.html', '--ku-home-dir=' + HOME],
        startEnv());
      await cdp.send('Runtime.enable');
      await cdp.startupDone(60000, 'the main page ready');
      await seenRepairNotice(cdp);
      await cdp.waitEval(`$('#screen-ku .server-current').text() === ${JSON.stringify(want)}`, 90000, what)
        .catch(async (e) => { throw new Error(e.message + ': ' + JSON.stringify(await cdp.eval("({ server: $('#screen-ku .server-current').text(), state: Launcher.get('ku') && Launcher.get('ku').state(), dialogs: $('.model-body').map(function(){ return this.textContent; }).get() })"))); });
    }
    // None of the listed servers was played here: the picker's history says so.
    await openPicker();
    await waitPicker("$('.server-list .server-item').length > 0", 30000, 'the list');
    assert.deepStrictEqual(await inPicker("[$('.server-history .empty-history').text(), $('.server-history .server-item').length]"),
      ['没有在本机检测到您的最近登录记录', 0]);
    const names = () => inPicker("$('.server-list .server-item').map(function () { return $(this).attr('data-id'); }).get().join(',')");
    // A group with its picture; the gold tab lists only the gold server and drops the picture.
    assert.strictEqual(await showGroup('蝶恋花'), 1);
    assert.deepStrictEqual([await names(), await inPicker("$('.img-dlh').length")], ['311', 1]);
    await inPicker("$('.server-tabs .server-tab[data-tab=gold]').click(), 1");
    assert.deepStrictEqual([await names(), await inPicker("$('.img-dlh').length")], ['313', 0]);
    // The tide servers are announced, their tab closed outside the tide edition.
    assert.deepStrictEqual(await inPicker("[$('.tide-tip').text(), $('.server-tabs .server-tab[data-tab=tide]').hasClass('disabled')]"),
      ['潮汐服全新开启，独立成长，十日一季', true]);
    await closePicker();
  } finally {
    write(path.join(files, 'wcx/vrblist.txt'), SERVERS);
  }
});

// ---- gaps-e: roles asked by the picker itself ----------------------------

test('a signed-in player\'s picker asks for the roles by itself and quietly; only the button asks to bind the token (a table of cases)', async (t) => {
  t.after(closePickerNow);
  await keepServices(t);
  const asked = async () => JSON.parse(await control('/_log')).requests.filter((x) => x.path === '/vrb/queryrole').length;
  // [the sign-in's answer (token, risk), roles, asked without a click, role shown on 清风明月, dialog of the button]
  const KNIFE = [{ serverName: '清风明月', name: '刀客', grade: 70 }], LOW = [{ serverName: '清风明月', name: '刀客', grade: 30 }];
  const CASES = [
    [{ MBInfo: { otp: 1 }, GlpInfo: { account_risk: '20' } }, KNIFE, true, '刀客 70级', null],
    [{ MBInfo: { otp: 0 }, GlpInfo: { account_risk: '' } }, KNIFE, true, '', '账号安全等级低建议您绑定云锁牌'],
    [{ MBInfo: { otp: 0 }, GlpInfo: { account_risk: '20' } }, LOW, false, '', '账号安全存在风险，建议修改密码！']
  ];
  await cdp.eval("util.config.setSignInAccount('demo@quill-marsh.example:00112233'); 1");
  try {
    for (const [signIn, roles, atOnce, shown, dialog] of CASES) {
      await control('/_servers', { roles });
      await cdp.eval(`Auth.onGlpChange(${JSON.stringify(signIn)}); util.session.remove('zq.serverRended'); 1`);
      const before = await asked();
      await openPicker();
      await waitPicker("$('.server-item').length > 0 && util.session.get('zq.serverRended') === '1'", 30000, 'the list drawn for a signed-in player');
      if (atOnce) await waitFor(async () => (await asked()) === before + 1, 20000, 'the roles asked without a click');
      else assert.strictEqual(await asked(), before, 'a risky account without a token is not asked at once');
      assert.strictEqual(await showGroup('蝶恋花'), 1);
      if (shown) await waitPicker("$('.server-item[data-id=201] .role').length === 1", 20000, 'the role shown');
      assert.strictEqual(await inPicker("$('.server-item[data-id=201] .role').text()"), shown);
      assert.deepStrictEqual([await dialogText(true), await dialogText()], [[], []], 'asked quietly');
      if (dialog) {
        await inPicker("$('[data-act=showRole]').click(), 1");
        await waitFor(async () => (await dialogText(true)).includes(dialog), 20000, 'the button\'s question');
        await cdp.eval(`${FRAME}.contentWindow.jQuery('.model .model-close').each(function(){ this.click(); }), 1`);
      }
      await closePicker();
      await cdp.waitEval(`!${FRAME}`, 10000, 'the picker closed');
    }
  } finally {
    await cdp.eval("Auth.onGlpChange(); util.config.setSignInAccount('ANONYMOUS'); 1");
  }
});

// ---- gaps-e: the picker's list refresh on the main page's clock ----------
// The main page's timers of 60 s and more wait on a fake clock in this case.

test('an open picker reloads its list every 60000 ms, counted again from each selection', async (t) => {
  t.after(closePickerNow);
  // The main page's clock is its own again when the case ends.
  await cdp.eval("window.__pickerReal = { set: Launcher.clock.set, clear: Launcher.clock.clear, now: Launcher.clock.now }; 1");
  t.after(() => cdp.eval("(function(){ var c = Launcher.clock, r = window.__pickerReal; c.set = r.set; c.clear = r.clear; c.now = r.now; delete window.__pickerFake; return 1; })()"));
  await cdp.eval(fakeClockScript('Launcher.clock', { from: 60000, name: '__pickerFake' }));
  await openPicker();
  await waitPicker("$('.server-list .server-item').length > 0 && !!util.session.get('vrb.serverRefresh')", 30000, 'the list');
  const lists = async () => JSON.parse(await control('/_log')).requests.filter((r) => r.path === '/wcx/vrblist.txt').length;
  const stamp = () => inPicker("Number(util.session.get('vrb.serverRefresh'))");
  const [n0, s0] = [await lists(), await stamp()];
  await cdp.eval('__pickerFake.advance(30000)');
  // A selection counts the 60 s again: 60 s after the list nothing is asked.
  assert.strictEqual(await showGroup('蝶恋花'), 1);
  assert.ok(await rowClick(201));
  await cdp.eval('__pickerFake.advance(30000)');
  assert.deepStrictEqual([await lists(), await stamp()], [n0, s0]);
  // 60 s after the selection the list is asked again and drawn.
  await cdp.eval('__pickerFake.advance(30000)');
  await waitFor(async () => (await lists()) === n0 + 1, 20000, 'the list asked again');
  await waitPicker(`Number(util.session.get('vrb.serverRefresh')) > ${s0} && $('.server-list .server-item').length > 0`, 30000, 'the list drawn again');
  await closePicker();
});
