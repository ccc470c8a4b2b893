// A first start (an empty root, no game folder anywhere): the main game's
// folder check finds nothing and the launcher scans this machine for its
// games. The scan's dialog, "正在扫描您的本机游戏，请稍候...", must be before
// the player while the scan runs: the window shows at once instead of after
// the first load's delay, when the splash would still hide the dialog (a
// short scan then ended unseen, the player saw only the splash). The scan is
// slowed by a desktop of many entries, as a player's full desktop slows it;
// the dialog's own "取 消" ends it.
//   node --experimental-websocket first_scan_test.js <source dir> <launcher>
'use strict';
const { test } = require('../kit/cases');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { Root, startServices, waitFor, keepLauncherState } = require('../kit/launcher');

const [source, launcher] = process.argv.slice(2);
const MAIN = 'http://quill-marsh/ui/html/main.html';

if (!fs.existsSync(launcher)) {
  test('launcher built', { skip: 'launcher not built' }, () => {});
  return;
}

const root = new Root(launcher);
let services, cdp;

keepLauncherState(test, root, { cdp: () => cdp, services: () => services });

test.before(async () => {
  services = await startServices(source, path.join(root.dir, 'services'));
  const desk = path.join(root.dir, 'home/Desktop');
  fs.mkdirSync(desk, { recursive: true });
  for (let i = 0; i < 30000; ++i) fs.writeFileSync(path.join(desk, `entry${i}.desktop`), '');
  root.writeSettings('[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\n');
});
test.after(async () => {
  if (root.child) await root.stop();
  if (services) services.child.kill('SIGTERM');
  root.remove();
});

test('first start: the folder scan\'s dialog shows with its text while the scan runs, the splash gone; its "取 消" ends the scan', async (t) => {
  // The first start is this case's own: the launcher ends with it.
  t.after(() => root.stop());
  cdp = await root.start(['--url=' + MAIN], { QM_SERVICE_HOSTS: services.address, QM_SERVICE_CA_FILE: services.ca });
  await cdp.send('Runtime.enable');
  const dialog = "$('.model.scan[data-id=scan-home]')";
  await cdp.waitEval(`!!window.jQuery && ${dialog}.length === 1`, 90000, 'the scan\'s dialog');
  // The window (and with it the end of the splash) comes while the scan runs.
  const shown = await waitFor(async () => (/main window shown[^\n]*/.exec(root.log()) || [null])[0], 30000, 'the main window shown');
  assert.match(shown, /^main window shown at the page's asking, -?\d+ ms after the first load/);
  await cdp.waitEval(`${dialog}.length === 1 && getComputedStyle(${dialog}[0]).opacity === '1'`, 10000, 'the dialog faded in');
  const seen = await cdp.eval(`(function(){ var $d = ${dialog}, r = $d.find('.model-body')[0].getBoundingClientRect();
    var at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return { text: $d.find('.model-body').text(), visible: $d.is(':visible'), onTop: !!at && $.contains($d[0], at) || at === $d[0],
      inside: r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight, scanning: util.dom.$scanning === true,
      visibility: document.visibilityState, done: !!window.startupDone, button: $d.find('.model-buttons .btn').text() }; })()`);
  assert.deepStrictEqual(seen, { text: '正在扫描您的本机游戏，请稍候...', visible: true, onTop: true, inside: true, scanning: true,
    visibility: 'visible', done: false, button: '取 消' });
  // The player's cancel ends the wait: the dialog goes and the start is done.
  await cdp.eval(`${dialog}.find('.model-buttons .btn[data-type=ok]').click(); 1`);
  await cdp.waitEval(`${dialog}.length === 0 && !!window.startupDone`, 20000, 'the scan over');
  assert.strictEqual(root.log().match(/main window shown/g).length, 1);
});
