// A remote page that a ".jump-page" link of the login page opens, in the
// real launcher (offscreen, test mode) against the services double, whose
// controls try at the player's click to leave their frame: lead the
// launcher's window to another address, open new windows (a foreign page, a
// second launcher page with the bridge) and hand addresses of other schemes
// to the system's opener. Every click is a real one (DevTools input events at
// the control's place). The foreign host is a recorder of this test on
// loopback; the system's opener is a recorder on the launcher's PATH.
//   node --experimental-websocket remote_jump_test.js <source dir> <launcher>
'use strict';
const { test } = require('../kit/cases');
const assert = require('node:assert');
const fs = require('fs');
const http = require('http');
const path = require('path');
const { Root, waitFor, startServices, serviceControl, keepLauncherState } = require('../kit/launcher');

const [source, launcher] = process.argv.slice(2);
const MAIN = 'http://quill-marsh/ui/html/main.html';
const SITE = 'https://www.quill-marsh.example';

if (!fs.existsSync(launcher)) {
  test('launcher built', { skip: 'launcher not built' }, () => {});
  return;
}

const root = new Root(launcher);
const opened = path.join(root.dir, 'opened.txt');
let services, cdp, foreign, foreignUrl;
keepLauncherState(test, root, { cdp: () => cdp, services: () => services });
const hits = [];  // every request the foreign host got
const control = (method, route, body) => serviceControl(services, method, route, body);
const asked = async (p) => JSON.parse(await control('GET', '/_log')).requests.some((r) => r.path === p);
const openedLines = () => { try { return fs.readFileSync(opened, 'utf8').split('\n').filter(Boolean); } catch (e) { return []; } };
// The pages (main page, developer tools, any new window) on the debugging port.
const pageTargets = async () => (await (await fetch(`http://127.0.0.1:${root.port}/json/list`)).json())
  .filter((t) => t.type === 'page').map((t) => t.url).sort();

const LOGIN = "document.querySelector('iframe.login-frame')";
const JUMP = "document.querySelector('iframe[data-layer=\"jumpprivacy\"]')";

// A real left click at a point of the main window.
async function clickAt(p) {
  for (const type of ['mouseMoved', 'mousePressed', 'mouseReleased']) {
    await cdp.send('Input.dispatchMouseEvent', { type, x: p.x, y: p.y, button: type === 'mouseMoved' ? 'none' : 'left', clickCount: 1 });
  }
}
// The centre of an element (an expression), in the main window's coordinates;
// `frame`, when given, is the frame that holds it.
const centreOf = (el, frame) => cdp.eval(`(function(){
  var e = ${el}, f = ${frame || 'null'}, r = e.getBoundingClientRect(), o = f ? f.getBoundingClientRect() : { left: 0, top: 0 };
  return { x: o.left + r.left + r.width / 2, y: o.top + r.top + r.height / 2 }; })()`);

// Real clicks on an element until `done` (an expression) holds: 5 tries,
// 5 s each at most, each after `before` (an expression), when given.
async function clickUntil(el, frame, done, what, before) {
  for (let i = 0; i < 5; ++i) {
    if (before) await cdp.eval(before);
    await clickAt(await centreOf(el, frame));
    if (await waitFor(() => cdp.eval(done), 5000, what).catch(() => false)) return;
  }
  const at = await cdp.eval(`(function(){ var e = ${el}, f = ${frame || 'null'}, d = f ? f.contentDocument : document;
    var r = e.getBoundingClientRect(), h = d.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return JSON.stringify([r.left, r.top, r.width, r.height, h ? h.outerHTML.slice(0, 120) : null]); })()`);
  throw new Error('timed out waiting for ' + what + ' (the element: ' + at + ')');
}

// The foreign host has seen nothing, the launcher's window still shows its
// main page and no page came or went. A marker frame of the main page that
// goes to the foreign host, asked for after the attempts, shows that anything
// the attempts sent would have arrived by now.
let marks = 0;
async function nothingLeft(pagesBefore, what) {
  const mark = '/mark' + (++marks);
  await cdp.eval(`(function(){ var f = document.createElement('iframe'); f.className = 'test-mark'; f.style.display = 'none';
    f.src = ${JSON.stringify(foreignUrl)} + ${JSON.stringify(mark)}; document.body.appendChild(f); return 1; })()`);
  await waitFor(async () => hits.includes(mark), 20000, 'the marker ' + what);
  await cdp.eval("$('iframe.test-mark').remove(); 1");
  assert.deepStrictEqual(hits.filter((h) => !/^\/mark\d+$/.test(h)), [], what + ': the foreign host was asked');
  assert.strictEqual(await cdp.eval('location.href'), MAIN, what);
  assert.deepStrictEqual(await pageTargets(), pagesBefore, what + ': pages came or went');
}

test.before(async () => {
  foreign = http.createServer((req, res) => { hits.push(req.url); res.writeHead(404); res.end(); });
  await new Promise((r) => foreign.listen(0, '127.0.0.1', r));
  foreignUrl = 'http://127.0.0.1:' + foreign.address().port;
  // The system's opener: a recorder of the addresses it is given.
  const bin = path.join(root.dir, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${opened}'\n`, { mode: 0o755 });
  services = await startServices(source, path.join(root.dir, 'services'));
  await control('POST', '/_news', { remote: 'attack', foreign: foreignUrl });
  root.writeSettings('[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\n');
  cdp = await root.start(['--url=' + MAIN], { QM_SERVICE_HOSTS: services.address, QM_SERVICE_CA_FILE: services.ca,
    PATH: bin + ':' + process.env.PATH });
  await cdp.send('Runtime.enable');
  await cdp.startupDone(60000, 'the main page ready');
});
test.after(async () => {
  if (root.child) await root.stop();
  if (services) services.child.kill('SIGTERM');
  if (foreign) foreign.close();
  root.remove();
});

test('a remote page of a ".jump-page" link stays in its layer: no top navigation, no new window, no other scheme', async (t) => {
  // The login page the case opened closes with it.
  t.after(async () => {
    await cdp.eval("LayerManager.all().slice().reverse().forEach(function (l) { if (/\\/html\\/login\\.html/.test(l.src)) LayerManager.hide(l); }); 1");
    await cdp.waitEval(`!${LOGIN}`, 10000, 'the login page closed');
  });
  // "您尚未登录" in the top bar opens the login page; its privacy link opens the remote page.
  await cdp.waitEval("$('#top-bar .account-login:visible').length === 1", 20000, 'the sign-in link');
  await clickUntil("document.querySelector('#top-bar .account-login')", null, `!!${LOGIN}`, 'the login page opened');
  await cdp.waitEval(`(function(){ var f = ${LOGIN}; return !!(f && f.contentWindow.Login && f.contentWindow.Login.ready && f.classList.contains('shown')); })()`,
    30000, 'the login page');
  // The account history that the focused account field opens lies over the
  // links until the field loses its focus, as when the player clicks
  // elsewhere. The login page may still be settling in (its layer fades
  // in): the click is tried again until the remote page's layer comes, a
  // few times at most.
  await clickUntil(`${LOGIN}.contentDocument.querySelector('.jump-page a[href="privacy.html"]')`, LOGIN, `!!${JUMP}`, 'the remote page opened',
    `(function(d){ d.getElementById('username').blur(); return 1; })(${LOGIN}.contentDocument)`);
  await cdp.waitEval(`${JUMP}.classList.contains('shown')`, 30000, 'the remote page shown');
  await waitFor(() => asked('/vrb/remote/privacy.html'), 20000, 'the remote page asked');
  assert.strictEqual(await cdp.eval(`${JUMP}.src`), SITE + '/vrb/remote/privacy.html');
  // Its frame is sandboxed: scripts and forms, its own origin, nothing more.
  assert.deepStrictEqual((await cdp.eval(`${JUMP}.getAttribute('sandbox')`)).split(' ').sort(),
    ['allow-forms', 'allow-same-origin', 'allow-scripts']);
  const pagesBefore = await pageTargets();
  assert.strictEqual(pagesBefore.filter((u) => u === MAIN).length, 1);

  const controls = [['top', 0], ['popup', 1], ['launcher', 2], ['toplink', 3], ['blanklink', 4], ['mailto', 5], ['scheme', 6]];
  for (const [name, i] of controls) {
    const frame = await cdp.eval(`(function(){ var r = ${JUMP}.getBoundingClientRect(); return { x: r.left, y: r.top }; })()`);
    await clickAt({ x: frame.x + 40 + 360 * (i % 2) + 150, y: frame.y + 20 + 100 * Math.floor(i / 2) + 35 });
    await waitFor(() => asked(`/vrb/remote/clicked/${name}.png`), 20000, 'the click on ' + name);
    await nothingLeft(pagesBefore, name);
    assert.ok(await cdp.eval(`!!${JUMP}`), name + ': the remote page is still in its layer');
  }

  // The system's opener got nothing from the page; the launcher's own road
  // to it (an address for the system browser) still works, and is the one
  // line it has.
  await cdp.eval("util.shellExecute('open', 'https://www.quill-marsh.example/ok', '', ''); 1");
  await waitFor(async () => openedLines().length > 0, 20000, 'the opener asked by the launcher');
  assert.deepStrictEqual(openedLines(), ['https://www.quill-marsh.example/ok']);

  // The return bar still closes the remote page.
  await clickAt(await centreOf("document.querySelector('#jump-bar .jump-back')"));
  await cdp.waitEval(`!${JUMP} && !document.querySelector('#jump-bar')`, 10000, 'the remote page closed');
});

test("the browser client alone keeps the launcher's window on its pages and opens no window", async (t) => {
  // The other cases start from the main page at its own address.
  t.after(async () => {
    await cdp.eval(`location.href = ${JSON.stringify(MAIN)}; 1`);
    await cdp.waitEval(`location.href === ${JSON.stringify(MAIN)} && !!window.startupDone`, 60000, 'the main page at its own address');
    await cdp.startupDone(60000, 'the main page ready');
  });
  // The launcher's own page, without a frame's sandbox: what a page starts
  // in the main frame may lead only to the launcher's pages.
  const pagesBefore = await pageTargets();
  const openedBefore = openedLines();
  await cdp.eval(`location.href = ${JSON.stringify(foreignUrl + '/main-frame.html')}; 1`);
  await nothingLeft(pagesBefore, 'main frame led away');
  await cdp.eval(`window.open(${JSON.stringify(foreignUrl + '/opened.html')}); window.open(${JSON.stringify(MAIN)}); 1`);
  await nothingLeft(pagesBefore, 'new windows');
  await cdp.eval("location.href = 'rtscheme://open?game=ku'; 1");
  await nothingLeft(pagesBefore, 'another scheme');
  // A page of the launcher's own is still reachable that way.
  await cdp.eval("location.href = 'http://quill-marsh/ui/html/main.html?again=1'; 1");
  await cdp.waitEval("location.search === '?again=1' && !!window.startupDone", 60000, 'the main page loaded again');
  assert.deepStrictEqual(openedLines(), openedBefore);
});
