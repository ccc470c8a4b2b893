// The controller's edition rows in the real launcher (offscreen, test mode)
// against the services double and the game program doubles: what follows a
// completed update (the repair notice once, the tray record while
// minimised, the paging-file dialogs as the machine's paging files call for
// them), the main game's folders chosen for the wrong edition, the editor's
// install end (half the bar, then unpacking) and its 32-bit start, the
// companion's update question, and the skip-CG offer at the first start.
//   node --experimental-websocket controller_rows_test.js <source dir> <launcher> <game double>
'use strict';
const { test } = require('../kit/cases');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { builtRoot, demoGameHome, writeFile: write, waitFor, startServices, gameDoubles, keepLauncherState, programsEnded } = require('../kit/launcher');

const [source, launcher, gameDouble] = process.argv.slice(2);
const MAIN = 'http://quill-marsh/ui/html/main.html';
const HOME = 'D:\\Games\\Wcx\\';

const root = builtRoot(launcher, gameDouble);
if (!root) return;

const { home, bin, settingsXml, make } = demoGameHome(root, gameDouble);
const { calls, steer } = gameDoubles(bin);
const answerFile = path.join(root.dir, 'dialog-answer');
const answer = (p) => { if (p === null) fs.rmSync(answerFile, { force: true }); else fs.writeFileSync(answerFile, p + '\n'); };
// The machine's paging files: the local machine's registry value, which wins
// over the swap areas the system would answer.
const machineReg = path.join(root.dir, 'data/quillmarsh/registry/machine.reg');
const pagingFiles = (value) => write(machineReg,
  '[SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management]\n"PagingFiles"=sz:"' + value.replace(/\\/g, '\\\\') + '"\n');
// Large enough, on a drive that exists: no dialog.
const PAGING_QUIET = 'D:\\pagefile.sys 4096 4096';
let services, cdp;

const TEMPLATE = '<GameConfig>\n\t<Graphics>\n\t\t<RenderLevel value="2"/>\n\t\t<DlssV3 value="1"/>\n\t</Graphics>\n';
// A copy of the main game's home made into another edition's.
function editionHome(name, flag, product) {
  const dir = path.join(root.dir, 'drives/d/Games', name);
  fs.cpSync(home, dir, { recursive: true });
  write(path.join(dir, 'program/settingTemplate.xml'), TEMPLATE + flag + '</GameConfig>');
  gameDoubles(path.join(dir, 'program/bin/Release64')).steer('wcx_patcher.exe', 'product', product);
  return dir;
}
let miniHome, dnoHome;
const DNO_FLAG = '\t<DNOSetting>\n\t\t<DNOFLag value="1"/>\n\t</DNOSetting>\n';
// The kudno edition's home, made again when a case removed it.
function haveDnoHome() {
  if (!fs.existsSync(path.join(dnoHome, 'version.txt'))) editionHome('WcxDno', DNO_FLAG, '17');
}

// The updaters of this root's game homes running now: one stays a while
// after a check that started no update.
const UPDATERS = ['wcx_patcher.exe', 'wcx_editor_patcher.exe'];
const updatersEnded = () => programsEnded(root, UPDATERS);

const shownDialog = () => cdp.eval(`(function(){ var d = Model.current(); if (!d || !d.$el) return null;
  return { text: d.$el.find('.model-body').text(), buttons: d.$el.find('.model-buttons .btn').map(function(){ return this.textContent; }).get() }; })()`);
const dialogButton = (text) => cdp.eval(`(function(){ var d = Model.current(); if (!d || !d.$el) return false;
  var b = d.$el.find('.model-buttons .btn').filter(function(){ return this.textContent === ${JSON.stringify(text)}; })[0];
  if (!b) return false; b.click(); return true; })()`);
const waitDialog = (what) => cdp.waitEval('Model.count() > 0', 20000, what).then(shownDialog);
const gathered = () => cdp.eval('window.__gathered.slice()');

test.before(async () => {
  services = await startServices(source, path.join(root.dir, 'services'));
  make();
  write(path.join(home, 'map_version.txt'), '01-01-01-01-01\r\n');
  steer('wcx_patcher.exe', 'stay', '20000');
  steer('wcx_patcher.exe', 'reports', '1 100 100 {"text":"success"}');
  miniHome = editionHome('WcxMini', '\t<LiteConfig>\n\t\t<LiteFlag value="1"/>\n\t</LiteConfig>\n', '11');
  dnoHome = editionHome('WcxDno', DNO_FLAG, '17');
  pagingFiles(PAGING_QUIET);
  answer(null);
  root.writeSettings('[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\n');
  await startMain();
  // The start's update was the first completed one: its repair notice is
  // up (the repair case asks for another); then the paging-file checks run,
  // and the machine's paging file is fine.
  const notice = await waitDialog('the repair notice');
  assert.ok(notice.text.startsWith('如果发生无法进入游戏'), notice.text);
  assert.deepStrictEqual(notice.buttons, ['我知道了']);
  const asked = await cdp.eval('window.__asked.check');
  assert.ok(await dialogButton('我知道了'));
  await cdp.waitEval(`window.__asked.check === ${asked + 1} && window.__asked.disk >= 1`, 20000, 'the paging-file checks');
  assert.strictEqual(await cdp.eval('Model.count()'), 0);
  await updatersEnded();
});
test.after(async () => {
  if (root.child) await root.stop();
  if (services) services.child.kill('SIGTERM');
  root.remove();
});

keepLauncherState(test, root, { cdp: () => cdp, files: [settingsXml, machineReg], bin, services: () => services });

// The main page of the file's launcher (the main game's home given, the
// editor's 32-bit switch on), the main game checked, with the records the
// cases read.
async function startMain() {
  cdp = await root.start(['--url=' + MAIN, '--ku-home-dir=' + HOME, '--kutev32'],
    { QM_SERVICE_HOSTS: services.address, QM_SERVICE_CA_FILE: services.ca, QM_DIALOG_ANSWER_FILE: answerFile });
  await cdp.send('Runtime.enable');
  await cdp.waitEval('!!window.mainReady', 60000, 'the main page ready');
  await cdp.startupDone(60000, 'the start-up done');
  await cdp.waitEval("!!(Launcher.get('ku') && Launcher.get('ku').gamePath) && Launcher.get('ku').flags.updating === 2", 40000, 'the main game ready');
  // Records: gather lines, the pages the shell was asked to open, the
  // completed updates; the paging-file questions to the scripts are counted
  // on their way (the scripts still answer them).
  await cdp.eval(`(function(){ window.__gathered = []; window.__opened = []; window.__done = 0; window.__asked = { check: 0, disk: 0 };
    Gather.__addOne = Gather.addOne; Gather.addOne = function (line) { window.__gathered.push(String(line)); return Gather.__addOne.apply(Gather, arguments); };
    util.__shell = util.shellExecute; util.shellExecute = function (verb, file) { window.__opened.push(verb + ':' + file); return $.Deferred().resolve(true).promise(); };
    $(window).on('patchEvent.done.t', function (e, d) { if (d.game === 'ku') window.__done++; });
    [['CheckPageFile', 'check'], ['IsPageFileDiskEnough', 'disk']].forEach(function (p) {
      var real = ku[p[0]]; ku[p[0]] = function () { return real.apply(ku, arguments).always(function () { window.__asked[p[1]]++; }); }; });
    return 1; })()`);
}

// One completed update of the main game with something new in it (the
// new work opens the bulletin: closed again, as the player reads it).
async function completedUpdate() {
  const before = await cdp.eval('window.__done');
  steer('wcx_patcher.exe', 'reports', '0 30 30 正在更新patch_01\n1 100 100 {"text":"success"}');
  try {
    await cdp.eval("Launcher.get('ku').rePatch(); 1");
    await cdp.waitEval(`window.__done === ${before + 1} && Launcher.get('ku').flags.updating === 2`, 40000, 'the update done');
  } finally {
    steer('wcx_patcher.exe', 'reports', '1 100 100 {"text":"success"}');
    await cdp.eval("if (LayerManager.checkExist('../html/bulletin.html')) LayerManager.hide('../html/bulletin.html'); 1");
  }
}

test('after a completed update: the repair notice once, the tray record while minimised, then the paging-file dialogs', async (t) => {
  t.after(updatersEnded);
  // An update completed on a machine that has not seen the repair notice
  // (the start's, at the file's start): the notice is up.
  await cdp.eval("util.config.remove('repair.notice'); util.config.remove('memory.nomore'); 1");
  await completedUpdate();
  const notice = await waitDialog('the repair notice');
  assert.ok(notice.text.startsWith('如果发生无法进入游戏'), notice.text);
  assert.deepStrictEqual(notice.buttons, ['我知道了']);
  let asked = await cdp.eval('window.__asked.check');
  assert.ok(await dialogButton('我知道了'));
  // Then the paging-file checks run; the machine's paging file is fine.
  await cdp.waitEval(`window.__asked.check === ${asked + 1} && window.__asked.disk >= 1`, 20000, 'the paging-file checks');
  assert.strictEqual(await cdp.eval('Model.count()'), 0);
  // Minimised (off the taskbar), the tray notice is shown and recorded; the repair notice does not come again.
  await cdp.eval('util.taskBarHide(); 1');
  await completedUpdate();
  await waitFor(async () => (await gathered()).includes('minimizeUpdateSuccess=ku'), 10000, 'the tray record');
  await cdp.eval("util.$exec('TaskbarShow', lua.MAIN_THREAD, []); 1");
  await cdp.eval('window.__gathered = []; 1');
  await completedUpdate();
  await cdp.waitEval(`window.__asked.check === ${asked + 3}`, 20000, 'the checks of the third update');
  assert.ok(!(await gathered()).includes('minimizeUpdateSuccess=ku'), 'not recorded on the taskbar');

  // Row: the machine's paging files, the dialogs in order (the button
  // pressed on each), and what must be recorded after.
  const SMALL = await cdp.eval('Launcher.PAGE_FILE_SMALL'), HDD = await cdp.eval('Launcher.PAGE_FILE_HDD');
  const ASK = ['详细步骤', '取消', '本机不再提示'];
  const guide = await cdp.eval('API_LIST.pageFileGuide');
  assert.match(guide, /^https:\/\/www\.quill-marsh\.example\//);
  const ROWS = [
    { name: 'too small', paging: 'D:\\pagefile.sys 1024 1024', dialogs: [[SMALL, ASK, '详细步骤']], opened: ['open:' + guide] },
    { name: 'little room on its disk', paging: 'Q:\\pagefile.sys 0 0', dialogs: [[' 检测到Q盘空间不足3G，请清理磁盘', ['确 定'], '确 定']] },
    { name: 'both', paging: 'D:\\a.sys 512 512 Q:\\b.sys 512 512',
      dialogs: [[SMALL, ASK, '取消'], [' 检测到Q盘空间不足3G，请清理磁盘', ['确 定'], '确 定']] },
    { name: 'on a rotating disk (the scripts\' answer given)', paging: PAGING_QUIET, answer: [true, false], dialogs: [[HDD, ASK, '取消']] },
    { name: 'under Wine nothing is asked', paging: 'Q:\\pagefile.sys 512 512', wine: true, dialogs: [], notAsked: true },
    { name: 'silenced on this machine', paging: 'Q:\\pagefile.sys 512 512', dialogs: [[SMALL, ASK, '本机不再提示']], nomore: true },
    { name: 'silenced: nothing more', paging: 'Q:\\pagefile.sys 512 512', dialogs: [], notAsked: true, nomore: true }
  ];
  for (const row of ROWS) {
    pagingFiles(row.paging);
    await cdp.eval(`(function(){ window.__opened = []; var k = ku;
      if (${JSON.stringify(!!row.answer)}) { k.__check = k.CheckPageFile; k.CheckPageFile = function () { window.__asked.check++;
        var d = $.Deferred(); d.resolve.apply(d, ${JSON.stringify(row.answer || [])}); return d.promise(); }; }
      if (${!!row.wine}) { util.__wine = util.IsInWineEnv; util.IsInWineEnv = function () { return $.Deferred().resolve(true).promise(); }; }
      return 1; })()`);
    asked = await cdp.eval('window.__asked.check');
    await completedUpdate();
    for (const [text, buttons, press] of row.dialogs) {
      const d = await waitDialog(row.name + ': ' + text);
      assert.deepStrictEqual(d, { text, buttons }, row.name);
      assert.ok(await dialogButton(press), row.name + ' ' + press);
    }
    if (row.notAsked) assert.strictEqual(await cdp.eval('window.__asked.check'), asked, row.name + ': nothing asked');
    else await cdp.waitEval(`window.__asked.check === ${asked + 1}`, 20000, row.name + ': asked');
    // The disk question, when it comes, is answered before the screen rests.
    if (!row.notAsked && !row.nomore) await cdp.waitEval(`window.__asked.disk > 0`, 20000, 'the disk question');
    assert.strictEqual(await cdp.eval('Model.count()'), 0, row.name + ': ' + JSON.stringify(await shownDialog()));
    assert.deepStrictEqual(await cdp.eval('window.__opened'), row.opened || [], row.name);
    assert.strictEqual(await cdp.eval("!!util.config.get('memory.nomore')"), !!row.nomore, row.name);
    await cdp.eval(`(function(){ if (ku.__check) { ku.CheckPageFile = ku.__check; delete ku.__check; }
      if (util.__wine) { util.IsInWineEnv = util.__wine; delete util.__wine; } return 1; })()`);
  }
  await cdp.eval("util.config.remove('memory.nomore'); 1");
  pagingFiles(PAGING_QUIET);
  assert.deepStrictEqual(cdp.errors, []);
});

// ---- folders of the wrong edition --------------------------------------------

test('folders chosen by hand: a kudno folder only for the kudno edition; a mini or standard folder goes to its own edition', async (t) => {
  // Each folder taken is checked by its updater.
  t.after(updatersEnded);
  t.after(() => answer(null));
  haveDnoHome();
  await cdp.eval(`util.config.setGameKV('kudno', 'InitHome', 0); util.config.setGameKV('kumini', 'InitHome', 0);
    Game.checkAndAdd('kudno'); Game.checkAndAdd('kumini'); 1`);
  await cdp.waitEval("['kudno', 'kumini'].every(function (c) { return Launcher.get(c) && Launcher.get(c).initer.state() === 'resolved'; })",
    30000, 'the edition controllers');
  const invalid = (dir) => '目录' + dir + '不是有效的客户端路径或客户端未安装完整，请您重新选择游戏目录，或者重新安装客户端。';
  const choose = async (code, dir) => { answer(dir); await cdp.eval(`Launcher.get('${code}').chooseDir(); 1`); };
  const state = () => cdp.eval(`({ list: Game.getInstalled().join(), items: $('#game-list .game-item').map(function(){ return $(this).attr('data-game'); }).get().join(),
    last: util.config.get('vrb.lastExitGame'), current: $('#game-screens .game-screen.current').attr('id'),
    ku: Launcher.get('ku').gamePath, kumini: Launcher.get('kumini').gamePath, kudno: Launcher.get('kudno').gamePath,
    kuDir: util.config.getGameDir('ku') || '', kuminiDir: util.config.getGameDir('kumini') || '',
    dnoInvalid: $('#screen-kudno').hasClass('home-invalid') })`);

  // The kudno edition refuses a standard folder, and hides its upgrade button.
  await choose('kudno', home);
  assert.deepStrictEqual(await waitDialog('kudno: not its folder'), { text: invalid(HOME), buttons: ['重新选择'] });
  answer(null);
  assert.ok(await dialogButton('重新选择'));
  let s = await state();
  assert.strictEqual(s.kudno, null);
  assert.strictEqual(s.dnoInvalid, true);
  // Its own folder is taken.
  await choose('kudno', dnoHome);
  await cdp.waitEval("/WcxDno\\\\$/.test(Launcher.get('kudno').gamePath || '')", 30000, 'kudno takes its folder');
  assert.strictEqual((await state()).dnoInvalid, false);
  await cdp.waitEval("Launcher.get('kudno').flags.updating === 2", 40000, 'kudno checked');
  // The standard client refuses a kudno folder; chosen again, its own.
  await choose('ku', dnoHome);
  assert.deepStrictEqual(await waitDialog('ku: a kudno folder'), { text: invalid('D:\\Games\\WcxDno\\'), buttons: ['重新选择'] });
  assert.strictEqual((await state()).ku, null);
  answer(home);
  assert.ok(await dialogButton('重新选择'));
  await cdp.waitEval(`Launcher.get('ku').gamePath === ${JSON.stringify(HOME)} && Launcher.get('ku').flags.updating === 2`, 40000, 'ku back');

  // A mini folder chosen for the standard client moves to the mini client.
  await choose('ku', miniHome);
  await cdp.waitEval("/WcxMini\\\\$/.test(Launcher.get('kumini').gamePath || '')", 30000, 'the mini client takes it');
  s = await state();
  assert.deepStrictEqual([s.list.split(',').includes('ku'), s.list.split(',').includes('kumini'), s.items.split(',').includes('ku')], [false, true, false], JSON.stringify(s));
  assert.deepStrictEqual([s.last, s.current, s.ku, s.kuDir], ['kumini', 'screen-kumini', null, ''], JSON.stringify(s));
  assert.strictEqual(await cdp.eval('Model.count()'), 0, JSON.stringify(await shownDialog()));
  await cdp.waitEval("Launcher.get('kumini').flags.updating === 2", 40000, 'kumini checked');
  // And a standard folder chosen for the mini client moves back.
  await choose('kumini', home);
  await cdp.waitEval(`Launcher.get('ku').gamePath === ${JSON.stringify(HOME)}`, 30000, 'the standard client takes it');
  s = await state();
  assert.deepStrictEqual([s.list.split(',').includes('ku'), s.list.split(',').includes('kumini'), s.items.split(',').includes('ku'), s.items.split(',').includes('kumini')],
    [true, false, true, false], JSON.stringify(s));
  assert.deepStrictEqual([s.last, s.current, s.kumini, s.kuminiDir], ['ku', 'screen-ku', null, ''], JSON.stringify(s));
  await cdp.waitEval("Launcher.get('ku').flags.updating === 2", 40000, 'ku ready again');
  answer(null);
  assert.strictEqual(await cdp.eval('Model.count()'), 0, JSON.stringify(await shownDialog()));
  assert.deepStrictEqual(cdp.errors, []);
});

// ---- the editor ----------------------------------------------------------------

// The editor in the list, on the main game's folder; its screen shown once,
// it follows the main game's folder and checks for updates (its updater
// steered for the case, and put back when the case ends).
async function editorChecked(t) {
  t.after(async () => {
    await updatersEnded();
    for (const ext of ['product', 'stay', 'reports']) steer('wcx_editor_patcher.exe', ext, null);
  });
  await cdp.eval(`Game.checkAndAdd('kutev'); 1`);
  await cdp.waitEval(`!!Launcher.get('kutev') && Launcher.get('kutev').gamePath === ${JSON.stringify(HOME)}`, 30000, 'the editor on the main folder');
  steer('wcx_editor_patcher.exe', 'product', '10');
  steer('wcx_editor_patcher.exe', 'stay', '20000');
  steer('wcx_editor_patcher.exe', 'reports', '1 100 100 {"text":"success"}');
  // (checked already when an earlier case of this launcher showed it)
  const before = calls('wcx_editor_patcher.exe').length;
  const checked = await cdp.eval("Launcher.get('kutev').flags.updating === 2");
  await cdp.eval("Game.slideTo('kutev', { silent: true }); 1");
  await cdp.waitEval("Launcher.get('kutev').flags.updating === 2", 40000, 'the editor checked');
  assert.strictEqual(calls('wcx_editor_patcher.exe').length, before + (checked ? 0 : 1));
  await cdp.eval("Game.slideTo('ku', { silent: true }); 1");
}

test('editor: installation fills half the bar, then the editor is unpacked (50 % creeping up), its version shown; a missing package fails', async (t) => {
  const sevenZip = path.join(root.dir, 'out/Release/7z.exe');
  fs.copyFileSync(gameDouble, sevenZip);
  const tools = gameDoubles(path.dirname(sevenZip));
  await editorChecked(t);
  // The installation's own tool is not under test here: its reports are.
  const install = () => cdp.eval(`Installer.__runExe = Installer.__runExe || Installer.$runExe; Installer.$runExe = function () {};
    window.__gathered = []; Launcher.get('kutev').setPieProgress('pps', 0, true);
    Installer.run('kutev', { type: 'install', path: ${JSON.stringify(HOME)} }); 1`);
  const report = (state, d, a) => cdp.eval(`$(window).trigger('cb_MSG_CB_REPORT', { productId: 12, errorCode: ${state}, download: ${d}, apply: ${a}, info: '' }); 1`);
  const bar = () => cdp.eval("Launcher.get('kutev').progress.pps.getProgress()");

  // Without the package: the unpacking fails into the installer's error.
  fs.rmSync(path.join(home, 'mapeditor.install'), { force: true });
  await install();
  await report(0, 60, 60);
  assert.strictEqual(await bar(), 30);
  await report(1, 100, 100);
  const d = await waitDialog('the unpack failure');
  assert.ok(d.text.indexOf('找不到编辑器安装包，请重试安装') >= 0, d.text);
  assert.ok(await dialogButton(d.buttons[0]));
  assert.ok((await gathered()).includes('kuEditorInstallDone=1'));
  assert.strictEqual(await cdp.eval("!!Installer.getConfig('kutev')"), false);

  // With it: 50 %, the tip, creeping while the unpacker runs, then 100 % and the version.
  write(path.join(home, 'mapeditor.install'), 'zip');
  tools.steer('7z.exe', 'stay', '4500');
  const before = tools.calls('7z.exe').length;
  await install();
  await report(0, 100, 100);
  assert.strictEqual(await bar(), 50);
  await report(1, 100, 100);
  await cdp.waitEval("$('#screen-kutev .screen-state').text() === '正在解压文件，请耐心等待...'", 10000, 'the unpacking tip');
  await cdp.waitEval("Launcher.get('kutev').progress.pps.getProgress() === 50.5", 10000, 'the bar creeping');
  await cdp.waitEval("Launcher.get('kutev').progress.pps.getProgress() === 100", 30000, 'unpacked');
  const call = tools.calls('7z.exe')[before];
  assert.ok(call && call.argv.slice(1).join(' ') === 'x -y -tzip mapeditor.install', JSON.stringify(call));
  await cdp.waitEval("$('#screen-kutev .version-local').text() === '版本：01-01-01-01-01'", 10000, 'the editor version');
  assert.strictEqual(await cdp.eval("!!Installer.getConfig('kutev')"), false);
  assert.strictEqual(await cdp.eval('Model.count()'), 0, JSON.stringify(await shownDialog()));

  // With the unpacker the installation ships (the build's own 7z.exe, over
  // the system's 7-Zip): a real package is unpacked into the game's folder.
  fs.copyFileSync(path.join(path.dirname(launcher), '7z.exe'), sevenZip);
  const staging = path.join(root.dir, 'editor-package');
  write(path.join(staging, 'mapeditor/MapEditor.dat'), 'editor data');
  fs.rmSync(path.join(home, 'mapeditor.install'), { force: true });
  assert.strictEqual(spawnSync('zip', ['-qr', path.join(home, 'mapeditor.install'), 'mapeditor'], { cwd: staging }).status, 0);
  await install();
  await report(0, 100, 100);
  await report(1, 100, 100);
  await cdp.waitEval("Launcher.get('kutev').progress.pps.getProgress() === 100", 30000, 'unpacked by the shipped unpacker');
  assert.strictEqual(fs.readFileSync(path.join(home, 'mapeditor/MapEditor.dat'), 'utf8'), 'editor data');
  assert.strictEqual(await cdp.eval('Model.count()'), 0, JSON.stringify(await shownDialog()));

  // The same unpacker on packages it cannot take: each ends in the
  // installer's error, never at 100 %.
  const zipOf = (dir, name) => {
    const to = path.join(root.dir, name);
    fs.rmSync(to, { force: true });
    assert.strictEqual(spawnSync('zip', ['-0', '-qr', to, '.'], { cwd: dir }).status, 0);
    return fs.readFileSync(to);
  };
  const failsToUnpack = async (what) => {
    await install();
    await report(0, 100, 100);
    await report(1, 100, 100);
    const failed = await waitDialog(what);
    assert.ok(failed.text.indexOf('解压编辑器失败') >= 0, failed.text);
    assert.notStrictEqual(await bar(), 100);
    assert.ok(await dialogButton(failed.buttons[0]));
    assert.strictEqual(await cdp.eval("!!Installer.getConfig('kutev')"), false);
  };
  // Damaged: one byte of an entry's data changed (its checksum fails).
  const damagedDir = path.join(root.dir, 'damaged-package');
  write(path.join(damagedDir, 'mapeditor/MapEditor.dat'), 'editor data, damaged');
  const damaged = zipOf(damagedDir, 'damaged.zip');
  damaged[damaged.indexOf('editor data, damaged')] = 'E'.charCodeAt(0);
  fs.writeFileSync(path.join(home, 'mapeditor.install'), damaged);
  await failsToUnpack('the damaged package');
  // A small package whose entries declare far more than any disk holds
  // (1024 entries of 4 GiB each): refused before anything is written.
  const bombDir = path.join(root.dir, 'bomb-package');
  for (let i = 0; i < 1024; i++) write(path.join(bombDir, 'bomb', 'f' + i), 'x');
  const bomb = zipOf(bombDir, 'bomb.zip');
  for (let at = 0; at + 30 <= bomb.length; at++) {
    const sig = bomb.readUInt32LE(at);
    if (sig === 0x04034b50) bomb.writeUInt32LE(0xfffffffe, at + 22);
    if (sig === 0x02014b50) bomb.writeUInt32LE(0xfffffffe, at + 24);
  }
  fs.writeFileSync(path.join(home, 'mapeditor.install'), bomb);
  await failsToUnpack('the oversized package');
  assert.strictEqual(fs.existsSync(path.join(home, 'bomb')), false);
  await cdp.eval('Installer.$runExe = Installer.__runExe; 1');
  tools.steer('7z.exe', 'stay', null);
  assert.deepStrictEqual(cdp.errors, []);
});

test('editor start with the 32-bit switch: the editor runs from program\\bin\\Release', async (t) => {
  await editorChecked(t);
  const rel = path.join(home, 'program/bin/Release');
  fs.mkdirSync(rel, { recursive: true });
  fs.copyFileSync(gameDouble, path.join(rel, 'MapEditor.exe'));
  fs.copyFileSync(gameDouble, path.join(bin, 'MapEditor.exe'));
  const editor = gameDoubles(rel);
  assert.strictEqual(await cdp.eval("Launcher.get('kutev').launch32"), true);
  assert.strictEqual(await cdp.eval("Launcher.get('ku').launch32"), false);
  await cdp.waitEval("Launcher.get('kutev').state() === 'ready'", 20000, 'the editor ready');
  // The editor screen's start button.
  assert.deepStrictEqual(await cdp.eval("(function(){ var b = $('#screen-kutev .btn-action'); var r = [b.attr('data-action'), b.prop('disabled')]; b[0].click(); return r; })()"),
    ['launch', false]);
  await waitFor(async () => editor.calls('MapEditor.exe').length === 1, 20000, 'the editor started');
  assert.strictEqual(calls('MapEditor.exe').length, 0, 'not the 64-bit one');
  assert.ok((await gathered()).includes('isLaunchedEditor=1'));
});

// ---- the companion and the skip-CG offer ---------------------------------------

test('companion: it asks which product is new first; no id means up to date, an id is updated with the remote version shown', async () => {
  await cdp.eval(`util.config.setGameKV('kup', 'InitHome', 0); Game.checkAndAdd('kup'); 1`);
  await cdp.waitEval("!!Launcher.get('kup') && Launcher.get('kup').initer.state() === 'resolved'", 30000, 'the companion controller');
  const ROWS = [
    { name: 'up to date', check: [null], runs: [], latest: '' },
    { name: 'the tools are new', check: [15, '24-06-01-00-00'], runs: [['c1', 15]], latest: '最新版本：24-06-01-00-00' }
  ];
  for (const row of ROWS) {
    await cdp.eval(`(function(){
      var c = Launcher.get('kup'); window.__kup = { runs: [], real: { check: kup.checkUpdate, run: kup.runUpdater, ch: kup.GetInstallChannel, path: c.gamePath } };
      c.gamePath = 'D:\\\\Games\\\\Kup\\\\'; c.reset(); c.versions.latest = ''; c.showVersion(); c.lastUpdaterStart = 0;
      kup.checkUpdate = function () { var d = $.Deferred(); return d.resolve.apply(d, ${JSON.stringify(row.check)}).promise(); };
      kup.GetInstallChannel = function () { return $.Deferred().resolve('c1').promise(); };
      kup.runUpdater = function () { window.__kup.runs.push([].slice.call(arguments)); return $.Deferred().resolve(false, 'stop').promise(); };
      c.patch(); return 1; })()`);
    await cdp.waitEval(`window.__kup.runs.length === ${row.runs.length} && Launcher.get('kup').flags.updating === 2`, 20000, row.name);
    const r = await cdp.eval(`(function(){ var c = Launcher.get('kup'), k = window.__kup;
      var out = { runs: k.runs, updating: c.flags.updating, latest: c.$section.find('.version-latest').text() };
      kup.checkUpdate = k.real.check; kup.runUpdater = k.real.run; kup.GetInstallChannel = k.real.ch; c.reset(); c.gamePath = k.real.path;
      while (Model.count()) Model.current().destroy();
      return out; })()`);
    assert.deepStrictEqual(r.runs, row.runs, row.name);
    assert.strictEqual(r.latest, row.latest, row.name);
    if (!row.runs.length) assert.strictEqual(r.updating, 2, row.name + ': up to date');
  }
});

test('skip-CG offer: a game with the setting offers it at its first start; yes writes SkipCG into its settings file', async () => {
  write(settingsXml, '<GameConfig>\n\t<Graphics>\n\t\t<Shadow value="2"/>\n\t</Graphics>\n</GameConfig>\n');
  // The launcher's own after-launch step (exit or minimise) is not under test here.
  await cdp.eval(`util.dom.__onLaunch = util.dom.onLaunch; window.__afterLaunch = 0;
    util.dom.onLaunch = function () { window.__afterLaunch++; };
    VRB_GAME_MAP.ku.skipCG = 1; util.config.setGameKV('ku', 'SkipCGTip', ''); window.__gathered = [];
    Launcher.get('ku').lastLaunch = 0; 1`);
  const before = calls('QuorvRunnerNG.exe').length;
  const server = "{ id: 101, info: '127.0.0.1:9001;一区', name: '一区' }";
  await cdp.waitEval("Launcher.get('ku').flags.updating === 2", 30000, 'ku ready');
  await cdp.eval(`Launcher.get('ku').launch(${server}); 1`);
  const d = await waitDialog('the skip-CG offer');
  assert.strictEqual(await cdp.eval("Model.current().$el.find('.model-body').html()"), (await cdp.eval('Launcher.SKIP_CG_TIP')).replace('<br/>', '<br>'));
  assert.deepStrictEqual(d.buttons, ['不显示CG', '暂不设置']);
  assert.ok(await dialogButton('不显示CG'));
  await waitFor(async () => calls('QuorvRunnerNG.exe').length === before + 1, 30000, 'the client started');
  const text = fs.readFileSync(settingsXml, 'utf8');
  assert.match(text, /<SkipCG value="1"\/>/);
  assert.match(text, /<Shadow value="2"\/>/);
  assert.ok((await gathered()).includes('skipCG=on'));
  // Offered once.
  await cdp.eval(`Launcher.get('ku').lastLaunch = 0; Launcher.get('ku').$section.find('.btn-action').removeClass('holding');
    Launcher.get('ku').launch(${server}); 1`);
  await waitFor(async () => calls('QuorvRunnerNG.exe').length === before + 2, 30000, 'the client started again');
  assert.strictEqual(await cdp.eval('Model.count()'), 0, JSON.stringify(await shownDialog()));
  // The after-launch step comes 500 ms after each start: the real one goes
  // back only once both have passed the stand-in.
  await cdp.waitEval('window.__afterLaunch === 2', 30000, 'both after-launch steps');
  await cdp.eval('delete VRB_GAME_MAP.ku.skipCG; util.dom.onLaunch = util.dom.__onLaunch; 1');
  assert.deepStrictEqual(cdp.errors, []);
});

// ---- slimming stopped ------------------------------------------------------------

test('slimming stopped: the screen goes back to its state before slimming; finish reports within the second stay the slimming\'s', async () => {
  await cdp.waitEval("Launcher.get('ku').flags.updating === 2", 30000, 'ku ready');
  const ROWS = [[-1, 'failed'], [2, 'done']];
  for (const [before, status] of ROWS) {
    await cdp.eval(`(function(){ var c = Launcher.get('ku'); window.__gathered = []; window.__done = 0;
      c.defragKeepUpdating = ${before}; c.flags.defragging = 1; c.setStatus('defragging');
      c.cancelDefrag(function () { window.__cancelled = true;
        $(window).trigger('cb_MSG_CB_REPORT', { productId: 6, errorCode: 1, download: 100, apply: 100, info: '' });
        $(window).trigger('cb_MSG_CB_REPORT', { productId: 6, errorCode: 1, download: 100, apply: 100, info: '' }); });
      return 1; })()`);
    await cdp.waitEval('window.__cancelled === true', 20000, 'the slimming updater ended');
    assert.strictEqual(await cdp.eval("Launcher.get('ku').$section.find('.screen-band').attr('data-status')"), status);
    assert.strictEqual(await cdp.eval("Launcher.get('ku').flags.updating"), before);
    await cdp.waitEval("Launcher.get('ku').flags.defragging === 0", 10000, 'the slimming mark cleared');
    const lines = await gathered();
    assert.deepStrictEqual(lines.filter((l) => /^(defragDone|updateDone)=/.test(l)), ['defragDone=ku[0]'], JSON.stringify(lines));
    assert.strictEqual(await cdp.eval('window.__done'), 0);
    await cdp.eval('window.__cancelled = false; 1');
  }
  await cdp.eval("Launcher.get('ku').flags.updating = 2; Launcher.get('ku').setStatus('done'); 1");
  assert.deepStrictEqual(cdp.errors, []);
});

// ---- the module check before an update, the bar that takes over ----------------------------

test('update start: the module check runs before each update; a skipped update completes after it; a running updater is followed at once', async () => {
  await cdp.waitEval("Launcher.get('ku').flags.updating === 2", 30000, 'ku ready');
  // The check answers when the test says so; the start of the update is recorded, not made.
  await cdp.eval(`(function(){ var c = Launcher.get('ku'); window.__mods = []; window.__starts = [];
    kuUtil.__detect = kuUtil.detectMods;
    kuUtil.detectMods = function (code, init, cb, done) { window.__mods.push({ code: code, init: init, done: done }); };
    c.__startUpdate = c.startUpdate; c.startUpdate = function () { window.__starts.push(window.__mods.length); c.flags.updating = 1; };
    return 1; })()`);
  const ROWS = [
    // [name, session mark, updater running, starts before the check ends, starts after, status after]
    ['skipped update', true, 0, [], [], 'complete'],
    ['update, no updater yet', false, 0, [], [1], null],
    ['update, updater running', false, 1, [0], [0], null],
  ];
  for (const [name, skip, running, before, after, status] of ROWS) {
    await cdp.eval(`(function(){ var c = Launcher.get('ku'); window.__mods.length = 0; window.__starts.length = 0;
      c.flags.updating = 2; c.flags.running = ${running}; c.setStatus('done');
      if (${skip}) util.session.set('ku.PatchDone', 1); else util.session.remove('ku.PatchDone');
      c.patch(); return 1; })()`);
    await cdp.waitEval('window.__mods.length === 1', 10000, name + ': the module check asked');
    assert.strictEqual(await cdp.eval('window.__mods[0].code'), 'ku', name);
    assert.deepStrictEqual(await cdp.eval('window.__starts.slice()'), before, name + ': before the check ends');
    if (status) assert.notStrictEqual(await cdp.eval("Launcher.get('ku').$section.find('.screen-band').attr('data-status')"), status, name + ': not before the check ends');
    await cdp.eval('window.__mods[0].done(); 1');
    assert.deepStrictEqual(await cdp.eval('window.__starts.slice()'), after, name + ': after the check');
    if (status) assert.strictEqual(await cdp.eval("Launcher.get('ku').$section.find('.screen-band').attr('data-status')"), status, name);
  }
  // A skipped update while the updater still runs completes without the check.
  await cdp.eval(`(function(){ var c = Launcher.get('ku'); window.__mods.length = 0; c.flags.updating = 1;
    util.session.set('ku.PatchDone', 1); c.patch(); return 1; })()`);
  await cdp.waitEval("Launcher.get('ku').flags.updating === 2", 10000, 'the running update completed');
  assert.strictEqual(await cdp.eval('window.__mods.length'), 0);
  await cdp.eval(`(function(){ var c = Launcher.get('ku'); kuUtil.detectMods = kuUtil.__detect; c.startUpdate = c.__startUpdate;
    c.flags.updating = 2; c.setStatus('done'); return 1; })()`);
  assert.deepStrictEqual(cdp.errors, []);
});

test('progress bars: the bar that takes over turns in and the one before greys; the first bar of a run just shows', async () => {
  await cdp.eval(`(function(){ var c = Launcher.get('ku');
    var $extra = $('<div class="screen-progress"></div>').appendTo(c.$section);
    c.progress.cps = { $dom: $extra, step: 0.01, value: 0, show: function () {}, getProgress: function () { return this.value; },
                       setProgress: function (p) { this.value = p; }, setText: function () {} };
    c.flags.lastPie = 'pps'; c.setPieProgress('pps', 10, true); return 1; })()`);
  assert.strictEqual(await cdp.eval("Launcher.get('ku').progress.pps.$dom.hasClass('turning')"), false, 'the same bar again does not turn');
  await cdp.eval("Launcher.get('ku').setPieProgress('cps', 5, true); 1");
  assert.strictEqual(await cdp.eval("Launcher.get('ku').progress.cps.$dom.hasClass('turning')"), true);
  assert.strictEqual(await cdp.eval("Launcher.get('ku').progress.pps.$dom.hasClass('greyed')"), true);
  await cdp.waitEval("!Launcher.get('ku').progress.cps.$dom.hasClass('turning')", 10000, 'the turn ends');
  await cdp.eval(`(function(){ var c = Launcher.get('ku'); c.setPieProgress('pps', 100, true); c.progress.cps.$dom.remove();
    delete c.progress.cps; return 1; })()`);
  assert.strictEqual(await cdp.eval("Launcher.get('ku').progress.pps.$dom.hasClass('greyed')"), false);
  assert.deepStrictEqual(cdp.errors, []);
});

// ---- the kudno edition's uninstall ---------------------------------------------

test('kudno uninstalled from its service menu: asked by name, its folder removed, the screen asks for an installation again', async (t) => {
  t.after(updatersEnded);
  t.after(() => answer(null));
  haveDnoHome();
  if (!/WcxDno\\$/.test(await cdp.eval("Launcher.get('kudno') ? Launcher.get('kudno').gamePath || '' : ''"))) {
    await cdp.eval("util.config.setGameKV('kudno', 'InitHome', 0); Game.checkAndAdd('kudno'); 1");
    await cdp.waitEval("!!Launcher.get('kudno') && Launcher.get('kudno').initer.state() === 'resolved'", 30000, 'the kudno controller');
    answer(dnoHome);
    await cdp.eval("Launcher.get('kudno').chooseDir(); 1");
    await cdp.waitEval("/WcxDno\\\\$/.test(Launcher.get('kudno').gamePath || '')", 30000, 'kudno takes its folder');
    answer(null);
  }
  await cdp.waitEval("Launcher.get('kudno').flags.updating === 2", 40000, 'kudno checked');
  assert.ok(fs.existsSync(path.join(dnoHome, 'version.txt')));
  // Dialogs the earlier steps left open are closed first, also one that the
  // kudno check raises a moment later on a loaded machine.
  await cdp.waitEval("(function(){ $('.model .model-close').each(function(){ this.click(); }); return Model.count() === 0; })()",
    30000, 'no dialog open').catch(async (e) => { throw new Error(e.message + ' ' + JSON.stringify(await shownDialog())); });
  await cdp.eval("window.__gathered = []; $('.qm-menu').remove(); $('#screen-kudno [data-action=service]').click(); 1");
  assert.ok(await cdp.eval("(function(){ var e = $('.qm-menu li[data-action=serviceUninstall]')[0]; if (!e) return false; e.click(); return true; })()"),
    'the service menu offers the uninstall');
  assert.deepStrictEqual(await waitDialog('the uninstall question'), { text: '您确定要卸载“雾川行”吗？', buttons: ['确 定', '取 消'] });
  assert.ok(await dialogButton('确 定'));
  await cdp.waitEval("window.__gathered.indexOf('uninstallDone=kudno') >= 0", 30000, 'uninstalled');
  // The main game's removal took the folder (it held the client's marker file).
  assert.strictEqual(fs.existsSync(dnoHome), false);
  await cdp.waitEval("Launcher.get('kudno').state() === 'not-installed'", 10000, 'not installed');
  assert.strictEqual(await cdp.eval("util.config.getGameDir('kudno') || ''"), '');
  // The standard client's folder is untouched.
  assert.ok(fs.existsSync(path.join(home, 'version.txt')));
  assert.strictEqual(await cdp.eval('Model.count()'), 0, JSON.stringify(await shownDialog()));

  // Installing again from the screen: the page gives the edition's size from its whole-client record.
  write(path.join(root.dir, 'services/files/site/wcxdno_whole'), 'wcxdno-01-02-03-04-05.torrent 5368709120\n');
  await cdp.eval("$('#screen-kudno .btn-action').click(); 1");
  const IFRAME = "document.querySelector('iframe.install-frame')";
  const size = `(function(){ var f = ${IFRAME}; if (!f || !f.contentWindow.document.body || !f.contentWindow.document.body.classList.contains('install-ready')) return null;
    return f.contentWindow.jQuery('[data-edition] .edition-size').map(function(){ return $(this).closest('[data-edition]').attr('data-edition') + ':' + this.textContent; }).get(); })()`;
  await cdp.waitEval(`(${size} || []).join() === 'kudno:5.0G'`, 20000, 'the kudno edition\'s size')
    .catch(async (e) => { throw new Error(e.message + ' ' + JSON.stringify(await cdp.eval(size))); });
  assert.match(await cdp.eval(`${IFRAME}.getAttribute('src')`), /install\.html\?game=kudno$/);
  await cdp.eval(`LayerManager.hide(${IFRAME}.getAttribute('src')); 1`);
});

// Restarts the launcher as a mini-client launcher; when the case ends, the
// launcher's store is put back as it was and the file's launcher started
// again, for the cases that follow.
test('a mini-client launcher (no standard client in its list) reminds of slimming half a year on, once the shown mini client with its folder is idle', async (t) => {
  const store = await cdp.eval('JSON.stringify(Object.assign({}, localStorage))');
  t.after(async () => {
    if (root.child) {
      await cdp.eval(`(function (was) { localStorage.clear(); Object.keys(was).forEach(function (k) { localStorage.setItem(k, was[k]); });
        return 1; })(${store})`);
      await root.stop();
    }
    await updatersEnded();
    await startMain();
    await updatersEnded();
  });
  const MINI = 'D:\\Games\\WcxMini\\';
  const old = Date.now() - 181 * 24 * 3600 * 1000 - 60000;
  await cdp.eval(`util.config.setGameDir('kumini', ${JSON.stringify(MINI)}); util.config.setGameKV('kumini', 'LastHome', 1);
    util.config.setGameDir('ku', ''); util.config.setGameKV('ku', 'LastHome', 0);
    util.config.set('vrb.installedGame', 'kumini,kup,kuob,kutev'); util.config.set('vrb.lastExitGame', 'kumini');
    util.config.set('vrb.lastDefragTime', ${old}); 1`);
  await root.stop();
  cdp = await root.start(['--url=' + MAIN], { QM_SERVICE_HOSTS: services.address, QM_SERVICE_CA_FILE: services.ca, QM_DIALOG_ANSWER_FILE: answerFile });
  await cdp.send('Runtime.enable');
  await cdp.startupDone(60000, 'the mini client\'s launcher ready');
  assert.deepStrictEqual(await cdp.eval("[Game.getIsMiniClient(), Game.getCurrent(), !!Launcher.get('ku')]"), ['kumini', 'kumini', false]);
  const REMINDER = '检测到您有半年左右时间没有进行过“碎片整理”，如果游戏过程发现存在游戏过图变慢等问题，建议您做一次碎片整理，从而减少硬盘占用，并对效率有一定程度提升。';
  await cdp.waitEval(`(function(){ var d = Model.current(); return !!d && !!d.$el && d.$el.find('.model-body').text() === ${JSON.stringify(REMINDER)}; })()`, 90000, 'the reminder')
    .catch(async (e) => { throw new Error(e.message + ' ' + JSON.stringify(await shownDialog())); });
  // Not before the mini client's start-up update is over, and its folder is the one shown.
  assert.deepStrictEqual(await cdp.eval("[Launcher.get('kumini').flags.updating, /WcxMini\\\\$/.test(Launcher.get('kumini').gamePath || '')]"), [2, true]);
  assert.ok(Number(await cdp.eval("util.config.get('vrb.lastDefragTime')")) > old);
  assert.ok(await dialogButton('碎片整理'));
  const choice = await waitDialog('the slimming choice');
  assert.ok(/全面瘦身/.test(choice.text), choice.text);
  assert.ok(await dialogButton('取 消'));
});
