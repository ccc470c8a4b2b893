// The look of the pages in the real launcher (test mode, against the
// services double): every text of the install band, the login card and the
// messages panel inside its box at the window's size and at a larger one;
// the login card stays put when the focus moves; a typed password outlives a
// network failure; Tab reaches the password of the add-account form; a
// picture that fails is hidden while the double's own pictures load; a layer
// shows the main page dimmed below it (window grabs read with ImageMagick);
// under Xvfb, the window's first pictures on the screen are the page, never
// a blank window (kept by a watcher of the display).
//   node --experimental-websocket look_page_test.js <source dir> <launcher> <watcher> <game double>
'use strict';
const { test } = require('../kit/cases');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawn, spawnSync } = require('child_process');
const readline = require('readline');
const { BAND_BOXES, Root, waitFor, startServices, serviceControl, keepLauncherState } = require('../kit/launcher');

const [source, launcher, watcher, gameDouble] = process.argv.slice(2);
const MAIN = 'http://quill-marsh/ui/html/main.html';
const DEMO = 'demo@quill-marsh.example';
const DEMO_PASSWORD = 'marsh-demo-2024';
const SIZES = [[1024, 620], [1280, 720]];

if (!fs.existsSync(launcher)) {
  test('launcher built', { skip: 'launcher not built' }, () => {});
  return;
}

const root = new Root(launcher);
let services, cdp;
keepLauncherState(test, root, { cdp: () => cdp, services: () => services });
const control = (method, route, body) => serviceControl(services, method, route, body);
const LOGIN = "document.querySelector('iframe.login-frame')";
const L = `${LOGIN}.contentWindow`;
const ACCOUNT = "document.querySelector('iframe.account-frame')";
const A = `${ACCOUNT}.contentWindow`;

async function size(w, h) {
  await cdp.send('Emulation.setDeviceMetricsOverride', { width: w, height: h, deviceScaleFactor: 1, mobile: false });
  await cdp.waitEval(`innerWidth === ${w} && innerHeight === ${h}`, 10000, 'the window at ' + w + 'x' + h);
}
// Closes every layer until none comes back (the user guide opens again
// once it is closed while the main page is still starting).
async function noLayers() {
  await waitFor(async () => {
    await cdp.eval('LayerManager.hideAll(); 1');
    await new Promise((r) => setTimeout(r, 500));
    return cdp.eval('!LayerManager.hasLayer()');
  }, 30000, 'no layer');
}
// A script for the page (or a frame's window `win`): the boxes of `selector`
// that reach out of their `box` ancestor (or the window), and pairs of
// sibling boxes that overlap; elements not shown are left out.
const OVERFLOW = `function (win, selector, boxSel) {
  var doc = win.document, out = [];
  function shown(e) { var r = e.getBoundingClientRect(), s = win.getComputedStyle(e);
    return r.width > 0 && r.height > 0 && s.visibility !== 'hidden' && s.display !== 'none'; }
  function name(e) { return e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + (e.className && e.className.baseVal === undefined ? '.' + String(e.className).trim().split(/\\s+/).join('.') : ''); }
  doc.querySelectorAll(selector).forEach(function (root) {
    if (!shown(root)) return;
    var box = boxSel ? root.closest(boxSel).getBoundingClientRect() : { left: 0, top: 0, right: win.innerWidth, bottom: win.innerHeight };
    [root].concat([].slice.call(root.querySelectorAll('*'))).forEach(function (e) {
      if (!shown(e)) return;
      var r = e.getBoundingClientRect();
      if (r.left < box.left - 0.5 || r.top < box.top - 0.5 || r.right > box.right + 0.5 || r.bottom > box.bottom + 0.5)
        out.push(name(e) + ' ' + JSON.stringify([r.left, r.top, r.right, r.bottom]) + ' out of ' + JSON.stringify([box.left, box.top, box.right, box.bottom]));
      // Text cut without a tooltip holding the whole of it.
      if (e.children.length === 0 && e.textContent.trim() && (e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1)
          && win.getComputedStyle(e).overflow !== 'visible' && !e.title && !/install-version/.test(e.className))
        out.push(name(e) + ' cut: ' + e.textContent.trim());
    });
    // Sibling boxes of a row that run together.
    root.querySelectorAll('.install-line, .progress-line, .band-right, .login-line').forEach(function (row) {
      var kids = [].slice.call(row.children).filter(shown);
      for (var i = 1; i < kids.length; ++i) {
        var a = kids[i - 1].getBoundingClientRect(), b = kids[i].getBoundingClientRect();
        if (b.left < a.right + 2 && b.top < a.bottom && a.top < b.bottom) out.push(name(kids[i - 1]) + ' runs into ' + name(kids[i]));
      }
    });
  });
  return out;
}`;
const overflow = (win, selector, box) => cdp.eval(`(${OVERFLOW})(${win}, ${JSON.stringify(selector)}, ${JSON.stringify(box || null)})`);

// A script for a window `win`: every shown text node whose colour on the
// backgrounds below it reads under WCAG AA (4.5:1; 3:1 for large text), whose
// text reaches out of its element's box (spilling, or cut without a tooltip
// that holds it), or whose last line holds a single character. Faded
// elements (disabled, at 40 %) and text over a picture are left out.
const TEXTS = `function (win) {
  var doc = win.document, out = [];
  function rgba(s) { var m = /rgba?\\(([^)]+)\\)/.exec(s || ''); if (!m) return null; var p = m[1].split(',').map(parseFloat); return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1]; }
  function over(a, b) { var t = a[3]; return [a[0] * t + b[0] * (1 - t), a[1] * t + b[1] * (1 - t), a[2] * t + b[2] * (1 - t), 1]; }
  function lum(c) { return [0, 1, 2].reduce(function (sum, i) { var v = c[i] / 255; v = v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
    return sum + [0.2126, 0.7152, 0.0722][i] * v; }, 0); }
  function name(e) { return e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + (typeof e.className === 'string' && e.className.trim() ? '.' + e.className.trim().split(/\\s+/).join('.') : ''); }
  // The colour below element e: its own and its ancestors' backgrounds, on
  // the launcher's background colour (what a layer's backdrop lies over); null over a picture.
  function below(e) {
    var stack = [];
    for (var n = e; n; n = n.parentElement) {
      var st = win.getComputedStyle(n);
      if (st.backgroundImage !== 'none') return null;
      var c = rgba(st.backgroundColor);
      if (c && c[3] > 0) { stack.push(c); if (c[3] >= 1) break; }
    }
    var base = [0x12, 0x16, 0x1f, 1];
    for (var i = stack.length - 1; i >= 0; --i) base = over(stack[i], base);
    return base;
  }
  function faded(e) { for (var n = e; n; n = n.parentElement) if (+win.getComputedStyle(n).opacity < 1) return true; return false; }
  var walk = doc.createTreeWalker(doc.body, NodeFilter.SHOW_TEXT), t;
  while ((t = walk.nextNode())) {
    var text = t.nodeValue.trim(), e = t.parentElement;
    if (!text || !e || /^(SCRIPT|STYLE|OPTION|TEXTAREA)$/.test(e.tagName)) continue;
    var range = doc.createRange(); range.selectNodeContents(t);
    var rr = range.getBoundingClientRect(), st = win.getComputedStyle(e);
    if (rr.width === 0 || rr.height === 0 || st.visibility === 'hidden' || !e.offsetParent && st.position !== 'fixed') continue;
    if (rr.bottom < 0 || rr.top > win.innerHeight || rr.right < 0 || rr.left > win.innerWidth) continue;
    var what = name(e) + ' "' + text.slice(0, 24) + '"';
    var bg = below(e), fg = rgba(st.color);
    if (bg && fg && !faded(e)) {
      var c = over(fg, bg), a = lum(c), b = lum(bg), ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
      var size = parseFloat(st.fontSize), large = size >= 24 || size >= 18.66 && +st.fontWeight >= 700;
      if (ratio < (large ? 3 : 4.5)) out.push(what + ' contrast ' + ratio.toFixed(2));
    }
    // Out of its element's box: every box between the text and the window that clips.
    var box = e.getBoundingClientRect();
    if (rr.right > box.right + 1 || rr.left < box.left - 1) {
      if (st.overflow === 'visible') out.push(what + ' spills out of its box');
      else if (!e.title && !(e.closest('[title]'))) out.push(what + ' cut without a tooltip');
    }
    // A last line of one character.
    var chars = t.nodeValue.replace(/\\s+$/, '').length;
    if (chars > 2 && st.whiteSpace !== 'nowrap') {
      var at = function (i) { var r = doc.createRange(); r.setStart(t, i); r.setEnd(t, i + 1); return r.getBoundingClientRect(); };
      var last = at(chars - 1), prev = at(chars - 2);
      if (last.height && prev.height && last.top > prev.bottom - 2) out.push(what + ' leaves one character on its last line');
    }
  }
  return out;
}`;
const texts = (win) => cdp.eval(`(${TEXTS})(${win})`);
// The layers and the main page's window: the layer on top, or the page.
const TOP = "(function(){ var f = [].slice.call(document.querySelectorAll('iframe.layer-frame.shown')).pop(); return f ? f.contentWindow : window; })()";
const LAYERS = ['../html/preference.html', '../html/about.html', '../html/bulletin.html', '../html/feedback.html?game=ku',
  '../html/install.html?game=ku', '../html/account.html?game=ku', '../html/server.html?game=ku', '../html/diagnose.html?game=ku',
  '../html/guide.html?game=ku', '../kuhtml/setting.html', '../html/skin.html'];

test.before(async () => {
  // The game program double makes the demo game installable (its repair tool).
  services = await startServices(source, path.join(root.dir, 'services'), gameDouble && fs.existsSync(gameDouble) ? ['--game-programs', gameDouble] : []);
  const list = path.join(root.dir, 'services/files/wcx/vrblist.txt');
  fs.mkdirSync(path.dirname(list), { recursive: true });
  fs.writeFileSync(list, 'a;b;c;0;0;127.0.0.1:9101;2;清风明月;蝶恋花;201;0;0;500;x;;0\n');
  root.writeSettings('[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\n');
  // The downloader of a real installation listens on loopback only.
  cdp = await root.start(['--url=' + MAIN], { QM_SERVICE_HOSTS: services.address, QM_SERVICE_CA_FILE: services.ca, QM_DOWNLOADER_LISTEN: '127.0.0.1:0' });
  await cdp.send('Runtime.enable');
  await cdp.send('Page.enable');
  await cdp.startupDone(60000, 'the main page ready');
  // Offscreen the engine does not run transitions: layers show at once.
  await cdp.eval("(function(){ var s = document.createElement('style'); s.textContent = '.layer-frame { transition: none !important; }'; document.head.appendChild(s); return 1; })()");
});
test.after(async () => {
  if (root.child) await root.stop();
  if (services) services.child.kill('SIGTERM');
  root.remove();
});

test('a start asks no script module that is not loaded: the boxed edition has none and is never called', async () => {
  // Its screen is made without a controller: nothing of it asks a script.
  await cdp.waitEval("$('#screen-kuob').length === 1 && Launcher.get('kuob') === null", 30000, 'the boxed edition\'s screen');
  const log = root.log();
  assert.deepStrictEqual(log.split('\n').filter((l) => /attempt to (index|call)|kuob\./.test(l)), []);
});

test('the install band, a long warning and the messages panel fit their boxes at both sizes', async () => {
  await noLayers();
  const LONG = '雾川行安装失败：下载文件校验失败，磁盘空间不足或者网络连接中断，请检查磁盘和网络后稍后重试，或尝试到官网使用迅雷下载完整的客户端安装包。';
  for (const [w, h] of SIZES) {
    await size(w, h);
    // The install view as an installation shows it, with its longest texts.
    await cdp.eval(`(function(){ var c = Launcher.get('ku'); c.flags.installing = 1;
      $('#screen-ku .install-line').removeClass('hidden'); $('#screen-ku .screen-band').attr('data-state', 'installing');
      Installer.$details('ku', { left: '00:00:26', speed: 123456, done: 863.77, size: 31457280, version: '07-08-09-10-11' });
      Installer.$tip('ku', '正在安装客户端，请稍候...'); return 1; })()`);
    assert.deepStrictEqual(await overflow('window', '#screen-ku .screen-band'), [], `install band at ${w}x${h}`);
    const line = await cdp.eval("$('#screen-ku .install-line').children(':visible').map(function(){ return $(this).text(); }).get()");
    assert.deepStrictEqual(line.slice(0, 2), ['00:00:26', '863.77K']);
    assert.ok(line.includes('取消安装'), line.join('|'));
    // A failure text longer than the band: two lines at most, whole in its tooltip.
    await cdp.eval(`(function(){ $('#screen-ku .install-line').addClass('hidden'); var c = Launcher.get('ku'); c.flags.installing = 0;
      c.tip = ${JSON.stringify(LONG)}; c.render(); return 1; })()`);
    const state = await cdp.eval(`(function(){ var e = $('#screen-ku .screen-state')[0], r = e.getBoundingClientRect(), band = $('#screen-ku .screen-band')[0].getBoundingClientRect();
      return { title: e.title, lines: Math.round(r.height / parseFloat(getComputedStyle(e).lineHeight)), inside: r.top >= band.top && r.bottom <= band.bottom }; })()`);
    assert.deepStrictEqual(state, { title: LONG, lines: 2, inside: true }, `state at ${w}x${h}`);
    assert.deepStrictEqual(await overflow('window', '#screen-ku .screen-band'), [], `band with a warning at ${w}x${h}`);
    await cdp.eval("(function(){ var c = Launcher.get('ku'); c.tip = null; c.render(); return 1; })()");

    // The messages panel, opened from its header button, stays in the window.
    await cdp.eval("$('#top-bar [data-action=msg]').click(); 1");
    await cdp.waitEval("(function(){ var f = document.querySelector('iframe.msg-frame'); return f && f.contentWindow.MsgPage && f.contentWindow.MsgPage.shown; })()", 20000, 'the messages');
    const msgWin = "document.querySelector('iframe.msg-frame').contentWindow";
    assert.deepStrictEqual(await overflow(msgWin, '.msg-box'), [], `messages panel at ${w}x${h}`);
    const under = await cdp.eval(`(function(){ var b = ${msgWin}.document.querySelector('.msg-box').getBoundingClientRect(),
      m = $('#top-bar [data-action=msg]')[0].getBoundingClientRect(); return b.left <= m.left && b.right >= m.right - 40; })()`);
    assert.strictEqual(under, true, 'the panel is near its button');
    await noLayers();
  }
  await size(1024, 620);
});

test('a failed picture is hidden; the banners the double names load', async () => {
  await cdp.waitEval("$('#screen-ku .news-carousel img').length > 0", 30000, 'the banners');
  await cdp.waitEval("$('#screen-ku .news-carousel img').toArray().every(function (i) { return i.complete; })", 30000, 'the banners loaded');
  const banners = await cdp.eval("$('#screen-ku .news-carousel img').map(function(){ return [[this.naturalWidth, this.classList.contains('img-failed')]]; }).get()");
  for (const [width, failed] of banners) assert.deepStrictEqual([width > 0, failed], [true, false], JSON.stringify(banners));
  await cdp.eval("$('<img class=\"probe-img\" alt=\"\">').attr('src', 'https://cdn.quill-marsh.example/ad/none/missing.png').appendTo('#screen-ku .news-carousel .img-box .slide-item:first'); 1");
  await cdp.waitEval("$('.probe-img').hasClass('img-failed')", 20000, 'the failed picture marked');
  assert.strictEqual(await cdp.eval("getComputedStyle($('.probe-img')[0]).visibility"), 'hidden');
  await cdp.eval("$('.probe-img').remove(); 1");
  // No icon is a character the bundled font lacks.
  const glyphs = await cdp.eval(`(function(){ var out = [];
    document.querySelectorAll('#top-bar button, #screen-ku .band-right button').forEach(function (b) {
      // Arrows, technical signs, symbols, dingbats and pictographs: none is in the bundled font.
      var t = b.textContent.trim();
      for (var i = 0; i < t.length; ++i) if (t.charCodeAt(i) >= 0x2190 && t.charCodeAt(i) < 0x2c00 || t.codePointAt(i) > 0xffff) out.push(t);
    }); return out; })()`);
  assert.deepStrictEqual(glyphs, []);
  assert.strictEqual(await cdp.eval("$('#screen-ku [data-action=dir] .icon-folder').length"), 1);
});

test('a layer opens over the main page and dims it (a window grab)', async (t) => {
  if (spawnSync('which', ['convert']).status !== 0) return t.skip('ImageMagick missing');
  await noLayers();
  const grab = async (name) => {
    const r = await cdp.send('Page.captureScreenshot', { format: 'png' });
    const file = path.join(root.dir, name);
    fs.writeFileSync(file, Buffer.from(r.data, 'base64'));
    return file;
  };
  // The game list, which the layer covers with its backdrop.
  const stats = (file) => spawnSync('convert', [file, '-crop', '160x400+8+60', '+repage', '-colorspace', 'Gray', '-format', '%[fx:mean] %[fx:standard_deviation]', 'info:'])
    .stdout.toString().split(' ').map(Number);
  const before = stats(await grab('main.png'));
  await cdp.eval("LayerManager.show('../html/preference.html'); 1");
  await cdp.waitEval("(function(){ var f = document.querySelector('iframe.preference-frame'); return f && f.classList.contains('shown') && f.contentDocument.readyState === 'complete'; })()", 20000, 'the layer');
  const styles = await cdp.eval(`(function(){ var d = document.querySelector('iframe.preference-frame').contentDocument;
    return [getComputedStyle(d.documentElement).backgroundColor, getComputedStyle(d.body).backgroundColor]; })()`);
  assert.deepStrictEqual(styles, ['rgba(0, 0, 0, 0)', 'rgba(6, 9, 15, 0.72)']);
  const after = stats(await grab('layer.png'));
  // Darker, yet the page's icons and names still show through.
  assert.ok(after[0] < before[0] * 0.6, JSON.stringify({ before, after }));
  assert.ok(after[1] > before[1] * 0.15 && after[1] > 0.01, 'the main page is hidden, not dimmed: ' + JSON.stringify({ before, after }));
  // The dialogs' mask is the same backdrop.
  await noLayers();
  const mask = await cdp.eval("(function(){ Model.alert('一'); var c = getComputedStyle(document.querySelector('.model-mask')).backgroundColor; document.querySelector('.model .btn-primary').click(); return c; })()");
  assert.strictEqual(mask, styles[1]);
});

test('the login card fits at both sizes and stays put when the focus moves; a network failure keeps the password', async (t) => {
  // The login page closes when the case ends, signed in or not.
  t.after(noLayers);
  await noLayers();
  await cdp.eval('uiEvents.logout(); 1');
  await cdp.waitEval(`(function(){ var f = ${LOGIN}; return !!(f && f.contentWindow.Login && f.contentWindow.Login.ready); })()`, 30000, 'the login page');
  for (const [w, h] of SIZES) {
    await size(w, h);
    assert.deepStrictEqual(await overflow(L, '.login-box'), [], `login card at ${w}x${h}`);
    const fit = await cdp.eval(`(function(){ var b = ${L}.document.querySelector('.layer-body'); return b.scrollHeight <= b.clientHeight && b.scrollWidth <= b.clientWidth; })()`);
    assert.strictEqual(fit, true, `no scroll bar at ${w}x${h}`);
    const card = `JSON.stringify(${L}.document.querySelector('.login-box').getBoundingClientRect())`;
    const at = await cdp.eval(card);
    for (const id of ['username', 'password', 'username']) {
      await cdp.eval(`${L}.document.getElementById(${JSON.stringify(id)}).focus(); 1`);
      await new Promise((r) => setTimeout(r, 200));
      assert.strictEqual(await cdp.eval(card), at, `the card moved when ${id} took the focus at ${w}x${h}`);
    }
  }
  await size(1024, 620);
  // The service cannot be reached: the typed password stays for the next try.
  // Every connection is cut until the scenario is taken back: the engine
  // sends a request once more when a kept-alive connection is cut under it.
  await control('POST', '/_scenario', { path: '/xq/users/login', mode: 'reset' });
  await cdp.eval(`(function(){ var $ = ${L}.jQuery; $('#username').val(${JSON.stringify(DEMO)}); $('#password').val(${JSON.stringify(DEMO_PASSWORD)});
    $('#agree').prop('checked', true).trigger('change'); $('#login-submit').click(); return 1; })()`);
  await cdp.waitEval(`!${L}.Login.busy && ${L}.jQuery('#login-error').text() !== ''`, 40000, 'the failure shown');
  assert.strictEqual(await cdp.eval(`${L}.jQuery('#password').val()`), DEMO_PASSWORD);
  assert.deepStrictEqual(await overflow(L, '.login-box'), [], 'login card with its error');
  // The next try signs in with it.
  await control('DELETE', '/_scenario');
  await cdp.eval(`${L}.jQuery('#login-submit').click(); 1`);
  await cdp.waitEval(`util.config.getSignInAccount().indexOf(${JSON.stringify(DEMO + ':')}) === 0`, 40000, 'signed in');
});

// Signed in with the demo account through the login page's form, unless
// signed in with it already.
async function signIn() {
  const signedIn = `String(util.config.getSignInAccount() || '').indexOf(${JSON.stringify(DEMO + ':')}) === 0`;
  if (await cdp.eval(signedIn)) return;
  await noLayers();
  await cdp.eval("LayerManager.show('../html/login.html'); 1");
  await cdp.waitEval(`(function(){ var f = ${LOGIN}; return !!(f && f.contentWindow.Login && f.contentWindow.Login.ready); })()`, 30000, 'the login page');
  await cdp.eval(`(function(){ var $ = ${L}.jQuery; $('#username').val(${JSON.stringify(DEMO)}); $('#password').val(${JSON.stringify(DEMO_PASSWORD)});
    $('#agree').prop('checked', true).trigger('change'); $('#login-submit').click(); return 1; })()`);
  await cdp.waitEval(signedIn, 40000, 'signed in');
}

test('Tab in the add-account form goes from the account to the password', async (t) => {
  t.after(noLayers);
  await signIn();
  await cdp.waitEval(`!${LOGIN}`, 30000, 'the login page closed');
  await noLayers();
  await cdp.eval("LayerManager.show('../html/account.html?game=ku'); 1");
  // Ready: its handlers are bound and its servers loaded (a click before
  // that would be lost).
  await cdp.waitEval(`(function(){ var f = ${ACCOUNT}; return !!(f && f.contentWindow.AccountPage && f.contentWindow.AccountPage.ready && f.contentWindow.jQuery('#add-account').length); })()`, 30000, 'the account page');
  await cdp.eval(`${A}.jQuery('#add-account').click(); 1`);
  await cdp.waitEval(`!${A}.jQuery('#add-form').hasClass('hidden')`, 20000, 'the add form');
  await cdp.eval(`${A}.document.getElementById('add-account-id').focus(); 1`);
  const order = [];
  for (let i = 0; i < 3; ++i) {
    for (const type of ['rawKeyDown', 'keyUp']) await cdp.send('Input.dispatchKeyEvent', { type, key: 'Tab', code: 'Tab', windowsVirtualKeyCode: 9 });
    order.push(await cdp.eval(`${A}.document.activeElement.id`));
  }
  assert.deepStrictEqual(order, ['add-password', 'add-remark', 'add-cancel']);
});

test('the service menu opens inside the window, above its button, and the keys walk it', async () => {
  await noLayers();
  for (const [w, h] of SIZES) {
    await size(w, h);
    const button = await cdp.eval("(function(){ var r = $('#screen-ku [data-action=service]')[0].getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2, r.top]; })()");
    for (const type of ['mousePressed', 'mouseReleased']) await cdp.send('Input.dispatchMouseEvent', { type, x: button[0], y: button[1], button: 'left', clickCount: 1 });
    await cdp.waitEval("$('.qm-menu li').length > 0", 10000, 'the service menu');
    const menu = await cdp.eval(`(function(){ var m = $('.qm-menu')[0].getBoundingClientRect();
      return { texts: $('.qm-menu li').map(function(){ return $(this).text(); }).get(), box: [m.left, m.top, m.right, m.bottom],
        scrolls: $('.qm-menu')[0].scrollHeight > $('.qm-menu')[0].clientHeight }; })()`);
    assert.deepStrictEqual(menu.texts, ['选择目录', '打开目录', '网络检测', '游戏瘦身', '卸载游戏', '意见反馈']);
    const [l, t, r, b] = menu.box;
    assert.ok(l >= 0 && t >= 0 && r <= w && b <= h, `the menu ${JSON.stringify(menu.box)} inside ${w}x${h}`);
    assert.ok(b <= button[2], 'above its button: ' + JSON.stringify([menu.box, button]));
    assert.strictEqual(menu.scrolls, false);
    assert.deepStrictEqual(await texts('window'), [], `the main page with its menu at ${w}x${h}`);
    // Down three times and Enter: the third entry runs.
    await cdp.eval("window.picked = null; window.keepCheckNet = uiEvents.serviceCheckNet; uiEvents.serviceCheckNet = function () { window.picked = 'net'; }; 1");
    const key = async (k, code) => { for (const type of ['rawKeyDown', 'keyUp']) await cdp.send('Input.dispatchKeyEvent', { type, key: k, code: k, windowsVirtualKeyCode: code }); };
    for (let i = 0; i < 3; ++i) await key('ArrowDown', 40);
    assert.strictEqual(await cdp.eval("$('.qm-menu li.focus').text()"), '网络检测');
    await key('Enter', 13);
    await cdp.waitEval("window.picked === 'net' && $('.qm-menu').length === 0", 10000, 'the entry run and the menu closed');
    await cdp.eval('uiEvents.serviceCheckNet = window.keepCheckNet; 1');
  }
  await size(1024, 620);
});

test('every text of the main page and of every layer is readable and inside its box at both sizes; every layer dims the page', async (t) => {
  // The dialogs the layers put up as they open (named in the case's
  // diagnostics) close with them.
  t.after(async () => {
    for (const text of await cdp.eval("(function(){ var out = []; while (Model.count()) { var d = Model.current(); out.push(d.$el ? d.$el.text().replace(/\\s+/g, ' ').slice(0, 80) : '?'); d.destroy(); } return out; })()")) t.diagnostic('dialog closed: ' + text);
  });
  await noLayers();
  const bad = [];
  for (const [w, h] of SIZES) {
    await size(w, h);
    bad.push(...(await texts('window')).map((x) => `main ${w}x${h}: ${x}`));
    for (const src of LAYERS) {
      await noLayers();
      await cdp.eval(`LayerManager.show(${JSON.stringify(src)}); 1`);
      await cdp.waitEval(`(function(){ var f = [].slice.call(document.querySelectorAll('iframe.layer-frame.shown')).pop();
        return !!f && f.contentDocument.readyState === 'complete' && f.contentDocument.fonts.status === 'loaded'; })()`, 20000, src);
      bad.push(...(await texts(TOP)).map((x) => `${src} ${w}x${h}: ${x}`));
      // The backdrop: what lies over the game list's middle is dimmed.
      const dim = await cdp.eval(`(function(){ var f = [].slice.call(document.querySelectorAll('iframe.layer-frame.shown')).pop(), d = f.contentDocument,
        r = f.getBoundingClientRect(), x = 88 - r.left, y = 300 - r.top;
        if (x < 0 || y < 0 || x > r.width || y > r.height) return 'the layer leaves the game list uncovered';
        for (var n = d.elementFromPoint(x, y); n; n = n.parentElement) { var c = getComputedStyle(n).backgroundColor, m = /rgba?\\(([^)]+)\\)/.exec(c);
          if (m && (m[1].split(',')[3] === undefined || +m[1].split(',')[3] >= 0.6)) return ''; }
        return 'not dimmed'; })()`);
      if (dim) bad.push(`${src} ${w}x${h}: ${dim}`);
    }
    // The sign-in page with its soft keyboard open.
    await noLayers();
    await cdp.eval("LayerManager.show('../html/login.html'); 1");
    await cdp.waitEval(`(function(){ var f = ${LOGIN}; return !!(f && f.contentWindow.Login && f.contentWindow.Login.ready); })()`, 30000, 'the login page');
    await cdp.eval(`${L}.jQuery('#soft-keyboard-toggle').click(); 1`);
    await cdp.waitEval(`${L}.jQuery('#soft-keyboard .sk-key').length > 20`, 10000, 'the soft keyboard');
    bad.push(...(await texts(L)).map((x) => `login ${w}x${h}: ${x}`));
    // The consent hint names the box above it.
    await cdp.eval(`(function(){ var $ = ${L}.jQuery; $('.sk-close').click(); $('#username').val(${JSON.stringify(DEMO)}); $('#password').val('x');
      $('#agree').prop('checked', false).trigger('change'); $('#login-submit').click(); return 1; })()`);
    await cdp.waitEval(`${L}.jQuery('#login-error').text().indexOf('勾选上方') >= 0`, 10000, 'the consent hint');
    const order = await cdp.eval(`(function(){ var d = ${L}.document; return d.getElementById('agree').getBoundingClientRect().bottom <= d.getElementById('login-error').getBoundingClientRect().top; })()`);
    if (!order) bad.push(`login ${w}x${h}: the consent box is not above its hint`);
    bad.push(...(await texts(L)).map((x) => `login with its hint ${w}x${h}: ${x}`));
  }
  await noLayers();
  await size(1024, 620);
  assert.deepStrictEqual(bad, []);
});

test('the install band: a player\'s words while the installer gets ready; the bar keeps its width as the percent changes form', async () => {
  await noLayers();
  for (const [w, h] of SIZES) {
    await size(w, h);
    const r = await cdp.eval(`(function(){ var keep = Installer.getConfig, g = Installer.$games.ku, c = Launcher.get('ku');
      Installer.getConfig = function () { return { type: 'install' }; };
      Installer.$games.ku = { speeds: [], same: 0, size: 31457280, download: -1, verify: 0 };
      c.flags.installing = 1; $('#screen-ku .screen-band').attr('data-state', 'installing');
      try {
        Installer.onProgress('ku', { State: '初始状态', CompletePercent: 0, DownloadSpeed: 0 });
        var tip = $('#screen-ku .screen-state').text(), bar = c.progress.pps;
        bar.show().setProgress(76);
        var track = function () { return bar.$dom.find('.progress-track')[0].getBoundingClientRect().width; };
        var first = bar.$dom.find('.progress-text').text();
        var a = track(); bar.setText('76.70%'); var b = track();
        bar.setText('100%'); var d = track();
        return { tip: tip, widths: [a, b, d], first: first };
      } finally {
        Installer.getConfig = keep; Installer.$games.ku = g; c.flags.installing = 0; c.tip = null; c.progress.pps.setProgress(0); c.render();
      } })()`);
    assert.strictEqual(r.tip, '正在准备安装，请稍候...');
    // The main bar writes hundredths, as its faked steps do.
    assert.strictEqual(r.first, '76.00%');
    assert.ok(r.widths[0] > 0 && r.widths[0] === r.widths[1] && r.widths[1] === r.widths[2], `the bar moved at ${w}x${h}: ${r.widths}`);
  }
  await size(1024, 620);
});

test('feedback lists each game once and shows its chips whole', async () => {
  await noLayers();
  await cdp.eval("window.keepInstalled = Game.getInstalled; Game.getInstalled = function () { return ['ku', 'kumini', 'kup', 'kuob', 'kutev']; }; LayerManager.show('../html/feedback.html?game=ku'); 1");
  try {
    await cdp.waitEval("(function(){ var f = document.querySelector('iframe.feedback-frame'); return !!f && f.contentDocument.readyState === 'complete' && f.contentWindow.jQuery('.fb-tab').length > 1; })()", 20000, 'the feedback chips');
    const W = "document.querySelector('iframe.feedback-frame').contentWindow";
    const tabs = await cdp.eval(`${W}.jQuery('.fb-tab').map(function(){ return $(this).text(); }).get()`);
    assert.deepStrictEqual(tabs.filter((t, i) => tabs.indexOf(t) !== i), [], tabs.join('|'));
    assert.deepStrictEqual(await texts(W), []);
  } finally {
    await cdp.eval('Game.getInstalled = window.keepInstalled; 1');
    await noLayers();
  }
});

test('the band\'s state text leaves no character alone on its last line at any width the band gives it', async () => {
  await noLayers();
  const bad = [];
  const S = "'#screen-' + Game.getCurrent()";
  try {
    await cdp.eval(`(function(){ var c = Launcher.get(Game.getCurrent()); c.tip = '未找到游戏目录，请安装或选择已安装的目录'; c.render(); return 1; })()`);
    for (let width = 180; width <= 440; width += 2) {
      await cdp.eval(`$(${S} + ' .band-left').css({ flex: 'none', width: '${width}px' }); 1`);
      bad.push(...(await texts('window')).filter((x) => /screen-state/.test(x)).map((x) => `${width}px: ${x}`));
    }
  } finally {
    await cdp.eval(`(function(){ $(${S} + ' .band-left').css({ flex: '', width: '' }); var c = Launcher.get(Game.getCurrent()); c.tip = null; c.render(); return 1; })()`);
  }
  assert.deepStrictEqual(bad, []);
});

// The band's other states, as the controller draws them (its own display
// calls with the texts of its updater, repair and slimming reports), each
// undone by `BAND_UNDO`.
const BAND_STATES = {
  updating: `c.gamePath = 'C:\\\\Game\\\\'; c.flags.updating = 1; c.setStatus('ongoing');
    c.setUpdateTip('[1612KB]:正在下载：[patch_24-05-01-12-00_24-06-01-12-00]补丁文件 [1.54GB]'); c.setPieProgress('pps', 42.5, true);`,
  'pre-downloading': `c.gamePath = 'C:\\\\Game\\\\'; c.flags.updating = 1; c.flags.predownloading = 1; c.setStatus('pre-downloading');
    c.setUpdateTip('[1612KB]:正在预下载补丁文件 [1.54GB]'); c.setPieProgress('pps', 42.5, true);`,
  slimming: `c.gamePath = 'C:\\\\Game\\\\'; c.flags.updating = 1; c.flags.defragging = 1; c.setStatus('defragging');
    c.setUpdateTip('正在瘦身：Data/pak/sound_0003.pak'); c.setPieProgress('pps', 42.5, true);`,
  repairing: `c.flags.repairing = 1; c.setStatus('repairing'); c.$section.find('.install-line').removeClass('hidden');
    c.$section.find('[data-action=stopInstall], [data-action=switchChannel]').addClass('hidden');
    Installer.$details(code, { left: '00:12:26', speed: 1612, done: 1612345.77, size: 31457280, version: '' });
    c.setPieProgress('pps', 37.25, true); Installer.$tip(code, '游戏正在修复，请不要退出... Data/pak/sound_0003.pak', true);`
};
const BAND_UNDO = `c.gamePath = null; c.flags.updating = 0; c.flags.predownloading = 0; c.flags.defragging = 0; c.flags.repairing = 0; c.tip = null;
  c.$section.find('.install-line').addClass('hidden'); c.$section.find('.install-line .btn').removeClass('hidden');
  c.$section.find('.install-resume').addClass('hidden'); Game.resetBand(code); c.setStatus('reset'); c.render();`;

test('the install band of both editions in every state at 1024x620, 1280x720 and 1920x1080: every figure whole and apart, a bar across most of the band, pause in one place', async (t) => {
  if (!gameDouble || !fs.existsSync(gameDouble)) return t.skip('game double not built');
  // The cases start on the main game's screen: the standard client back in
  // the list in the mini client's place, and shown again from the list.
  t.after(async () => {
    await cdp.eval("Game.checkAndAdd('ku', 0); Game.checkAndDelete('kumini'); 1");
    await cdp.waitEval("$('#game-list .game-item[data-game=ku]').length === 1 && !Keyboard.locked", 10000, 'the main game in the list');
    await cdp.eval("Game.getCurrent() === 'ku' || $('#game-list .game-item[data-game=ku]')[0].click(); 1");
    await cdp.waitEval("Game.getCurrent() === 'ku' && !Keyboard.locked", 10000, 'the main game shown again');
  });
  await noLayers();
  // A slow seed: the installation stays in its download while the band is read.
  await control('POST', '/_scenario', { path: '/seed/*', mode: 'slow', rate: 20000 });
  const BANDS = [[1024, 620], [1280, 720], [1920, 1080]];
  const bad = [], pauseAt = {};
  const look = async (code, when, expect) => {
    for (const [w, h] of BANDS) {
      await size(w, h);
      const b = await cdp.eval(`(${BAND_BOXES})(${JSON.stringify(code)})`);
      const at = `${code} ${when} at ${w}x${h}`;
      for (const x of b.cut) bad.push(`${at}: cut ${x}`);
      for (const x of b.outside) bad.push(`${at}: outside ${x}`);
      for (const x of b.overlaps) bad.push(`${at}: overlap ${x}`);
      // The bar reads at a glance: most of the band's width beside its buttons.
      if (b.bar < 240 || b.bar < 0.55 * b.room) bad.push(`${at}: a bar of ${b.bar}px beside ${b.room}px`);
      for (const re of expect || []) if (!b.texts.some((x) => re.test(x))) bad.push(`${at}: no ${re} in ${JSON.stringify(b.texts)}`);
      // Pause and resume stay where the player found them.
      if (b.pause !== null) {
        const key = code + w;
        if (pauseAt[key] === undefined) pauseAt[key] = b.pause;
        else if (pauseAt[key] !== b.pause) bad.push(`${at}: pause at ${b.pause}px, before at ${pauseAt[key]}px`);
      }
    }
  };
  try {
    for (const edition of ['ku', 'kumini']) {
      // The screen's own install button opens the install page; the page's folder, the edition, the agreement, start.
      await cdp.eval("Game.getCurrent() === 'ku' || $('#game-list .game-item[data-game=ku]')[0].click(); 1");
      await cdp.waitEval("$('#screen-ku .btn-action').is(':visible') && $('#screen-ku .btn-action').attr('data-action') === 'install'", 30000, 'the install button');
      await cdp.eval("$('#screen-ku .btn-action')[0].click(); 1");
      const page = "document.querySelector('iframe.install-frame')";
      await cdp.waitEval(`(function(){ var f = ${page}; if (!f || !f.contentWindow.document.body || !f.contentWindow.document.body.classList.contains('install-ready')) return false;
        var $ = f.contentWindow.jQuery; return $('#install-path').val() !== '' && $('#install-free').text() !== ''; })()`, 30000, 'the install page');
      await cdp.eval(`(function(){ var w = ${page}.contentWindow, $ = w.jQuery; $('input[name=edition][value=${edition}]').prop('checked', true).trigger('change');
        $('#agree').prop('checked', true).trigger('change'); w.document.getElementById('install-start').click(); return 1; })()`);
      await cdp.waitEval(`!!Launcher.get('${edition}') && Launcher.get('${edition}').state() === 'installing' && Game.getCurrent() === '${edition}'
        && !$('#screen-${edition} .install-line').hasClass('hidden')`, 30000, edition + ' installing')
        .catch(async (e) => { throw new Error(e.message + ' ' + JSON.stringify(await cdp.eval(`({ cur: Game.getCurrent(), dialogs: $('.model-body').text() })`))); });
      await look(edition, 'at its start');
      // The download has begun: figures, size and version from the real installation.
      await cdp.waitEval(`!!Installer.$games['${edition}'] && Installer.$games['${edition}'].download > 0 && $('#screen-${edition} .install-version').text() !== ''
        && $('#screen-${edition} .install-done').text() !== '' && /\\/s$/.test($('#screen-${edition} .screen-speed').text()) && !$('#screen-${edition} .install-pause').prop('disabled')`, 60000, edition + ' downloading')
        .catch(async (e) => { throw new Error(e.message + ' ' + JSON.stringify(await cdp.eval(`({ g: Installer.$games['${edition}'], line: $('#screen-${edition} .install-line').text(),
          state: $('#screen-${edition} .screen-state').text(), dialogs: $('.model-body').text() })`))); });
      await look(edition, 'downloading', [/^版本：\S+$/, /^\d+(\.\d+)?%$/, /\/s$/, /^\d+\.\d\d[KMG]$/, /^暂停$/, /^取消安装$/]);
      // Paused by its link, then resumed by its link (a dialog an earlier
      // step left open is closed first: the links are pressed as the player does).
      const open = await cdp.eval("$('.model:not(.tip) .model-body').map(function(){ return this.textContent; }).get()");
      if (open.length) t.diagnostic('dialogs left open: ' + JSON.stringify(open));
      await waitFor(async () => cdp.eval("(function(){ var b = $('.model:not(.tip) .model-buttons .btn:visible').first(); if (b.length) { b[0].click(); return false; } return $('.model-mask:visible').length === 0; })()"),
        10000, 'no dialog');
      await cdp.pressMouse(`#screen-${edition} .install-pause`);
      await cdp.waitEval(`Installer.getConfig('${edition}').paused === true && $('#screen-${edition} .install-resume').is(':visible')`, 10000, edition + ' paused');
      await look(edition, 'paused', [/^版本：\S+$/, /^继续$/]);
      await cdp.pressMouse(`#screen-${edition} .install-resume`);
      await cdp.waitEval(`Installer.getConfig('${edition}').paused === false && $('#screen-${edition} .install-pause').is(':visible')`, 10000, edition + ' resumed');
      await look(edition, 'resumed', [/^暂停$/]);
      await cdp.eval(`Installer.stop('${edition}', { del: true }); 1`);
      await cdp.waitEval(`Launcher.get('${edition}').state() !== 'installing' && !Installer.getConfig('${edition}')`, 30000, edition + ' stopped');
      // The states of an installed game on the same screen.
      for (const [name, js] of Object.entries(BAND_STATES)) {
        await cdp.eval(`(function(code){ var c = Launcher.get(code); ${js} return 1; })(${JSON.stringify(edition)})`);
        try {
          assert.strictEqual(await cdp.eval(`Launcher.get('${edition}').state()`), name === 'repairing' ? 'repairing' : 'updating', name);
          await look(edition, name, [/^\d+(\.\d+)?%$/]);
        } finally {
          await cdp.eval(`(function(code){ var c = Launcher.get(code); ${BAND_UNDO} return 1; })(${JSON.stringify(edition)})`);
        }
      }
    }
  } finally {
    await control('DELETE', '/_scenario');
    await size(1024, 620);
  }
  assert.deepStrictEqual(bad, []);
});

// The first show waits for the start page's first picture, asking the page
// every 20 ms for a while. A start page (the "url" switch, a loose page of a
// resource folder here) whose third frame keeps its thread busy for 15 s
// outlasts those questions: the answers that come after the wait has ended
// find nothing to act on, and the launcher shows the window and lives on.
test('a start page whose third frame takes 15 s: the window shows and the launcher keeps running', async () => {
  const sroot = new Root(launcher);
  const res = path.join(sroot.dir, 'slow-res');
  fs.mkdirSync(path.join(res, 'ui/html'), { recursive: true });
  fs.writeFileSync(path.join(res, 'ui/html/slow.html'), `<!doctype html><html><head><meta charset="utf-8"><title>slow</title></head>
<body style="background:#234">slow frames<script>
window.qmPageFrames = 0; window.qmBusyOver = false;
function frame() {
  if (++window.qmPageFrames === 3) { var end = Date.now() + 15000; while (Date.now() < end) {} window.qmBusyOver = true; }
  requestAnimationFrame(frame);
}
window.addEventListener('load', function () { requestAnimationFrame(frame); });
</script></body></html>`);
  try {
    const scdp = await sroot.start(['--url=http://quill-marsh/ui/html/slow.html', '--qm-resource-folder=' + res],
      { QM_SERVICE_HOSTS: services.address, QM_SERVICE_CA_FILE: services.ca });
    const ended = () => sroot.child.exitCode !== null || sroot.child.signalCode !== null;
    const seen = await waitFor(async () => ended() ? 'ended' : await scdp.eval('window.qmBusyOver && window.qmPageFrames > 60 && \'served\''),
      90000, 'frames after the slow one');
    assert.strictEqual(seen, 'served', 'the launcher ended: ' + [sroot.child.exitCode, sroot.child.signalCode]);
    assert.strictEqual(await scdp.eval('document.title'), 'slow');
    // The window was shown, once, though the page stalled in its first frames.
    const shown = await waitFor(async () => (/main window shown[^\n]*/.exec(sroot.log()) || [null])[0], 30000, 'the main window shown');
    assert.match(shown, /^main window shown (at the page's asking, )?-?\d+ ms after the first load/);
    assert.strictEqual(sroot.log().match(/main window shown/g).length, 1);
    assert.deepStrictEqual([sroot.child.exitCode, sroot.child.signalCode], [null, null]);
    scdp.close();
  } finally {
    // A launcher that ended has nothing left to stop.
    await sroot.stop().catch(() => {});
    sroot.remove();
  }
});

// The window's first pictures on a real display: from the moment it is
// mapped, every picture of it that the screen shows (as it grows in) is the
// page, not a window filled with one colour while the engine has not drawn
// yet. The watcher keeps each picture that differs from the one before;
// what the developer tools (test mode, top-left) cover is left out; a
// picture where the window has drawn nothing at all yet (the root's white
// shows through) is nothing shown.
test('under Xvfb the window shows the painted page from its first picture on, on two screens', async (t) => {
  for (const tool of ['Xvfb']) if (spawnSync('which', [tool]).status !== 0) return t.skip(tool + ' missing');
  if (!watcher || !fs.existsSync(watcher)) return t.skip('watcher not built');
  for (const [SW, SH] of [[1280, 720], [1920, 1080]]) {
    const xroot = new Root(launcher);
    const displayFile = path.join(xroot.dir, 'display');
    const fd = fs.openSync(displayFile, 'w');
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${SW}x${SH}x24`, '-nolisten', 'tcp', '-wr'],
      { stdio: ['ignore', 'ignore', 'ignore', fd] });
    fs.closeSync(fd);
    let watch = null;
    try {
      const num = await waitFor(async () => fs.readFileSync(displayFile, 'utf8').trim() || null, 20000, 'Xvfb display');
      const display = ':' + num;
      const frames = path.join(xroot.dir, 'frames');
      fs.mkdirSync(frames);
      watch = spawn(watcher, [display, 'Quill Marsh', frames, '180'], { stdio: ['pipe', 'pipe', 'inherit'] });
      const lines = [];
      const listening = new Promise((resolve) => readline.createInterface({ input: watch.stdout }).on('line', (l) => {
        lines.push(l);
        if (l === 'ready') resolve();
      }));
      const ended = new Promise((resolve) => watch.on('exit', resolve));
      await Promise.race([listening, ended]);
      const xcdp = await xroot.start(['--url=' + MAIN], { DISPLAY: display, QT_QPA_PLATFORM: 'xcb', QM_SERVICE_HOSTS: services.address, QM_SERVICE_CA_FILE: services.ca });
      await xcdp.waitEval('!!window.mainReady', 90000, 'the main page under Xvfb');
      // Until the window is on the screen at its full size and kept it for a while.
      const parse = () => lines.map((l) => /^frame (\d+) (\d+) (\d+) (\d+) (\d+) ([\d.]+) (\d+) (\d) ([0-9a-f]{6})$/.exec(l)).filter(Boolean)
        .map((m) => ({ index: +m[1], ms: +m[2], w: +m[3], h: +m[4], shown: +m[5], plain: +m[6], colours: +m[7], root: m[8] === '1', most: m[9] }));
      await waitFor(async () => parse().some((f) => f.w === 1024 && f.h === 620), 60000, 'the window at its full size')
        .catch((e) => assert.fail(e.message + '\n' + lines.join('\n')));
      const full = parse().find((f) => f.w === 1024 && f.h === 620);
      await waitFor(async () => parse().some((f) => f.ms > full.ms + 1000) || lines.includes('done'), 3000, 'a second at full size').catch(() => {});
      watch.stdin.end();
      await ended;
      xcdp.close();
      const seen = parse();
      // Xvfb has no compositing manager: the window comes at its full size
      // at once, never at the passing sizes of the grow-in (drawn straight
      // onto such a screen, they stay there as offset copies of the window).
      assert.deepStrictEqual([...new Set(seen.map((f) => f.w + 'x' + f.h))], ['1024x620'],
        `${SW}x${SH}: the window at a size other than its own\n` + lines.join('\n'));
      assert.match(xroot.log(), /main window shown at its full size: the desktop has no compositing manager/);
      // A blank window: where it is not covered it shows a few colours, most
      // of it the pages' background colour (the window's own fill) or black
      // (the engine's empty view); a window that waits for its page shows
      // blank throughout. Without a compositor the server fills a newly
      // mapped window with its background before the engine's first picture
      // reaches it: that first picture may be the fill, when the page follows
      // within a few frames (300 ms on a loaded machine).
      const painted = seen.filter((f) => f.shown >= 2000 && !f.root);
      const isBlank = (f) => f.colours < 16 && ['12161f', '000000'].includes(f.most);
      const first = painted[0], next = painted[1];
      const mapFill = first && isBlank(first) && next && !isBlank(next) && next.ms - first.ms <= 300 ? first : null;
      const blank = painted.filter((f) => isBlank(f) && f !== mapFill);
      const list = (fs) => fs.map((f) => `${f.w}x${f.h} at ${f.ms} ms: ${f.colours} colours, mostly #${f.most}`);
      const grown = painted.filter((f) => f.w === 1024 && f.h === 620);
      assert.ok(grown.length > 0, `${SW}x${SH}: the page at full size\n` + lines.join('\n'));
      assert.deepStrictEqual(list(blank), [], `${SW}x${SH}: a blank window\n` + lines.join('\n'));
    } finally {
      if (watch && watch.exitCode === null) watch.kill('SIGTERM');
      await xroot.stop();
      xvfb.kill('SIGTERM');
      xroot.remove();
    }
  }
});
