// The look of the pages in the real launcher (test mode, against the
// services double): every text of the install band, the login card and the
// messages panel inside its box at the window's size and at a larger one;
// the login card stays put when the focus moves; a typed password outlives a
// network failure; Tab reaches the password of the add-account form; a
// picture that fails is hidden while the double's own pictures load; a layer
// shows the main page dimmed below it (window grabs read with ImageMagick).
//   node --experimental-websocket look_page_test.js <source dir> <launcher>
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { Root, waitFor, startServices, serviceControl } = require('../set/launcher');

const [source, launcher] = process.argv.slice(2);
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

test.before(async () => {
  services = await startServices(source, path.join(root.dir, 'services'));
  const list = path.join(root.dir, 'services/files/wcx/vrblist.txt');
  fs.mkdirSync(path.dirname(list), { recursive: true });
  fs.writeFileSync(list, 'a;b;c;0;0;127.0.0.1:9101;2;清风明月;蝶恋花;201;0;0;500;x;;0\n');
  root.writeSettings('[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\n');
  cdp = await root.start(['--url=' + MAIN], { QM_SERVICE_HOSTS: services.address, QM_SERVICE_CA_FILE: services.ca });
  await cdp.send('Runtime.enable');
  await cdp.send('Page.enable');
  await cdp.waitEval('!!window.mainReady', 60000, 'the main page ready');
  // Offscreen the engine does not run transitions: layers show at once.
  await cdp.eval("(function(){ var s = document.createElement('style'); s.textContent = '.layer-frame { transition: none !important; }'; document.head.appendChild(s); return 1; })()");
});
test.after(async () => {
  if (root.child) await root.stop();
  if (services) services.child.kill('SIGTERM');
  root.remove();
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

test('the login card fits at both sizes and stays put when the focus moves; a network failure keeps the password', async () => {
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

test('Tab in the add-account form goes from the account to the password', async () => {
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
