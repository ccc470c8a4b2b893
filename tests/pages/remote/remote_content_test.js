// Remote content aimed at the page layer itself, in the real launcher
// (offscreen, test mode) against the services double: news fragments whose
// elements name the launcher's own actions and close buttons, notices with
// pictures, inline style and an image map on an unrouted host, and a remote
// main-page style sheet with an escaped import and rules that hide the
// launcher. Nothing of it may run, fetch beyond the service hosts, navigate
// or change the launcher's own layout. The unrouted host is a recorder of
// this test on loopback, so a fault shows as a hit there and never leaves
// the machine.
//   node --experimental-websocket remote_content_test.js <source dir> <launcher>
'use strict';
const { test } = require('../kit/cases');
const assert = require('node:assert');
const fs = require('fs');
const http = require('http');
const path = require('path');
const { Root, sleep, startServices, serviceControl, keepLauncherState } = require('../kit/launcher');

const [source, launcher] = process.argv.slice(2);
const MAIN = 'http://quill-marsh/ui/html/main.html';

if (!fs.existsSync(launcher)) {
  test('launcher built', { skip: 'launcher not built' }, () => {});
  return;
}

const root = new Root(launcher);
let services, cdp, foreign, foreignUrl;
keepLauncherState(test, root, { cdp: () => cdp, services: () => services });
const hits = [];          // every request the unrouted host got
const seen = [];          // every address the page asked for (DevTools)
const control = (method, route, body) => serviceControl(services, method, route, body);
const requests = async () => JSON.parse(await control('GET', '/_log')).requests;
const routed = new Set([...fs.readFileSync(path.join(source, 'ui/lua/init.lua'), 'utf8')
  .matchAll(/"([a-z0-9-]+\.quill-marsh\.example)"/g)].map((m) => m[1]));

// An address the page may load: its own origin, data/blob/about, or https on
// a service host the launcher routes.
function allowed(u) {
  let url;
  try { url = new URL(u); } catch (e) { return false; }
  if (['data:', 'blob:', 'about:'].includes(url.protocol)) return true;
  if (url.protocol === 'http:' && ['quill-marsh', 'quill-marsh-cache'].includes(url.hostname)) return true;
  return url.protocol === 'https:' && routed.has(url.hostname);
}

// Every action of the main page and the layer manager's hide become recorders.
const RECORD = `(function(){
  window.__ran = []; window.__opened = [];
  if (!window.__realEvents) {
    window.__realEvents = $.extend({}, uiEvents);
    Object.keys(uiEvents).forEach(function (k) { uiEvents[k] = function () { window.__ran.push(k); }; });
    window.__realHide = LayerManager.hide;
    LayerManager.hide = function (src) { window.__ran.push('hide:' + src); return window.__realHide.apply(this, arguments); };
  }
  util.shellExecute = function (verb, file) { window.__opened.push(String(file)); return $.Deferred().resolve(true).promise(); };
  delete window.__pwn; return 1; })()`;
const RESTORE = `(function(){ if (window.__realEvents) { $.extend(uiEvents, window.__realEvents); LayerManager.hide = window.__realHide;
  delete window.__realEvents; } return 1; })()`;

// What the remote content under a selector still holds: attributes off the
// allow-list (the page's own markers aside), pictures, maps, styles.
const AUDIT = (sel, W) => `(function(W){
  var d = W.document, out = { attrs: [], imgs: [], maps: 0, styled: 0, remote: 0 };
  var allow = ${JSON.stringify(['href', 'src', 'alt', 'title', 'class', 'width', 'height', 'colspan', 'rowspan', 'align',
    'valign', 'dir', 'lang', 'start', 'reversed', 'scope', 'color', 'size'])};
  [].forEach.call(d.querySelectorAll(${JSON.stringify(sel)}), function (box) {
    ++out.remote;
    [].forEach.call(box.querySelectorAll('*'), function (e) {
      [].forEach.call(e.attributes, function (a) {
        // The page's own markers on remote nodes: statistics of news links, heading numbers of notices.
        var own = (a.name === 'data-gather' && /^URI:/.test(a.value)) || (a.name === 'data-toc' && /^[0-9]+$/.test(a.value));
        if (allow.indexOf(a.name) < 0 && !own) out.attrs.push(e.tagName + ' ' + a.name);
      });
      if (e.tagName === 'IMG') out.imgs.push(e.getAttribute('src'));
      if (/^(MAP|AREA|VIDEO)$/.test(e.tagName) || e.hasAttribute('usemap')) ++out.maps;
      if (e.hasAttribute('style')) ++out.styled;
    });
  });
  return out; })(${W || 'window'})`;

// Clicks, hovers and Enter on every element of the attack (class "act" and "far").
const POKE = (W) => `(function(W){ var $ = W.jQuery, n = 0;
  $(W.document).find('.act, .far, #far-link, area').each(function () {
    $(this).trigger('mouseenter').trigger('mouseover'); this.click(); ++n;
  });
  return n; })(${W || 'window'})`;

// The launcher's own parts: box, visibility and whether a click at their
// centre reaches them.
const LAYOUT = `(function(){
  var out = {};
  ['#top-bar', '#top-bar [data-action=bulletin]', '#top-bar [data-action=msg]', '#game-list', '#screen-kuob',
   '#screen-kuob .btn-action', '#screen-kuob .news-panel'].concat([].map.call(document.querySelectorAll('body > *'),
    function (e, i) { return 'body > :nth-child(' + (i + 1) + ')'; })).forEach(function (sel) {
    var e = document.querySelector(sel);
    if (!e) { out[sel] = null; return; }
    var r = e.getBoundingClientRect(), cs = getComputedStyle(e);
    var cx = r.left + r.width / 2, cy = r.top + r.height / 2, at = r.width && r.height ? document.elementFromPoint(cx, cy) : null;
    out[sel] = [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height), cs.visibility, cs.display,
                at ? (e === at || e.contains(at)) : null];
  });
  return out; })()`;
const resources = (W) => `[].map.call((${W || 'window'}).performance.getEntriesByType('resource'), function (e) { return e.name; })`;

async function noFetchBeyondServiceHosts(frames) {
  await sleep(500);
  assert.deepStrictEqual(hits, [], 'the unrouted host was asked');
  assert.deepStrictEqual(seen.filter((u) => !allowed(u)), [], 'the page asked beyond the service hosts');
  for (const W of ['window'].concat(frames || [])) {
    assert.deepStrictEqual((await cdp.eval(resources(W))).filter((u) => !allowed(u)), [], 'resource timing of ' + W);
  }
  for (const r of await requests()) assert.ok(routed.has(r.host), 'the double saw ' + r.host);
}

test.before(async () => {
  foreign = http.createServer((req, res) => { hits.push(req.url); res.writeHead(404); res.end(); });
  await new Promise((r) => foreign.listen(0, '127.0.0.1', r));
  foreignUrl = 'http://127.0.0.1:' + foreign.address().port;
  services = await startServices(source, path.join(root.dir, 'services'));
  root.writeSettings('[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\n');
  cdp = await root.start(['--url=' + MAIN], { QM_SERVICE_HOSTS: services.address, QM_SERVICE_CA_FILE: services.ca });
  cdp.listeners.push((m) => { if (m.method === 'Network.requestWillBeSent') seen.push(m.params.request.url); });
  await cdp.send('Network.enable');
  await cdp.send('Runtime.enable');
  await cdp.startupDone(60000, 'the main page ready');
  await control('POST', '/_news', { foreign: foreignUrl });
});
test.after(async () => {
  if (root.child) await root.stop();
  if (services) services.child.kill('SIGTERM');
  if (foreign) foreign.close();
  root.remove();
});

// The feeds as the file's start left them (normal, the attacks' host
// named) and the page's own actions back: each case that steers the feeds
// or records the actions puts them back this way when it ends, with the
// news of the screen it filled (`game`) loaded again from the normal feed.
function putBackFeeds(t, game) {
  t.after(async () => {
    await cdp.eval(RESTORE);
    await control('POST', '/_news', { reset: true, foreign: foreignUrl });
    if (game) await reloadNews(game);
  });
}

async function reloadNews(game) {
  const before = await cdp.eval(`$('#screen-${game} .news-carousel').data('newsSeq') || 0`);
  await cdp.eval(`util.dom.news.load1($('#screen-${game} .news-carousel'), { game: '${game}', retryDelay: 10 }); 1`);
  await cdp.waitEval(`(function(){ var $w = $('#screen-${game} .news-carousel');
    return $w.hasClass('loaded') && !$w.hasClass('loading') && $w.data('newsSeq') > ${before}; })()`, 20000, game + ' news loaded');
}

test("news naming the launcher's own actions: a click on them runs nothing, nothing is fetched off the service hosts", async (t) => {
  putBackFeeds(t, 'ku');
  await control('POST', '/_news', { news: 'attack' });
  await cdp.eval(RECORD);
  await reloadNews('ku');
  const a = await cdp.eval(AUDIT('#screen-ku .news-carousel [data-remote]'));
  assert.strictEqual(a.remote, 1);
  assert.deepStrictEqual(a.attrs, []);
  assert.deepStrictEqual(a.imgs, ['https://cdn.quill-marsh.example/ad/1.png']);
  assert.deepStrictEqual([a.maps, a.styled], [0, 0]);
  assert.strictEqual(await cdp.eval("$('#screen-ku .news-carousel .act').length"), 6);
  assert.ok(await cdp.eval(POKE()) >= 6);
  // Even with the page's own marker put back on it, an element inside the
  // remote content does not reach the page's handlers.
  await cdp.eval("$('#screen-ku .news-carousel .act').first().attr('data-action', 'exit')[0].click(); 1");
  await sleep(300);
  assert.deepStrictEqual(await cdp.eval('window.__ran'), []);
  assert.strictEqual(await cdp.eval('window.__pwn'), undefined);
  // The one link of the attack leaves through the outside-address rule only.
  assert.deepStrictEqual(await cdp.eval('window.__opened'), [foreignUrl + '/attack/link.html']);
  assert.strictEqual(await cdp.eval('location.href'), MAIN);
  // The page's own action buttons still act.
  await cdp.eval("$('#top-bar [data-action=feedback]')[0].click(); 1");
  assert.deepStrictEqual(await cdp.eval('window.__ran'), ['feedback']);
  await noFetchBeyondServiceHosts();
  await cdp.eval(RESTORE);
  await control('POST', '/_news', { news: 'normal' });
  await reloadNews('ku');
});

test('notices: pictures only from the service hosts, no image map, links only to the system browser', async (t) => {
  putBackFeeds(t);
  await control('POST', '/_news', { bulletin: 'attack' });
  await cdp.eval(RECORD);
  const F = "document.querySelector('iframe[data-layer=\"bulletin\"]')";
  const W = `${F}.contentWindow`;
  await cdp.eval("LayerManager.show('../html/bulletin.html'); 1");
  await cdp.waitEval(`(function(){ var f = ${F}; if (!f || !f.contentWindow.jQuery) return false;
    return f.contentWindow.jQuery('.bulletin-notice h2').text() === '公告'; })()`, 30000, 'the attack notice');
  const a = await cdp.eval(AUDIT('.bulletin-notice [data-remote]', W));
  assert.strictEqual(a.remote, 1);
  assert.deepStrictEqual(a.attrs, []);
  assert.deepStrictEqual(a.imgs, ['https://cdn.quill-marsh.example/ad/1.png']);
  assert.deepStrictEqual([a.maps, a.styled], [0, 0]);
  // The table of contents still reads the notice's headings.
  assert.deepStrictEqual(await cdp.eval(`${W}.jQuery('.bulletin-toc li').map(function(){ return this.textContent; }).get()`), ['1 公告', '1.1 小节']);
  // The picture that stays is drawn; the close button inside the notice
  // does not close the layer; the links open outside, the layer stays put.
  await cdp.waitEval(`${W}.document.querySelector('.bulletin-notice img').complete`, 10000, 'the notice picture');
  await cdp.eval(`${W}.util.shellExecute = function (v, f) { window.__opened.push('frame:' + f); return ${W}.jQuery.Deferred().resolve(true).promise(); }; 1`);
  await cdp.eval(POKE(W));
  await cdp.eval(`${W}.jQuery('.bulletin-more')[0].click(); 1`);
  await sleep(300);
  assert.deepStrictEqual(await cdp.eval('window.__ran'), []);
  assert.ok(await cdp.eval(`!!${F} && ${W}.location.href.indexOf('/ui/html/bulletin.html') > 0`));
  assert.deepStrictEqual(await cdp.eval('window.__opened'), ['frame:' + foreignUrl + '/attack/link.html', 'frame:' + foreignUrl + '/attack/more.html']);
  assert.strictEqual(await cdp.eval(`[window.__pwn, ${W}.__pwn].join('')`), '');
  await noFetchBeyondServiceHosts([W]);
  await cdp.eval(`${W}.jQuery('.layer-bar .layer-close')[0].click(); 1`);
  await cdp.waitEval(`!${F}`, 10000, 'the notices closed');
  await cdp.eval(RESTORE);
  await control('POST', '/_news', { bulletin: 'normal' });
});

test("the remote main page's style sheet: no import, only rules under its own box, layout unchanged", async (t) => {
  putBackFeeds(t, 'kuob');
  await cdp.waitEval('!Keyboard.locked', 5000, 'the keyboard lock');
  await cdp.eval("Game.slideTo('kuob')");
  await cdp.waitEval("Game.getCurrent() === 'kuob' && !Keyboard.locked", 10000, 'kuob shown');
  await sleep(600);
  const before = await cdp.eval(LAYOUT);
  assert.ok(before['#top-bar'] && before['#top-bar'][4] === 'visible');
  await control('POST', '/_news', { main: 'attack' });
  await cdp.eval(RECORD);
  await reloadNews('kuob');
  const css = await cdp.eval("$('#screen-kuob .news-carousel style.vrb-remote-css').text()");
  const scope = '#screen-kuob .news-carousel .remote-main';
  const own = scope + '{position:relative;overflow:hidden;contain:paint}';
  assert.strictEqual(css.split('\n')[0], own);
  for (const rule of css.split('\n').slice(1)) {
    const sel = /^@/.test(rule) ? rule.replace(/^[^{]*\{/, '').split('{')[0] : rule.split('{')[0];
    for (const s of sel.split(',')) assert.ok(s.trim().startsWith(scope + ' '), rule);
  }
  assert.doesNotMatch(css.replace(/!important/g, ''), /import|127\.0\.0\.1|font-face|keyframes|--pic|var\(|image-set/i);
  assert.match(css, /\.text-box \.title \{ color: rgb\(255, 204, 0\); \}|\.text-box \.title\{color:rgb\(255, 204, 0\)\}/);
  // What is kept still works inside the box.
  assert.strictEqual(await cdp.eval("getComputedStyle($('#screen-kuob .remote-main .title')[0]).color"), 'rgb(255, 204, 0)');
  assert.strictEqual(await cdp.eval("getComputedStyle($('#screen-kuob .remote-main .title')[0]).fontWeight"), '700');
  const a = await cdp.eval(AUDIT('#screen-kuob .news-carousel [data-remote]'));
  assert.deepStrictEqual([a.attrs, a.imgs.filter((s) => !allowed(s)), a.maps, a.styled], [[], [], 0, 0]);
  await sleep(300);
  assert.deepStrictEqual(await cdp.eval(LAYOUT), before);
  await cdp.eval(POKE());
  await sleep(300);
  assert.deepStrictEqual(await cdp.eval('window.__ran'), []);
  assert.strictEqual(await cdp.eval('window.__pwn'), undefined);
  await noFetchBeyondServiceHosts();
  await cdp.eval(RESTORE);
  await control('POST', '/_news', { main: 'normal' });
});

test('the style allow-list on its own (a table through the engine)', async () => {
  const S = '#s .box';
  const rows = [
    // remote style, what must be in the result, what must not
    ['@\\69mport url(http://127.0.0.1:9/a.css); .a{color:red}', [`${S} .a { color: red; }`], ['import', '127.0.0.1']],
    ['@import "x.css"; .a{color:red}', [`${S} .a { color: red; }`], ['import']],
    ['body>*:not(.x){visibility:hidden}', [`${S} body > :not(.x)`], []],
    ['.a, :is(.b, .c) .d, [title="x,y"]{margin:1px}', [`${S} .a, ${S} :is(.b, .c) .d, ${S} [title="x,y"]`], []],
    ['.a{background:url(https://cdn.quill-marsh.example/p.png)}', ['url("https://cdn.quill-marsh.example/p.png")'], []],
    ['.a{background:url(http://cdn.quill-marsh.example/p.png);color:red}', [`${S} .a {`, 'color: red;'], ['url(']],
    ['.a{background:url(https://cdn.quill-marsh.example.evil/p.png)}', [], ['url(']],
    ['.a{--x:url(http://127.0.0.1:9/v.png);background:var(--x)}', [], ['--x', 'var(']],
    ['.a{background-image:-webkit-image-set("http://127.0.0.1:9/s.png" 1x)}', [], ['image-set']],
    ['@font-face{font-family:f;src:url(https://cdn.quill-marsh.example/f.woff)} @keyframes k{to{opacity:0}}', [], ['font-face', 'keyframes']],
    ['@media (min-width: 1px){.a{color:red}} @supports (display:grid){.b{display:grid}}',
      [`@media (min-width: 1px) {\n  ${S} .a { color: red; }`, `${S} .b { display: grid; }`], []],
    ['</style><script>top.__pwn=1</script>.a{color:red}', [], ['script']],
    ['', [], []]
  ];
  for (const [text, want, not] of rows) {
    const got = await cdp.eval(`(function(){ var s = new CSSStyleSheet(); s.replaceSync(util.remote.css(${JSON.stringify(text)}, ${JSON.stringify(S)}));
      return [].map.call(s.cssRules, function (r) { return r.cssText; }).join('\\n'); })()`);
    for (const w of want) assert.ok(got.includes(w), text + ' -> ' + got);
    for (const n of not) assert.ok(!got.includes(n), text + ' -> ' + got);
  }
  // No scope, no style.
  assert.strictEqual(await cdp.eval("util.remote.css('.a{color:red}', '')"), '');
});

test('the markup allow-list on its own (a table through the engine)', async () => {
  const rows = [
    ['<p data-action="exit" id="top-bar" name="x" style="color:red" class="c">t</p>', '<p class="c">t</p>'],
    ['<img src="https://cdn.quill-marsh.example/a.png" usemap="#m"><map name="m"><area href="https://www.quill-marsh.example/"></map>',
      '<img src="https://cdn.quill-marsh.example/a.png">'],
    ['<img src="http://127.0.0.1:9/a.png" alt="x">t', 't'],
    ['<img src="https://www.quill-marsh.example.evil/a.png">', ''],
    ['<a href="//www.quill-marsh.example/n" target="_top" ping="http://127.0.0.1:9/">n</a>', '<a href="http://www.quill-marsh.example/n">n</a>'],
    ['<a href="javascript:top.__pwn=1">j</a><a href="file:///etc/passwd">f</a>', '<a>j</a><a>f</a>'],
    ['<script>top.__pwn=1</script><template><b>t</b></template>x', 'x'],
    ['<svg><image href="http://127.0.0.1:9/s.png"/></svg><math><mi>m</mi></math>t', 't'],
    ['<div background="http://127.0.0.1:9/b.png"><table background="x"><tr><td>c</td></tr></table></div>',
      '<div><table><tbody><tr><td>c</td></tr></tbody></table></div>'],
    ['<button data-close="1" class="layer-close">x</button><input value="y">', 'x']
  ];
  for (const [html, want] of rows) {
    assert.strictEqual(await cdp.eval(`util.remote.html(${JSON.stringify(html)})`), want, html);
  }
  assert.strictEqual(await cdp.eval('window.__pwn'), undefined);
  assert.deepStrictEqual(hits, []);
});
