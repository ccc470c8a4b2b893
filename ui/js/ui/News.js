/*
 * News, notices and user messages of the page services (`util.dom.news`,
 * `util.dom.expandNews`, `util.dom.loadMsg2`) and their wiring on the main
 * page.
 *
 * Everything that comes from the publisher's servers is untrusted: HTML is
 * parsed in an inert document, sanitised by DOMPurify and scrubbed (only
 * http(s) links, pictures and videos only from the publisher's service hosts,
 * no inline style) before a node of it is adopted into a page; remote script
 * never runs; the advertisement list is read as text and only the JSON inside
 * its callback wrapper is parsed; texts are inserted as text.
 */
(function (window) {
  'use strict';
  var util = window.util;
  var $ = window.jQuery;
  var top = (function () { try { return window.top.util ? window.top : window; } catch (e) { return window; } })();
  var dom = util.dom = util.dom || {};

  var SITE = 'https://www.quill-marsh.example';
  var FZ = 'https://fz.quill-marsh.example';
  var TIMEOUT = 30000;
  var NEWS_RETRIES = 3;

  util.MSG_NUM = util.MSG_NUM || 5;
  util.NEWS_UPDATE_RATE = util.NEWS_UPDATE_RATE || 1800;

  var kit = dom.$kit, cfg = kit.cfg, sess = kit.sess, gather = kit.gather, apiUrl = kit.apiUrl;
  function later(fn, ms) { return window.setTimeout(fn, ms); }

  // ---- remote text made safe ------------------------------------------------
  // One allow-list for every remote text (`util.remote`, RemoteContent.js): links http(s)
  // only, pictures only from the service hosts, no data-*, id or style.
  var webLink = dom.outsideAddress;
  var mediaLink = util.remote.media;
  var cleanFragment = util.remote.fragment, cleanHtml = util.remote.html, cleanDoc = util.remote.doc;
  // A clean fragment (or part of one) as nodes of this page.
  function adopt(node) { return document.importNode(node, true); }
  // JSONP text read as data: "name(" + JSON + ")" with an optional ";".
  // Anything else around the JSON (more statements) makes it unreadable.
  function parseJsonp(text) {
    var m = /^\s*(?:\/\*\*\/\s*)?[A-Za-z_$][\w$.]*\s*\(([\s\S]*)\)\s*;?\s*$/.exec(String(text || ''));
    if (!m) return null;
    try { return JSON.parse(m[1]); } catch (e) { return null; }
  }
  dom.$safe = { webLink: webLink, mediaLink: mediaLink, cleanFragment: cleanFragment, cleanHtml: cleanHtml,
                parseJsonp: parseJsonp };

  function getText(url, type, data) {
    return $.ajax({ url: url, type: type || 'GET', dataType: 'text', timeout: TIMEOUT, data: data,
                    cache: type === 'POST' ? undefined : false });
  }
  // Opens an address in the system browser (http and https only).
  var openLink = dom.openOutside;

  // ---- news texts ----------------------------------------------------------
  var news = dom.news = dom.news || {};
  // The width of a text: 1 for a character with a code up to 255, else 2.
  news.getStrLen = function (text) {
    text = String(text === undefined || text === null ? '' : text);
    var n = 0;
    for (var i = 0; i < text.length; ++i) n += text.charCodeAt(i) > 255 ? 2 : 1;
    return n;
  };
  // Cuts a text into at most `lines` lines of `len` wide characters (2 x len
  // in width); each line in bold. The result is markup, its text escaped.
  news.cutLine = function (text, len, lines) {
    text = String(text === undefined || text === null ? '' : text);
    lines = lines || 1;
    var max = 2 * (Number(len) || 0), out = [], at = 0;
    for (var l = 0; l < lines && at < text.length; ++l) {
      var w = 0, start = at;
      while (at < text.length) {
        var cw = text.charCodeAt(at) > 255 ? 2 : 1;
        if (w + cw > max) break;
        w += cw;
        ++at;
      }
      if (at === start) break;
      out.push('<b>' + util.escape(text.slice(start, at)) + '</b>');
    }
    return out.join('');
  };

  // The advertisement list: {succ: true, data: {position: [banner...]}}.
  function adPositions(url) {
    var m = /[?&]pos=([^&#]*)/.exec(url || '');
    return m ? decodeURIComponent(m[1]).split(',').filter(Boolean) : [];
  }
  function loadAds(url) {
    var d = $.Deferred();
    if (!url) return d.resolve(null).promise();
    var address = url + (url.indexOf('?') >= 0 ? '&' : '?') + 'callback=qmNewsList';
    getText(address).then(function (text) {
      var answer = parseJsonp(text);
      if (!answer || answer.succ !== true || typeof answer.data !== 'object' || !answer.data) d.reject('LOAD_FZ_LIST_FAIL');
      else d.resolve(answer.data);
    }, function (xhr, status) { d.reject('LOAD_FZ_LIST_FAIL', status); });
    return d.promise();
  }
  function banners(data, position) {
    var list = data && data[position];
    return $.isArray(list) ? list.filter(function (b) { return b && typeof b === 'object'; }) : [];
  }
  // The reservation banner: the publisher's home page at its reservation mark.
  news.RESERVE_BANNER = SITE + '/#vrbreserve';
  news.LIVE_HOST = /^https?:\/\/live\.quill-marsh\.example(\/|$)/i;
  news.TICKET_URL = SITE + '/vrb/live/ticket';
  news.LIVE_LOGIN = 'https://live.quill-marsh.example/login/redirect';
  // One banner: a picture link (the picture only from the service hosts,
  // the link http(s) only), its title as text.
  function bannerItem(b, position, kind) {
    var $a = $('<a class="slide-item"></a>');
    var link = webLink(b.url || b.link);
    if (link) $a.attr('href', link).attr('data-gather', 'URI:' + link + '[' + position + ',' + kind + ']');
    var img = mediaLink(b.img || b.pic || b.image);
    if (img) $('<img alt="">').attr('src', img).appendTo($a);
    $('<span class="slide-title"></span>').text(String(b.title || b.name || '')).appendTo($a);
    return $a;
  }
  // A click on a banner or news link of a carousel.
  function onNewsLink(e) {
    e.preventDefault();
    if (e.originalEvent) e.originalEvent.qmLinkHandled = true;
    var href = $(this).attr('href');
    if (!href) return;
    if (href === news.RESERVE_BANNER) {
      var game = $(this).closest('[data-game]').attr('data-game') || (top.Game && top.Game.getCurrent());
      if (top.uiEvents && top.uiEvents.server) top.uiEvents.server(null, game);
      return;
    }
    if (news.LIVE_HOST.test(href)) return news.openLive(href);
    openLink(href);
  }
  // The live-stream site: a ticket from the publisher's site, then its login
  // redirect with the ticket, the user id and the fixed game and source.
  news.openLive = function (href) {
    return getText(news.TICKET_URL).then(function (text) {
      var answer = null;
      try { answer = JSON.parse(text); } catch (e) { answer = null; }
      var ticket = answer && Number(answer.code) === 0 && answer.data && answer.data.ticket;
      if (!ticket || typeof ticket !== 'string') { openLink(href); return; }
      cfg().set('ticket', ticket);
      var account = cfg().getSignInAccount() || '', uid = account.split(':')[0];
      if (uid === 'ANONYMOUS') uid = '';
      openLink(news.LIVE_LOGIN + '?ticket=' + encodeURIComponent(ticket) + '&uid=' + encodeURIComponent(uid) +
               '&gameId=9051&source=6857&target=' + encodeURIComponent(href));
    }, function () { openLink(href); });
  };

  // ---- the carousel of a game screen ----------------------------------------
  function wrapGame($wrap) { return $wrap.attr('data-game') || $wrap.closest('[data-game]').attr('data-game') || ''; }
  function failNews(game, state, key) { gather((key || 'loadNewsFail=') + game, String(state || 'error')); }

  // The values of a news fragment that live in its data attributes (the
  // news position of each link, the videos, the version date), read from the
  // raw inert parse: the cleaned markup carries no data attributes.
  function newsFacts(raw) {
    var pos = {}, get = function (sel, attr) { var n = raw.querySelector(sel); return n ? n.getAttribute(attr) : ''; };
    [].forEach.call(raw.querySelectorAll('[data-pos] a[href]'), function (a) {
      var href = webLink(a.getAttribute('href')), p = a.closest('[data-pos]').getAttribute('data-pos');
      if (href && !pos[href] && /^[\w.-]{1,40}$/.test(p || '')) pos[href] = p;
    });
    return { pos: pos, video: mediaLink(get('.video-box', 'data-src')),
             mainVideo: mediaLink(get('#video .video-box', 'data-src')),
             preview: mediaLink(get('#video_preview .video-box', 'data-src')),
             date: String(get('.version-date', 'data-date') || '').slice(0, 20) };
  }
  // A fragment as a cleaned inert document, with the facts of its raw parse.
  function newsDoc(html) {
    var doc = cleanDoc(html);
    doc.qmFacts = newsFacts(util.remote.raw(html));
    return doc;
  }

  // Builds the carousel from a cleaned fragment document and the banners.
  function fillCarousel($wrap, game, doc, ads, positions) {
    var facts = (doc && doc.qmFacts) || { pos: {} };
    var $box = $wrap.find('.news-content').empty();
    var $imgs = $('<div class="img-box"></div>');
    if (ads) {
      banners(ads, positions[0]).forEach(function (b) { bannerItem(b, positions[0], 'hotlink').appendTo($imgs); });
      banners(ads, positions[1]).forEach(function (b) { bannerItem(b, positions[1], 'hotlink').appendTo($imgs); });
    }
    var text = doc && doc.querySelector('.text-box');
    var video = doc && doc.querySelector('.video-box');
    if (!$imgs.children().length && !text) return false;
    if ($imgs.children().length) {
      $imgs.appendTo($box);
      var $dots = $('<ul class="slide-dots"></ul>').appendTo($box);
      $imgs.children().each(function (i) { $('<li></li>').attr('data-i', i).appendTo($dots); });
    }
    if (text) {
      var $text = util.remote.mark($(adopt(text))).appendTo($box);
      $text.find('a[href]').each(function () {
        var pos = facts.pos[$(this).attr('href')] || 'text';
        $(this).attr('data-gather', 'URI:' + $(this).attr('href') + '[' + pos + ',news]');
      });
    }
    var src = video ? facts.video : '';
    $wrap.attr('data-video', src || null);
    if (src) $wrap.closest('.game-screen').attr('data-news-video', src);
    news.initNews($wrap, { game: game, len: game === 'zq' ? 19 : 22 });
    return true;
  }

  // Starts (or restarts) the rotation of a carousel's pictures.
  news.initNews = function ($wrap, opt) {
    opt = opt || {};
    $wrap = $($wrap);
    var game = opt.game || wrapGame($wrap);
    $wrap.find('.text-box .title, .text-box .headline').each(function () {
      $(this).toggleClass('long', news.getStrLen($(this).text()) > 32);
      // One line, ended by an ellipsis where it does not fit: whole in its tooltip.
      if (!this.title) this.title = $(this).text();
    });
    $wrap.find('.text-box .sub, .text-box .subtitle').each(function () {
      var $s = $(this);
      if ($s.attr('data-cut')) return;
      $s.attr('data-cut', 1).attr('title', $s.text()).html(news.cutLine($s.text(), opt.len || 22, 1));
    });
    var old = $wrap.data('runner');
    if (old) { old.stop(); $wrap.off('mouseenter mouseleave'); $wrap.find('.slide-dots').off(); }
    var $items = $wrap.find('.img-box .slide-item');
    $items.removeClass('active').first().addClass('active');
    var R = top.Runner || window.Runner;
    if (!R || $items.length < 2) { $wrap.removeData('runner'); return null; }
    var runner = new R();
    var paused = !news.shouldRun(game);
    runner.init($wrap.find('.slide-dots'), 'li', function ($dot, index) {
      $items.removeClass('active').eq(index).addClass('active');
      $wrap.find('.slide-dots li').removeClass('active').eq(index).addClass('active');
    }, { event: 'mouseenter', rate: opt.rate || 5000, paused: paused });
    $wrap.data('runner', runner);
    return runner;
  };
  news.shouldRun = function (game) {
    var MM = top.MediaManager;
    var off = MM && MM.isOff ? MM.isOff(0, 2) : false;
    var shown = !game || !top.Game || !top.Game.getCurrent || top.Game.getCurrent() === game;
    return !off && shown;
  };

  // Fragment mode: the fragment and the advertisement list.
  function loadFragment($wrap, game, url, fz) {
    var d = $.Deferred(), positions = adPositions(fz);
    var frag = getText(url).then(function (html) { return newsDoc(html); },
      function (xhr, status) { return $.Deferred().reject(status || 'error'); });
    var ads = fz ? loadAds(fz) : $.Deferred().resolve(null).promise();
    frag.then(function (doc) {
      ads.then(function (data) {
        if (fillCarousel($wrap, game, doc, data, positions)) d.resolve(); else d.reject('BAD_RESPONSE');
      }, function (why) {
        failNews(game, why);              // the pictures failed: the text news still show
        if (fillCarousel($wrap, game, doc, null, positions)) d.resolve(); else d.reject(why);
      });
    }, function (why) { d.reject(why); });
    return d.promise();
  }

  // Remote main mode: a page with "#vrb-remote-css" and "#vrb-remote-js".
  // Its script is never run (dropped and logged); its style sheet is read by
  // the engine's parser and kept only for the remote part of this screen's
  // carousel (`util.remote.css`); its body's cleaned markup becomes the
  // carousel, in a box that clips whatever it positions.
  news.remoteScope = function (game) {
    return '#screen-' + window.CSS.escape(String(game || '')) + ' .news-carousel .remote-main';
  };
  // The box itself (the page's own rule, first) clips and contains whatever
  // the remote rules position inside it; they reach only its descendants.
  news.cleanCss = function (css, game) {
    var scope = news.remoteScope(game);
    return scope + '{position:relative;overflow:hidden;contain:paint}\n' + util.remote.css(css, scope);
  };
  function loadMain($wrap, game, url) {
    var d = $.Deferred();
    getText(url).then(function (html) {
      var raw = util.remote.raw(html);
      var js = raw.getElementById('vrb-remote-js'), css = raw.getElementById('vrb-remote-css');
      if (!js || !css) return d.reject('BAD_RESPONSE');
      util.log('remote news script of ' + game + ' not run (' + (js.textContent || '').length + ' characters)', 1);
      var $box = $wrap.find('.news-content').empty();
      $('<style class="vrb-remote-css"></style>').text(news.cleanCss(css.textContent, game)).appendTo($box);
      [].slice.call(raw.querySelectorAll('script, style, link')).forEach(function (n) { n.parentNode.removeChild(n); });
      var doc = cleanDoc(raw.body ? raw.body.innerHTML : '');
      var $content = util.remote.mark($('<div class="remote-main"></div>')).appendTo($box);
      [].slice.call(doc.body.childNodes).forEach(function (n) { $content.append(adopt(n)); });
      $content.find('a[href]').each(function () { $(this).attr('data-gather', 'URI:' + $(this).attr('href') + '[main,news]'); });
      news.initNews($wrap, { game: game });
      d.resolve();
    }, function (xhr, status) { d.reject(status || 'error'); });
    return d.promise();
  }

  // The screen's news: retried up to 3 times after a failure; each attempt
  // stores the time in the session (code + ".newsRefresh").
  news.load1 = function ($wrap, opt) {
    opt = opt || {};
    $wrap = $($wrap);
    var game = opt.game || wrapGame($wrap);
    var main = $wrap.attr('url-main'), url = $wrap.attr('url'), fz = $wrap.attr('url-fz');
    var d = $.Deferred(), tries = 0, seq = ($wrap.data('newsSeq') || 0) + 1;
    $wrap.data('newsSeq', seq);
    if (!$wrap.find('.news-content').length) $('<div class="news-content"></div>').appendTo($wrap);
    if (!$wrap.data('newsLinks')) {
      $wrap.data('newsLinks', 1).on('click', 'a', onNewsLink);
    }
    function attempt() {
      ++tries;
      sess().set(game + '.newsRefresh', Date.now());
      $wrap.addClass('loading');
      var p = main ? loadMain($wrap, game, main) : url ? loadFragment($wrap, game, url, fz) : $.Deferred().reject('NO_ADDRESS');
      p.then(function () {
        if ($wrap.data('newsSeq') !== seq) return;
        $wrap.removeClass('loading failed').addClass('loaded');
        $wrap.closest('.news-panel').removeClass('news-pending').addClass('has-news');
        d.resolve(tries);
      }, function (state) {
        if ($wrap.data('newsSeq') !== seq) return;
        failNews(game, state);
        if (tries <= NEWS_RETRIES && state !== 'NO_ADDRESS') return later(attempt, (opt.retryDelay === undefined ? 1000 : opt.retryDelay) * tries);
        $wrap.removeClass('loading').addClass('failed');
        $wrap.closest('.news-panel').removeClass('news-pending');
        d.reject(state, tries);
      });
    }
    attempt();
    return d.promise();
  };

  // Prompt pages: the second position's banners and the fragment's
  // ".view-box" parts, as a cleaned fragment appended to $box.
  news.load2 = function ($box, opt) {
    opt = opt || {};
    $box = $($box);
    var game = opt.game || $box.attr('data-game') || window.game || (top.Game && top.Game.getCurrent()) || '';
    var url = $box.attr('url'), fz = $box.attr('url-fz'), positions = adPositions(fz);
    var d = $.Deferred();
    var frag = url ? getText(url) : $.Deferred().reject('NO_ADDRESS').promise();
    var ads = fz ? loadAds(fz) : $.Deferred().resolve(null).promise();
    $.when(frag, ads).then(function (f, data) {
      var doc = newsDoc($.isArray(f) ? f[0] : f);
      var $content = $('<div class="news2"></div>');
      var $imgs = $('<div class="img-box"></div>').appendTo($content);
      banners(data, positions[1]).forEach(function (b) { bannerItem(b, positions[1], 'hotlink').appendTo($imgs); });
      [].slice.call(doc.querySelectorAll('.view-box')).forEach(function (v) { $content.append(util.remote.mark(adopt(v))); });
      $box.append($content);
      if (!$box.data('newsLinks')) $box.data('newsLinks', 1).on('click', 'a', onNewsLink);
      // The fragment's videos and version date (data attributes of the raw
      // fragment, checked) come apart from the cleaned markup.
      d.resolve($content, doc.qmFacts);
    }, function (xhr, status) {
      var why = typeof xhr === 'string' ? xhr : (status || 'error');
      gather('loadNews2Fail=' + game, why);
      d.reject(why);
    });
    return d.promise();
  };

  // The date of the newest notice: the screen's version address answers a
  // script "(" + JSON + ");" whose "launcher_news" names the notice.
  news.VERSION_URL = { ku: SITE + '/vrb/wcx/launcher_version.js', kumini: SITE + '/vrb/wcx/launcher_version.js',
                       kudno: SITE + '/vrb/wcx/launcher_version.js' };
  news.getBulletinDate = function (game, cb) {
    var d = $.Deferred();
    var $w = $('#screen-' + game + ' .news-carousel');
    var url = $w.attr('url-version') || news.VERSION_URL[game];
    function fail(type) {
      util.log('getBulletinDate failed: ' + game + ' (' + type + ')', 2);
      gather('getBulletinDateFail=' + game, type);
      d.reject(type);
    }
    if (!url) { fail('DATA_NOT_FOUND'); return d.promise(); }
    $.ajax({ url: url, type: 'POST', dataType: 'text', timeout: TIMEOUT }).then(function (text) {
      var data = null;
      text = String(text || '');
      try { data = JSON.parse(text.slice(1, -2)); } catch (e) { data = null; }
      if (!data || typeof data !== 'object') return fail('BAD_RESPONSE');
      if (typeof data.launcher_news !== 'string' || !data.launcher_news) return fail('DATA_NOT_FOUND');
      var date = data.launcher_news.split('quill-marsh.example').join('').replace(/\D/g, '');
      if (!date) return fail('DATA_NOT_FOUND');
      if (cb) cb(date);
      d.resolve(date);
    }, function (xhr, status) { fail(status || 'error'); });
    return d.promise();
  };

  // ---- news of the main page's screens -------------------------------------
  news.ADDRESS = {
    ku: { url: SITE + '/vrb/news/ku.html', fz: FZ + '/api/ad/list?pos=1001,1002' },
    kumini: { url: SITE + '/vrb/news/ku.html', fz: FZ + '/api/ad/list?pos=1001,1002' },
    kudno: { url: SITE + '/vrb/news/ku.html', fz: FZ + '/api/ad/list?pos=1001,1002' },
    kup: { url: SITE + '/vrb/news/kup.html', fz: FZ + '/api/ad/list?pos=2001,2002' },
    kutev: { url: SITE + '/vrb/news/kutev.html' },
    kuob: { main: SITE + '/vrb/news/main-kuob.html' }
  };
  // The carousel of a screen, made once, loaded at once.
  news.attach = function ($screen) {
    $screen = $($screen);
    var game = $screen.attr('data-game');
    if (!game || $screen.find('.news-carousel').length) return null;
    var a = news.ADDRESS[game] || {};
    var $wrap = $('<div class="news-carousel"></div>').attr('data-game', game)
      .attr('url-main', a.main || null).attr('url', a.url || null).attr('url-fz', a.fz || null);
    if (news.VERSION_URL[game]) $wrap.attr('url-version', news.VERSION_URL[game]);
    // "更多" only where the edition's news page is served.
    var $more = $('<a class="news-more btn btn-text audio-btn hidden" data-action="prompt">更多</a>').appendTo($wrap);
    news.hasPrompt(game).done(function (yes) { $more.toggleClass('hidden', !yes); });
    var $panel = $screen.find('.news-panel');
    var $versions = $panel.find('.versions');
    if ($versions.length) $wrap.insertBefore($versions); else $wrap.appendTo($panel.length ? $panel : $screen);
    news.load1($wrap, { game: game }).fail(function () { /* recorded; the empty state stays */ });
    return $wrap;
  };
  function carousel(game) { return $('#screen-' + game + ' .news-carousel'); }
  function runnerOf(game) { return carousel(game).data('runner'); }
  // On a switch or an activation: the previous game's carousel pauses; the
  // current one reloads when its news are older than NEWS_UPDATE_RATE, else
  // moves on.
  news.onShow = function (game, last) {
    if (last && last !== game && runnerOf(last)) runnerOf(last).pause();
    var $w = carousel(game);
    if (!$w.length || $w.hasClass('expanded')) return;
    var at = Number(sess().get(game + '.newsRefresh', 0)) || 0;
    if (!$w.hasClass('loading') && Date.now() - at > (Number(util.NEWS_UPDATE_RATE) || 1800) * 1000) {
      news.load1($w, { game: game });
      return;
    }
    var r = runnerOf(game);
    if (r && news.shouldRun(game)) r.start();
  };
  news.stopAll = function () {
    $('.news-carousel').each(function () { var r = $(this).data('runner'); if (r) r.stop(); });
    promptRunner(null);
  };
  // The news pages open inside screens: only the shown game's moves ("setRunner").
  function promptRunner(current) {
    var LM = top.LayerManager;
    if (!LM || !LM.find || !LM.sendMsg) return;
    Object.keys(top.VRB_GAME_MAP || {}).forEach(function (code) {
      var layer = LM.find(code + 'prompt');
      if (layer) LM.sendMsg(layer, 'setRunner', { off: code !== current });
    });
  }
  news.promptRunner = promptRunner;

  // Whether the game's edition serves its news page (an edition carries
  // none of its own; a loose file or the archive may supply one). Asked once
  // per game and window; resolves true or false.
  var promptKnown = {};
  function promptPage(game) { return '../' + game + 'html/prompt.html'; }
  news.hasPrompt = function (game) {
    if (promptKnown[game]) return promptKnown[game];
    var d = $.Deferred();
    promptKnown[game] = d.promise();
    // Asked of the resource store, not by fetching the page: a missing page
    // is an answer here, not a failed load.
    window.util.$exec('util.HasResource', window.lua.MAIN_THREAD, ['ui/' + game + 'html/prompt.html'])
      .then(function (yes) { d.resolve(yes === true); }, function () { d.resolve(false); });
    return promptKnown[game];
  };

  // Opens the game's news page inside its screen; the carousel hides and
  // stops while it is open. Without a news page nothing opens (the promise
  // is rejected with "NO_PROMPT_PAGE").
  dom.expandNews = function (game, opt) {
    opt = opt || {};
    var d = $.Deferred();
    var known = news.hasPrompt(game);
    if (known.state() === 'pending') {
      known.done(function (yes) {
        if (yes) dom.expandNews(game, opt).then(d.resolve, d.reject); else d.reject('NO_PROMPT_PAGE');
      });
      return d.promise();
    }
    var served = false;
    known.done(function (yes) { served = yes; });
    if (!served) return d.reject('NO_PROMPT_PAGE').promise();
    var G = top.Game;
    if (G && G.getCurrent && G.getCurrent() !== game) {
      var ns = 'slideToGame.expand' + game;
      $(top).off(ns).on(ns, function (e, info) {
        if (!info || info.game !== game) return;
        $(top).off(ns);
        dom.expandNews(game, opt).then(d.resolve, d.reject);
      });
      return d.promise();
    }
    var LM = top.LayerManager, $screen = top.jQuery('#screen-' + game);
    if (!LM || !$screen.length) return d.reject().promise();
    var $w = $screen.find('.news-carousel');
    var $local = $screen.find('.screen-local');
    if (!$local.length) $local = $('<div class="screen-local"></div>').appendTo($screen);
    var src = promptPage(game) + (opt.tab ? '?tab=' + encodeURIComponent(opt.tab) : '');
    var r = $w.data('runner');
    if (r) r.stop();
    $w.addClass('expanded hidden');
    var layer = LM.show(src, {
      wrap: $local, layerId: game + 'prompt', cls: 'prompt-frame',
      onhide: function () {
        $w.removeClass('expanded hidden');
        var rr = $w.data('runner');
        if (rr && news.shouldRun(game)) rr.start();
      }
    });
    return d.resolve(layer).promise();
  };

  // ---- user messages ---------------------------------------------------------
  var READ_KEY = 'vrb.userMsg';
  function readIds() { return String(cfg().get(READ_KEY, '') || '').split(',').filter(Boolean); }
  // The time (seconds) of the first message check in this session.
  function msgTimeStamp() {
    var ts = Number(sess().get('npg.msgTimeStamp', 0));
    if (!ts) { ts = Math.floor(Date.now() / 1000); sess().set('npg.msgTimeStamp', ts); }
    return ts;
  }
  // A new launcher user: this is the launcher's first start on this machine
  // (no earlier start recorded when this window began).
  dom.isNewUser = function () {
    if (dom.$newUser === undefined) dom.$newUser = !cfg().get('vrb.msgFirstStart');
    if (!cfg().get('vrb.msgFirstStart')) cfg().set('vrb.msgFirstStart', Date.now());
    return dom.$newUser;
  };
  // The game folder the launcher runs inside, if any.
  dom.runsInside = function () { return (top.Launcher && top.Launcher.vrbRunInGame) || ''; };
  // Whether a message shows, with ctx {read: ids, newUser, inside: game code
  // or '', ts: seconds}.
  dom.msgVisible = function (m, ctx) {
    if (!m || typeof m !== 'object') return false;
    var id = String(m.id === undefined || m.id === null ? '' : m.id);
    var type = Number(m.msgType || m.type || 0), player = Number(m.playerType || 0), show = Number(m.showType || 0);
    if (type === 1 && ctx.read.indexOf(id) >= 0) return false;
    if (player === 2 && !ctx.newUser) return false;
    if (player === 3 && ctx.newUser) return false;
    if (show === 2 && ctx.inside) return false;
    if ((show === 3 || show === 4) && ['zq', 'bq'].indexOf(ctx.inside) < 0) return false;
    var s = Number(m.stime), e = Number(m.etime);
    if (m.stime !== undefined && m.stime !== null && m.stime !== '' && isFinite(s) && ctx.ts < s) return false;
    if (m.etime !== undefined && m.etime !== null && m.etime !== '' && isFinite(e) && e > 0 && ctx.ts > e) return false;
    return true;
  };
  // Picks the visible messages (at most util.MSG_NUM) of an answer's list.
  dom.pickMessages = function (list, ctx) {
    var out = [];
    (list || []).forEach(function (m) {
      if (out.length >= util.MSG_NUM || !dom.msgVisible(m, ctx)) return;
      var id = String(m.id === undefined || m.id === null ? '' : m.id);
      out.push({ id: id, title: String(m.title === undefined || m.title === null ? '' : m.title),
                 content: cleanHtml(m.content || m.contents || ''), url: webLink(m.url),
                 isNew: ctx.read.indexOf(id) < 0 });
    });
    return out;
  };
  dom.loadMsg2 = function (onsuccess, onfail) {
    var d = $.Deferred();
    var account = cfg().getSignInAccount() || '', uid = account.split(':')[0];
    var ctx = { read: readIds(), newUser: dom.isNewUser(), inside: dom.runsInside(), ts: msgTimeStamp() };
    function fail(type) { if (onfail) onfail(type); d.reject(type); }
    $.ajax({ url: apiUrl('msg'), type: 'POST', dataType: 'text', timeout: TIMEOUT,
             data: { uid: uid === 'ANONYMOUS' ? '' : uid, appVersion: sess().get('vrb.APP_VERSION', '') } })
      .then(function (text) {
        var answer = null;
        try { answer = JSON.parse(text); } catch (e) { answer = null; }
        var list = answer && (Number(answer.code) === 0 || answer.succ === true) ? answer.data : null;
        if (list && !$.isArray(list)) list = list.list;
        if (!$.isArray(list)) return fail('BAD_RESPONSE');
        var msgs = dom.pickMessages(list, ctx);
        var fresh = msgs.filter(function (m) { return m.isNew; }).length;
        dom.$messages = msgs;
        dom.showMsgCount(fresh);
        if (onsuccess) onsuccess(msgs, fresh);
        d.resolve(msgs, fresh);
      }, function (xhr, status) { fail(status || 'error'); });
    return d.promise();
  };
  // The header's count of new messages.
  dom.showMsgCount = function (n) {
    var $btn = top.jQuery ? top.jQuery('#top-bar [data-action=msg]') : $();
    if (!$btn.length) return;
    var $c = $btn.find('.msg-count');
    if (!$c.length) $c = top.jQuery('<span class="msg-count"></span>').appendTo($btn);
    n = Number(n) || 0;
    $c.text(n > 9 ? '9+' : String(n)).toggleClass('hidden', n <= 0);
    $btn.toggleClass('new', n > 0);
  };
  function recountMessages() {
    var read = readIds();
    dom.showMsgCount((dom.$messages || []).filter(function (m) { return read.indexOf(m.id) < 0; }).length);
  }

  // ---- wiring on the main page ----------------------------------------------------
  if (top !== window || !window.document) return;
  $(function () {
    if (!$(document.body).hasClass('main')) return;
    if (window.uiEvents && !window.uiEvents.prompt) {
      window.uiEvents.prompt = function (e) {
        var $s = e && e.currentTarget ? $(e.currentTarget).closest('.game-screen') : $();
        dom.expandNews($s.length ? $s.attr('data-game') : top.Game.getCurrent());
      };
    }
    var attachAll = function () { $('#game-screens .game-screen').each(function () { news.attach($(this)); }); };
    $(window).on('vrb.ready', function () {
      // The news and the message count are asked once the page has loaded:
      // the main window shows only after the first load's hand-over, so they
      // are on the first screen all the same, and their requests do not
      // compete with the page's own. The shown screen's news first (a
      // switch before then has changed which screen that is).
      var afterLoad = util.afterLoad || function (fn) { fn(); };
      afterLoad(function () {
        var shown = top.Game && top.Game.getCurrent();
        if (shown) news.attach($('#screen-' + shown));
        attachAll();
        dom.loadMsg2(null, function (type) { gather('loadMsgFail=1', String(type || '')); });
      });
      var after = dom.doOnPatch ? function (fn) { dom.doOnPatch(fn, 20); } : function (fn) { later(fn, 0); };
      after(function () { dom.getLocalGame(); });
    }).on('addNewGame', function () { later(attachAll, 0); })
      .on('slideToGame', function (e, info) {
        if (info && info.game) { news.onShow(info.game, info.last); promptRunner(info.game); }
      })
      .on('cb_MSG_CB_ACTIVATE_WIN', function () {
        if (top.Game) { news.onShow(top.Game.getCurrent()); promptRunner(top.Game.getCurrent()); }
      })
      .on('cb_MSG_CB_DEACTIVATE_WIN', function () { news.stopAll(); })
      .on('hide.layer', function (e, info) { if (info && info.id === 'msg') recountMessages(); });
  });
})(window);
