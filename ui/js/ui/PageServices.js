/*
 * Page services of `util.dom`: the JavaScript hot patch and the work waiting
 * for it, the launcher's own update check, tips, links and input, what
 * follows a game start, the repair confirmation and the driver check, the
 * network and crash tools, the QR and agreement boxes and the page-position
 * statistics. Every text that comes from outside goes in as text; links leave
 * for the system browser only as http or https addresses.
 */
(function (window) {
  'use strict';
  var util = window.util;
  var $ = window.jQuery;
  if (!$) return;
  var dom = util.dom = util.dom || {};
  var top = (function () { try { return window.top.util ? window.top : window; } catch (e) { return window; } })();

  // Page timers of these services go through this clock so page tests can
  // move time on.
  var clock = dom.clock = dom.clock || {
    set: function (fn, ms) { return window.setTimeout(fn, ms); },
    clear: function (t) { if (t) window.clearTimeout(t); },
    now: function () { return Date.now(); }
  };

  var PATCH_POLL = 100, PATCH_LIMIT = 20;
  var VRB_RETRY = 10000, VRB_AUTO_APPLY = 5000;
  var LAUNCH_DELAY = 1000, EXIT_TIP_DELAY = 1000;
  var DRIVER_OLD = 180 * 24 * 3600 * 1000, SNAP_TIP_EVERY = 30 * 24 * 3600 * 1000;
  var PREFERENCE_DEFAULT = dom.PREFERENCE_DEFAULT = 'loginScheme<1>exitOnLaunch<1>';
  var CACHE_PATCH = /^http:\/\/quill-marsh-cache\/hotpatch\/\d+\.js$/;

  function cfg() { return util.config; }
  function sess() { return util.session; }
  function M() { return top.Model || window.Model; }
  function gather(key, detail) { var G = top.Gather || window.Gather; if (G) G.addOne(key, detail); }
  function ctl(code) { return top.Launcher && top.Launcher.get ? top.Launcher.get(code) : null; }
  function gameInfo(code) { return (top.VRB_GAME_MAP || window.VRB_GAME_MAP || {})[code] || {}; }
  function gameName(code) { return gameInfo(code).name || code; }
  function resolved(v) { return $.Deferred().resolve(v).promise(); }
  function preference() { return String(cfg().get('vrb.preference', PREFERENCE_DEFAULT) || ''); }
  function apiUrl(name) {
    var list = (top.API_LIST || window.API_LIST || {})[name] || [];
    return (top.DUMP_FE_LOG && list[1]) ? list[1] : list[0];
  }
  // An address for the system browser: "//" gets "http:"; only http and
  // https ever leave.
  // Every page service uses this one rule (news links and banners, server
  // and patch-list pages, tips).
  function outsideAddress(href) { return util.remote.link(href); }
  function openOutside(href) {
    var a = outsideAddress(href);
    if (!a || !util.shellExecute) return false;
    util.shellExecute('open', a, '', '');
    return true;
  }
  dom.outsideAddress = outsideAddress;
  dom.openOutside = openOutside;
  // The small lookups the other page-service files share (ServerItems.js,
  // KuUtil.js, News.js, GameFolders.js load after this one).
  dom.$kit = { cfg: cfg, sess: sess, M: M, gather: gather, ctl: ctl, gameInfo: gameInfo, apiUrl: apiUrl };

  // ---- the JavaScript hot patch -------------------------------------------
  // The launcher checks the patch's signature before it answers an address;
  // the page loads only such an answer of this run, in the cache folder form.
  // Addresses found in page storage are never loaded.
  var patchDefer = $.Deferred();
  var patchStarted = false;
  dom.patchPromise = patchDefer.promise();
  function vettedPatch(addr) { return addr === 'no patch' || CACHE_PATCH.test(String(addr || '')); }
  function usePatch(addr) {
    if (patchDefer.state() !== 'pending') return;
    if (!vettedPatch(addr)) {
      util.log('hot patch address refused: ' + addr, 2);
      addr = 'no patch';
    }
    dom.hotPatchUrl = addr;
    sess().set('vrb.hotPatchJSUrl', addr);
    if (addr === 'no patch') { patchDefer.resolve(); return; }
    dom.addScript(addr, function () { patchDefer.resolve(); });
  }
  dom.hotPatch = function () {
    if (patchStarted) return dom.patchPromise;
    patchStarted = true;
    var known;
    try { known = top !== window && top.util.dom && top.util.dom.hotPatchUrl; } catch (e) { known = null; }
    if (known) { usePatch(known); return dom.patchPromise; }
    if (!util.getHotPatch) return dom.patchPromise;
    var ask = function () {
      util.getHotPatch().then(function (addr) {
        if (typeof addr === 'string' && addr) {
          util.log('GetHotPatch: ' + addr);
          usePatch(addr);
        } else clock.set(ask, PATCH_POLL);
      }, function () { clock.set(ask, PATCH_POLL); });
    };
    ask();
    return dom.patchPromise;
  };
  // Runs action once: when the patch is in or after limitSeconds (20 by
  // default), whichever comes first.
  dom.doOnPatch = function (action, limitSeconds) {
    var done = false, timer = null;
    var run = function () {
      if (done) return;
      done = true;
      clock.clear(timer);
      action();
    };
    timer = clock.set(run, (limitSeconds === undefined || limitSeconds === null ? PATCH_LIMIT : limitSeconds) * 1000);
    patchDefer.done(run);
  };
  dom.addScript = function (url, onLoad) {
    var s = document.createElement('script');
    var fired = false;
    var end = function () { if (fired) return; fired = true; if (onLoad) onLoad(); };
    s.onload = end;
    s.onerror = function () { util.log('script failed to load: ' + url, 2); end(); };
    s.src = url;
    (document.head || document.documentElement).appendChild(s);
    return s;
  };

  // ---- the launcher's own update -----------------------------------------
  // The busy game's flags, or 0 when no game does anything that a restart
  // would break.
  dom.holdVrbUpdate = function () {
    var L = top.Launcher;
    if (!L || !L.get) return 0;
    if (cfg().get('kumini.isKuminiUpdate') || cfg().get('kudno.isKudnoUpdate')) return { upgrading: 1 };
    var codes = top.Game && top.Game.getInstalled ? top.Game.getInstalled() : Object.keys(top.VRB_GAME_MAP || {});
    for (var i = 0; i < codes.length; ++i) {
      var c = L.get(codes[i]);
      if (!c || !c.flags) continue;
      var f = c.flags;
      var home = codes[i] === 'kutev' ? !!(L.get('ku') && L.get('ku').gamePath) : !!c.gamePath;
      if (f.installing || f.defragging || f.repairing) return f;
      if (home && (f.updating === 1 || (f.updating === 0 && c.patchAsked))) return f;
    }
    var pastLogin = !!(cfg().getSignInAccount() || cfg().getAutoLoginAccount());
    if (!pastLogin && top.LayerManager && top.LayerManager.all) {
      pastLogin = top.LayerManager.all().some(function (l) { return /login\.html.*[?&]skip=/.test(String(l.src)); });
    }
    if (pastLogin && top.Game && top.Game.getCurrent) {
      var shown = L.get(top.Game.getCurrent());
      if (shown && shown.gamePath && shown.flags && shown.flags.updating === 0) return shown.flags;
    }
    return 0;
  };
  function whenIdle(fn) {
    var check = function () {
      if (dom.holdVrbUpdate()) { clock.set(check, VRB_RETRY); return; }
      fn();
    };
    check();
  }
  var vrbPending = null, vrbDialog = null;
  dom.vrbUpdate = function () {
    if (vrbPending) return vrbPending;
    var d = $.Deferred();
    if (sess().get('vrb.selfUpdated')) return d.resolve(2).promise();
    vrbPending = d.promise();
    d.always(function () { vrbPending = null; });
    dom.doOnPatch(function () {
      util.selfUpdate(false).then(function (found) {
        var yes = found === true;
        sess().set('vrb.selfUpdated', yes ? 2 : 1);
        if (!yes) { d.resolve(0); dom.checkHires(); return; }
        whenIdle(function () { showVrbUpdate(d); });
      }, function () { d.resolve(0); });
    }, PATCH_LIMIT);
    return vrbPending;
  };
  function showVrbUpdate(d) {
    if (vrbDialog) vrbDialog.destroy();
    var ran = false, timer = null;
    var apply = function () {
      if (ran) return;
      ran = true;
      clock.clear(timer);
      if (vrbDialog) { var dlg = vrbDialog; vrbDialog = null; window.setTimeout(function () { dlg.destroy(); }, 0); }
      cfg().set('RECOVERY_ACCOUNT', cfg().getSignInAccount() || null);
      gather('selfUpdate=2');
      util.selfUpdate(true);
      d.reject('selfUpdate');
    };
    vrbDialog = M().alert('游戏平台发现重要版本，5秒内将重启以完成更新。', apply, { onclose: apply });
    timer = clock.set(apply, VRB_AUTO_APPLY);
  }
  // The high-resolution client offer, after a check without a new launcher.
  dom.checkHires = function () {
    if (!util.updateToHires) return;
    util.updateToHires(false, false).then(function (can) {
      if (can !== true) return;
      sess().set('showSwitchToHires', 1);
      if (cfg().get('ku.ignoreUpdateToHires')) return;
      whenIdle(function () {
        M().prompt('<div><p>有高分辨率版本可用，是否立即切换？</p><p class="tips">(若暂不切换，后续可在系统设置内切换至高分辨率版本)</p></div>',
          function () { if (top.uiEvents && top.uiEvents.switchToHiRes) top.uiEvents.switchToHiRes(); }, null,
          { remember: true, onremember: function () { cfg().set('ku.ignoreUpdateToHires', 1); } });
      });
    });
  };

  // ---- tips ----------------------------------------------------------------
  // "key:value;key:value" (text, pos, img); a bare item is the text.
  function parseTip(text) {
    var info = {};
    String(text || '').split(';').forEach(function (item) {
      if (!item) return;
      var m = /^(text|pos|img):([\s\S]*)$/.exec(item);
      if (m) info[m[1]] = m[2];
      else info.text = info.text ? info.text + ';' + item : item;
    });
    return info;
  }
  dom.createTip = function ($elem, info) {
    $elem = $($elem);
    info = info || {};
    $('.qm-tip').remove();
    var $tip = $('<div class="qm-tip"></div>').attr('data-pos', info.pos || 'bottom');
    if (info.text) $('<span class="qm-tip-text"></span>').text(info.text).appendTo($tip);
    var place = function () {
      var el = $elem[0];
      if (!el || !el.getBoundingClientRect) return;
      var r = el.getBoundingClientRect(), w = $tip.outerWidth(), h = $tip.outerHeight(), gap = 6, x, y;
      switch (info.pos) {
        case 'top': x = r.left + (r.width - w) / 2; y = r.top - h - gap; break;
        case 'left': x = r.left - w - gap; y = r.top + (r.height - h) / 2; break;
        case 'right': x = r.right + gap; y = r.top + (r.height - h) / 2; break;
        default: x = r.left + (r.width - w) / 2; y = r.bottom + gap;
      }
      $tip.css({ left: Math.max(0, x), top: Math.max(0, y) });
    };
    if (info.img) {
      $tip.addClass('sticky').css('visibility', 'hidden');
      $('<img alt="">').on('load', function () { place(); $tip.css('visibility', ''); }).attr('src', info.img).appendTo($tip);
    }
    $tip.appendTo(document.body);
    place();
    return $tip;
  };
  dom.initTips = function ($scope) {
    var $root = $($scope || document);
    var timer = null;
    $root.off('.qmtip')
      .on('mouseenter.qmtip', '[data-tip],[data-tip-text]', function () {
        var $el = $(this);
        var info = $el.attr('data-tip') !== undefined ? parseTip($el.attr('data-tip'))
          : { text: $el.attr('data-tip-text'), pos: $el.attr('data-tip-pos') };
        window.clearTimeout(timer);
        timer = window.setTimeout(function () { dom.createTip($el, info); }, 600);
      })
      .on('mouseleave.qmtip mousedown.qmtip', '[data-tip],[data-tip-text]', function () {
        window.clearTimeout(timer);
        $('.qm-tip:not(.sticky)').remove();
        if (!$(this).attr('data-tip') || !/(^|;)img:/.test($(this).attr('data-tip'))) return;
        $('.qm-tip.sticky').remove();
      });
  };
  // The warning mark after the user name in the header (a failed automatic
  // sign-in): its tip tells why; a click takes it away and offers to sign in.
  dom.addUserTip = function (text) {
    var $doc = top.jQuery ? top.jQuery(top.document) : $(document);
    $doc.find('.user-warn').remove();
    var $name = $doc.find('#top-bar .vrb-account').children('.account-uid, .account-login').first();
    if (!$name.length) $name = $doc.find('.personal-name').first();
    if (!$name.length) return null;
    var $mark = top.jQuery('<span class="user-warn">!</span>').attr('data-tip-text', String(text || '')).attr('data-tip-pos', 'bottom');
    $mark.insertAfter($name).on('click', function (e) {
      e.stopPropagation();
      $mark.remove();
      util.session.remove('vrb.userWarn');
      top.jQuery('.qm-tip').remove();
      M().prompt('账号登录失败，请重新登录', function () {
        if (top.uiEvents && top.uiEvents.login) top.uiEvents.login();
      }, null, { okText: '登 录' });
    });
    return $mark;
  };

  // ---- links and input ------------------------------------------------------
  var dragEnabled = false;
  dom.enableBodyDrag = function () {
    if (dragEnabled) return;
    dragEnabled = true;
    var doc = document;
    $(doc).on('dragstart.qmdrag', function (e) { if (!$(e.target).is('input,textarea')) e.preventDefault(); })
      .on('dragover.qmdrag drop.qmdrag', function (e) { e.preventDefault(); })
      .on('keydown.qmdrag', function (e) { if (e.which === 9) e.preventDefault(); })
      .on('mousedown.qmdrag auxclick.qmdrag', function (e) { if (e.which === 2 || e.button === 1) e.preventDefault(); });
    // Last in the bubbling order: a page's own link handler acts first, and
    // a click it already took (default prevented) is left alone.
    window.addEventListener('click', function (e) {
      var t = e.target && e.target.closest ? e.target.closest('a,[lref]') : null;
      if (!t) return;
      if (e.shiftKey || e.ctrlKey) { e.preventDefault(); return; }
      if (e.defaultPrevented) return;
      var href = t.getAttribute('lref') || (t.tagName === 'A' ? t.getAttribute('href') : '') || '';
      var outside = href.indexOf('//') >= 0;
      if (window.preventAllLink !== false || outside || t.getAttribute('lref')) e.preventDefault();
      if (outside || t.getAttribute('lref')) openOutside(href);
    }, false);
    window.addEventListener('auxclick', function (e) { if (e.target && e.target.closest && e.target.closest('a')) e.preventDefault(); }, false);
    // Keyboard order once the page is whole. Ready handlers run after the
    // document has loaded when its files come quickly (from the cache), and
    // the load event may then be over already.
    var keyboard = function () { if (window.Keyboard && window.Keyboard.init) window.Keyboard.init(); };
    if (document.readyState === 'complete') keyboard();
    else $(window).on('load', keyboard);
  };

  dom.clickRate = function ($item, ms, callback) {
    $item = $($item);
    if ($item.is('.disabled,[disabled]')) return false;
    ms = ms === undefined || ms === null ? 1000 : ms;
    $item.addClass('disabled').prop('disabled', true);
    if (ms) clock.set(function () { $item.removeClass('disabled').prop('disabled', false); }, ms);
    if (callback) callback();
    return true;
  };
  dom.animate = function ($elem, cls, callback, opt) {
    $elem = $($elem);
    opt = opt || {};
    var done = false;
    var end = function () {
      if (done) return;
      done = true;
      $elem.off('animationend.qmani');
      if (!opt.keep) $elem.removeClass(cls);
      if (callback) callback($elem);
    };
    $elem.removeClass(cls);
    if ($elem[0]) void $elem[0].offsetWidth;
    $elem.addClass(cls).one('animationend.qmani', end);
    clock.set(end, opt.duration || 1000);
    return $elem;
  };
  dom.getSearchVal = function (search, key) { return util.getQueryStringByName(key, String(search || '')); };
  // A loading mark in $box; the deferred's resolve removes it, its reject
  // (unless refreshing) shows the failure with a reload link.
  dom.load = function ($box, reload, option) {
    $box = $($box);
    option = option || {};
    var d = $.Deferred();
    $box.find('.qm-loading, .qm-load-fail').remove();
    var $mark = $('<div class="state loading qm-loading transit"><div class="state-icon"></div></div>')
      .css('opacity', 0).appendTo($box).animate({ opacity: 1 }, 1500);
    d.done(function () { $mark.stop(true).remove(); });
    d.fail(function (why) {
      $mark.stop(true).remove();
      if (typeof why === 'string' && why) gather(why);
      if (option.refresh) return;
      var $fail = $('<div class="state qm-load-fail"></div>').appendTo($box);
      if (option.wide) $fail.append('<h2>网络错误啦！</h2><p>由于网络问题，无法加载页面，请检查网络连接和防火墙</p>');
      else $fail.append($('<p></p>').text('加载失败！'));
      $('<a href="#" class="reload">重新加载</a>').appendTo($fail).on('click', function (e) {
        e.preventDefault();
        $fail.remove();
        if (typeof reload === 'function') reload();
      });
    });
    return d;
  };

  // ---- after a game starts --------------------------------------------------
  dom.onLaunch = function (delay) {
    clock.set(function () {
      var pref = preference();
      var editor = ctl('kutev');
      var editorBusy = !!(editor && editor.flags && (editor.flags.updating === 1 || editor.flags.repairing));
      var wantExit = /exitOnLaunch<1>/.test(pref);
      if (wantExit && !editorBusy) {
        if (top.uiEvents && top.uiEvents.exit) top.uiEvents.exit(); else util.quitApplication(false);
        return;
      }
      util.minimizeWindow();
      if (wantExit || cfg().get('rem.skipExitTip')) return;
      clock.set(function () {
        M().prompt('启动游戏后可自动退出启动器，您需要设置吗？', function () {
          var now = preference().replace(/exitOnLaunch<[^>]*>/g, '');
          cfg().set('vrb.preference', now + 'exitOnLaunch<1>');
          gather('exitOnLaunch=on');
        }, null, {
          okText: '自动退出', cancelText: '保留看看', remember: 'checked',
          onremember: function () { cfg().set('rem.skipExitTip', 1); }
        });
      }, EXIT_TIP_DELAY);
    }, delay === undefined || delay === null ? LAUNCH_DELAY : delay);
  };
  dom.playCG = function (url, option) {
    var MM = top.MediaManager, LM = top.LayerManager;
    if (!LM) return null;
    if (MM && MM.onPopVideo) MM.onPopVideo(true);
    return LM.show('../html/player.html?url=' + encodeURIComponent(String(url || '')), $.extend({
      fullScreen: true, pageItem: 'video',
      onhide: function () { if (MM && MM.onPopVideo) MM.onPopVideo(false); if (option && option.onhide) option.onhide(); }
    }, option && option.layer));
  };
  dom.playLaunchMedia = function () {
    var MM = top.MediaManager;
    return MM ? MM.playAudio('../audio/launch.ogg', { bgVolumeDown: true }) : null;
  };

  // ---- screen boxes and styles ----------------------------------------------
  // The QR-login box of a game screen: the switch follows the game's own
  // setting (asked once the folder is known, again when it changes; off and
  // disabled without a folder), and a change is written back to it. The
  // agreement box beside it keeps the per-game "agreement".
  dom.initQrBox = function ($screen) {
    $screen = $($screen);
    var code = $screen.attr('data-game');
    var obj = window[code] || top[code];
    var $switch = $screen.find('.qr-switch');
    var load = function (valid) {
      if (!valid || !obj || !obj.isQRCodeEnabled) { $switch.prop('checked', false).prop('disabled', true); return; }
      $switch.prop('disabled', false);
      obj.isQRCodeEnabled().then(function (on) { $switch.prop('checked', on === true); });
    };
    if ($switch.length) {
      var G = top.Game;
      if (G && G.doOnInit) G.doOnInit(code, function (c, valid) { load(valid); });
      $(top).off('patchEvent.getHome.qr' + code + ' patchEvent.loseHome.qr' + code)
        .on('patchEvent.getHome.qr' + code, function (e, d) { if (d && d.game === code) load(true); })
        .on('patchEvent.loseHome.qr' + code, function (e, d) { if (d && d.game === code) load(false); });
    }
    $screen.find('.agreement-check').prop('checked', String(cfg().getGameKV(code, 'agreement')) === '1');
    $screen.find('.agreement-link').off('click.qr').on('click.qr', function (e) {
      e.preventDefault();
      var $box = $screen.find('.agreement-check');
      if (!$box.prop('checked')) $box.prop('checked', true).trigger('change');
      else top.LayerManager.show('../kuhtml/agreement.html');
    });
    $switch.off('change.qr').on('change.qr', function () {
      var on = !!this.checked;
      if (obj && obj.enableQRCode) obj.enableQRCode(on);
      var pref = String(cfg().get('vrb.preference', '') || '');
      var insideZq = top.Launcher && top.Launcher.vrbRunInGame === 'zq';
      if (cfg().getAutoLoginAccount() || /loginScheme</.test(pref) || insideZq) return;
      M().alert((on ? '已启用了二维码登录，启动平台时会为您跳过登录。' : '已取消二维码登录，开启平台后需要先登录。') +
                '<br/>您可以在右上角的“系统设置”更改默认登录方式。');
      cfg().set('vrb.preference', pref + 'loginScheme<' + (on ? 1 : 0) + '>');
    });
    $screen.find('.agreement-check').off('change.qr').on('change.qr', function () {
      var box = this;
      if (!box.checked) {
        cfg().setGameKV(code, 'agreement', 0);
        gather('agreement=no');
        return;
      }
      box.checked = false;
      top.LayerManager.show('../kuhtml/agreement.html', {
        onhide: function (layer, data) {
          if (!data || !data.agree) return;
          box.checked = true;
          cfg().setGameKV(code, 'agreement', 1);
          gather('agreement=yes');
        }
      });
    });
  };
  dom.addHackStyle = function () {
    if (!util.getOSVersion || !window.cefQuery) return;
    util.getOSVersion().done(function (v) {
      if (String(v || '').indexOf('5.1') < 0) return;
      $(document.documentElement).addClass('os-xp');
      $('<link rel="stylesheet" href="../css/osHack.css">').appendTo(document.head);
    });
  };
  dom.getSkin = function (game, kind) {
    return gameInfo(game).modelSkin ? 'game-model ' + game + '-model-' + kind : '';
  };
  // Too many screenshots: asked once after the next update of a main-game
  // code, on the first start of a day and at most every 30 days.
  dom.kuCheckSnap = function () {
    var last = Number(sess().get('vrb.startup', 0)) || 0;
    if (last && util.isSameDate(last, clock.now())) return;
    var tipped = Number(cfg().get('ku.tooManyScreenSnapTip', 0)) || 0;
    if (tipped && clock.now() - tipped <= SNAP_TIP_EVERY) return;
    $(top).one('patchEvent.done.snap', function (e, data) {
      var code = data && data.game;
      if (!/^ku(mini|dno)?$/.test(code || '') || !top[code] || !top[code].IsTooManeyScreensnap) return;
      top[code].IsTooManeyScreensnap().done(function (many) {
        if (many !== true || !sess().get('vrb.selfUpdated')) return;
        var c = ctl(code), dir = c && c.gamePath ? util.unifyPath(c.gamePath) + 'screensnap' : '';
        M().prompt('您的截图已经占用较大硬盘空间，建议进行清理或者转移', function () {
          util.shellExecute('open', dir, '', '').done(function (ok) {
            if (ok === false) M().alert('打开 ' + util.escape(dir) + ' 失败，请检查目录是否存在。');
          });
        }, function () { cfg().set('ku.tooManyScreenSnapTip', clock.now()); },
        { okText: '前往整理', cancelText: '近期不再提醒' });
      });
    });
  };

  // ---- repair, driver check, tools -----------------------------------------
  // Resolves true to go on; an old driver asks; every failure goes on.
  dom.checkDriverHint = function () {
    var d = $.Deferred();
    if (!util.getGPUDriverDate) return d.resolve(true).promise();
    util.getGPUDriverDate().then(function (text) {
      var date = util.parseCustomDate(text);
      if (!date) return d.resolve(true);
      var url = apiUrl('getTs');
      if (!url) return d.resolve(true);
      $.ajax({ url: url, dataType: 'json', timeout: 30000, cache: false }).done(function (r) {
        var now = Number(r && r.payload);
        if (!now || now - date.getTime() <= DRIVER_OLD) return d.resolve(true);
        M().prompt('检测到您的显卡驱动已超过180天未更新，驱动过旧可能导致游戏异常，建议先彻底卸载并重新安装最新的显卡驱动（<a href="' +
          util.escape(dom.DRIVER_GUIDE_URL) + '">查看教程</a>）。', function () { d.resolve(true); },
          function () { d.resolve(false); },
          { okText: '继续修复', cancelText: '取消', onclose: function () { d.resolve(false); },
            onshow: function ($d) {
              $d.find('a').on('click', function (e) { e.preventDefault(); openOutside(dom.DRIVER_GUIDE_URL); });
            } });
      }).fail(function () { d.resolve(true); });
    }, function () { d.resolve(true); });
    return d.promise();
  };
  dom.DRIVER_GUIDE_URL = 'https://www.quill-marsh.example/help/driver.html';

  function running(obj, fn) {
    if (!obj || !obj[fn]) return resolved(false);
    var d = $.Deferred();
    obj[fn]().then(function (v) { d.resolve(v === true); }, function () { d.resolve(false); });
    return d.promise();
  }
  dom.repair = function (game) {
    var c = ctl(game);
    if (!c) return false;
    var master = game === 'kutev' ? 'ku' : game;
    var obj = top[master] || window[master];
    // The editor of the companion game is its own; every other game's is the main game's.
    var editorObj = game === 'kup' ? (top.kup || window.kup) : (top.ku || window.ku);
    var gameRun = game === 'kutev' ? resolved(false) : running(obj, 'isGameRunning');
    $.when(running(editorObj, 'IsMapEditorRunning'), gameRun, dom.checkDriverHint()).done(function (editor, gameOn, goOn) {
      if (goOn === false) return;
      var name = gameName(game);
      var idle = game === 'kutev' ? !editor : (!editor && !gameOn);
      if (!idle) {
        M().alert(editor ? '编辑器正在运行，无法进行游戏修复，请您关闭编辑器后再进行修复！' : '游戏正在运行！');
        return;
      }
      var text = '<b class="RED">一旦开始' + name + '修复，在完成修复前请不要中断修复，否则可能造成' + name +
        '无法正常启动。</b><br/>您确定要进行' + name + '修复吗？' + (game === 'kup' ? '' : '(预计需要半小时，请耐心等待)');
      M().prompt(text, function () {
        var LM = top.LayerManager;
        if (LM) LM.all().filter(function (l) { return /faq/.test(l.id); }).forEach(function (l) { LM.hide(l); });
        c.repair();
      });
    });
    return true;
  };
  dom.netDiagnose = function (game) {
    return top.LayerManager.show('../html/diagnose.html?game=' + encodeURIComponent(game || ''));
  };
  dom.crashDetect = function (game) {
    return top.LayerManager.show('../html/crash.html?game=' + encodeURIComponent(game || ''));
  };

  // ---- navigation to remote pages ----------------------------------------------
  // A link inside ".jump-page" opens a page under the remote base as a
  // full-screen layer; only plain paths below the base go (no scheme, host
  // or ".."), so a link can never name another site. Remote pages cannot
  // carry our return link: while one is on top, the main page holds a return
  // bar over it. The return link closes the top layer; on the login page it
  // closes every layer (leaving the login page leaves the layers it opened).
  var JUMP_PATH = /^[A-Za-z0-9_][A-Za-z0-9_.\-\/]*(\?[A-Za-z0-9_.\-=&%]*)?$/;
  dom.jumpAddress = function (href) {
    var base = apiUrl('remote'), h = $.trim(String(href === undefined || href === null ? '' : href));
    if (!base) return '';
    if (h.indexOf(base) === 0) h = h.slice(base.length);
    if (!JUMP_PATH.test(h) || /(^|\/)\.\.?(\/|$)/.test(h)) return '';
    return base + h;
  };
  function jumpBar() {
    var LM = top.LayerManager, q = top.jQuery;
    var open = LM.all().filter(function (l) { return l.option && l.option.jump; });
    var last = open[open.length - 1];
    var $bar = q('#jump-bar');
    if (!last) { $bar.remove(); return; }
    if (!$bar.length) {
      $bar = q('<div id="jump-bar" class="jump-page"><a class="jump-back audio-btn" href="#">返回</a></div>').appendTo(top.document.body);
    }
    $bar.css('z-index', (Number(last.$frame.css('z-index')) || 100) + 1);
  }
  dom.jump = function (el) {
    var LM = top.LayerManager;
    if (!LM) return null;
    if ($(el).is('.jump-back,[data-jump=back]')) {
      var fromLogin = window !== top && /\/login\.html$/.test(window.location.pathname);
      if (fromLogin) LM.hideAll(); else LM.hideTop();
      jumpBar();
      return null;
    }
    var url = dom.jumpAddress($(el).attr('href'));
    if (!url) { util.log('jump refused: ' + $(el).attr('href'), 2); return null; }
    var layer = LM.show(url, { fullScreen: true, remote: true, jump: true, cls: 'jump-layer', layerId: 'jump' + LM.getId(url),
                              onhide: function () { top.setTimeout(jumpBar, 0); } });
    jumpBar();
    return layer;
  };
  $(document).on('click', '.jump-page a', function (e) {
    if (util.remote.inside(this)) return;
    e.preventDefault();
    dom.jump(this);
  });

  // ---- page-position statistics ---------------------------------------------
  var outer = dom.outer = dom.outer || {};
  var lastPosition = '', pageTimer = null;
  function position() {
    var LM = top.LayerManager, layers = LM && LM.all ? LM.all() : [];
    var floating = layers.filter(function (l) { return !l.fixed; }), fixed = layers.filter(function (l) { return l.fixed; });
    var layer = floating[floating.length - 1] || fixed[fixed.length - 1];
    var page = !layer ? 'main' : (layer.option && layer.option.pageItem === 'video') || layer.id === 'player' ? 'video' : layer.id;
    var code = top.Game && top.Game.getCurrent ? top.Game.getCurrent() || '' : '';
    if (page === 'main') {
      var c = ctl(code);
      return { page: page, position: code + (c && c.gamePath ? 'main' : 'install') };
    }
    return { page: page, position: page === 'server' || page === 'login' ? code + page : page };
  }
  function record() {
    var p = position();
    top.jQuery('#top-bar').toggleClass('notMain', p.page !== 'main' && p.page !== 'server');
    if (p.position === lastPosition) return;
    lastPosition = p.position;
    gather('curPosition=' + p.position);
    top.jQuery(top).trigger('Statics.vrb', { page: p.page, position: p.position });
  }
  outer.onchange = function (type) {
    if (type === 'game') { record(); return; }
    clock.clear(pageTimer);
    pageTimer = clock.set(function () { pageTimer = null; record(); }, 0);
  };
  if (top === window) {
    $(window).on('show.layer.qmpos hide.layer.qmpos', function () { outer.onchange('page'); })
      .on('slideToGame.qmpos', function () { outer.onchange('game'); });
  }
})(window);
