// The news carousels of the main page's game screens, the notice date and the
// user messages, in the real launcher (offscreen, test mode) against the
// services double: carousels filled from the news fragments and advertisement
// lists, hostile news, lists and messages inert (nothing runs, nothing opens,
// nothing reaches the bridge, nothing is fetched beyond loopback), the message
// visibility rules, the text cutting, retries of a failing news address, the
// panel's states from the first frame on, the first scan and the first-use
// guide of a machine without a game folder.
//   node --experimental-websocket news_page_test.js <source dir> <launcher>
'use strict';
const { test } = require('../kit/cases');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { Root, sleep, startServices, serviceControl, keepLauncherState } = require('../kit/launcher');

const [source, launcher] = process.argv.slice(2);
const MAIN = 'http://quill-marsh/ui/html/main.html';

if (!fs.existsSync(launcher)) {
  test('launcher built', { skip: 'launcher not built' }, () => {});
  return;
}

const root = new Root(launcher);
let services, cdp;
let startGuide; // what the start showed of its first-use guide
keepLauncherState(test, root, { cdp: () => cdp, services: () => services });
const seen = [];          // every address the page asked for, from the DevTools protocol

const control = (method, route, body) => serviceControl(services, method, route, body);
const requests = async (keep) => JSON.parse(await control('GET', '/_log')).requests.filter(keep);

// Records what reaches the system browser and the bridge from now on; the
// system browser is a recorder (nothing is really opened).
const RECORD = `(function(){
  window.__opened = []; window.__bridge = []; window.__gathers = [];
  if (!window.__realShell) window.__realShell = util.shellExecute;
  util.shellExecute = function (verb, file) { window.__opened.push(String(file)); return $.Deferred().resolve(true).promise(); };
  if (!window.__realQuery) {
    window.__realQuery = window.cefQuery;
    window.cefQuery = function (o) { window.__bridge.push(String(o && o.request)); return window.__realQuery.apply(this, arguments); };
  }
  if (!window.__realAddOne) {
    window.__realAddOne = Gather.addOne;
    Gather.addOne = function (k, t) { window.__gathers.push(k + '|' + (t === undefined ? '' : t)); return window.__realAddOne.apply(this, arguments); };
  }
  delete window.__pwn; return 1; })()`;

// Every element and attribute under a selector that could run or fetch.
const AUDIT = (sel) => `(function(){
  var out = { bad: [], attrs: [], hrefs: [], srcs: [] };
  var root = document.querySelector(${JSON.stringify(sel)});
  if (!root) return null;
  [].forEach.call(root.querySelectorAll('script,iframe,frame,object,embed,form,svg,base,meta,link,template,input,button'), function (e) { out.bad.push(e.tagName); });
  [].forEach.call(root.querySelectorAll('*'), function (e) {
    [].forEach.call(e.attributes, function (a) {
      if (/^on/i.test(a.name) || a.name === 'style' || a.name === 'srcset' || /javascript:|file:|data:/i.test(a.value)) out.attrs.push(e.tagName + ' ' + a.name + '=' + a.value);
      if (a.name === 'href') out.hrefs.push(a.value);
      if (a.name === 'src' || a.name === 'data-src') out.srcs.push(a.value);
    });
  });
  return out; })()`;

async function loaded(game, before) {
  return cdp.waitEval(`(function(){ var $w = $('#screen-${game} .news-carousel');
    return $w.hasClass('loaded') && !$w.hasClass('loading') && $w.data('newsSeq') > ${before || 0}; })()`, 20000, game + ' news loaded');
}
const seq = (game) => cdp.eval(`$('#screen-${game} .news-carousel').data('newsSeq') || 0`);
async function reload(game, opt) {
  const before = await seq(game);
  await cdp.eval(`util.dom.news.load1($('#screen-${game} .news-carousel'), ${JSON.stringify(opt || { game })}); 1`);
  return before;
}

// The double's feeds back to their own and the news of the screen a case
// filled from steered feeds (`game`) loaded again from them, when the case
// ends: the other cases read the screens' normal news.
function putBackNews(t, game) {
  t.after(async () => {
    await control('POST', '/_news', { reset: true });
    await loaded(game, await reload(game));
  });
}

const PROMPT_PAGE = `<!DOCTYPE html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>VRB游戏平台 - 资讯</title><link rel="icon" href="data:,">
<script src="../js/lib/jquery-2.1.0.min.js"></script><script src="../js/lib/purify.min.js"></script>
<script src="../js/ui-source.js"></script><script>var game = 'ku';</script><script src="../js/prompt.js"></script></head>
<body class="beforeenter"><button class="layer-close">×</button><div class="version-box"><span class="text-gradient"></span></div>
<div class="left-box" url="https://www.quill-marsh.example/vrb/news/ku.html" url-fz="https://fz.quill-marsh.example/api/ad/list?pos=1001,1002">
<div class="slide-box"></div><ul class="slide-dots"></ul><div class="news-box"></div></div>
<button class="mute-video hidden"></button><div class="function-box"><a href="https://www.quill-marsh.example/help.html">帮助</a><a href="#">无</a></div>
</body></html>`;

// Per animation frame, from the page's start until the main game's news
// have loaded: whether its panel shows the loading state, the empty state,
// and the loaded news.
const FIRST_FRAMES = `(function(){
  if (window.__newsFrames || window.top !== window) return true;
  var frames = window.__newsFrames = [];
  var on = function (e) { return !!e && getComputedStyle(e).display !== 'none'; };
  (function frame() {
    var p = document.querySelector('#screen-ku .news-panel'), loaded = !!(p && p.querySelector('.news-carousel.loaded'));
    if (p) frames.push([on(p.querySelector('.news-wait')), on(p.querySelector('.news-empty')), loaded]);
    if (!loaded && !window.__newsFramesEnd && frames.length < 5000) requestAnimationFrame(frame);
  })();
  return true; })()`;

test.before(async () => {
  services = await startServices(source, path.join(root.dir, 'services'));
  root.writeSettings('[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\n');
  // The main game's news page is not part of an edition: the publisher
  // supplies it, here as a loose file of the resource folder.
  const res = path.join(root.dir, 'res');
  fs.mkdirSync(path.join(res, 'ui/kuhtml'), { recursive: true });
  fs.writeFileSync(path.join(res, 'ui/kuhtml/prompt.html'), PROMPT_PAGE);
  // The main game's news come 4 s late at this start: its screen's panel
  // is watched from its first frame on (window.__newsFrames).
  await control('POST', '/_scenario', { path: '/vrb/news/ku.html', host: 'www.quill-marsh.example', mode: 'slow', delay: 4, times: 3 });
  cdp = await root.start(['--qm-resource-folder=' + res, '--url=' + MAIN],
    { QM_SERVICE_HOSTS: services.address, QM_SERVICE_CA_FILE: services.ca });
  // In this document and in any that replaces it, from its start.
  await cdp.send('Page.enable');
  await cdp.send('Page.addScriptToEvaluateOnNewDocument', { source: FIRST_FRAMES });
  await cdp.eval(FIRST_FRAMES);
  cdp.listeners.push((m) => {
    if (m.method === 'Network.requestWillBeSent') seen.push(m.params.request.url);
  });
  await cdp.send('Network.enable');
  await cdp.send('Runtime.enable');
  await cdp.startupDone(60000, 'the main page ready', { guides: true });
  // The start's own without-folder guide: what the start showed is kept for
  // its case, and the guide is closed so that every case starts from the
  // main page without a layer over it.
  await cdp.waitEval("!!document.querySelector('iframe[data-layer=\"guide\"]')", 30000, 'the guide layer');
  startGuide = await cdp.eval("({ shown: util.config.get('vrb.showUserGuide'), scans: $('.model.scan').length + $('.game-screen.scanning').length })");
  await cdp.eval("LayerManager.hide('../html/guide.html'); 1");
  await cdp.waitEval("!document.querySelector('iframe[data-layer=\"guide\"]')", 10000, 'the guide closed');
  // The late news were for this start only: once they are in, every case
  // gets its news at once.
  await loaded('ku');
  await control('DELETE', '/_scenario');
});
test.after(async () => {
  if (root.child) await root.stop();
  if (services) services.child.kill('SIGTERM');
  root.remove();
});

test('no game folder: one scan for every screen, then the without-folder guide once', async () => {
  // The guide came at the start (closed again before the cases), marked as
  // shown, with the scan over.
  assert.deepStrictEqual(startGuide, { shown: ',1', scans: 0 });
  // A second request of the same guide is not shown again.
  assert.strictEqual(await cdp.eval("util.dom.showGuide(Launcher.get('ku'), 'none')"), false);
  assert.strictEqual(await cdp.eval("!!document.querySelector('iframe[data-layer=\"guide\"]')"), false);
  // The local game scan ran once and is recorded with its time.
  await cdp.waitEval("/^\\[\\d+\\]/.test(util.config.get('vrb.scannedGame', ''))", 30000, 'the local game scan');
});

test('the first frames: the main game\'s news panel says its news are coming, never "no news", until they have loaded', async () => {
  const frames = await cdp.eval('window.__newsFramesEnd = true, __newsFrames');
  const before = frames.filter((f) => !f[2]);
  assert.ok(before.length > 0, 'no frame drawn before the news loaded');
  assert.deepStrictEqual(before.filter((f) => !f[0] || f[1]), [], 'a frame without the loading state, or with "no news"');
  // Loaded: neither state shows.
  assert.deepStrictEqual(await cdp.eval(`(function(){ var p = document.querySelector('#screen-ku .news-panel'),
    on = function (e) { return !!e && getComputedStyle(e).display !== 'none'; };
    return [on(p.querySelector('.news-wait')), on(p.querySelector('.news-empty'))]; })()`), [false, false]);
});

test('carousels are filled from the news fragments and advertisement lists of the double', async () => {
  await loaded('ku');
  const ku = await cdp.eval(`(function(){ var $w = $('#screen-ku .news-carousel');
    return { slides: $w.find('.slide-item').map(function(){ return $(this).attr('data-gather'); }).get(),
      imgs: $w.find('.slide-item img').map(function(){ return $(this).attr('src'); }).get(),
      dots: $w.find('.slide-dots li').length, running: !!$w.data('runner'),
      titles: $w.find('.text-box .title').map(function(){ return [$(this).text(), $(this).hasClass('long'), $(this).attr('href'), $(this).attr('data-gather')]; }).get(),
      sub: $w.find('.text-box .sub').first().html(), video: $w.attr('data-video'),
      empty: $('#screen-ku .news-empty').is(':visible'), refresh: Number(util.session.get('ku.newsRefresh')) }; })()`);
  assert.deepStrictEqual(ku.slides, ['URI:https://www.quill-marsh.example/act/1.html[1001,hotlink]',
    'URI:https://www.quill-marsh.example/#vrbreserve[1001,hotlink]', 'URI:https://www.quill-marsh.example/act/3.html[1002,hotlink]']);
  assert.strictEqual(ku.imgs.length, 3);
  assert.strictEqual(ku.dots, 3);
  assert.ok(ku.running);
  assert.deepStrictEqual(ku.titles, [
    '雾川新地图「晴岚谷」今日正式开放，快来探索吧', true, 'https://www.quill-marsh.example/news/1.html', 'URI:https://www.quill-marsh.example/news/1.html[news1,news]',
    '版本更新说明', false, 'http://www.quill-marsh.example/news/2.html', 'URI:http://www.quill-marsh.example/news/2.html[news1,news]']);
  assert.strictEqual(ku.sub, '<b>晴岚谷是雾川行迄今最大的一张地图，包含十二个</b>');
  assert.strictEqual(ku.video, 'https://cdn.quill-marsh.example/video/news.webm');
  assert.strictEqual(ku.empty, false);
  assert.ok(ku.refresh > Date.now() - 120000);
  // The advertisement list was fetched as text with its positions; the other screens loaded theirs.
  const ads = await requests((r) => r.host === 'fz.quill-marsh.example');
  assert.ok(ads.some((r) => r.path === '/api/ad/list' && r.args.pos === '1001,1002' && r.args.callback === 'qmNewsList'));
  assert.ok(ads.some((r) => r.args.pos === '2001,2002'));
  await loaded('kup');
  assert.strictEqual(await cdp.eval("$('#screen-kup .slide-item').length"), 2);
  await loaded('kutev');
  assert.strictEqual(await cdp.eval("$('#screen-kutev .slide-item').length + ':' + $('#screen-kutev .text-box .title').length"), '0:2');

  // Links go to the system browser; the reservation banner opens the server picker.
  const list = path.join(root.dir, 'services', 'files', 'wcx', 'vrblist.txt');
  fs.mkdirSync(path.dirname(list), { recursive: true });
  fs.writeFileSync(list, 'a;b;c;0;0;127.0.0.1:9001;2;演示一区;推荐区;101;0;0;5;x;;0\n');
  await cdp.eval(RECORD);
  await cdp.eval("$('#screen-ku .slide-item').eq(0).click(); $('#screen-ku .slide-item').eq(1).click(); $('#screen-ku .text-box .title').eq(1).click(); 1");
  assert.deepStrictEqual(await cdp.eval('window.__opened'), ['https://www.quill-marsh.example/act/1.html', 'http://www.quill-marsh.example/news/2.html']);
  assert.strictEqual(await cdp.eval("location.href"), MAIN);
  // The picker over the page, for the main game, with the list the double serves.
  const PICKER = "document.querySelector('iframe.server-frame')";
  await cdp.waitEval(`(function(){ var f = ${PICKER}; if (!f || !/\\/html\\/server\\.html\\?game=ku(&|$)/.test(f.src)) return false;
    var w = f.contentWindow; return !!(w.serverPage && w.serverPage.ready && w.jQuery && w.jQuery('.server-item[data-id=101]').length > 0); })()`, 60000, 'the server picker with its list')
    .catch(async (e) => { throw new Error(e.message + ' ' + await cdp.eval(`(function(){ var f = ${PICKER}; return JSON.stringify({ layers: $('iframe').map(function(){ return this.src; }).get(),
      state: f && f.contentWindow.jQuery ? f.contentWindow.jQuery('.server-state').attr('class') : null }); })()`)); });
  await cdp.eval(`LayerManager.hide(${PICKER}.src); 1`);
  await cdp.waitEval(`!${PICKER}`, 10000, 'the picker closed');
});

// ---- (gaps-i) the screen's own news controls -------------------------------
// The carousel's headlines as the screen shows them (the long one marked,
// the sub-headline cut to one line of 22 wide characters, each whole in its
// tooltip), then the screen's "更多": the news page opens inside the screen
// (its own headlines cut to 64 wide characters) and the carousel hides
// until the page's close button closes it.
test('the screen\'s headlines are cut with the whole text in the tooltip; its "更多" opens the news page inside the screen', async () => {
  const SUB = '晴岚谷是雾川行迄今最大的一张地图，包含十二个全新任务与三个隐藏区域，等你来发现。';
  const HEAD = '雾川新地图「晴岚谷」今日正式开放，快来探索吧';
  await loaded('ku');
  await cdp.waitEval('!Keyboard.locked', 5000, 'the keyboard lock');
  if (await cdp.eval('Game.getCurrent()') !== 'ku') assert.strictEqual(await cdp.eval("Game.slideTo('ku')"), true);
  const shown = await cdp.eval(`(function(){ var $w = $('#screen-ku .news-carousel'), $t = $w.find('.text-box .title').first(), $s = $w.find('.text-box .sub').first();
    return [$t.text(), $t.hasClass('long'), $t.attr('title'), $s.text(), $s.attr('title'), $s.find('b').length]; })()`);
  assert.deepStrictEqual(shown, [HEAD, true, HEAD, SUB.slice(0, 22), SUB, 1]);

  // The news page's fragment carries headlines of its own (a view box with
  // a text box): there the sub-headline is cut to one line of 64 wide characters.
  const PROMPT_HEAD = '雾川行年度资料片「云海之上」预约现已开启';
  const PROMPT_SUB = '本次更新' + '新增地图晴岚谷与十二个全新任务，修复若干已知问题，'.repeat(3) + '敬请期待。';
  await control('POST', '/_news', { news: 'prompt' });
  const PROMPT = `$('#screen-ku .screen-local iframe[data-layer="kuprompt"]')[0]`;
  try {
    await cdp.waitEval("$('#screen-ku .news-more').is(':visible')", 20000, 'the screen\'s "更多"');
    assert.strictEqual(await cdp.eval("$('#screen-ku .news-more').text()"), '更多');
    assert.ok(await cdp.eval("(function(){ $('#screen-ku .news-more')[0].click(); return true; })()"));
    await cdp.waitEval(`!!${PROMPT} && !!(${PROMPT}.contentWindow.PromptPage && ${PROMPT}.contentWindow.PromptPage.ready)`, 30000, 'the news page in the screen');
    assert.deepStrictEqual(await cdp.eval("[$('#screen-ku .news-carousel').hasClass('hidden'), LayerManager.find('kuprompt').$frame.closest('.game-screen').attr('id')]"),
      [true, 'screen-ku']);
    assert.deepStrictEqual(await cdp.eval(`${PROMPT}.contentWindow.jQuery('.slide-box .slide-item').map(function(){ return this.getAttribute('href'); }).get()`),
      ['https://www.quill-marsh.example/act/3.html']);
    const page = await cdp.eval(`(function ($) { var $t = $('.news-box .title').first(), $s = $('.news-box .sub').first();
      return [$t.text(), $t.hasClass('long'), $t.attr('title'), $s.html(), $s.attr('title')]; })(${PROMPT}.contentWindow.jQuery)`);
    assert.deepStrictEqual(page, [PROMPT_HEAD, true, PROMPT_HEAD, '<b>' + PROMPT_SUB.slice(0, 64) + '</b>', PROMPT_SUB]);
    await cdp.eval(`${PROMPT}.contentWindow.jQuery('.layer-close')[0].click(), 1`);
    await cdp.waitEval("!LayerManager.find('kuprompt') && !$('#screen-ku .news-carousel').hasClass('hidden')", 10000, 'the news page closed, the carousel back');
  } finally {
    await control('POST', '/_news', { reset: true });
  }
});

test('remote main mode: the style sheet is kept cleaned, the remote script never runs', async (t) => {
  putBackNews(t, 'kuob');
  await loaded('kuob');
  const r = await cdp.eval(`(function(){ var $w = $('#screen-kuob .news-carousel');
    return { title: $w.find('.remote-main .title').text(), css: $w.find('style.vrb-remote-css').text(),
             scripts: $w.find('script').length + document.querySelectorAll('#vrb-remote-js').length, pwn: window.__pwn }; })()`);
  assert.strictEqual(r.title, '远程主页新闻');
  // Read by the engine and put under the carousel's own remote box.
  assert.match(r.css, /^#screen-kuob \.news-carousel \.remote-main \.remote-main \.title\{color:rgb\(255, 204, 0\)\}/m);
  assert.doesNotMatch(r.css, /@import|203\.0\.113/);
  assert.strictEqual(r.scripts, 0);
  assert.strictEqual(r.pwn, undefined);
  assert.deepStrictEqual((await cdp.eval(AUDIT('#screen-kuob .news-carousel'))).attrs, []);
  // Without both parts the page is refused.
  await control('POST', '/_news', { main: 'nojs' });
  await cdp.eval(RECORD);
  const failed = await cdp.eval(`new Promise(function (res) { util.dom.news.load1($('#screen-kuob .news-carousel'), { game: 'kuob', retryDelay: 10 })
    .then(function () { res('loaded'); }, function (why, tries) { res(why + ':' + tries); }); })`, true);
  assert.strictEqual(failed, 'BAD_RESPONSE:4');
  await control('POST', '/_news', { reset: true });
});

test('hostile news and advertisement lists stay inert: nothing runs, opens, reaches the bridge or leaves loopback', async (t) => {
  putBackNews(t, 'ku');
  await control('POST', '/_news', { news: 'hostile', ads: 'hostile' });
  await cdp.eval(RECORD);
  await loaded('ku', await reload('ku'));
  const a = await cdp.eval(AUDIT('#screen-ku .news-carousel'));
  assert.deepStrictEqual(a.bad, []);
  assert.deepStrictEqual(a.attrs, []);
  for (const h of a.hrefs) assert.match(h, /^https?:\/\//);
  for (const s of a.srcs) assert.match(s, /^https:\/\/(www|cdn|fz)\.quill-marsh\.example\//);
  // The hostile banner title is text.
  assert.strictEqual(await cdp.eval("$('#screen-ku .slide-title').first().text()"), '<img src=x onerror="top.__pwn=\'ad-title\'">横幅');
  // Click and hover everything.
  await cdp.eval(`$('#screen-ku .news-content a, #screen-ku .news-content .sub').each(function () { $(this).trigger('mouseover'); this.click(); }); 1`);
  await sleep(400);
  assert.strictEqual(await cdp.eval('window.__pwn'), undefined);
  assert.deepStrictEqual(await cdp.eval('window.__opened'),
    ['https://www.quill-marsh.example/act/3.html', 'https://www.quill-marsh.example/news/ok.html']);
  const bridge = await cdp.eval('window.__bridge');
  assert.deepStrictEqual(bridge.filter((q) => /ShellExecute|bin\/sh|203\.0\.113|__pwn/.test(q)), []);
  assert.strictEqual(await cdp.eval('location.href'), MAIN);

  // A list with a statement after its call is not read; the text news still show.
  await control('POST', '/_news', { ads: 'trailing' });
  await cdp.eval(RECORD);
  await loaded('ku', await reload('ku'));
  assert.strictEqual(await cdp.eval("$('#screen-ku .slide-item').length"), 0);
  assert.ok((await cdp.eval('window.__gathers')).includes('loadNewsFail=ku|LOAD_FZ_LIST_FAIL'));
  assert.strictEqual(await cdp.eval('window.__pwn'), undefined);
  await control('POST', '/_news', { reset: true });
});

test('user messages: visible ones picked, hostile ones inert in the messages page, new ones counted in the header', async () => {
  await cdp.eval(RECORD);
  const list = await cdp.eval('new Promise(function (res) { util.dom.loadMsg2(function (l, n) { res([l, n]); }, function (t) { res(t); }); })', true);
  assert.strictEqual(list[1], 2);
  assert.deepStrictEqual(list[0].map((m) => [m.id, m.title, m.url, m.isNew]), [
    ['101', '欢迎使用', 'https://www.quill-marsh.example/msg/101.html', true],
    ['102', '<img src=x onerror="top.__pwn=\'msg-title\'">问卷', '', true]]);
  assert.doesNotMatch(list[0][1].content, /onerror|script|iframe|javascript:|203\.0\.113/);
  assert.strictEqual(await cdp.eval("$('#top-bar [data-action=msg] .msg-count').text()"), '2');
  const post = (await requests((r) => r.path === '/vrb/msg/api.php')).pop();
  assert.strictEqual(post.method, 'POST');
  assert.strictEqual(post.host, 'api.quill-marsh.example');

  await cdp.eval("$('#top-bar [data-action=msg]').click(); 1");
  const frame = "document.querySelector('iframe[data-layer=\"msg\"]')";
  await cdp.waitEval(`(function(){ var f = ${frame}; return !!(f && f.contentWindow.MsgPage && f.contentWindow.MsgPage.shown); })()`, 20000, 'the messages page');
  const inner = await cdp.eval(`(function(W){
    W.util.shellExecute = function (v, f) { window.__opened.push('frame:' + f); return W.jQuery.Deferred().resolve(true).promise(); };
    var q = W.cefQuery; W.cefQuery = function (o) { window.__bridge.push(String(o && o.request)); return q.apply(this, arguments); };
    var d = W.document, on = 0, bad = d.querySelectorAll('.msg-list script, .msg-list iframe, .msg-list img').length;
    [].forEach.call(d.querySelectorAll('.msg-list *'), function (e) { [].forEach.call(e.attributes, function (a) { if (/^on/i.test(a.name) || /javascript:/i.test(a.value)) ++on; }); });
    [].forEach.call(d.querySelectorAll('.msg-list a'), function (a) { a.click(); });
    return { titles: [].map.call(d.querySelectorAll('.msg-title'), function (t) { return t.textContent; }), bad: bad, on: on }; })(${frame}.contentWindow)`);
  assert.deepStrictEqual(inner, { titles: ['欢迎使用', '<img src=x onerror="top.__pwn=\'msg-title\'">问卷'], bad: 0, on: 0 });
  await sleep(300);
  assert.strictEqual(await cdp.eval(`[window.__pwn, ${frame}.contentWindow.__pwn].join('')`), '');
  assert.deepStrictEqual((await cdp.eval('window.__bridge')).filter((q) => /ShellExecute|__pwn/.test(q)), []);
  for (const o of await cdp.eval('window.__opened')) assert.match(o, /^frame:https:\/\/www\.quill-marsh\.example\/msg\/101\.html$/);
  // The page read them: the header count goes once it closes.
  assert.strictEqual(await cdp.eval("util.config.get('vrb.userMsg')"), '101,102');
  await cdp.eval("LayerManager.hide('../html/msg.html'); 1");
  assert.strictEqual(await cdp.eval("$('#top-bar .msg-count').hasClass('hidden')"), true);
});

test('message visibility rules through the messages service (a table)', async () => {
  const T = 1700000000;
  const msg = (id, f) => Object.assign({ id, title: 't' + id, content: 'c', msgType: 0, playerType: 0, showType: 0 }, f);
  await control('POST', '/_news', { messages: [
    msg('m1', { msgType: 1 }), msg('p2', { playerType: 2 }), msg('p3', { playerType: 3 }),
    msg('s2', { showType: 2 }), msg('s3', { showType: 3 }), msg('s4', { showType: 4 }),
    msg('w', { stime: T - 10, etime: T + 10 }), msg('early', { stime: T + 10 }), msg('late', { etime: T - 10 }), msg('plain', {})] });
  const rows = [
    // read ids, new user, inside, expected (at most five)
    ['', true, '', ['m1', 'p2', 's2', 'w', 'plain']],
    ['m1', true, '', ['p2', 's2', 'w', 'plain']],
    ['m1', false, '', ['p3', 's2', 'w', 'plain']],
    ['m1', false, 'zq', ['p3', 's3', 's4', 'w', 'plain']],
    ['m1', false, 'bq', ['p3', 's3', 's4', 'w', 'plain']],
    ['m1', false, 'ku', ['p3', 'w', 'plain']]
  ];
  for (const [read, isNew, inside, want] of rows) {
    const got = await cdp.eval(`new Promise(function (res) {
      util.config.set('vrb.userMsg', ${JSON.stringify(read)}); util.dom.$newUser = ${isNew};
      Launcher.vrbRunInGame = ${JSON.stringify(inside || null)}; util.session.set('npg.msgTimeStamp', ${T});
      util.dom.loadMsg2(function (l) { res(l.map(function (m) { return m.id + (m.isNew ? '' : '(read)'); })); }, function (t) { res(t); }); })`, true);
    assert.deepStrictEqual(got, want, JSON.stringify([read, isNew, inside]));
  }
  await cdp.eval('Launcher.vrbRunInGame = null; 1');
  // A broken answer is a failure with its type.
  await control('POST', '/_scenario', { path: '/vrb/msg/api.php', mode: 'fail', status: 200, body: 'not json', times: 1 });
  assert.strictEqual(await cdp.eval('new Promise(function (res) { util.dom.loadMsg2(function () { res("ok"); }, res); })', true), 'BAD_RESPONSE');
  await control('POST', '/_news', { reset: true });
});

test('text widths and cut lines (a table)', async () => {
  const rows = [
    ['abc', 3, 10, 1, '<b>abc</b>'],
    ['雾川行', 6, 2, 1, '<b>雾川</b>'],
    ['a雾川行', 7, 2, 1, '<b>a雾</b>'],
    ['雾川行雾川行', 12, 2, 2, '<b>雾川</b><b>行雾</b>'],
    ['ab<c>&', 6, 2, 2, '<b>ab&lt;c</b><b>&gt;&amp;</b>'],
    ['', 0, 5, 1, ''],
    ['雾', 2, 0, 1, '']
  ];
  for (const [text, width, len, lines, cut] of rows) {
    assert.strictEqual(await cdp.eval(`util.dom.news.getStrLen(${JSON.stringify(text)})`), width, text);
    assert.strictEqual(await cdp.eval(`util.dom.news.cutLine(${JSON.stringify(text)}, ${len}, ${lines})`), cut, text);
  }
});

test('a failing news address is retried three times, each failure recorded', async () => {
  await cdp.eval(RECORD);
  // The double's log stays whole (other cases read what the start asked):
  // the requests are counted from here.
  const asked = async () => (await requests((r) => r.path === '/vrb/news/kutev.html')).length;
  const askedBefore = await asked();
  await control('POST', '/_scenario', { path: '/vrb/news/kutev.html', host: 'www.quill-marsh.example', mode: 'fail', status: 503, times: 10 });
  const r = await cdp.eval(`new Promise(function (res) { util.dom.news.load1($('#screen-kutev .news-carousel'), { game: 'kutev', retryDelay: 20 })
    .then(function () { res('loaded'); }, function (why, tries) { res(why + ':' + tries); }); })`, true);
  assert.strictEqual(r, 'error:4');
  assert.strictEqual(await asked() - askedBefore, 4);
  assert.deepStrictEqual((await cdp.eval('window.__gathers')).filter((g) => /^loadNewsFail=kutev/.test(g)), Array(4).fill('loadNewsFail=kutev|error'));
  // Two failures, then the news load.
  await control('DELETE', '/_scenario');
  await control('POST', '/_scenario', { path: '/vrb/news/kutev.html', host: 'www.quill-marsh.example', mode: 'fail', status: 503, times: 2 });
  await cdp.eval(RECORD);
  const ok = await cdp.eval(`new Promise(function (res) { util.dom.news.load1($('#screen-kutev .news-carousel'), { game: 'kutev', retryDelay: 20 })
    .then(function (tries) { res('loaded:' + tries); }, function (why, tries) { res(why + ':' + tries); }); })`, true);
  assert.strictEqual(ok, 'loaded:3');
  assert.strictEqual((await cdp.eval('window.__gathers')).filter((g) => /^loadNewsFail=kutev/.test(g)).length, 2);
  await control('DELETE', '/_scenario');
});

test('a new screen\'s news panel: the loading state until its first load ends, "no news" only once that load failed', async () => {
  // The mini client's screen, added as a scan adds it, while its news
  // address fails every time.
  await control('POST', '/_scenario', { path: '/vrb/news/ku.html', host: 'www.quill-marsh.example', mode: 'fail', status: 503, times: 20 });
  // (The screen is not the current one: each state's own display is read.)
  const shown = `(function(){ var $p = $('#screen-kumini .news-panel'), on = function (e) { return !!e && getComputedStyle(e).display !== 'none'; };
    return [on($p.find('.news-wait')[0]), on($p.find('.news-empty')[0])]; })()`;
  try {
    assert.deepStrictEqual(await cdp.eval(`(function(){ Game.checkAndAdd('kumini'); return ${shown}; })()`), [true, false], 'as the screen is made');
    // Its retries end in the failure: the empty state, the loading one gone.
    await cdp.waitEval(`$('#screen-kumini .news-carousel').hasClass('failed')`, 30000, 'the news load failed');
    assert.deepStrictEqual(await cdp.eval(shown), [false, true]);
  } finally {
    await control('DELETE', '/_scenario');
    await cdp.eval("Game.checkAndDelete('kumini'); 1");
  }
});

test('switching games reloads only news older than the refresh rate', async () => {
  const slide = async (code) => {
    await cdp.waitEval('!Keyboard.locked', 5000, 'the keyboard lock');
    assert.strictEqual(await cdp.eval(`Game.slideTo(${JSON.stringify(code)})`), true);
  };
  const before = await seq('kup');
  await cdp.eval("util.session.set('kup.newsRefresh', Date.now()); 1");
  await slide('kup');
  await sleep(300);
  assert.strictEqual(await seq('kup'), before);
  await slide('ku');
  await cdp.eval("util.session.set('kup.newsRefresh', Date.now() - 1801 * 1000); 1");
  await slide('kup');
  await loaded('kup', before);
  assert.ok(Number(await cdp.eval("util.session.get('kup.newsRefresh')")) > Date.now() - 60000);
  await slide('ku');
});

test('news pages: the second position and the view boxes; expanding the news hides the carousel until the page closes', async () => {
  const r = await cdp.eval(`new Promise(function (res) {
    var $box = $('<div id="news2-box"></div>').attr('url', 'https://www.quill-marsh.example/vrb/news/ku.html')
      .attr('url-fz', 'https://fz.quill-marsh.example/api/ad/list?pos=1001,1002').attr('data-game', 'ku').appendTo(document.body);
    util.dom.news.load2($box).then(function ($c) {
      res({ slides: $c.find('.slide-item').map(function(){ return $(this).attr('href'); }).get(), view: $c.find('.view-box').text() });
      $box.remove();
    }, function (why) { res(why); }); })`, true);
  assert.deepStrictEqual(r, { slides: ['https://www.quill-marsh.example/act/3.html'], view: '活动周末双倍经验' });

  await cdp.waitEval("Game.getCurrent() === 'ku'", 5000, 'the main game shown');
  // The screen's "更多" (action "prompt"), shown once the edition's news page is known to be served.
  await cdp.waitEval("!$('#screen-ku .news-more').hasClass('hidden')", 30000, 'the "更多" link');
  assert.strictEqual(await cdp.eval("$('#screen-ku .news-more').attr('data-action')"), 'prompt');
  await cdp.eval("$('#screen-ku .news-more')[0].click(); 1");
  const open = await cdp.eval(`({ hidden: $('#screen-ku .news-carousel').hasClass('hidden'), layer: !!LayerManager.find('kuprompt'),
    inScreen: $('#screen-ku .screen-local iframe[data-layer="kuprompt"]').length })`);
  assert.deepStrictEqual(open, { hidden: true, layer: true, inScreen: 1 });
  // The news page fills itself from the cleaned fragment.
  const PROMPT = `$('#screen-ku .screen-local iframe[data-layer="kuprompt"]')[0].contentWindow`;
  await cdp.waitEval(`!!(${PROMPT}.PromptPage && ${PROMPT}.PromptPage.ready)`, 30000, 'the news page filled');
  const page = await cdp.eval(`(function (W) { var $ = W.jQuery; return {
    body: W.document.body.className.split(' ').filter(function (c) { return c === 'ku' || c === 'beforeenter'; }).join(' '), slides: $('.slide-box .slide-item').map(function(){ return $(this).attr('href'); }).get(),
    links: $('.function-box a').map(function(){ return [[$(this).hasClass('audio-btn'), $(this).attr('data-gather') || '']]; }).get() }; })(${PROMPT})`);
  assert.deepStrictEqual(page, { body: 'ku', slides: ['https://www.quill-marsh.example/act/3.html'],
    links: [[true, 'URI:https://www.quill-marsh.example/help.html'], [true, '']] });
  await cdp.eval(`${PROMPT}.jQuery('.layer-close').click(), 1`);
  await cdp.waitEval("!LayerManager.find('kuprompt')", 10000, 'the news page closed');
  assert.strictEqual(await cdp.eval("$('#screen-ku .news-carousel').hasClass('hidden') || !!LayerManager.find('kuprompt')"), false);
});

test('several found folders: one choice list per game, the folders as text', async () => {
  await cdp.eval("util.dom.chooseHome('kup', ['D:\\\\<img src=x onerror=top.__pwn=1>\\\\', 'E:\\\\Games\\\\'], null); util.dom.chooseHome('kup', ['F:\\\\', 'G:\\\\'], null); 1");
  const r = await cdp.eval(`({ lists: $('.model input[name="home-kup"]').length, labels: $('.model .model-inputs label span').map(function(){ return $(this).text(); }).get(),
    imgs: $('.model img').length, text: $('.model .model-body').text().slice(0, 20) })`);
  assert.deepStrictEqual(r, { lists: 2, labels: ['D:\\<img src=x onerror=top.__pwn=1>\\', 'E:\\Games\\'], imgs: 0, text: '检测到您的本地目录中有多个遇见雾川行客户' });
  await cdp.eval("$('.model .model-buttons [data-type=cancel]').click(); 1");
  assert.strictEqual(await cdp.eval("$('.model').length"), 0);
  assert.strictEqual(await cdp.eval('window.__pwn'), undefined);
});

test('the notice date comes from the version address', async () => {
  assert.strictEqual(await cdp.eval("new Promise(function (res) { util.dom.news.getBulletinDate('ku', res).fail(res); })", true), '20240501');
  await control('POST', '/_news', { version: '({"other":1});' });
  assert.strictEqual(await cdp.eval("new Promise(function (res) { util.dom.news.getBulletinDate('ku', res).fail(res); })", true), 'DATA_NOT_FOUND');
  await control('POST', '/_news', { version: 'garbage' });
  assert.strictEqual(await cdp.eval("new Promise(function (res) { util.dom.news.getBulletinDate('ku', res).fail(res); })", true), 'BAD_RESPONSE');
  const post = (await requests((r) => r.path === '/vrb/wcx/launcher_version.js')).pop();
  assert.strictEqual(post.method, 'POST');
  await control('POST', '/_news', { reset: true });
});

test('every request of the page stayed on loopback', async () => {
  // The service names the launcher routes to the double itself; any other
  // name would be looked up on the network.
  const routed = new Set([...fs.readFileSync(path.join(source, 'ui/lua/init.lua'), 'utf8')
    .matchAll(/"([a-z0-9-]+\.quill-marsh\.example)"/g)].map((m) => m[1]));
  assert.ok(routed.has('fz.quill-marsh.example') && routed.has('www.quill-marsh.example'));
  assert.ok(seen.length > 0);
  const outside = seen.filter((u) => {
    let url;
    try { url = new URL(u); } catch (e) { return true; }
    if (['data:', 'blob:', 'about:'].includes(url.protocol)) return false;
    if (url.protocol === 'http:' && ['quill-marsh', 'quill-marsh-cache'].includes(url.hostname)) return false;
    if (url.protocol === 'https:' && routed.has(url.hostname)) return false;
    return !/^127\.\d+\.\d+\.\d+$/.test(url.hostname);
  });
  assert.deepStrictEqual(outside, []);
  assert.ok(seen.some((u) => u.startsWith('https://www.quill-marsh.example/vrb/news/ku.html')));
  assert.ok(seen.some((u) => u.startsWith('https://fz.quill-marsh.example/api/ad/list')));
  // The double saw only the service names it routes.
  for (const r of await requests(() => true)) assert.ok(routed.has(r.host) || /^127\./.test(r.host), r.host);
});
