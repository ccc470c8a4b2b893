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
  // Its mark turns beside the text.
  assert.strictEqual(await cdp.eval(`getComputedStyle(${dialog}.find('.scan-mark')[0]).animationName`), 'qm-spin');
  // The player's cancel ends the wait: the dialog goes and the start is done.
  await cdp.eval(`${dialog}.find('.model-buttons .btn[data-type=ok]').click(); 1`);
  await cdp.waitEval(`${dialog}.length === 0 && !!window.startupDone`, 20000, 'the scan over');
  assert.strictEqual(root.log().match(/main window shown/g).length, 1);
});

// A short scan: its dialog, there from its first frame with its text and
// turning mark, stays before the player long enough to be read, however soon
// the scan's answer comes. The page is watched from its start: when the
// dialog is added and first drawn, when the scan's answer reaches the page
// (given as soon as the dialog has been drawn) and when the dialog goes.
test('a short scan: its dialog shows its text and turning mark from its first frame and stays 1.5 s', async () => {
  const quick = new Root(launcher);
  quick.writeSettings('[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\n');
  try {
    const qcdp = await quick.start(['--url=' + MAIN], { QM_SERVICE_HOSTS: services.address, QM_SERVICE_CA_FILE: services.ca });
    // From the start of the top document (and of any that replaces it).
    const WATCH = `(function(){
      if (window.__scanLife || window.top !== window) return;
      var life = window.__scanLife = {};
      // The scan answers "nothing found" as soon as its dialog has been
      // drawn, however long the machine's own scan takes. Wrapped from the
      // first mutation of the document after the page's scripts made it
      // (timers of a hidden page run late; mutations do not).
      var wrap = function () {
        if (life.wrapped || !window.util || !util.scanVRBGame || !window.jQuery) return;
        life.wrapped = true;
        util.scanVRBGame = function () {
          var d = jQuery.Deferred();
          life.asked = true;
          var go = function () { life.answered = performance.now(); d.resolve({}); };
          if (life.drawn) go(); else life.release = go;
          return d.promise();
        };
      };
      new MutationObserver(function (list) {
        wrap();
        list.forEach(function (m) {
          [].forEach.call(m.addedNodes, function (n) {
            if (n.nodeType !== 1 || !n.matches('.model.scan')) return;
            life.added = performance.now();
            var mark = n.querySelector('.scan-mark');
            life.first = { text: n.querySelector('.model-body').textContent, fade: getComputedStyle(n).animationName,
              opacity: getComputedStyle(n).opacity, mark: mark ? getComputedStyle(mark).animationName : null };
            requestAnimationFrame(function () { life.drawn = performance.now(); if (life.release) life.release(); });
          });
          [].forEach.call(m.removedNodes, function (n) { if (n.nodeType === 1 && n.matches('.model.scan')) life.removed = performance.now(); });
        });
      }).observe(document, { childList: true, subtree: true });
      wrap();
    })()`;
    await qcdp.send('Page.enable');
    await qcdp.send('Page.addScriptToEvaluateOnNewDocument', { source: WATCH });
    await qcdp.eval(WATCH + '; 1');
    await qcdp.waitEval('!!window.startupDone && !!window.__scanLife && !!__scanLife.removed', 90000, 'the scan over');
    const life = await qcdp.eval('__scanLife');
    assert.ok(life.asked && life.added !== undefined && life.drawn !== undefined, JSON.stringify(life));
    assert.deepStrictEqual(life.first, { text: '正在扫描您的本机游戏，请稍候...', fade: 'none', opacity: '1', mark: 'qm-spin' });
    assert.ok(life.answered - life.drawn < 1000, JSON.stringify(life));
    assert.ok(life.removed - life.drawn >= 1450, `the dialog was before the player only ${Math.round(life.removed - life.drawn)} ms`);
  } finally {
    await quick.stop();
    quick.remove();
  }
});
