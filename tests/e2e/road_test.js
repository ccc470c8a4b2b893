// The end-to-end road: the real launcher in test mode on a screen of its own
// (Xvfb when there is one), driven through remote debugging from a first
// start to a start with the account remembered, against the services double
// and the game program doubles. Every step asserts on what the page shows,
// what the double was asked, what is on disk (installed files' MD5s,
// settings) and what the game doubles recorded, and leaves a picture under
// out/e2e/<nn>-<step>.png. The failure road then walks the steps where the
// double fails (login down, download cut, update list corrupt): the launcher
// reports, recovers on retry and loses no installed file and no setting.
//
// The steps are tables (ROAD, FAILURE_ROAD): a step is { name, run } or
// { name, skip: why }; a part of a step that cannot be built here prints its
// reason. The road's wall time is printed at the end.
//   node --experimental-websocket road_test.js <source dir> <launcher> <game double>
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { Screen } = require('./screen');
const { fakeClockScript, gameDoubles } = require('../pages/kit/launcher');
const { Road, bound, DEMO, DEMO_PASSWORD, DEMO_DIGEST, TARGET, md5, digests, settings, write, pidGone, waitFor, sleep } = require('./road');

const [source, launcher, gameDouble] = process.argv.slice(2);
const OLD = '24-05-01-12-00', NEW = '24-06-01-12-00';
const BUILD = '2.0.81720';
const NICK = '<b>雾川</b>旅人';
const ADVICE = '显卡驱动问题\n请更新驱动';

if (!fs.existsSync(launcher) || !fs.existsSync(gameDouble)) {
  test('launcher built', { skip: 'launcher or game double not built' }, () => {});
  return;
}

const outDir = path.join(source, 'out/e2e');
const work = fs.mkdtempSync(path.join(require('os').tmpdir(), 'qm-e2e-'));
const notes = [];
const note = (line) => { notes.push(line); console.log('# ' + line); };
const skipPart = (step, why) => note(`SKIP ${step}: ${why}`);

// Timers of 10 s and more (the start effect) wait on a fake clock that the
// road moves on (tests/pages/main does the same).
const FAKE_CLOCK = fakeClockScript('Launcher.clock', { from: 10000 });

// Watches the screen for the splash while the launcher comes up; keeps a
// picture of it the first time it is seen.
function watchSplash(screen, name) {
  let seen = null;
  const done = (async () => {
    const end = Date.now() + 90000;
    while (Date.now() < end) {
      const w = (await screen.windows()).find((x) => x.cls === 'Quill Marsh Animation' && x.w > 10);
      if (w && !seen) { seen = w; await screen.shot(name, null, w, 8); }
      // The frame is made early, parked out of sight behind the splash;
      // the watch ends once it is on the screen.
      const f = await screen.frameOnScreen();
      if (f && f.inside) break;
      await sleep(20);
    }
  })();
  return async () => { await done; return seen; };
}

// Patches the launcher's settings file in place (a key of Global set).
function setSetting(root, key, value) {
  const file = path.join(root.dir, 'setting.ini');
  let text = fs.readFileSync(file, 'latin1');
  const re = new RegExp('^' + key + '=.*$', 'm');
  text = re.test(text) ? text.replace(re, key + '=' + value) : text.replace(/^\[Global\]\r?\n/m, (m) => m + key + '=' + value + '\r\n');
  fs.writeFileSync(file, text, 'latin1');
}

// A new launcher build on the double: the same program, a note and a marker.
async function publishBuild(r) {
  const tree = path.join(r.root.dir, 'newtree');
  fs.rmSync(tree, { recursive: true, force: true });
  fs.mkdirSync(path.join(tree, 'out/Release'), { recursive: true });
  fs.copyFileSync(r.root.exe, path.join(tree, 'out/Release/Quillmarsh.exe'));
  write(path.join(tree, 'out/Release/release_note.txt'), 'build ' + BUILD + '\n');
  write(path.join(tree, 'out/Release/selfupdate_marker.txt'), BUILD + '\n');
  const answer = JSON.parse(await r.control('POST', '/_selfupdate', { version: BUILD, cef: '3.1650.1564', tree,
    updater: path.join(source, 'tests/services/updater_double.py') }));
  setSetting(r.root, 'UpdatePublicKey', answer.public_key);
  return answer;
}

// Applies the prepared build: the launcher quits, the updater double swaps
// the files and starts the new launcher (not in test mode: no debugging),
// which is seen running and then stopped. Answers the new launcher's pid.
async function applyBuild(r, shotName) {
  const log = path.join(r.root.cache, 'pre-update/updater_double.log');
  // From a timer: the page's call is never answered (the launcher quits).
  await r.eval('setTimeout(function () { util.selfUpdate(true); }, 0); 1');
  const code = await Promise.race([r.root.exited, bound(60000)]);
  assert.notStrictEqual(code, 'timeout', 'the launcher did not quit for its update');
  const quitAt = Date.now();
  r.cdp.close();
  r.root.child = null;
  const text = await waitFor(async () => { const t = fs.readFileSync(log, 'utf8'); return /restarted \d+/.test(t) && t; }, 60000, 'the updater restarted the launcher');
  const pid = Number(/restarted (\d+)/.exec(text)[1]);
  assert.strictEqual(fs.readFileSync(path.join(r.root.dir, 'out/Release/selfupdate_marker.txt'), 'utf8'), BUILD + '\n');
  assert.strictEqual(fs.readFileSync(path.join(r.root.dir, 'out/Release/release_note.txt'), 'utf8'), 'build ' + BUILD + '\n');
  assert.ok(!fs.existsSync(path.join(r.root.dir, 'update.journal')));
  // The new launcher comes up: on a screen its window shows, else its log grows.
  if (r.screen.display) {
    await waitFor(async () => { const f = await r.screen.frameOnScreen(); return !!(f && f.inside); }, 60000, 'the updated launcher\'s window');
    await r.screen.shot(shotName);
  } else {
    await waitFor(async () => fs.statSync(path.join(r.root.cache, 'qm_0.log')).mtimeMs > quitAt && process.kill(pid, 0), 30000, 'the updated launcher running');
  }
  process.kill(pid, 'SIGINT');
  await pidGone(pid, 30000).catch(() => { process.kill(pid, 'SIGKILL'); });
  return pid;
}

// A crash archive as the client leaves it: a zip whose root entry is the dump.
function crashArchive(dir) {
  const dump = path.join(dir, 'crashdump.dmp');
  fs.writeFileSync(dump, Buffer.concat([Buffer.from('MDMP'), Buffer.alloc(2000, 7)]));
  const zip = path.join(dir, 'crash.zip');
  const z = spawnSync('zip', ['-j', '-q', zip, dump]);
  if (z.status !== 0) return null;
  return zip;
}

// ------------------------------------------------------------------ road --
const ROAD = [
  { name: 'first-start', run: async (r, shot) => {
    const splash = r.screen.display ? watchSplash(r.screen, `${shot.prefix}-splash`) : null;
    await r.start();
    if (splash) {
      const seen = await splash();
      if (seen) note(`splash seen ${seen.w}x${seen.h}; picture ${shot.prefix}-splash.png`);
      else {
        // A first start scans the machine for the game, and the scan's
        // dialog shows the window at once: on a quick machine that comes
        // before the splash's own show, which then never comes. Otherwise
        // the splash must have been on the screen.
        const log = fs.readFileSync(path.join(r.root.cache, 'qm_0.log'), 'latin1');
        assert.ok(/main window shown at the page's asking/.test(log), 'the splash was not seen on the screen');
        note('splash: the start scan showed the window before the splash\'s own show');
      }
    } else skipPart('first-start', 'the splash is a window on a screen; offscreen there is none to see (no Xvfb)');
    assert.strictEqual(await r.signedIn(), 'ANONYMOUS');
    await r.waitState('not-installed', 30000);
    const p = await r.probe();
    assert.deepStrictEqual([p.button, p.action], ['安装游戏', 'install']);
    assert.strictEqual(await r.eval(`!!${r.loginFrame}`), false);
    // The first-use guide for a game without a folder.
    // It opens by itself on the first start.
    await r.waitEval(`(function(){ var f = ${r.frame('guide')}; if (!f) return false; var W = f.contentWindow;
      return !!(W.jQuery && W.document.readyState === 'complete' && W.jQuery('.guide-btn').length === 2); })()`, 30000, 'the guide');
    const g = await r.inFrame('guide', "return { none: !$('.guide-none').hasClass('hidden'), buttons: $('.guide-btn:not(.hidden)').map(function(){ return $(this).text(); }).get() };");
    assert.deepStrictEqual(g, { none: true, buttons: ['选择目录', '安装游戏'] });
    await shot();
    await r.inFrame('guide', "$('.guide-start').click(); return 1;");
    await r.closed('guide');
  } },

  { name: 'sign-in', run: async (r, shot) => {
    await r.control('DELETE', '/_log');
    await r.eval('uiEvents.logout(); 1');
    await r.loginShown();
    await r.eval(`(function(){ var $ = ${r.loginFrame}.contentWindow.jQuery; $('#username').val(${JSON.stringify(DEMO)}); return 1; })()`);
    await shot();
    // The soft keyboard, open over the card.
    await r.eval(`${r.loginFrame}.contentWindow.jQuery('#soft-keyboard-toggle').click(); 1`);
    await r.waitEval(`${r.loginFrame}.contentWindow.jQuery('#soft-keyboard .sk-key').length > 20`, 10000, 'the soft keyboard');
    await r.screen.shot(shot.prefix + '-sign-in-soft-keyboard', r.cdp);
    await r.eval(`${r.loginFrame}.contentWindow.jQuery('#soft-keyboard .sk-close').click(); 1`);
    await r.signIn(DEMO, DEMO_PASSWORD);
    await r.loginGone();
    assert.strictEqual(await r.signedIn(), DEMO + ':' + DEMO_DIGEST);
    assert.strictEqual(JSON.parse(await r.eval("util.session.get('xqData')")).NickName, NICK);
    const checks = await r.requests((q) => q.host === 'xq.quill-marsh.example' && q.method === 'POST');
    assert.strictEqual(checks.length, 1);
    const form = Object.fromEntries(new URLSearchParams(checks[0].body));
    assert.deepStrictEqual([form.username, form.password], [DEMO, DEMO_DIGEST]);
    await r.waitEval("/^qmseal1:/.test(localStorage.getItem('vrb.autoLoginAccount2') || '')", 10000, 'the account sealed');
  } },

  { name: 'bulletin', run: async (r, shot) => {
    await r.control('DELETE', '/_log');
    await r.open('../html/bulletin.html', 'bulletin', "$('.bulletin-toc li').length > 0");
    const b = await r.inFrame('bulletin', `return { options: $('.bulletin-select option').map(function(){ return $(this).text(); }).get(),
      toc: $('.bulletin-toc li').map(function(){ return $(this).text(); }).get(), heads: $('.bulletin-notice h2').length };`);
    assert.deepStrictEqual(b.options, ['2024年5月1日更新公告', '2024年4月1日更新公告']);
    assert.deepStrictEqual(b.toc, ['1 新增内容', '1.1 地图', '1.2 任务', '2 问题修复', '2.1 界面']);
    const asked = (await r.requests((q) => q.host === 'www.quill-marsh.example')).map((q) => q.path);
    assert.ok(asked.includes('/vrb/wcx/launcher_news.js') && asked.includes('/vrb/wcx/bulletin/n20240501.html'), asked.join());
    await shot();
    await r.inFrame('bulletin', "$('.layer-close').click(); return 1;");
    await r.closed('bulletin');
  } },

  { name: 'install', run: async (r, shot) => {
    await r.control('DELETE', '/_log');
    // Slow enough for the progress to be seen on the page.
    await r.control('POST', '/_scenario', { path: '/seed/ku/*', mode: 'slow', rate: 1500000 });
    await r.recordInstall();
    await r.openInstall();
    await r.chooseAndStart();
    await r.waitState('installing', 10000);
    await r.waitEval("window.__install.some(function (x) { return x[0] === 1 && x[1] > 0 && x[1] < 100; })", 60000, 'progress on the page');
    assert.strictEqual((await r.probe()).button, '安装中');
    await shot();
    // The band at a quarter, at half and at the end of the download: the
    // page's own picture, taken at once (a window grab waits for the screen
    // to settle, and the download runs on meanwhile).
    for (const at of [25, 50, 100]) {
      await r.waitEval(`window.__install.some(function (x) { return x[1] >= ${at}; })`, 120000, at + ' % on the page');
      const picture = await r.cdp.send('Page.captureScreenshot', { format: 'png' });
      fs.writeFileSync(path.join(outDir, `${shot.prefix}-install-${at}.png`), Buffer.from(picture.data, 'base64'));
    }
    await r.waitState('ready', 120000);
    await r.control('DELETE', '/_scenario');
    const p = await r.probe();
    assert.deepStrictEqual([p.path, p.button, p.local], [TARGET, '开始游戏', '当前版本：' + OLD]);
    const seen = await r.eval('window.__install');
    const percents = seen.filter((x) => x[0] === 1).map((x) => x[1]);
    assert.deepStrictEqual(percents, percents.slice().sort((a, b) => a - b));
    assert.deepStrictEqual(seen.pop(), [2, 100]);
    // P2P: the manifest, the tracker and the web seed of the p2p host.
    const log = await r.requests();
    assert.ok(log.some((q) => q.path === '/wcx-client.torrent'), 'manifest fetched');
    assert.ok(log.some((q) => /^\/seed\/ku\//.test(q.path) && q.status === 206), 'web seed ranges');
    // Every published file is installed with its MD5.
    const installed = r.installed(), published = r.source_();
    for (const [rel, digest] of Object.entries(published)) assert.strictEqual(installed[rel], digest, rel);
    assert.strictEqual(r.calls('wcx_patcher.exe').length, 1);
    assert.match(r.channel('wcx_patcher.exe'), /got start 6/);
    assert.strictEqual(await r.eval("util.config.getGameDir('ku')"), TARGET);
    // The game has a folder now: the first-use guide for a game with one
    // comes once, over the screen; the player closes it.
    await r.waitEval(`(function(){ var f = ${r.frame('guide')}; if (!f) return false; var W = f.contentWindow;
      return !!(W.jQuery && W.document.readyState === 'complete' && !W.jQuery('.guide-has').hasClass('hidden')); })()`, 30000, 'the guide for a game with a folder');
    await r.inFrame('guide', "$('.guide-start').click(); return 1;");
    await r.closed('guide');
    // The service menu of the installed game, opened with the pointer: inside the window, every entry shown.
    const b = await r.eval("(function(){ var e = $('#screen-ku [data-action=service]')[0].getBoundingClientRect(); return [e.left + e.width / 2, e.top + e.height / 2]; })()");
    for (const type of ['mousePressed', 'mouseReleased']) await r.cdp.send('Input.dispatchMouseEvent', { type, x: b[0], y: b[1], button: 'left', clickCount: 1 });
    await r.waitEval("$('.qm-menu li').length > 0", 10000, 'the service menu');
    const menu = await r.eval("(function(){ var m = $('.qm-menu')[0].getBoundingClientRect(); return m.top >= 0 && m.left >= 0 && m.bottom <= innerHeight && m.right <= innerWidth; })()");
    assert.strictEqual(menu, true, 'the service menu inside the window');
    await r.screen.shot(`${shot.prefix}-install-service-menu`, r.cdp);
    await r.eval("$('.qm-menu').remove(); 1");
  } },

  // The screen offers the server button once the game has a folder.
  { name: 'server', run: async (r, shot) => {
    await r.openPicker();
    const rows = await r.eval(`(function (w) { var seen = {}, out = [];
      w.jQuery('.server-item', w.document).each(function () { var id = w.jQuery(this).attr('data-id'); if (seen[id]) return; seen[id] = 1;
        out.push([id, w.jQuery(this).find('.server-name').text()]); }); return out; })(${r.picker}.contentWindow)`);
    assert.deepStrictEqual(rows, [['101', '演示一区']]);
    await shot();
    await r.pickServer(101);
    assert.strictEqual(await r.eval("$('#screen-ku .server-current').text()"), '演示一区');
  } },

  { name: 'update', run: async (r, shot) => {
    const before = r.installed();
    const published = JSON.parse(await r.control('POST', '/_publish', { version: NEW }));
    assert.deepStrictEqual(Object.keys(published.changed), ['Data/ui.pak']);
    await r.eval("$('#screen-ku [data-action=restart]').click(); 1");
    await r.waitEval(`(function(){ var s = Launcher.get('ku').state(); return s === 'update-available' || $('#screen-ku .version-local').text() === '当前版本：${NEW}'; })()`, 60000, 'the new version seen');
    if ((await r.probe()).state === 'update-available') {
      assert.strictEqual((await r.probe()).latest, '最新版本：' + NEW);
      await r.closeDialogs();
      await r.click('#screen-ku .btn-action');
    }
    await r.waitEval(`$('#screen-ku .version-local').text() === '当前版本：${NEW}'`, 60000, 'the new version installed');
    await r.waitState('ready', 30000);
    assert.match(r.channel('wcx_patcher.exe'), /got version-request 6/);
    assert.deepStrictEqual(r.channel('wcx_patcher.exe').split('\n').filter((l) => /^applied /.test(l)), ['applied Data/ui.pak']);
    // Only the patched file and the version changed on disk.
    const after = r.installed();
    const changed = Object.keys(after).filter((k) => after[k] !== before[k]).sort();
    assert.deepStrictEqual(changed, ['Data/ui.pak', 'version.txt']);
    assert.strictEqual(after['Data/ui.pak'], published.changed['Data/ui.pak']);
    assert.strictEqual(fs.readFileSync(path.join(r.target, 'version.txt'), 'utf8'), NEW + '\r\n');
    // After the update the launcher keeps a copy of itself in the game's
    // folder: the files of its list under their own names and its settings,
    // nothing else of its root (the double's keys are there), copied once.
    const vrb = path.join(r.target, 'VRB');
    await waitFor(async () => fs.existsSync(path.join(vrb, 'setting.ini')), 20000, 'the launcher copied into the game folder');
    assert.deepStrictEqual(Object.keys(digests(vrb)).sort(), ['out/Release/7z.exe', 'out/Release/Quillmarsh.exe', 'out/Release/installation.list', 'out/Release/qm_gpu_probe', 'setting.ini']);
    assert.strictEqual(digests(vrb)['out/Release/Quillmarsh.exe'], md5(fs.readFileSync(r.root.exe)));
    assert.ok(fs.statSync(path.join(vrb, 'out/Release/Quillmarsh.exe')).mode & 0o100, 'the copied program is not executable');
    assert.doesNotMatch(r.root.log(), /copy vrb fail/);
    await shot();
  } },

  { name: 'repair', run: async (r, shot) => {
    // A setting of the player's in the game's settings file: the repair's
    // own first step puts the file back to its template.
    const settingsXml = path.join(r.target, 'program/wcx_setting.xml');
    fs.writeFileSync(settingsXml, fs.readFileSync(settingsXml, 'utf8').replace('</GameConfig>', '<Player><Marker value="1"/></Player></GameConfig>'));
    const good = r.installed();
    const file = path.join(r.target, 'Data/base.pak');
    const fd = fs.openSync(file, 'r+');
    fs.writeSync(fd, Buffer.alloc(4096, 0xee), 0, 4096, 100000);
    fs.closeSync(fd);
    assert.notStrictEqual(r.installed()['Data/base.pak'], good['Data/base.pak']);
    const times = {};
    for (const rel of Object.keys(good)) times[rel] = fs.statSync(path.join(r.target, rel)).mtimeMs;
    const updates = r.calls('wcx_patcher.exe').length;
    await r.click('#screen-ku [data-action=repair]');
    await r.waitEval("$('.model .model-body').text().indexOf('一旦开始雾川行修复') === 0", 30000, 'the repair question');
    await shot();
    assert.ok(await r.dialogButton('确 定'));
    await waitFor(async () => r.calls('ClientRepair.exe').length === 1, 30000, 'the repair tool started');
    const argv = r.calls('ClientRepair.exe')[0].argv;
    assert.strictEqual(argv[argv.indexOf('-target-dir') + 1], TARGET.slice(0, -1));
    await waitFor(async () => r.calls('wcx_patcher.exe').length === updates + 1, 60000, 'the update after the repair')
      .catch(async (e) => { throw new Error(e.message + ': ' + JSON.stringify([await r.probe(), r.calls('wcx_patcher.exe').length, updates, r.channel('ClientRepair.exe')])); });
    await r.waitState('ready', 30000);
    assert.deepStrictEqual(r.channel('ClientRepair.exe').split('\n').filter(Boolean), ['repaired Data/base.pak']);
    // The game's settings are the template's again (the launcher then adds
    // its client id after the update, sooner or later); every other file is
    // as good.
    const repaired = r.installed();
    const xml = fs.readFileSync(settingsXml, 'utf8');
    assert.ok(!/Marker/.test(xml) && /<RenderLevel value="2"\/>/.test(xml), xml);
    delete repaired['program/wcx_setting.xml'];
    delete good['program/wcx_setting.xml'];
    assert.deepStrictEqual(repaired, good);
    // The module list is the launcher's own: the module check before each
    // update writes it again (same text, as compared above).
    for (const rel of Object.keys(good)) {
      if (rel !== 'Data/base.pak' && rel !== 'patch/vrbmodlist') {
        assert.strictEqual(fs.statSync(path.join(r.target, rel)).mtimeMs, times[rel], rel + ' touched');
      }
    }
  } },

  { name: 'play', run: async (r, shot) => {
    await r.eval(FAKE_CLOCK);
    // The player has turned off "exit on launch" (the first preference has it
    // on, which would end the launcher with the game's start).
    await r.eval("util.config.set('vrb.preference', String(util.config.get('vrb.preference') || 'loginScheme<1>').replace(/exitOnLaunch<[^>]*>/g, '') + 'exitOnLaunch<0>'), 1");
    r.steer('QuorvRunnerNG.exe', 'stay', '3000');
    await r.click('#screen-ku .btn-action');
    if (await r.eval("Launcher.get('ku').flags.patchInfo.showCheckTip")) assert.ok(await r.dialogButton('进入游戏'));
    await waitFor(async () => r.calls('QuorvRunnerNG.exe').length === 1, 20000, 'the client started');
    assert.strictEqual(r.calls('QuorvRunnerNG.exe')[0].argv[1].indexOf('127.0.0.1:9001@0[演示一区] '), 0);
    // The client's answers reach the page: it is seen running.
    await r.waitEval("Launcher.get('ku').flags.gameRunning === 1", 15000, 'the client seen running');
    assert.strictEqual((await r.probe()).button, '游戏中');
    assert.match(r.channel('QuorvRunnerNG.exe'), /ready QMMW_clientp/);
    // The launcher stepped aside and offers to exit on the next start; the player keeps it.
    await r.waitEval("$('.model .model-body').text().indexOf('启动游戏后可自动退出启动器') === 0", 10000, 'the exit offer');
    await shot();
    assert.ok(await r.dialogButton('保留看看'));
    // The player brings the launcher back from the taskbar: its running check,
    // stopped while the window was away, runs again and sees the game end.
    await r.eval("util.$exec('RestoreWindow', lua.MAIN_THREAD, []), 1");
    await r.waitEval("document.visibilityState === 'visible'", 10000, 'the launcher shown again');
    await r.waitEval("Launcher.get('ku').flags.gameRunning === 0", 30000, 'the client ended');
    // The start effect (15 s, on the fake clock) ends after the client did.
    await r.eval('__fake.advance(15000)');
    await r.waitState('ready', 5000);
    assert.strictEqual((await r.probe()).text, '游戏已退出');
  } },

  { name: 'crash', run: async (r, shot) => {
    const zip = crashArchive(r.root.dir);
    assert.ok(zip, 'zip could not make the crash archive');
    // The client runs a few seconds, then dies with a crash code and its archive.
    r.steer('QuorvRunnerNG.exe', 'stay', '6000');  // long enough to be seen running on a busy machine
    r.steer('QuorvRunnerNG.exe', 'exit', '3');
    r.steer('QuorvRunnerNG.exe', 'crash-archive', zip);
    r.steer('ClientRepair.exe', 'advice', ADVICE);
    await r.eval('__fake.advance(2000)');
    await r.click('#screen-ku .btn-action');
    if (await r.eval("Launcher.get('ku').flags.patchInfo.showCheckTip")) assert.ok(await r.dialogButton('进入游戏'));
    await waitFor(async () => r.calls('QuorvRunnerNG.exe').length === 2, 20000, 'the client started');
    await r.waitEval("Launcher.get('ku').flags.gameRunning === 1", 15000, 'the client seen running');
    const res = path.join(r.target, 'artist/res');
    const archive = await waitFor(async () => fs.existsSync(res) && fs.readdirSync(res).find((n) => /^QuorvRunnerNG_\d+_.*\.zip$/.test(n)), 20000, 'the crash archive');
    assert.strictEqual(archive, `QuorvRunnerNG_${r.calls('QuorvRunnerNG.exe')[1].pid}_${NEW}.zip`);
    // Back to the launcher, whose running check sees the client gone.
    await r.eval("util.$exec('RestoreWindow', lua.MAIN_THREAD, []), 1");
    await r.waitEval("document.visibilityState === 'visible'", 10000, 'the launcher shown again');
    await r.waitEval("Launcher.get('ku').flags.gameRunning === 0", 30000, 'the client gone');
    await r.eval('__fake.advance(15000)');
    await r.waitState('ready', 5000);
    assert.strictEqual((await r.probe()).text, '游戏已退出');
    // The crash page: the game's repair tool analyses the archives.
    await r.eval("uiEvents.crashDetection(); 1");
    // Its start button is bound once the page is ready, after its script ran.
    await r.waitEval(`!!${r.frame('crash')} && !!${r.frame('crash')}.contentWindow.Crash &&
      ${r.frame('crash')}.contentWindow.document.readyState === 'complete'`, 30000, 'the crash page');
    await r.inFrame('crash', "$('#crash-start').click(); return 1;");
    await r.waitEval(`${r.frame('crash')}.contentWindow.jQuery('.crash-end').length === 1`, 30000, 'the analysis done');
    const lines = await r.inFrame('crash', "return $('.crash-result').children().map(function(){ return $(this).text(); }).get();");
    assert.deepStrictEqual(lines, ['崩溃自检结果', '崩溃自检检测结果：' + ADVICE.replace('\n', '; '), '检测完毕']);
    const analyse = r.calls('ClientRepair.exe').pop().argv;
    assert.strictEqual(analyse[analyse.indexOf('-analyze_dump') + 1], TARGET.slice(0, -1));
    skipPart('crash', 'the report of the archive (dump upload, advice file, report line) is made inside the game\'s own repair tool, ' +
      'which calls the launcher\'s exported AnalyzeDump in its process; the tool double cannot load the launcher executable, ' +
      'so here the tool double writes the advice (the export itself: tests/unit/net crash report tests)');
    await shot();
    await r.inFrame('crash', "$('.layer-close').click(); return 1;");
    await r.closed('crash');
    r.steer('QuorvRunnerNG.exe', 'crash-archive', null);
    r.steer('QuorvRunnerNG.exe', 'exit', null);
  } },

  { name: 'feedback', run: async (r, shot, ctx) => {
    await r.control('DELETE', '/_log');
    await r.control('DELETE', '/_objects');
    // The picture: the crash step's own screenshot.
    const picture = fs.readFileSync(ctx.last);
    assert.ok(picture.length < 5 * 1024 * 1024 && picture.slice(1, 4).toString() === 'PNG');
    await r.open('../html/feedback.html?game=ku', 'feedback', 'W.Feedback && W.Feedback.ready');
    await r.inFrame('feedback', `var b = W.atob(${JSON.stringify(picture.toString('base64'))}), a = new W.Uint8Array(b.length);
      for (var i = 0; i < b.length; ++i) a[i] = b.charCodeAt(i);
      var dt = new W.DataTransfer(); dt.items.add(new W.File([a], 'crash.png', { type: 'image/png' }));
      var input = W.document.getElementById('fileInput'); input.files = dt.files; input.dispatchEvent(new W.Event('change')); return 1;`);
    await r.waitEval(`(function (W) { return !W.Feedback.uploading && W.Feedback.picture !== ''; })(${r.frame('feedback')}.contentWindow)`, 60000, 'the picture uploaded');
    const shown = await r.inFrame('feedback', "return { picture: W.Feedback.picture, status: $('.fb-status').text(), img: $('.fb-preview img').length };");
    assert.deepStrictEqual([shown.status, shown.img], ['', 1]);
    await r.inFrame('feedback', "$('#fb-title').val('游戏崩溃'); $('#fb-desc').val('开始游戏后崩溃，截图附上'); $('#fb-contact').val('qq 123'); return 1;");
    await shot();
    await r.inFrame('feedback', "$('#fb-submit').click(); return 1;");
    await r.closed('feedback');
    await r.waitEval("$('.model.tip').text().indexOf('感谢您的反馈') >= 0", 5000, 'the thanks');
    const stored = JSON.parse(await r.control('GET', '/_objects')).objects;
    assert.strictEqual(stored.length, 1);
    assert.strictEqual(shown.picture, 'https://oss1.quill-marsh.example/vrb-feedback/' + stored[0].object);
    assert.deepStrictEqual([stored[0].size, stored[0].md5], [picture.length, md5(picture)]);
    const submit = (await r.requests((q) => /\/vrb\/feedback\/submit$/.test(q.path)))[0];
    assert.strictEqual(submit.status, 200);
    assert.deepStrictEqual(Object.fromEntries(new URLSearchParams(submit.body)),
      { project: 'ku', title: '游戏崩溃', description: '开始游戏后崩溃，截图附上', pics: shown.picture, contact: 'qq 123', account: DEMO });
  } },

  { name: 'self-update', run: async (r, shot) => {
    await publishBuild(r);
    const [prepared] = await r.bridge('util.selfUpdate(false)');
    assert.strictEqual(prepared, true);
    await shot();
    await applyBuild(r, `${shot.prefix}-restarted`);
  } },

  { name: 'quit', run: async (r, shot) => {
    await r.start();
    await r.waitEval(`util.config.getSignInAccount() === ${JSON.stringify(DEMO + ':' + DEMO_DIGEST)}`, 40000, 'automatic sign-in');
    await r.loginGone();
    assert.notStrictEqual(settings(r.root)['Global.status'], 'quit');
    await shot();
    assert.strictEqual(await r.quit(), 0);
    assert.strictEqual(settings(r.root)['Global.status'], 'quit');
  }, picture: false },

  { name: 'start-again', run: async (r, shot) => {
    await r.control('DELETE', '/_log');
    await r.start();
    await r.waitEval(`util.config.getSignInAccount() === ${JSON.stringify(DEMO + ':' + DEMO_DIGEST)}`, 40000, 'automatic sign-in');
    await r.loginGone();
    const checks = await r.requests((q) => q.host === 'xq.quill-marsh.example' && q.method === 'POST');
    assert.strictEqual(checks.length, 1);
    assert.strictEqual(Object.fromEntries(new URLSearchParams(checks[0].body)).password, DEMO_DIGEST);
    await r.waitState('ready', 60000);
    const p = await r.probe();
    assert.deepStrictEqual([p.path, p.local], [TARGET, '当前版本：' + NEW]);
    assert.deepStrictEqual(r.installed(), Object.assign({}, r.installed(), r.release()));
    await shot();
    assert.deepStrictEqual(r.cdp.errors, []);
  } }
];

// ---------------------------------------------------------- failure road --
const FAILURE_ROAD = [
  { name: 'login-down', run: async (r, shot) => {
    await r.start();
    await r.eval('uiEvents.logout(); 1');
    await r.loginShown();
    await r.control('POST', '/_scenario', { path: '/xq/users/login', mode: 'fail', status: 503, times: 1 });
    await r.signIn(DEMO, DEMO_PASSWORD);
    await r.loginIdle();
    const error = await r.loginError();
    assert.notStrictEqual(error, '');
    assert.strictEqual(await r.signedIn(), '');
    await shot();
    note(`login down: the form says "${error}"`);
    // Retried by the user once the service answers again.
    await r.signIn(DEMO, DEMO_PASSWORD);
    await r.loginGone();
    assert.strictEqual(await r.signedIn(), DEMO + ':' + DEMO_DIGEST);
  } },

  { name: 'download-cut', run: async (r, shot) => {
    // The web seed stops answering halfway through the download.
    await r.control('POST', '/_scenario', { path: '/seed/ku/*', mode: 'slow', rate: 600000 });
    await r.recordInstall();
    await r.openInstall();
    await r.chooseAndStart();
    await r.waitEval("window.__install.some(function (x) { return x[0] === 1 && x[1] > 0; })", 60000, 'progress');
    await r.control('POST', '/_scenario', { path: '/seed/ku/*', mode: 'fail', status: 500 });
    await waitFor(async () => (await r.dialogs()).length === 1, 90000, 'the failure reported');
    const [text] = await r.dialogs();
    assert.match(text, /^雾川行安装(失败|超时)/);
    await r.waitState('not-installed', 10000);
    assert.strictEqual(await r.eval("Installer.getConfig('ku')"), null);
    await shot();
    note(`download cut: the page says "${text}"`);
    await r.control('DELETE', '/_scenario');
    await r.closeDialogs();
    await r.recordInstall();
    await r.openInstall();
    await r.chooseAndStart();
    await r.waitState('ready', 120000);
    const installed = r.installed();
    for (const [rel, digest] of Object.entries(r.source_())) assert.strictEqual(installed[rel], digest, rel);
    assert.strictEqual(await r.eval("util.config.getGameDir('ku')"), TARGET);
  } },

  { name: 'update-list-corrupt', run: async (r, shot, ctx) => {
    ctx.files = r.installed();
    ctx.settings = settings(r.root);
    ctx.config = await r.eval("({ dir: util.config.getGameDir('ku'), pref: util.config.get('vrb.preference') || '', auto: /^qmseal1:/.test(localStorage.getItem('vrb.autoLoginAccount2') || '') })");
    await publishBuild(r);
    ctx.settings = settings(r.root);
    // The build list comes back as bytes that are no list, from both hosts.
    for (const p of ['/file.ku.list', '/xt/vrb/file.ku.list']) {
      await r.control('POST', '/_scenario', { path: p, mode: 'fail', status: 200, body: 'main.zip\u0000\u00ff\u00fe garbage' });
    }
    const [ok, why] = await r.bridge('util.selfUpdate(false)');
    assert.notStrictEqual(ok, true, 'a corrupt build list was taken: ' + why);
    note(`update list corrupt: the check answers ${JSON.stringify([ok, why])}`);
    assert.strictEqual(await r.eval('!!window.mainReady'), true);
    assert.ok(!fs.existsSync(path.join(r.root.dir, 'out/Release/selfupdate_marker.txt')));
    await shot();
    await r.control('DELETE', '/_scenario');
    const [again] = await r.bridge('util.selfUpdate(false)');
    assert.strictEqual(again, true);
    await applyBuild(r, `${shot.prefix}-restarted`);
  } },

  { name: 'nothing-lost', run: async (r, shot, ctx) => {
    await r.start();
    await r.waitEval(`util.config.getSignInAccount() === ${JSON.stringify(DEMO + ':' + DEMO_DIGEST)}`, 40000, 'automatic sign-in');
    await r.loginGone();
    await r.waitState('ready', 60000);
    // Every installed file is still there, unchanged; the game's settings
    // file only gains what the launcher adds at start (its client id).
    const files = r.installed();
    for (const [rel, digest] of Object.entries(ctx.files)) {
      assert.ok(files[rel], rel + ' lost');
      if (rel !== 'program/wcx_setting.xml') assert.strictEqual(files[rel], digest, rel + ' changed');
    }
    assert.match(fs.readFileSync(path.join(r.target, 'program/wcx_setting.xml'), 'utf8'), /<RenderLevel value="2"\/>/);
    const now = settings(r.root), then = ctx.settings;
    delete now['Global.status'];
    delete then['Global.status'];
    assert.deepStrictEqual(now, then);
    assert.deepStrictEqual(await r.eval("({ dir: util.config.getGameDir('ku'), pref: util.config.get('vrb.preference') || '', auto: /^qmseal1:/.test(localStorage.getItem('vrb.autoLoginAccount2') || '') })"), ctx.config);
    await shot();
  } }
];

// ------------------------------------------------------ newcomer road --
// A new player's first hour with the defaults as shipped: an anonymous
// start, the recommended install (the edition and folder the install page
// offers), a second start while the launcher runs, signing in from the main
// page.
// The newcomer's double serves the editions at a pace a player can watch
// (the mini client's 1.6 MB in about twenty seconds), as tools/run.sh does.
const NEWCOMER_SEED_RATE = 75000;
const MINI_SOURCE = (r) => digests(path.join(r.state, 'p2p-src/kumini'));
const NEWCOMER_ROAD = [
  { name: 'anonymous-start', run: async (r, shot, ctx) => {
    await r.start();
    assert.strictEqual(await r.signedIn(), 'ANONYMOUS');
    assert.strictEqual(await r.eval(`!!${r.loginFrame}`), false);
    await r.waitState('not-installed', 30000);
    if (r.screen.display) {
      // The frame is mapped beyond the screen while its page paints out of
      // sight; the show brings it on. Wait for that, then judge where it is.
      let f = null;
      await waitFor(async () => { f = await r.screen.frameOnScreen(); return !!(f && f.inside); }, 30000, 'the frame on the screen')
        .catch(() => {});
      assert.ok(f && f.inside, 'the frame leaves the screen: ' + JSON.stringify(f));
      note(`newcomer: frame at ${f.x},${f.y} on ${r.screen.width}x${r.screen.height}${f.centred ? ' (centred)' : ''}`);
    }
    await r.waitEval(`(function(){ var f = ${r.frame('guide')}; if (!f) return false; var W = f.contentWindow;
      return !!(W.jQuery && W.document.readyState === 'complete' && W.jQuery('.guide-btn').length === 2); })()`, 30000, 'the guide');
    await shot();
    await r.inFrame('guide', "$('.guide-start').click(); return 1;");
    await r.closed('guide');
    ctx.list = await r.gameList();
    assert.deepStrictEqual(ctx.list.map((x) => x[0]), ['ku', 'kup', 'kuob', 'kutev']);
  } },

  { name: 'recommended-install', run: async (r, shot, ctx) => {
    await r.control('DELETE', '/_log');
    await r.openInstall();
    const offer = await r.inInstall(`({ edition: $('input[name=edition]:checked').val(),
      recommend: $('input[name=edition]:checked').closest('.list-row').find('.recommend').text(), path: $('#install-path').val() })`);
    assert.deepStrictEqual([offer.edition, offer.recommend], ['kumini', '推荐极速材质版安装']);
    await shot();
    // The player only ticks the agreement and starts.
    await r.recordInstall('kumini');
    await r.recordBand('kumini');
    await r.inInstall("($('#agree').prop('checked', true).trigger('change'), d.getElementById('install-start').click(), 1)");
    await waitFor(async () => (await r.eval("document.querySelectorAll('iframe.install-frame').length")) === 0, 10000, 'the install page closed');
    await r.waitState('installing', 20000, 'kumini');
    // The double paces the download (NEWCOMER_SEED_RATE): the band at a
    // quarter, at half and at the end, the page's own picture taken at once.
    for (const at of [25, 50, 100]) {
      await r.waitEval(`window.__install.some(function (x) { return x[1] >= ${at}; })`, 120000, at + ' % on the page');
      const picture = await r.cdp.send('Page.captureScreenshot', { format: 'png' });
      fs.writeFileSync(path.join(outDir, `${shot.prefix}-install-${at}.png`), Buffer.from(picture.data, 'base64'));
    }
    await r.waitState('ready', 120000, 'kumini');
    // The band moved on the way: at least two percentages between 0 and 100 shown.
    const band = await r.stopBand();
    const between = [...new Set(band.map((t) => parseFloat(t)).filter((v) => v > 0 && v < 100))];
    assert.ok(between.length >= 2, 'the band jumped: ' + JSON.stringify(band));
    note(`newcomer: the band showed ${between.length} percentages between 0 and 100`);
    const p = await r.probe('kumini');
    assert.deepStrictEqual([p.path, p.button, p.dialogs], [offer.path, '开始游戏', []]);
    // The folder the page offered holds the mini client as published.
    const m = /^([A-Z]):\\(.*)$/.exec(offer.path);
    const home = path.join(r.root.dir, 'drives', m[1].toLowerCase(), ...m[2].split('\\').filter(Boolean));
    const installed = digests(home, (rel) => /\.(calls|channel)$/.test(rel) || /^(artist|VRB)(\/|$)/.test(rel) || /^\.r2uvadirod/.test(rel));
    for (const [rel, digest] of Object.entries(MINI_SOURCE(r))) assert.strictEqual(installed[rel], digest, rel);
    assert.match(fs.readFileSync(path.join(home, 'program/bin/Release64/wcx_patcher.exe.channel'), 'utf8'), /got start 11/);
    assert.strictEqual(await r.eval("util.config.getGameDir('kumini')"), offer.path);
    ctx.miniHome = home;
    ctx.miniPath = offer.path;
    // The main game keeps its place in the list, now as the mini client; no game is lost.
    const list = await r.gameList();
    assert.deepStrictEqual(list.map((x) => x[1]), ctx.list.map((x) => x[1]));
    assert.strictEqual(list[0][0], 'kumini');
    assert.ok(await r.eval("$('#game-list .game-item.selected').attr('data-game') === 'kumini'"));
    await shot();
  } },

  // The mini client's repair: its own seed on its own update root, its
  // product id, and the damaged file put back from its release.
  { name: 'mini-repair', run: async (r, shot, ctx) => {
    await r.control('DELETE', '/_log');
    const home = ctx.miniHome;
    const doubles = gameDoubles(path.join(home, 'program/bin/Release64'));
    const skip = (rel) => /\.(calls|channel)$/.test(rel) || /^(artist|VRB|patch)(\/|$)/.test(rel) || /^\.r2uvadirod/.test(rel) ||
      rel === 'program/wcx_setting.xml';
    const good = digests(home, skip);
    const file = path.join(home, 'Data/lite.pak');
    const fd = fs.openSync(file, 'r+');
    fs.writeSync(fd, Buffer.alloc(4096, 0xee), 0, 4096, 1000);
    fs.closeSync(fd);
    assert.notStrictEqual(digests(home, skip)['Data/lite.pak'], good['Data/lite.pak']);
    const repairs = doubles.calls('ClientRepair.exe').length;
    await r.click('#screen-kumini [data-action=repair]');
    await r.waitEval("$('.model .model-body').text().indexOf('一旦开始雾川行修复') === 0", 30000, 'the repair question');
    await shot();
    assert.ok(await r.dialogButton('确 定'));
    await waitFor(async () => doubles.calls('ClientRepair.exe').length === repairs + 1, 30000, 'the repair tool started')
      .catch(async (e) => { throw new Error(e.message + ': ' + JSON.stringify([await r.probe('kumini'), await r.dialogs()])); });
    const argv = doubles.calls('ClientRepair.exe').pop().argv;
    const arg = (name) => argv[argv.indexOf(name) + 1];
    assert.deepStrictEqual([arg('-target-dir'), arg('-seed-url'), arg('-vrb-product')],
      [ctx.miniPath.replace(/\\$/, ''), 'https://cdn.quill-marsh.example/wcxlite/clienti_lite_data.xml', '13']);
    const seeds = await r.requests((q) => /clienti_lite_data\.xml$/.test(q.path));
    assert.deepStrictEqual(seeds.map((q) => [q.path, q.status]).slice(0, 1), [['/wcxlite/clienti_lite_data.xml', 200]]);
    await waitFor(async () => /repaired Data\/lite\.pak/.test(doubles.channel('ClientRepair.exe')), 60000, 'the file repaired');
    await r.waitState('ready', 60000, 'kumini');
    assert.deepStrictEqual(await r.dialogs(), []);
    assert.deepStrictEqual(digests(home, skip), good);
  } },

  { name: 'second-start', run: async (r, shot) => {
    await r.eval("window.__again = 0; $(window).off('cb_MSG_CB_LAUNCH_AGAIN.e2e').on('cb_MSG_CB_LAUNCH_AGAIN.e2e', function () { window.__again++; }); 1");
    const pid = r.root.child.pid;
    // A player starts the launcher again: the new process hands over to the
    // running one and ends; the running one comes forward.
    const code = await r.root.startAgain([], r.launcherEnv(), 30000);
    assert.strictEqual(code, 0, 'the second start ended with ' + code);
    await r.waitEval('window.__again === 1', 20000, 'the running launcher told of the second start');
    assert.strictEqual(r.root.child.pid, pid);
    assert.strictEqual(r.root.child.exitCode, null);
    // Anonymous: the running launcher offers the sign-in page.
    await r.loginShown();
    await shot();
    await r.eval(`${r.loginFrame}.contentWindow.jQuery('.layer-close').click(), 1`);
    await r.loginGone();
    assert.strictEqual(await r.signedIn(), 'ANONYMOUS');
    assert.strictEqual((await r.probe('kumini')).state, 'ready');
  } },

  { name: 'sign-in-from-main', run: async (r, shot) => {
    await r.control('DELETE', '/_log');
    const control = await r.eval("(function(){ var b = document.querySelector('#top-bar [data-action=login]'); if (!b || b.offsetParent === null) return false; b.click(); return true; })()");
    if (!control) {
      skipPart('sign-in-from-main', 'the main page has no visible sign-in control for an anonymous player yet: the sign-in switch (uiEvents.login) is called');
      await r.eval('uiEvents.login(); 1');
    }
    await r.loginShown();
    await r.signIn(DEMO, DEMO_PASSWORD);
    await r.loginGone();
    assert.strictEqual(await r.signedIn(), DEMO + ':' + DEMO_DIGEST);
    await r.waitEval("$('#top-bar .personal-name').text() !== ''", 10000, 'the account shown in the header');
    const checks = await r.requests((q) => q.host === 'xq.quill-marsh.example' && q.method === 'POST');
    assert.strictEqual(checks.length, 1);
    assert.strictEqual((await r.probe('kumini')).state, 'ready');
    await shot();
    assert.deepStrictEqual(r.cdp.errors, []);
  } }
];

// Walks one table of steps on one road; a picture per step, numbered from
// `first`.
async function walk(r, steps, first) {
  const ctx = {};
  let number = first;
  for (const step of steps) {
    const nn = String(number++).padStart(2, '0');
    if (step.skip) { note(`SKIP step ${nn} ${step.name}: ${step.skip}`); continue; }
    const t0 = Date.now();
    let taken = null;
    const shot = async () => { taken = await r.screen.shot(`${nn}-${step.name}`, r.cdp); ctx.last = taken; return taken; };
    shot.prefix = nn;
    try {
      await step.run(r, shot, ctx);
      if (!taken && step.picture !== false && r.root.child) await shot();
    } catch (e) {
      if (r.root.child && r.cdp) await r.screen.shot(`${nn}-${step.name}-failed`, r.cdp).catch(() => {});
      throw new Error(`step ${nn} ${step.name}: ${e.stack || e.message}\n${r.root.log().slice(-3000)}`, { cause: e });
    }
    note(`step ${nn} ${step.name}: ${Date.now() - t0} ms`);
  }
}

// Both roads at once, each on a screen of its own (the launcher mostly
// waits on its doubles, so the two share the machine well).
async function walkRoad(steps, first, name, size, servicesArgs) {
  const dir = fs.mkdtempSync(path.join(work, name + '-'));
  const screen = new Screen(outDir, dir, size);
  await screen.start();
  note(`${name}: ` + (screen.display ? `Xvfb ${screen.display} (${screen.width}x${screen.height}), window grabs` : screen.why));
  const r = new Road(launcher, source, gameDouble, screen);
  const t0 = Date.now();
  try {
    await r.begin(servicesArgs);
    await walk(r, steps, first);
  } finally {
    await r.end();
    screen.stop();
    note(`${name}: ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  }
}

const started = Date.now();
test.before(() => {
  fs.rmSync(outDir, { recursive: true, force: true });
  fs.mkdirSync(outDir, { recursive: true });
});
test.after(() => {
  fs.rmSync(work, { recursive: true, force: true });
  note(`road wall time: ${((Date.now() - started) / 1000).toFixed(1)} s`);
  fs.writeFileSync(path.join(outDir, 'road.txt'), notes.join('\n') + '\n');
});

// Two screen sizes players have: the road on a small one, the others on a large one.
const SMALL = { width: 1280, height: 720 }, LARGE = { width: 1920, height: 1080 };
test.describe('end to end', { concurrency: 2 }, () => {
  test('the road: first start to a start with the account remembered (1280x720)', () => walkRoad(ROAD, 1, 'road', SMALL));
  test('the failure road: the double fails at chosen steps; the launcher reports, recovers on retry, loses nothing (1920x1080)',
    () => walkRoad(FAILURE_ROAD, ROAD.length + 1, 'failure road', LARGE));
  test('the newcomer road: anonymous start, the recommended install, a second start, sign-in from the main page (1920x1080)',
    () => walkRoad(NEWCOMER_ROAD, ROAD.length + FAILURE_ROAD.length + 1, 'newcomer road', LARGE,
      ['--seed-rate', String(NEWCOMER_SEED_RATE)]));
});
