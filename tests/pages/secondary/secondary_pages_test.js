// The small pages the main page opens as layers, in the real launcher
// (offscreen, test mode) against the services double and the game program
// doubles in a game home on one of the launcher's drives: preferences saved
// and read back across a restart, the feedback form posted, the crash
// self-check, update notices and user messages (hostile ones stay inert), the
// video player, the about box and the guide. Each page opens as a layer,
// does its job and closes.
//   node --experimental-websocket secondary_pages_test.js <source dir> <launcher> <game double>
'use strict';
const { test } = require('../kit/cases');
const assert = require('node:assert');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { builtRoot, demoGameHome, writeFile: write, waitFor, startServices, serviceControl, gameDoubles, seenRepairNotice, processesOf, keepLauncherState } = require('../kit/launcher');

const [source, launcher, gameDouble] = process.argv.slice(2);
const MAIN = 'http://quill-marsh/ui/html/main.html';
const HOME = 'D:\\Games\\Wcx\\';
const SIGN_KEY = '6b1d3f5a7c9e0b2d4f6a8c0e1b3d5f7a';
const OTHER_KEY = '0123456789abcdef0123456789abcdef';
const DIGEST = crypto.createHash('md5').update('marsh-demo-2024').digest('hex');
const ACCOUNT = 'demo@quill-marsh.example';

const root = builtRoot(launcher, gameDouble);
if (!root) return;

const { bin, settingsXml, make: makeDemoHome } = demoGameHome(root, gameDouble);
const { steer } = gameDoubles(bin);
let services, cdp;
keepLauncherState(test, root, { cdp: () => cdp, files: [settingsXml], bin, services: () => services });

function makeHome() {
  makeDemoHome();
  write(settingsXml, '<GameConfig>\n\t<Network>\n\t\t<UseProxy value="1"/>\n\t\t<UseTCP value="1"/>\n\t</Network>\n' +
    '\t<Graphics>\n\t\t<EnableJobRenderDx11 value="1"/>\n\t</Graphics>\n</GameConfig>\n');
  steer('wcx_patcher.exe', 'reports', '1 100 100 {"text":"success"}');
  // The updater stays until it has answered the start-up's start order
  // (gone at once, it would leave the start-up waiting for its answer).
  steer('wcx_patcher.exe', 'stay', '20000');
}

// A control call to the double (loopback, its own authority).
const control = (method, route, body) => serviceControl(services, method, route, body);
const requests = async (test) => JSON.parse(await control('GET', '/_log')).requests.filter(test);
const feedbackRequests = () => requests((r) => r.host === 'api.quill-marsh.example' && /\/vrb\/feedback\//.test(r.path));

async function start(settings, args) {
  root.writeSettings(settings || '[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\n');
  cdp = await root.start(['--url=' + MAIN, '--ku-home-dir=' + HOME, ...(args || [])], { QM_SERVICE_HOSTS: services.address, QM_SERVICE_CA_FILE: services.ca });
  await cdp.send('Runtime.enable');
  await cdp.startupDone(60000, 'the main page ready');
  await cdp.waitEval("!!(Launcher.get('ku') && Launcher.get('ku').gamePath)", 30000, 'the game folder found');
  // The start-up update ends with the one-time repair notice, which no case
  // here is about: seen, so that it comes up over no case.
  await cdp.waitEval("Launcher.get('ku').flags.updating === 2", 60000, 'the start-up update over');
  await seenRepairNotice(cdp);
  await waitFor(async () => !homePrograms().length, 30000, 'the updater of the start-up gone');
}

// The game programs of the demo home running now (the updater).
const homePrograms = () => processesOf(root.dir).filter((pid) => {
  try { return fs.readlinkSync(`/proc/${pid}/exe`).startsWith(bin + '/'); } catch (e) { return false; }
});

// The main page started again as the file's start left it (its settings,
// the launcher's own switches), for a case that started it another way.
async function startAgain() {
  if (root.child) await root.stop();
  await start();
}

// Opens a page as a layer and waits until its script says it is ready.
const frame = (id) => `document.querySelector('iframe[data-layer="${id}"]')`;
const win = (id) => `${frame(id)}.contentWindow`;
async function open(src, id, readyExpr, option) {
  await cdp.eval(`LayerManager.show(${JSON.stringify(src)}, ${JSON.stringify(option || {})}); 1`);
  await cdp.waitEval(`(function(){ var f = ${frame(id)}; if (!f) return false; var W = f.contentWindow, $ = W.jQuery;
    return !!(W.jQuery && W.document.readyState === 'complete' && (${readyExpr})); })()`, 30000, 'the ' + id + ' page')
    .catch(async (e) => {
      const state = await cdp.eval(`(function(){ var f = ${frame(id)}; if (!f) return 'no frame: ' + $('iframe').map(function(){ return $(this).attr('data-layer'); }).get();
        var W = f.contentWindow; return [W.location.href, W.document.readyState, !!W.jQuery, W.document.body && W.document.body.innerHTML.slice(0, 300)]; })()`).catch((x) => x.message);
      throw new Error(e.message + ' ' + JSON.stringify(cdp.errors) + ' ' + JSON.stringify(state));
    });
}
const inFrame = (id, body) => cdp.eval(`(function(W){ var $ = W.jQuery; ${body} })(${win(id)})`);
const closed = (id) => cdp.waitEval(`!${frame(id)} && !LayerManager.find(${JSON.stringify(id)})`, 20000, id + ' closed');

test.before(async () => {
  services = await startServices(source, path.join(root.dir, 'services'));
  makeHome();
  await start();
});
test.after(async () => {
  if (root.child) await root.stop();
  if (services) services.child.kill('SIGTERM');
  root.remove();
});

test('preferences: an old-form record loads, the proxy switch goes off at once, choices are saved and read back after a restart', async () => {
  await cdp.eval("util.config.set('vrb.preference', 'loginScheme[1];closePanel[toSysTray];exitOnLaunch[0];'); 1");
  await open('../html/preference.html', 'preference', 'W.Preference && W.Preference.ready');
  // The proxy switch is written off before anything is confirmed.
  assert.match(fs.readFileSync(settingsXml, 'utf8'), /<UseProxy value="0"\/>/);
  let shown = await inFrame('preference', `return { login: $('input[name=loginScheme]:checked').val(), close: $('input[name=closePanel]:checked').val(),
    tcp: $('input[name=useTCP]:checked').val(), render: $('input[name=openRender]:checked').val(), gameRows: $('.game-row.disabled').length,
    down: $('#speed-down').val(), hires: $('#row-hires').hasClass('hidden') };`);
  assert.deepStrictEqual(shown, { login: '1', close: 'toSysTray', tcp: '1', render: '1', gameRows: 0, down: shown.down, hires: true });
  // Limits corrected when the fields lose focus (a table of typed values).
  for (const [down, up, wantDown, wantUp] of [['5', 'abc', '10', '0'], ['abc', '12.7', '10', '12'], ['2048', '64', '2048', '64']]) {
    const got = await inFrame('preference', `$('#speed-down').val(${JSON.stringify(down)}).trigger('blur'); $('#speed-up').val(${JSON.stringify(up)}).trigger('blur');
      return [$('#speed-down').val(), $('#speed-up').val()];`);
    assert.deepStrictEqual(got, [wantDown, wantUp], down + '/' + up);
  }
  await inFrame('preference', "$('input[name=useTCP][value=0]').prop('checked', true); $('input[name=exitOnLaunch]').prop('checked', true); $('#ok').click(); return 1;");
  await closed('preference');
  assert.strictEqual(await cdp.eval("util.config.get('vrb.preference')"),
    'loginScheme<1>closePanel<toSysTray>useTCP<0>exitOnLaunch<1>switchToHires<0>openRender<1>');
  await waitFor(async () => /<UseTCP value="0"\/>/.test(fs.readFileSync(settingsXml, 'utf8')), 10000, 'the protocol saved');
  assert.deepStrictEqual(await cdp.eval('new Promise(function (r) { util.getInstallerSpeed().done(function (d, u) { r([d, u]); }); })', true), [2048, 64]);

  await root.stop();
  await start();
  await open('../html/preference.html', 'preference', 'W.Preference && W.Preference.ready');
  // The run before, of the same build, kept the page's own compiled-in
  // files: this run takes them unasked (not even a 304's head comes over).
  const asked = await inFrame('preference', `return W.performance.getEntriesByType('resource')
    .filter(function (r) { return /\\/ui\\/(js|css)\\/preference\\.(js|css)$/.test(r.name); }).map(function (r) { return r.transferSize; });`);
  assert.deepStrictEqual(asked, [0, 0], 'taken unasked after a restart of the same build');
  shown = await inFrame('preference', `return { login: $('input[name=loginScheme]:checked').val(), close: $('input[name=closePanel]:checked').val(),
    tcp: $('input[name=useTCP]:checked').val(), exit: $('input[name=exitOnLaunch]').prop('checked') };`);
  assert.deepStrictEqual(shown, { login: '1', close: 'toSysTray', tcp: '0', exit: true });
  await inFrame('preference', "$('#cancel').click(); return 1;");
  await closed('preference');
  // The limits saved before the restart are the installer's again, and a
  // downloader core started now gets them (its manifest held back, so it
  // stays up to be looked at).
  assert.deepStrictEqual(await cdp.eval('new Promise(function (r) { util.getInstallerSpeed().done(function (d, u) { r([d, u]); }); })', true), [2048, 64]);
  await control('POST', '/_scenario', { path: '/wcx-lite-client.torrent', mode: 'hang', seconds: 30 });
  const exec = (cmd, args) => cdp.eval(`new Promise(function (r) { util.$exec(${JSON.stringify(cmd)}, lua.P2P_THREAD, ${JSON.stringify(args)})
    .done(function (v) { r(v); }).fail(function (e) { r('failed: ' + e); }); })`, true);
  assert.strictEqual(await exec('installer.KuminiStart', ['download']), true);
  let core = null;
  await waitFor(async () => {
    for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
      let argv;
      try { argv = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0'); } catch (e) { continue; }
      const dir = argv[argv.indexOf('-Dir') + 1] || '';
      if (argv.includes('-DownloadLimit') && dir.startsWith(root.dir)) { core = argv; return true; }
    }
    return false;
  }, 15000, 'the downloader core running');
  const arg = (name) => core[core.indexOf(name) + 1];
  assert.deepStrictEqual([arg('-DownloadLimit'), arg('-UploadLimit'), arg('-Torrent')], ['2048', '64', 'wcx-lite-client.torrent']);
  await exec('installer.KuminiCancel', []);
  await control('DELETE', '/_scenario');
  assert.deepStrictEqual(cdp.errors, []);
});

test('feedback: empty fields send nothing, wrong pictures are refused before any request, a picture and the form reach the service with the user id only', async () => {
  await cdp.eval(`util.config.setSignInAccount(${JSON.stringify(ACCOUNT + ':' + DIGEST)}); 1`);
  await control('DELETE', '/_log');
  await open('../html/feedback.html?game=ku', 'feedback', 'W.Feedback && W.Feedback.ready');
  const tabs = await inFrame('feedback', "return $('.fb-tab').map(function(){ return $(this).attr('data-tab'); }).get();");
  assert.strictEqual(tabs[0], 'vrb');
  assert.ok(tabs.includes('ku') && tabs.includes('kup'), tabs.join());
  // Empty title: the note shows once however often the button is pressed.
  const notes = await inFrame('feedback', "$('#fb-desc').val('描述'); $('#fb-submit').click(); $('#fb-submit').click(); $('#fb-submit').click(); return $('.field-error').map(function(){ return $(this).text(); }).get();");
  assert.deepStrictEqual(notes, ['亲，请先输入标题！']);
  // Pictures chosen through the file input (a table: type, size, text).
  const choose = (name, type, size) => inFrame('feedback', `var dt = new W.DataTransfer();
    dt.items.add(new W.File([new Uint8Array(${size})], ${JSON.stringify(name)}, { type: ${JSON.stringify(type)} }));
    var input = W.document.getElementById('fileInput'); input.files = dt.files; input.dispatchEvent(new W.Event('change')); return 1;`);
  for (const [name, type, size, text] of [['a.gif', 'image/gif', 100, '请上传图片。'], ['big.png', 'image/png', 6 * 1024 * 1024, '请上传小于5M的图片。']]) {
    await choose(name, type, size);
    assert.strictEqual(await inFrame('feedback', "return $('.fb-status').text();"), text, name);
  }
  assert.deepStrictEqual(await feedbackRequests(), []);
  // A picture: the signed prefix request, then the uploader with the answer
  // (a stand-in records what the page hands the uploader).
  await inFrame('feedback', `W.__up = []; W.Uploader = function (o) { var f; W.__up.push({ options: Object.keys(o) });
    return { addFile: function (file, cb) { f = file; cb({ fileName: file.name }); },
             upload: function (p, cb) { W.__up.push({ param: p, size: f.size }); cb({ status: 2 }); } }; }; return 1;`);
  await choose('shot.png', 'image/png', 2048);
  await cdp.waitEval(`${win('feedback')}.Feedback.picture !== ''`, 20000, 'the picture uploaded');
  const up = await inFrame('feedback', "return { up: W.__up, picture: W.Feedback.picture, img: $('.fb-preview img').length };");
  const [prefix] = await feedbackRequests();
  assert.strictEqual(prefix.status, 200);
  assert.strictEqual(prefix.path, '/file_mg/public/vrb/feedback/upload/filename/prefix');
  assert.strictEqual(prefix.args.sign, crypto.createHash('md5').update(prefix.args.timestamp + prefix.args.nonce + SIGN_KEY).digest('hex'));
  const object = up.up[1].param.objectName;
  assert.match(object, /^feedback\/\d{8}\/[A-Za-z]{6}\.png$/);
  assert.deepStrictEqual(up.up[1], { param: { bucketName: 'vrb-feedback', objectName: object,
    token: 'UPLOAD ' + crypto.createHash('md5').update(object + SIGN_KEY).digest('hex'), trunkSize: 131072 }, size: 2048 });
  assert.strictEqual(up.picture, 'https://oss1.quill-marsh.example/vrb-feedback/' + object);
  assert.strictEqual(up.img, 1);

  await inFrame('feedback', "$('#fb-title').val('  标题<b>x</b>  '); $('#fb-contact').val('qq 123'); $('#fb-submit').click(); return 1;");
  await closed('feedback');
  const submit = (await feedbackRequests()).find((r) => /submit$/.test(r.path));
  assert.strictEqual(submit.method, 'POST');
  assert.strictEqual(submit.status, 200);
  const form = Object.fromEntries(new URLSearchParams(submit.body));
  assert.deepStrictEqual(form, { project: 'ku', title: '标题<b>x</b>', description: '描述', pics: up.picture, contact: 'qq 123', account: ACCOUNT });
  assert.ok(!submit.body.includes(DIGEST));
  await cdp.waitEval("$('.model.tip').text().indexOf('感谢您的反馈') >= 0", 5000, 'the thanks');
  assert.ok(!root.log().includes(SIGN_KEY), 'the signing key is not logged');
  await cdp.eval("util.config.setSignInAccount('ANONYMOUS'); 1");
});

// A picture's bytes: a JPEG or PNG start, then seeded bytes.
function pictureBytes(size, seed, png) {
  const out = Buffer.alloc(size);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < size; i++) { x = (x * 1103515245 + 12345) >>> 0; out[i] = x >>> 24; }
  (png ? Buffer.from([0x89, 0x50, 0x4e, 0x47]) : Buffer.from([0xff, 0xd8])).copy(out);
  return out;
}
const md5 = (data) => crypto.createHash('md5').update(data).digest('hex');

test('feedback: pictures go through the uploader into storage, a new one replaces the kept address; storage down fails the picture; a failing service keeps the form open', async () => {
  await control('DELETE', '/_log');
  await control('DELETE', '/_objects');
  await open('../html/feedback.html?game=ku', 'feedback', 'W.Feedback && W.Feedback.ready');
  const choose = (name, type, data, modified) => inFrame('feedback', `var b = W.atob(${JSON.stringify(data.toString('base64'))}), a = new W.Uint8Array(b.length);
    for (var i = 0; i < b.length; ++i) a[i] = b.charCodeAt(i);
    var dt = new W.DataTransfer(); dt.items.add(new W.File([a], ${JSON.stringify(name)}, { type: ${JSON.stringify(type)}, lastModified: ${modified} }));
    var input = W.document.getElementById('fileInput'); input.files = dt.files; input.dispatchEvent(new W.Event('change')); return 1;`);
  const settled = (before, what) => cdp.waitEval(`(function (W) { var F = W.Feedback;
    return !F.uploading && (F.picture !== ${JSON.stringify(before)} || W.jQuery('.fb-status').text() !== ''); })(${win('feedback')})`, 30000, what);
  // Two pictures in turn (several 128 KiB chunks each): both reach storage,
  // the page keeps the second one's address.
  const pictures = [['first.jpg', 'image/jpeg', pictureBytes(300 * 1024 + 17, 11)], ['second.png', 'image/png', pictureBytes(140 * 1024, 12, true)]];
  const addresses = [];
  for (const [i, [name, type, data]] of pictures.entries()) {
    await choose(name, type, data, 1700000000000 + i);
    await settled(addresses[i - 1] || '', name + ' uploaded');
    const shown = await inFrame('feedback', "return { picture: W.Feedback.picture, status: $('.fb-status').text(), img: $('.fb-preview img').length };");
    assert.deepStrictEqual([shown.status, shown.img], ['', 1], name);
    addresses.push(shown.picture);
  }
  const stored = JSON.parse(await control('GET', '/_objects')).objects;
  assert.strictEqual(stored.length, 2);
  for (const [i, [name, , data]] of pictures.entries()) {
    const object = stored.find((o) => addresses[i] === 'https://oss1.quill-marsh.example/vrb-feedback/' + o.object);
    assert.ok(object, name + ': ' + addresses[i] + ' not in ' + JSON.stringify(stored));
    assert.match(object.object, /^feedback\/\d{8}\/[A-Za-z]{6}\.png$/);
    assert.deepStrictEqual([object.bucket, object.size, object.md5], ['vrb-feedback', data.length, md5(data)], name);
  }
  assert.notStrictEqual(addresses[0], addresses[1]);
  // Both storage nodes down: the picture fails with its text, the kept one stays.
  for (const host of ['oss1.quill-marsh.example', 'oss2.quill-marsh.example'])
    await control('POST', '/_scenario', { host, path: '/vrb-feedback/*', mode: 'fail', status: 503 });
  await choose('third.jpg', 'image/jpeg', pictureBytes(20 * 1024, 13), 1700000000009);
  await cdp.waitEval(`${win('feedback')}.jQuery('.fb-status').text() === '图片上传失败，请稍后重试。'`, 60000, 'the upload failure');
  await control('DELETE', '/_scenario');
  assert.strictEqual(await inFrame('feedback', 'return W.Feedback.picture;'), addresses[1]);
  assert.strictEqual(JSON.parse(await control('GET', '/_objects')).objects.length, 2);
  // A blank description is noted and sends nothing; a failing service
  // gives the button back with its text and keeps the form.
  await inFrame('feedback', "$('#fb-title').val('t'); $('#fb-desc').val('   '); $('#fb-submit').click(); return 1;");
  assert.strictEqual((await feedbackRequests()).filter((r) => /submit$/.test(r.path)).length, 0);
  await control('POST', '/_scenario', { host: 'api.quill-marsh.example', path: '/file_mg/public/vrb/feedback/submit', mode: 'fail', status: 500, times: 1 });
  await inFrame('feedback', "$('#fb-desc').val('描述很长'); $('#fb-submit').click(); return 1;");
  await cdp.waitEval(`${win('feedback')}.jQuery('.fb-status').text() === '提交失败，请稍后重试。'`, 20000, 'the failure');
  assert.deepStrictEqual(await inFrame('feedback', "return [$('#fb-submit').prop('disabled'), $('.field-error').length];"), [false, 1]);
  assert.ok(await cdp.eval("!!LayerManager.find('feedback')"));
  // Sent again: the form carries the kept picture's address.
  await inFrame('feedback', "$('#fb-submit').click(); return 1;");
  await closed('feedback');
  const submits = (await feedbackRequests()).filter((r) => /submit$/.test(r.path));
  assert.deepStrictEqual(submits.map((r) => r.status), [500, 200]);
  assert.deepStrictEqual(new URLSearchParams(submits[1].body).getAll('pics'), [addresses[1]]);
});

// The crash self-check of every edition that offers it (the main game's
// three), each in its own folder, as a player reaches it: the screen's
// service entry "崩溃自检" (inside the internal network), the layer, its
// button. The launcher gets no drive folder of its own, as on a player's
// machine: D: is mapped by the settings file's "Drives" (the standard
// edition's folder and the mini edition's default one, "D:\Harrowin\雾川行"),
// E: is the default drive folder under XDG_DATA_HOME. Each game's repair
// tool writes its own advice into its home's artist\res.
test('crash self-check of every edition: the screen\'s entry, the layer\'s button, the tool\'s advice as text', async (t) => {
  const advice = '显卡驱动问题<img src=x onerror="top.__pwn=1">\n请更新驱动';
  const editions = [
    { code: 'ku', dir: HOME, home: path.join(bin, '../../..') },
    { code: 'kumini', dir: 'D:\\Harrowin\\雾川行\\', home: path.join(root.dir, 'drives/d/Harrowin/雾川行') },
    { code: 'kudno', dir: 'E:\\Harrowin\\雾川行十日服版\\', home: path.join(root.dir, 'data/quillmarsh/drives/e/Harrowin/雾川行十日服版') }
  ];
  for (const e of editions) {
    if (e.code !== 'ku') demoGameHome(root, gameDouble, { home: path.relative(root.dir, e.home) }).make();
    e.bin = path.join(e.home, 'program/bin/Release64');
    gameDoubles(e.bin).steer('ClientRepair.exe', 'advice', advice + '（' + e.code + '）');
  }
  // The repair tools give no advice again when the case ends.
  t.after(() => { for (const e of editions) gameDoubles(e.bin).steer('ClientRepair.exe', 'advice', null); });
  await cdp.eval(`(function(){ ${JSON.stringify(editions.map((e) => [e.code, e.dir]))}.forEach(function (x) { util.config.setGameDir(x[0], x[1]); }); return 1; })()`);
  // The window shows the tidal edition with the standard one, or the mini
  // edition (started without the main game's folder switch, which every
  // edition would take, as a player's launcher is).
  const windows = [{ list: 'kudno,ku', codes: ['kudno', 'ku'], args: ['--ku-home-dir=' + HOME] }, { list: 'kumini', codes: ['kumini'], args: [] }];
  const check = async (code) => {
    const entry = `$('#screen-${code} .service-menu [data-action=crashDetection]')`;
    await cdp.waitEval(`${entry}.length === 1 && !${entry}.hasClass('hidden')`, 20000, code + ': the crash entry');
    await cdp.eval(`$('.qm-menu').remove(); $('#screen-${code} [data-action=service]').click(); $('.qm-menu li[data-action=crashDetection]').click(); 1`);
    await cdp.waitEval(`(function(){ var f = ${frame('crash')}; return !!(f && f.contentWindow.Crash && f.contentWindow.jQuery && f.contentWindow.document.readyState === 'complete'); })()`,
      30000, code + ': the crash page');
    assert.strictEqual(await inFrame('crash', "$('#crash-start').click(); return $('#crash-start').prop('disabled');"), true);
    await cdp.waitEval(`${win('crash')}.jQuery('.crash-end').length === 1`, 30000, code + ': the check done');
    const r = await inFrame('crash', "return { game: W.location.search, lines: $('.crash-result').children().map(function(){ return $(this).text(); }).get(), " +
      "red: $('.crash-end').hasClass('RED'), imgs: $('.crash-result img').length, button: $('#crash-start').prop('disabled') };");
    await inFrame('crash', "$('.layer-close').click(); return 1;");
    await closed('crash');
    return r;
  };
  try {
    for (const w of windows) {
      await cdp.eval(`util.config.set('vrb.installedGame', ${JSON.stringify(w.list)}); util.config.set('vrb.lastExitGame', ${JSON.stringify(w.codes[0])}); 1`);
      await root.stop();
      root.writeSettings('[Global]\r\nIsInInner=1\r\nNoDownloadPatcher=1\r\n[Drives]\r\nD=' + path.join(root.dir, 'drives/d') + '\r\n');
      cdp = await root.start(['--url=' + MAIN, ...w.args],
        { QM_SERVICE_HOSTS: services.address, QM_SERVICE_CA_FILE: services.ca, QM_DRIVE_ROOT: '' });
      await cdp.send('Runtime.enable');
      await cdp.startupDone(60000, 'the main page ready');
      for (const code of w.codes) {
        const e = editions.find((x) => x.code === code);
        const before = gameDoubles(e.bin).calls('ClientRepair.exe').length;
        assert.deepStrictEqual(await check(code), { game: '?game=' + code,
          lines: ['崩溃自检结果', '崩溃自检检测结果：' + advice.replace('\n', '; ') + '（' + code + '）', '检测完毕'], red: false, imgs: 0, button: false }, code);
        const calls = gameDoubles(e.bin).calls('ClientRepair.exe').slice(before);
        assert.deepStrictEqual(calls.map((c) => c.argv.slice(1)),
          [['-analyze_dump', e.dir.slice(0, -1), e.dir + 'artist\\res\\dumpadvice_tmp.txt']], code);
        // The advice file is read and removed.
        assert.ok(!fs.existsSync(path.join(e.home, 'artist/res/dumpadvice_tmp.txt')), code);
      }
    }
    assert.strictEqual(await cdp.eval('window.__pwn'), undefined);
  } finally {
    await cdp.eval("util.config.set('vrb.installedGame', 'ku'); util.config.set('vrb.lastExitGame', 'ku'); 1").catch(() => {});
    await root.stop();
    await start();
  }
});

test('update notices: listed by date, the first shown with its numbered contents; a hostile notice stays inert', async () => {
  await cdp.eval("util.config.set('kuHasNewPatch', 1); 1");
  await open('../html/bulletin.html', 'bulletin', "$('.bulletin-toc li').length > 0");
  const r = await inFrame('bulletin', `return { options: $('.bulletin-select option').map(function(){ return $(this).text(); }).get(),
    toc: $('.bulletin-toc li').map(function(){ return $(this).text(); }).get(), second: $('.second').length,
    more: $('.bulletin-more').text() };`);
  assert.deepStrictEqual(r, { options: ['2024年5月1日更新公告', '2024年4月1日更新公告'],
    toc: ['1 新增内容', '1.1 地图', '1.2 任务', '2 问题修复', '2.1 界面'], second: 0, more: '点击查看完整版本公告' });
  assert.strictEqual(await cdp.eval("util.config.get('kuHasNewPatch')"), '0');
  // An entry scrolls its own heading to 60 px below the notice's top.
  await inFrame('bulletin', "$('.bulletin-toc li').filter(function(){ return $(this).text() === '2 问题修复'; }).click(); return 1;");
  await cdp.waitEval(`(function(W){ var $ = W.jQuery, $n = $('.bulletin-notice'); if ($n.is(':animated')) return false;
    var $h = $n.find('.content h2, .content h3').filter(function(){ return Math.abs($(this).offset().top - $n.offset().top - 60) < 2; });
    return $h.length === 1 && $h.text() === '问题修复' && $h.attr('data-toc') === '1'; })(${win('bulletin')})`, 5000, 'scrolled');
  assert.ok(await inFrame('bulletin', "return $('.bulletin-toc li[data-toc=1]').hasClass('selected');"));

  await inFrame('bulletin', "$('.bulletin-select').val('1').trigger('change'); return 1;");
  await cdp.waitEval(`${win('bulletin')}.jQuery('.bulletin-notice h2').text() === '活动'`, 20000, 'the hostile notice');
  const bad = await inFrame('bulletin', `var d = W.document, n = d.querySelector('.bulletin-notice'), on = 0;
    [].forEach.call(n.querySelectorAll('*'), function (e) { [].forEach.call(e.attributes, function (a) { if (/^on/i.test(a.name) || /javascript:/i.test(a.value)) ++on; }); });
    var link = d.getElementById('js-link'); if (link) link.click();
    return { bad: n.querySelectorAll('script,iframe,form,style,object,embed').length, on: on, shown: $('.bulletin-notice').is(':visible'), toc: $('.bulletin-toc li').length };`);
  assert.deepStrictEqual(bad, { bad: 0, on: 0, shown: true, toc: 2 });
  await new Promise((r) => setTimeout(r, 500));
  assert.strictEqual(await cdp.eval(`[window.__pwn, ${win('bulletin')}.__pwn].join('')`), '');
  await inFrame('bulletin', "$('.layer-close').click(); return 1;");
  await closed('bulletin');
});

// ---- (gaps-i) the update notices from the header's button ------------------
// The header's "更新公告" button opens the notices; their list names each
// notice by its date, as the page's template writes it.
test('update notices from the header\'s button: each notice named by its date ("2024年5月1日更新公告")', async () => {
  await cdp.eval("util.config.set('kuHasNewPatch', 1); $('.model .model-close').each(function(){ this.click(); }); 1");
  assert.ok(await cdp.eval("(function(){ var b = $('#top-bar [data-action=bulletin]')[0]; if (!b || !$(b).is(':visible')) return false; b.click(); return true; })()"));
  await cdp.waitEval(`(function(){ var f = ${frame('bulletin')}; var W = f && f.contentWindow;
    return !!(W && W.jQuery && W.jQuery('.bulletin-toc li').length > 0); })()`, 30000, 'the notices');
  assert.deepStrictEqual(await inFrame('bulletin', "return $('.bulletin-select option').map(function(){ return $(this).text(); }).get();"),
    ['2024年5月1日更新公告', '2024年4月1日更新公告']);
  assert.strictEqual(await cdp.eval("util.config.get('kuHasNewPatch')"), '0');
  await inFrame('bulletin', "$('.layer-close').click(); return 1;");
  await closed('bulletin');
});

test('user messages: hostile contents stay inert, links are marked, new ids go in front of the read list', async () => {
  // The messages service call belongs to the main page's services; a stand-in
  // answers here with the list a service could send.
  await cdp.eval(`(function(){ util.dom = util.dom || {}; window.__realLoadMsg2 = util.dom.loadMsg2;
    util.dom.loadMsg2 = function (ok) { setTimeout(function () { ok([
      { id: 7, isNew: true, title: '<img src=x onerror="top.__pwn=7">标题', content: '<b>粗</b><img src=x onerror="top.__pwn=8"><script>top.__pwn=9<\/script><a href="javascript:top.__pwn=10" id="m-js">x</a>' },
      { id: 8, isNew: true, title: '问卷', content: '参与问卷', url: 'https://survey.quill-marsh.example/html/vrb_2024.html?x=1' },
      { id: 3, title: '旧消息', content: '<i>看过</i>', url: 'https://www.quill-marsh.example/news/1.html' }]); }, 10); };
    util.config.set('vrb.userMsg', '1,2,3,4,5,6,9,10,11'); util.session.set('vrb.GATHER_ID', 'g1'); util.session.set('vrb.APP_VERSION', '1.2.3'); })(); 1`);
  await open('../html/msg.html?pos=300', 'msg', 'W.MsgPage && W.MsgPage.shown', { blank: true, fullScreen: true });
  const r = await inFrame('msg', `var d = W.document, on = 0;
    [].forEach.call(d.querySelectorAll('.msg-list *'), function (e) { [].forEach.call(e.attributes, function (a) { if (/^on/i.test(a.name) || /javascript:/i.test(a.value)) ++on; }); });
    var js = d.getElementById('m-js'); if (js) js.click();
    return { titles: $('.msg-title').map(function(){ return $(this).text(); }).get(), fresh: $('.msg-item.new').length,
      bold: $('.msg-content b').length, bad: d.querySelectorAll('.msg-list script, .msg-list iframe').length, on: on,
      gathers: $('.msg-list a[data-gather]').map(function(){ return $(this).attr('data-gather'); }).get(),
      left: $('.msg-box').css('left') };`);
  assert.deepStrictEqual(r.titles, ['<img src=x onerror="top.__pwn=7">标题', '问卷', '旧消息']);
  assert.strictEqual(r.fresh, 2);
  assert.strictEqual(r.bold, 1);
  assert.strictEqual(r.bad, 0);
  assert.strictEqual(r.on, 0);
  assert.strictEqual(r.left, '206px');
  const survey = 'MSG:https://survey.quill-marsh.example/html/vrb_2024.html?x=1&gatherId=g1&appVersion=1.2.3';
  assert.deepStrictEqual(r.gathers, [survey, survey, 'MSG:https://www.quill-marsh.example/news/1.html', 'MSG:https://www.quill-marsh.example/news/1.html']);
  assert.strictEqual(await cdp.eval("util.config.get('vrb.userMsg')"), '7,8,1,2,3,4,5,6,9,10');
  await new Promise((res) => setTimeout(res, 300));
  assert.strictEqual(await cdp.eval(`[window.__pwn, ${win('msg')}.__pwn].join('')`), '');
  // A click outside the box closes the page.
  await inFrame('msg', 'W.document.body.click(); return 1;');
  await closed('msg');
  await cdp.eval('util.dom.loadMsg2 = window.__realLoadMsg2; 1');
});

test('video player: the generated clip plays, looping, and the close button closes it', async () => {
  await open('../html/player.html?url=' + encodeURIComponent('../video/logo.webm'), 'player', "$('.player-video')[0].src !== ''", { fullScreen: true });
  await cdp.waitEval(`(function(v){ return v.readyState >= 2 && v.currentTime > 0 && !v.paused; })(${win('player')}.document.querySelector('.player-video'))`, 30000, 'the video playing');
  const r = await inFrame('player', "var v = $('.player-video')[0]; return { loop: v.loop, loading: $('.player-state').is(':visible'), src: v.src };");
  assert.deepStrictEqual(r, { loop: true, loading: false, src: 'http://quill-marsh/ui/video/logo.webm' });
  await inFrame('player', "$('.layer-close').click(); return 1;");
  await closed('player');
});

test('layer opening: a waiting mark lies under a frame until its page loads or the layer is hidden; a frame opened again takes the scripts and font without their bytes', async () => {
  const marks = "document.querySelectorAll('.layer-wait').length";
  // The frame's load always comes after the call that creates it.
  assert.deepStrictEqual(await cdp.eval(`(function(){ LayerManager.show('../html/about.html');
    var w = document.querySelector('.layer-wait'), f = ${frame('about')};
    return [${marks}, w.nextElementSibling === f, w.style.zIndex === f.style.zIndex, $(f).hasClass('shown')]; })()`), [1, true, true, false]);
  await cdp.waitEval(`${frame('about')} && $(${frame('about')}).hasClass('shown')`, 30000, 'the about layer shown');
  await cdp.waitEval(`${marks} === 0`, 5000, 'the mark gone once the frame faded in over it');
  await inFrame('about', "$('.layer-close').click(); return 1;");
  await closed('about');
  // Opened again, the frame asks for the files an earlier frame had with
  // their validator (or takes them from memory): none comes back with its
  // bytes, the 5 MiB font above all.
  const urls = new Map(), bytes = [];
  const listen = (m) => {
    if (m.method === 'Network.requestWillBeSent') urls.set(m.params.requestId, m.params.request.url);
    if (m.method === 'Network.loadingFinished' && urls.has(m.params.requestId))
      bytes.push([urls.get(m.params.requestId), m.params.encodedDataLength]);
  };
  cdp.listeners.push(listen);
  await cdp.send('Network.enable');
  try {
    await open('../html/about.html', 'about', "$('.app-version').text() !== '—'");
  } finally {
    cdp.listeners.splice(cdp.listeners.indexOf(listen), 1);
    await cdp.send('Network.disable');
  }
  assert.ok(bytes.some(([u]) => /\/ui\/html\/about\.html$/.test(u)), 'the page itself is seen: ' + JSON.stringify(bytes));
  const again = bytes.filter(([u, n]) => /\/ui\/(css|js)\//.test(u) && n > 4096);
  assert.deepStrictEqual(again, [], 'files sent again with their bytes');
  // The engine keeps the compiled-in files: not even a 304's head comes over
  // for them.
  assert.deepStrictEqual(bytes.filter(([u, n]) => /\/ui\/(css|js)\//.test(u) && n > 0), [], 'compiled-in files asked again');
  await inFrame('about', "$('.layer-close').click(); return 1;");
  await closed('about');
  // Hidden before its page loaded: the mark goes with the frame.
  assert.strictEqual(await cdp.eval(`(function(){ LayerManager.show('../html/about.html'); var n = ${marks};
    LayerManager.hide('../html/about.html'); return n * 10 + ${marks}; })()`), 10);
  await closed('about');
});

test('layer opening: the layer\'s box, title and state text show at once with nothing running; a longer wait turns the spinner; a remote page\'s mark waits', async () => {
  const moving = (mark) => `document.getAnimations().filter(function (a) { return ${mark}.contains(a.effect.target); })` +
    '.map(function (a) { return a.animationName; }).sort()';
  // What the player sees of a layer in the same task that opened it: the
  // box with its title and the state text, drawn still (the engine draws no
  // frame for a quick opening).
  const atOnce = (src, opt) => cdp.eval(`(function(){ LayerManager.show(${JSON.stringify(src)}, ${JSON.stringify(opt || {})});
    var w = document.querySelectorAll('.layer-wait'); w = w[w.length - 1];
    var seen = function (sel) { var e = w.querySelector(sel), r = e && e.getBoundingClientRect();
      return !!r && r.width > 0 && r.height > 0 && getComputedStyle(e).visibility === 'visible' ? e.textContent : null; };
    return [${moving('w')}, $(w).hasClass('waiting'), getComputedStyle(w).opacity, seen('.layer-title'), seen('.state-text')]; })()`);
  assert.deepStrictEqual(await atOnce('../html/about.html'), [[], false, '1', '关于我们', '正在加载…']);
  await cdp.waitEval(`${frame('about')} && $(${frame('about')}).hasClass('shown')`, 30000, 'the about layer shown');
  await inFrame('about', "$('.layer-close').click(); return 1;");
  await closed('about');
  // A slow one (the page's thread held for 300 ms, so the frame cannot load
  // meanwhile): the mark begins to fade in and turn before the frame loads.
  const slow = await cdp.eval(`new Promise(function (resolve) {
    LayerManager.show('../html/about.html');
    var w = document.querySelector('.layer-wait'), f = ${frame('about')}, first = null;
    for (var end = Date.now() + 300; Date.now() < end;) { /* busy */ }
    new MutationObserver(function () { if (!first && $(w).hasClass('waiting')) { first = ['waiting', ${moving('w')}]; } }).observe(w, { attributes: true });
    f.addEventListener('load', function () { resolve(first || ['load']); }, { once: true });
  })`, true);
  assert.deepStrictEqual(slow, ['waiting', ['qm-spin']]);
  await cdp.waitEval(`${frame('about')} && $(${frame('about')}).hasClass('shown') && !document.querySelector('.layer-wait')`, 30000, 'the about layer shown, its mark gone');
  await inFrame('about', "$('.layer-close').click(); return 1;");
  await closed('about');
  // A full-screen layer: the whole window is its placeholder, with its title.
  assert.deepStrictEqual(await atOnce('../html/preference.html', { fullScreen: true }), [[], false, '1', '系统设置', '正在加载…']);
  await cdp.waitEval(`${frame('preference')} && $(${frame('preference')}).hasClass('shown') && !document.querySelector('.layer-wait')`, 30000, 'the preference layer shown');
  await cdp.eval("LayerManager.hide('../html/preference.html'); 1");
  await closed('preference');
  // A remote page has no title of ours: its mark stays unseen until the wait lasts.
  const remote = await atOnce('../html/about.html', { remote: true, layerId: 'remote-about' });
  assert.deepStrictEqual([remote[0], remote[1], remote[2], remote[3]], [[], false, '0', null]);
  await cdp.eval("LayerManager.hide(LayerManager.find('remote-about')); 1");
  await closed('remote-about');
});

test('layer frames take the shared modules from the main page: the same instances, their scripts never fetched by the frame; of the others only those the page names load', async () => {
  const SHARED = ['LayerManager', 'MediaManager', 'Gather', 'Auth'];
  // The main page, a top window, loads every module itself.
  const topScripts = await cdp.eval("performance.getEntriesByType('resource').map(function (r) { return r.name; })" +
    ".filter(function (u) { return /\\/ui\\/js\\/ui\\/[A-Za-z]+\\.js$/.test(u); })");
  for (const name of SHARED) assert.ok(topScripts.some((u) => u.endsWith('/ui/js/ui/' + name + '.js')), 'main page loads ' + name);
  for (const [src, id, ready] of [['../html/about.html', 'about', "$('.app-version').text() !== '—'"],
    ['../html/preference.html', 'preference', 'W.Preference && W.Preference.ready'],
    ['../html/bulletin.html', 'bulletin', "$('.bulletin-state').length > 0"]]) {
    await open(src, id, ready);
    const got = await inFrame(id, `var names = ${JSON.stringify(SHARED)};
      var scripts = W.performance.getEntriesByType('resource').map(function (r) { return r.name.split('//quill-marsh')[1] || ''; })
        .filter(function (u) { return u.indexOf('/ui/js/') === 0; });
      return { same: names.filter(function (n) { return W[n] && W[n] === window[n]; }),
               fetched: names.filter(function (n) { return scripts.indexOf('/ui/js/ui/' + n + '.js') >= 0; }),
               others: ['Model', 'Utility', 'PageServices', 'News', 'Progress', 'Installer'].filter(function (n) { return scripts.indexOf('/ui/js/ui/' + n + '.js') >= 0; }),
               // The main page's game, news and installer logic: neither fetched nor run in a layer.
               mainOnly: ['kuUtil', 'Progress', 'Installer', 'InstallPage', 'DragSort', 'Runner'].filter(function (n) { return W[n] !== undefined; })
                 .concat(W.util.dom.news || W.util.dom.server || W.util.dom.getScanHome ? ['util.dom'] : []),
               bridge: typeof W.util.getAppVersion === 'function' && scripts.indexOf('/ui/js/init.js') >= 0 && scripts.indexOf('/ui/js/init-fe.js') >= 0 };`);
    assert.deepStrictEqual(got, { same: SHARED, fetched: [], others: ['Model', 'Utility', 'PageServices'], mainOnly: [], bridge: true }, id);
    await inFrame(id, "$('.layer-close').click(); return 1;");
    await closed(id);
  }
  assert.deepStrictEqual(cdp.errors, []);
});

test('about and guide: the version shows; the guide closes from its start button without data', async () => {
  await open('../html/about.html', 'about', "$('.app-version').text() !== '—'");
  const version = await cdp.eval('new Promise(function (r) { util.getAppVersion().done(r); })', true);
  assert.strictEqual(await inFrame('about', "return $('.app-version').text();"), String(version));
  await inFrame('about', "$('.layer-close').click(); return 1;");
  await closed('about');
  await cdp.eval("window.__hid = []; $(window).on('hide.layer.t', function (e, d) { window.__hid.push(d); }); 1");
  await open('../html/guide.html?game=ku', 'guide', "$('.guide-btn.hidden').length === 2");
  await inFrame('guide', "$('.guide-start').click(); return 1;");
  await closed('guide');
  assert.deepStrictEqual(await cdp.eval("$(window).off('hide.layer.t'); window.__hid"), [{ id: 'guide' }]);
  // Shown for a game without a folder, the page offers the install and the folder choice, and closes with the one taken.
  const noFolder = await cdp.eval("Game.getInstalled().filter(function (c) { return c !== 'ku' && !!Launcher.get(c) && !Launcher.get(c).gamePath; })[0] || ''");
  assert.ok(noFolder, 'a listed game without a folder');
  // The player shows that game from the list (once the main game's check is over).
  await cdp.waitEval("Launcher.get('ku').flags.updating !== 1 && !Keyboard.locked", 30000, 'the main game idle');
  await cdp.eval(`$('#game-list .game-item[data-game=${noFolder}]').click(); 1`);
  await cdp.waitEval(`Game.getCurrent() === ${JSON.stringify(noFolder)}`, 10000, 'the game without a folder shown')
    .catch(async (e) => { throw new Error(e.message + ' ' + JSON.stringify(await cdp.eval("({ cur: Game.getCurrent(), list: Game.getInstalled(), upd: Launcher.get('ku').flags.updating, models: Model.count() })"))); });
  for (const click of ['install', 'choose']) {
    await cdp.eval("window.__hid = []; $(window).on('hide.layer.t', function (e, d) { window.__hid.push(d); }); 1");
    await open('../html/guide.html?game=' + noFolder, 'guide', "$('.guide-btn:not(.hidden)').length === 2 && $('.guide-has.hidden').length === $('.guide-has').length");
    await inFrame('guide', `$('.guide-btn[data-click=${click}]').click(); return 1;`);
    await closed('guide');
    assert.deepStrictEqual(await cdp.eval("$(window).off('hide.layer.t'); window.__hid"), [{ id: 'guide', data: { click } }]);
  }
  await cdp.eval("$('#game-list .game-item[data-game=ku]').click(); 1");
  await cdp.waitEval("Game.getCurrent() === 'ku'", 10000, 'back to the main game');
});

test('the feedback signing key is a setting: another key in setting.ini signs with it and the service refuses', async (t) => {
  // The other cases sign with the shipped key.
  t.after(startAgain);
  await root.stop();
  await start(`[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\nFeedbackSignKey=${OTHER_KEY}\r\n`);
  await control('DELETE', '/_log');
  await open('../html/feedback.html?game=ku', 'feedback', 'W.Feedback && W.Feedback.ready');
  await inFrame('feedback', `W.Uploader = function () { throw new Error('not reached'); };
    var dt = new W.DataTransfer(); dt.items.add(new W.File([new Uint8Array(10)], 'p.png', { type: 'image/png' }));
    var input = W.document.getElementById('fileInput'); input.files = dt.files; input.dispatchEvent(new W.Event('change')); return 1;`);
  await cdp.waitEval(`${win('feedback')}.jQuery('.fb-status').text() === '图片上传失败，请稍后重试。'`, 20000, 'the refusal');
  const [prefix] = await feedbackRequests();
  assert.strictEqual(prefix.status, 403);
  assert.strictEqual(prefix.args.sign, crypto.createHash('md5').update(prefix.args.timestamp + prefix.args.nonce + OTHER_KEY).digest('hex'));
  assert.ok(!root.log().includes(OTHER_KEY), 'the signing key is not logged');
  assert.deepStrictEqual(cdp.errors, []);
});

// ---- edition pages --------------------------------------------------------

const editorXml = path.join(bin, '../EditorData/setting.xml');

test('game settings page: the record is shown, a changed field is saved into the game settings file', async () => {
  // A record with its level (without one the page picks the suitable preset).
  write(settingsXml, '<GameConfig>\n\t<Graphics>\n\t\t<SceneDetail value="3"/>\n\t\t<Shadow value="2"/>\n\t\t<GI value="1"/>\n\t\t<RenderLevel value="1"/>\n\t</Graphics>\n' +
    '\t<Display>\n\t\t<FullScreen value="0"/>\n\t</Display>\n</GameConfig>\n');
  await open('../kuhtml/setting.html', 'kusetting', 'W.SettingPage && W.SettingPage.ready');
  const shown = await inFrame('kusetting', "return { shadow: $('[iniName=Shadow]').val(), gi: $('[iniName=GI]').prop('checked'), full: $('[iniName=FullScreen]').prop('checked'), tab: W.SettingPage.tab, rt: $('.rt-row').hasClass('hidden') };");
  assert.deepStrictEqual(shown, { shadow: '2', gi: true, full: false, tab: 'custom', rt: true }, JSON.stringify(await inFrame('kusetting', 'return W.SettingPage.cfg;')));
  await inFrame('kusetting', "$('[iniName=Shadow]').val('4').trigger('change'); $('[iniName=FullScreen]').prop('checked', true).trigger('change'); $('#save').click(); return 1;");
  await closed('kusetting');
  const text = fs.readFileSync(settingsXml, 'utf8');
  assert.match(text, /<Shadow value="4"\/>/);
  assert.match(text, /<FullScreen value="1"\/>/);
  assert.match(text, /<GI value="1"\/>/);
});

test('editor settings page: a file changed by another program meanwhile asks before it is overwritten', async () => {
  write(editorXml, '<GameConfig>\n\t<Graphics>\n\t\t<Shadow value="1"/>\n\t\t<RenderLevel value="2"/>\n\t\t<RenderRt value="1"/>\n\t</Graphics>\n</GameConfig>\n');
  // (gaps-f) The editor's own screen: its list item (once the main game's
  // update no longer holds the switch, its dialogs closed), then its
  // settings button.
  await cdp.waitEval("Launcher.get('ku').flags.updating !== 1 && !Keyboard.locked", 60000, 'the main game\'s update over');
  await cdp.eval("$('.model .model-close').each(function(){ this.click(); }); 1");
  assert.ok(await cdp.eval("(function(){ var e = $('#game-list .game-item[data-game=kutev]')[0]; if (!e) return false; e.click(); return true; })()"));
  await cdp.waitEval("Game.getCurrent() === 'kutev' && $('#screen-kutev [data-action=setting]').is(':visible')", 10000, 'the editor\'s screen')
    .catch(async (e) => { throw new Error(e.message + ' ' + await cdp.eval("JSON.stringify([Game.getCurrent(), $('.model-body').map(function(){ return this.textContent; }).get()])")); });
  await cdp.eval("$('#screen-kutev [data-action=setting]')[0].click(); 1");
  await cdp.waitEval(`(function(){ var f = ${frame('kutevsetting')}; var W = f && f.contentWindow; return !!(W && W.SettingPage && W.SettingPage.ready); })()`, 30000, 'the editor settings page');
  assert.deepStrictEqual(await inFrame('kutevsetting', "return [$('[iniName=Shadow]').val(), $('[iniName=RenderRt]').prop('checked'), $('.rt-row').hasClass('hidden')];"), ['1', true, false]);
  // Leaving DirectX 12 switches ray tracing off.
  await inFrame('kutevsetting', "$('[iniName=RenderLevel]').val('1').trigger('change'); $('[iniName=Shadow]').val('3'); return 1;");
  write(editorXml, '<GameConfig>\n\t<Graphics>\n\t\t<Shadow value="0"/>\n\t</Graphics>\n</GameConfig>\n');
  await inFrame('kutevsetting', "$('#save').click(); return 1;");
  await cdp.waitEval("$('.model .model-body').text() === '配置文件打开过程中已被其它程序修改，是否覆盖当前修改，直接保存？'", 10000, 'the overwrite question')
    .catch(async (e) => { throw new Error(e.message + ' ' + await cdp.eval("JSON.stringify($('.model-body').map(function(){ return this.textContent; }).get())")); });
  assert.match(fs.readFileSync(editorXml, 'utf8'), /<Shadow value="0"\/>/);
  await cdp.eval("$('.model .model-buttons .btn[data-type=ok]').click(); 1");
  await closed('kutevsetting');
  const text = fs.readFileSync(editorXml, 'utf8');
  assert.match(text, /<Shadow value="3"\/>/);
  assert.match(text, /<RenderRt value="0"\/>/);
  assert.match(text, /<RenderLevel value="1"\/>/);
  // Back to the main game once the editor's own first update is over.
  await cdp.waitEval("Launcher.get('kutev').flags.updating !== 1 && !Keyboard.locked", 60000, 'the editor\'s update over');
  await cdp.eval("$('.model .model-close').each(function(){ this.click(); }); 1");
  await cdp.eval("$('#game-list .game-item[data-game=ku]')[0].click(); 1");
  await cdp.waitEval("Game.getCurrent() === 'ku'", 10000, 'back on the main game')
    .catch(async (e) => { throw new Error(e.message + ' ' + await cdp.eval("JSON.stringify([Game.getCurrent(), Launcher.get('kutev').flags, $('.model-body').map(function(){ return this.textContent; }).get()])")); });
});

test('settings class: an empty-named key is dropped on load and save; a record equal to a preset opens on its tab', async () => {
  await open('../kutevhtml/setting.html', 'kutevsetting', 'W.SettingPage && W.SettingPage.ready');
  const r = await cdp.eval(`new Promise(function (resolve) { var W = ${win('kutevsetting')}, saved = [];
    var low = { Graphics: { Shadow: 1, SSAO: 5, SceneDetail: 4 }, MicroEnd: { Open: 0 } };
    W.kutev_fake = { loadIni: function () { return W.jQuery.Deferred().resolve({ Graphics: { '': 'x', Shadow: '1', SSAO: '5', SceneDetail: '4', AA: '2' }, MicroEnd: { Open: '0' } }, '0').promise(); },
                     saveIni: function (t, md5) { saved.push(JSON.parse(JSON.stringify(t))); return W.jQuery.Deferred().resolve(true).promise(); } };
    var s = new W.Setting('kutev_fake', { PERF_LOWEST: { Graphics: { Shadow: 0 } }, PERF_LOW: low }, { root: W.document.createElement('div') });
    s.closeWin = function () {};
    s.init().done(function () { var tab = s.tab; s.saveConfig().done(function () { resolve({ tab: tab, saved: saved }); }); });
  })`, true);
  assert.strictEqual(r.tab, 'PERF_LOW');
  assert.deepStrictEqual(r.saved, [{ Graphics: { Shadow: 1, SSAO: 5, SceneDetail: 4, AA: '2' }, MicroEnd: { Open: 0 } }]);
  await cdp.eval("LayerManager.hide('../kutevhtml/setting.html'); 1");
  await closed('kutevsetting');
});

// ---- (gaps-i) the settings class from the page that uses it ----------------
// The main game's settings page, opened by its screen's button, over a
// settings file with empty-named keys: they are not read, and the page's
// save writes the file without them (the game would not start with them).
test('the main game\'s settings page from its screen: a file with empty-named keys loads and saves without them', async () => {
  write(settingsXml, '<GameConfig>\n\t<Graphics>\n\t\t< value="9"/>\n\t\t<SceneDetail value="3"/>\n\t\t<Shadow value="2"/>\n' +
    '\t\t<="9"/>\n\t\t<GI value="1"/>\n\t\t<RenderLevel value="1"/>\n\t</Graphics>\n</GameConfig>\n');
  await cdp.waitEval("Launcher.get('ku').flags.updating !== 1 && !Keyboard.locked", 60000, 'the main game\'s update over');
  await cdp.eval("$('.model .model-close').each(function(){ this.click(); }); 1");
  if (await cdp.eval('Game.getCurrent()') !== 'ku') {
    await cdp.eval("$('#game-list .game-item[data-game=ku]')[0].click(); 1");
    await cdp.waitEval("Game.getCurrent() === 'ku'", 10000, 'the main game shown');
  }
  assert.ok(await cdp.eval("(function(){ var b = $('#screen-ku [data-action=setting]')[0]; if (!b || !$(b).is(':visible')) return false; b.click(); return true; })()"));
  await cdp.waitEval(`(function(){ var f = ${frame('kusetting')}; var W = f && f.contentWindow; return !!(W && W.SettingPage && W.SettingPage.ready); })()`, 30000, 'the settings page');
  assert.deepStrictEqual(await inFrame('kusetting', "return [$('[iniName=Shadow]').val(), $('[iniName=GI]').prop('checked'), W.SettingPage.tab];"), ['2', true, 'custom']);
  await inFrame('kusetting', "$('[iniName=Shadow]').val('3').trigger('change'); $('#save')[0].click(); return 1;");
  await closed('kusetting');
  const text = fs.readFileSync(settingsXml, 'utf8');
  assert.match(text, /<Shadow value="3"\/>/);
  assert.match(text, /<GI value="1"\/>/);
  assert.deepStrictEqual(text.split('\n').filter((l) => /value="9"/.test(l) || !/^\s*<\/?[A-Za-z_]/.test(l) && l.trim() !== ''), [], text);
});

test('FAQ page: tabs switch; repair while the game updates says so; the patch page without patch lists offers a retry', async () => {
  await open('../kuhtml/faq.html', 'kufaq', 'W.Faq && W.Faq.ready');
  await inFrame('kufaq', "$('.faq-tab[data-tab=update]').click(); return 1;");
  assert.deepStrictEqual(await inFrame('kufaq', "return $('.faq-panel:not(.hidden)').map(function(){ return $(this).attr('data-panel'); }).get();"), ['update']);
  await cdp.eval("Launcher.get('ku').__was = Launcher.get('ku').flags.updating; Launcher.get('ku').flags.updating = 1; 1");
  await inFrame('kufaq', "$('.faq-tab[data-tab=start]').click(); $('a[data-faq=repair]').click(); return 1;");
  await cdp.waitEval("$('.model .model-body').text() === '游戏正在更新，请稍候。'", 5000, 'the updating note');
  await cdp.eval("$('.model .model-close').click(); Launcher.get('ku').flags.updating = Launcher.get('ku').__was; 1");
  await inFrame('kufaq', "$('.layer-close').click(); return 1;");
  await closed('kufaq');
  await open('../kuhtml/patch.html?game=ku&type=update', 'kupatch', "!$('.patch-state .retry').hasClass('hidden')");
  assert.strictEqual(await inFrame('kupatch', "return $('.patch-path').text();"), HOME + 'patch\\');
  await inFrame('kupatch', "$('.layer-close').click(); return 1;");
  await closed('kupatch');
  assert.deepStrictEqual(cdp.errors, []);
});

test('FAQ page from its screen link: the tab row stays under the pointer, so each real click on a tab lands', async () => {
  if (await cdp.eval('Game.getCurrent()') !== 'ku') {
    await cdp.eval("$('#game-list .game-item[data-game=ku]')[0].click(); 1");
    await cdp.waitEval("Game.getCurrent() === 'ku'", 10000, 'the main game shown');
  }
  assert.ok(await cdp.eval("(function(){ var a = $('#screen-ku [data-action=faq]')[0]; if (!a) return false; a.click(); return true; })()"));
  await cdp.waitEval(`(function(){ var f = ${frame('kufaq')}; var W = f && f.contentWindow;
    return !!(W && W.Faq && W.Faq.ready && W.jQuery('.faq-box').css('opacity') === '1' && !W.jQuery('.faq-box').is(':animated')); })()`, 30000, 'the FAQ page');
  // Where each tab is, in the window, when the page has come in.
  const where = () => cdp.eval(`(function(){ var f = ${frame('kufaq')}, o = f.getBoundingClientRect(), d = f.contentDocument, out = {};
    [].slice.call(d.querySelectorAll('.faq-tab')).forEach(function (t) { var r = t.getBoundingClientRect();
      out[t.getAttribute('data-tab')] = [o.left + r.left + r.width / 2, o.top + r.top + r.height / 2]; });
    return out; })()`);
  const at = await where();
  assert.deepStrictEqual(Object.keys(at), ['start', 'update', 'other']);
  const shown = [];
  for (const tab of ['other', 'update', 'start', 'other', 'start', 'update']) {
    for (const type of ['mousePressed', 'mouseReleased']) await cdp.send('Input.dispatchMouseEvent', { type, x: at[tab][0], y: at[tab][1], button: 'left', clickCount: 1 });
    shown.push(await inFrame('kufaq', "return $('.faq-tab.selected').attr('data-tab') + ':' + $('.faq-panel:not(.hidden)').attr('data-panel');"));
    assert.deepStrictEqual(await where(), at, 'the tabs moved after ' + tab);
  }
  assert.deepStrictEqual(shown, ['other:other', 'update:update', 'start:start', 'other:other', 'start:start', 'update:update']);
  await inFrame('kufaq', "$('.layer-close').click(); return 1;");
  await closed('kufaq');
});

test('agreement page closes with the agreement; the scene-resource page lists only its mode and sends deletions and choices', async () => {
  await cdp.eval("window.__hid = []; $(window).on('hide.layer.t', function (e, d) { window.__hid.push(d); }); 1");
  await open('../kuhtml/agreement.html', 'kuagreement', "$('.agree').length === 1");
  await inFrame('kuagreement', "$('.agree').click(); return 1;");
  await closed('kuagreement');
  assert.deepStrictEqual(await cdp.eval("$(window).off('hide.layer.t'); window.__hid"), [{ id: 'kuagreement', data: { agree: true } }]);

  await cdp.eval("util.config.set('xrType', 'pathtracing'); 1");
  await open('../html/meshShader.html?game=ku&type=pathtracing', 'meshShader', 'W.MeshShader && W.MeshShader.ready');
  assert.strictEqual(await inFrame('meshShader', "return $('.mesh-title').text();"), '微光渲染技术设置！');
  // The module list a game module could answer, shown again with the game
  // object's module call recorded.
  const r = await cdp.eval(`new Promise(function (resolve) { var W = ${win('meshShader')}, $ = W.jQuery, sent = [], c = Launcher.get('ku');
    var keep = { set: W.ku.SetMods, reset: c.reset, start: c.startUpdate, updating: c.flags.updating };
    W.ku.SetMods = function (t) { sent.push(t); return $.Deferred().resolve().promise(); };
    c.reset = function () { sent.push('reset'); }; c.startUpdate = function () { sent.push('start'); };
    W.MeshShader.show(W.MeshShader.parseMods('meshshader1,网格一,1,2048,0;pathtracing1,光追一,1,1048576,0;pathtracing2,光追二,0,512,1'));
    var rows = $('.mod-row').map(function () { return $(this).find('.mod-name').text() + '|' + $(this).find('input:checked').val(); }).get();
    c.flags.updating = 1; $('.mod-delete').first().click();
    var busy = window.jQuery('.model .model-body').last().text(); window.jQuery('.model .model-close').click(); c.flags.updating = 2;
    $('.mod-row').eq(0).find('.mod-delete').click();
    setTimeout(function () {
      window.jQuery('.model .model-buttons .btn[data-type=ok]').click();
      setTimeout(function () {
        var after = $('.mod-row').eq(0).find('input:checked').val();
        $('.mod-row').eq(1).find('input[value=1]').prop('checked', true);
        $('#ok').click();
        setTimeout(function () { W.ku.SetMods = keep.set; c.reset = keep.reset; c.startUpdate = keep.start; c.flags.updating = keep.updating;
          resolve({ rows: rows, busy: busy, after: after, sent: sent }); }, 100);
      }, 100);
    }, 100);
  })`, true);
  assert.deepStrictEqual(r, { rows: ['光追一（1.00G）|1', '光追二（512.00K）|0'], busy: '更新完毕才能下载微光渲染技术场景资源', after: '0',
    sent: ['pathtracing1,2;', 'reset', 'start', 'pathtracing1,0;pathtracing2,1;', 'reset', 'start'] });
  await closed('meshShader');
});

// A "ui" folder made in the installation's resource folder while the
// launcher runs: the compiled-in files the engine kept stop being taken, and
// the loose page shows at the next opening.
test('a "ui" folder made in the installation\'s resource folder while the launcher runs: its loose page shows at the next opening', async () => {
  const ui = path.join(root.dir, 'ui');
  const marked = "!!W.document.querySelector('meta[name=qm-loose]')";
  await open('../html/about.html', 'about', "$('.app-version').text() !== '—'");
  assert.strictEqual(await inFrame('about', 'return ' + marked + ';'), false);
  await inFrame('about', "$('.layer-close').click(); return 1;");
  await closed('about');
  const page = fs.readFileSync(path.join(source, 'ui/html/about.html'), 'utf8');
  try {
    write(path.join(ui, 'html/about.html'), page.replace('</head>', '<meta name="qm-loose" content="1"></head>'));
    // The launcher says when it has seen the folder; the page tells either way.
    await waitFor(async () => /loose UI files may come and go from now on/.test(root.log()), 20000, 'the new folder seen').catch(() => {});
    await open('../html/about.html', 'about', "$('.app-version').text() !== '—'");
    assert.strictEqual(await inFrame('about', 'return ' + marked + ';'), true, 'the loose page');
    await inFrame('about', "$('.layer-close').click(); return 1;");
    await closed('about');
    assert.deepStrictEqual(cdp.errors, []);
  } finally {
    fs.rmSync(ui, { recursive: true, force: true });
  }
});

// The installation's own resource folder (two levels above the program)
// holding a "ui" folder at start: loose files there take the compiled-in
// files' place, so these are asked at each use in that run too, though the
// runs before kept them (as the next case's runs did).
test('a "ui" folder in the installation\'s resource folder at start: its loose page shows and the compiled-in style sheet is asked again', async () => {
  const ui = path.join(root.dir, 'ui');
  const page = fs.readFileSync(path.join(source, 'ui/html/about.html'), 'utf8');
  write(path.join(ui, 'html/about.html'), page.replace('</head>', '<meta name="qm-loose" content="1"></head>'));
  try {
    await root.stop();
    await start();
    await open('../html/about.html', 'about', "$('.app-version').text() !== '—'");
    assert.strictEqual(await inFrame('about', "return !!W.document.querySelector('meta[name=qm-loose]');"), true, 'the loose page');
    assert.deepStrictEqual(await inFrame('about', `return W.performance.getEntriesByType('resource')
      .filter(function (r) { return /\\/ui\\/css\\/about\\.css$/.test(r.name) && r.transferSize > 0; }).length;`), 1,
    'asked again where loose files may take its place');
    await inFrame('about', "$('.layer-close').click(); return 1;");
    await closed('about');
    assert.deepStrictEqual(cdp.errors, []);
  } finally {
    fs.rmSync(ui, { recursive: true, force: true });
  }
});

// Restarts the launcher with the switch; the next case starts its own.
test('a resource folder named at start: compiled-in files are asked at each use, so a loose page put there while the launcher runs shows at the next opening', async () => {
  const res = path.join(root.dir, 'res');
  fs.mkdirSync(res, { recursive: true });
  await root.stop();
  await start(null, ['--qm-resource-folder=' + res]);
  const marked = "!!W.document.querySelector('meta[name=qm-loose]')";
  await open('../html/about.html', 'about', "$('.app-version').text() !== '—'");
  assert.strictEqual(await inFrame('about', 'return ' + marked + ';'), false);
  // The runs before kept the page's style sheet; this one asks for it.
  assert.deepStrictEqual(await inFrame('about', `return W.performance.getEntriesByType('resource')
    .filter(function (r) { return /\\/ui\\/css\\/about\\.css$/.test(r.name) && r.transferSize > 0; }).length;`), 1,
  'asked again where loose files may take its place');
  await inFrame('about', "$('.layer-close').click(); return 1;");
  await closed('about');
  const page = fs.readFileSync(path.join(source, 'ui/html/about.html'), 'utf8');
  assert.ok(page.includes('</head>'));
  write(path.join(res, 'ui/html/about.html'), page.replace('</head>', '<meta name="qm-loose" content="1"></head>'));
  await open('../html/about.html', 'about', "$('.app-version').text() !== '—'");
  assert.strictEqual(await inFrame('about', 'return ' + marked + ';'), true, 'the loose page');
  await inFrame('about', "$('.layer-close').click(); return 1;");
  await closed('about');
  assert.deepStrictEqual(cdp.errors, []);
});

// ---- The high-resolution client offered by a self-update check (gaps-f) ----

// Restarts the launcher on a 3840-pixel screen with a high-resolution build
// published on the services double, and applies it (the launcher quits for
// its updater): keep this case last.
// The check at start finds no new launcher, then the high-resolution build:
// it is offered; declined, the preference page carries its switch, and
// "确 定" with the switch ticked hands the launcher to the updater, which
// puts the build in place and starts the launcher again.
test('a high-resolution build found at start: offered, then switched to from the preference page\'s switch', async (t) => {
  // When the case ends: the launcher the updater started again ended, the
  // updater's run over, the build no longer offered, and the main page
  // started as the file's start left it.
  let restarted = 0;
  t.after(async () => {
    if (restarted) {
      try { process.kill(restarted, 'SIGINT'); } catch (e) { /* gone */ }
      await waitFor(async () => !fs.existsSync('/proc/' + restarted), 30000, 'the launcher the updater started ended');
    }
    const programs = homePrograms();
    for (const pid of programs) { try { process.kill(pid, 'SIGTERM'); } catch (e) { /* gone */ } }
    await waitFor(async () => programs.every((pid) => !fs.existsSync('/proc/' + pid)), 10000, 'the game programs of the start ended');
    const files = path.join(root.dir, 'services/files');
    for (const p of ['file.kuhi.list', 'xt/vrb/file.kuhi.list', 'VRBHI']) fs.rmSync(path.join(files, p), { recursive: true, force: true });
    await startAgain();
  });
  const tree = path.join(root.dir, 'hires-tree');
  fs.rmSync(tree, { recursive: true, force: true });
  fs.mkdirSync(path.join(tree, 'out/Release'), { recursive: true });
  fs.copyFileSync(root.exe, path.join(tree, 'out/Release/Quillmarsh.exe'));
  write(path.join(tree, 'out/Release/hires_marker.txt'), 'hi\n');
  const answer = JSON.parse(await control('POST', '/_selfupdate', { version: '2.0.81720', cef: '3.1650.1564', tree, flavour: 'hi',
    updater: path.join(source, 'tests/services/updater_double.py') }));
  const screens = path.join(root.dir, 'screens.json');
  write(screens, JSON.stringify({ screens: [{ name: 'big', x: 0, y: 0, width: 3840, height: 2160, logicalDpi: 96, logicalBaseDpi: 96, dpr: 1 }] }));
  // The start-up update answers and ends before the offer is made.
  steer('wcx_patcher.exe', 'stay', '20000');
  await root.stop();
  root.writeSettings('[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\nUpdatePublicKey=' + answer.public_key + '\r\n');
  cdp = await root.start(['--url=' + MAIN, '--ku-home-dir=' + HOME], { QM_SERVICE_HOSTS: services.address, QM_SERVICE_CA_FILE: services.ca,
    QT_QPA_PLATFORM: 'offscreen:configfile=' + screens });
  await cdp.send('Runtime.enable');
  await cdp.startupDone(60000, 'the main page ready');
  await cdp.waitEval("Launcher.get('ku').flags.updating === 2", 60000, 'the start-up update over');
  await cdp.waitEval("Model.count() > 0", 20000, 'the repair notice');
  await seenRepairNotice(cdp);
  const OFFER = '有高分辨率版本可用，是否立即切换？';
  await cdp.waitEval(`$('.model:not(.tip) .model-body').text().indexOf(${JSON.stringify(OFFER)}) >= 0`, 90000, 'the high-resolution offer')
    .catch(async (e) => { throw new Error(e.message + ' ' + await cdp.eval("JSON.stringify([util.session.get('vrb.selfUpdated'), util.session.get('showSwitchToHires'), util.config.get('ku.ignoreUpdateToHires'), String(util.dom.holdVrbUpdate() && JSON.stringify(util.dom.holdVrbUpdate())), $('.model .model-body').map(function(){ return this.textContent; }).get()])") + root.log().split('\n').filter((l) => /hi res|updat|patcher|channel|pipe|report|timeout/i.test(l)).slice(-12).join('\n')); });
  await cdp.eval("$('.model .model-buttons .btn').filter(function(){ return this.textContent === '取 消'; })[0].click(); 1");
  // The system menu's "系统设置": the switch is there.
  await cdp.eval("$('.qm-menu').remove(); $('#top-bar [data-action=menu]')[0].click(); $('.qm-menu li[data-action=preference]')[0].click(); 1");
  await cdp.waitEval(`(function(){ var W = ${win('preference')}; return !!(W && W.Preference && W.Preference.ready && !W.jQuery('#row-hires').hasClass('hidden')); })()`,
    30000, 'the preference page with the high-resolution switch');
  const log = path.join(root.cache, 'pre-update/updater_double.log');
  // "确定" makes the launcher quit for the updater: pressed after this
  // evaluation has answered, or a quit under load can leave it unanswered.
  await inFrame('preference', "$('#row-hires input[name=switchToHires]')[0].click(); setTimeout(function () { $('#ok')[0].click(); }, 0); return 1;");
  const code = await Promise.race([root.exited, new Promise((r) => setTimeout(() => r('timeout'), 60000))]);
  assert.notStrictEqual(code, 'timeout', 'the launcher did not quit for the high-resolution build');
  cdp.close();
  root.child = null;
  const text = await waitFor(async () => { const t = fs.existsSync(log) && fs.readFileSync(log, 'utf8'); return t && /restarted \d+/.test(t) && t; }, 60000, 'the updater started the launcher again');
  const pid = Number(/restarted (\d+)/.exec(text)[1]);
  restarted = pid;
  try { process.kill(pid, 'SIGINT'); } catch (e) { /* gone */ }
  assert.strictEqual(fs.readFileSync(path.join(root.dir, 'out/Release/hires_marker.txt'), 'utf8'), 'hi\n');
  assert.match(root.log(), /switching to hi res/);
});
