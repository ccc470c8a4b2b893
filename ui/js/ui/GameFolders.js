/*
 * A game's folder on this machine: the folder scan and choice
 * (`util.dom.getScanHome`, `util.dom.chooseHome`), the first-use guide
 * (`util.dom.showGuide`) and the local game scan (`util.dom.getLocalGame`).
 */
(function (window) {
  'use strict';
  var util = window.util;
  var $ = window.jQuery;
  var top = (function () { try { return window.top.util ? window.top : window; } catch (e) { return window; } })();
  var dom = util.dom = util.dom || {};

  var kit = dom.$kit, cfg = kit.cfg, gather = kit.gather, M = kit.M;
  var gameInfo = kit.gameInfo, ctl = kit.ctl;
  function later(fn, ms) { return window.setTimeout(fn, ms); }

  // ---- folder scan and choice -------------------------------------------------
  var scan = null;          // the one scan of this window: a promise of the result
  // Once its dialog has been drawn, the scan of a start waits until the
  // dialog has been before the player this long (ms), so that its text can
  // be read: a first start's scan often ends just after the window has come
  // up. A later scan (a game added) ends as soon as it is over: the dialogs
  // of what the player does next wait behind it.
  var SCAN_READ_MS = 1500;
  dom.getScanHome = function (game, cb) {
    var c = ctl(game), $screen = $('#screen-' + game);
    $screen.addClass('scanning');
    if (c && c.flags) c.flags.scanning = 1;
    var done = function (dirs) {
      $screen.removeClass('scanning');
      if (c && c.flags) c.flags.scanning = 0;
      if (dirs && dirs.length) dom.chooseHome(game, dirs, cb);
      else {
        if (cb) cb(false);
        dom.showGuide(c, 'none');
      }
    };
    if (!scan) {
      var d = $.Deferred(), dialog = null, over = false, drawnAt = 0, ofStart = !top.startupDone;
      scan = d.promise();
      dom.$scanning = true;
      var end = function (result) {
        if (over) return;
        over = true;
        dom.$scanning = false;
        if (dialog && dialog.destroy) dialog.destroy();
        d.resolve(result || {});
        $(top).trigger('vrb.scanDone');
      };
      // A scan of the start (a first start finds no folder) may begin while
      // the splash still hides the window: the window shows now, so that
      // the player sees what the launcher does and can cancel it.
      if (M() && !top.startupDone && util.restoreWindow) util.restoreWindow();
      if (M()) {
        dialog = M().scan('正在扫描您的本机游戏，请稍候...', {
          id: 'scan-home', okText: '取 消', noClose: true,
          onshow: function ($d, dlg) {
            dlg.onok = function () { end({}); };
            // Frames run only while the window is shown: the first one
            // that draws the dialog is when the player can first see it.
            window.requestAnimationFrame(function () { if (!drawnAt) drawnAt = Date.now(); });
          }
        });
      }
      // A dialog never drawn (the window hidden) holds nothing up.
      var finish = function (result) {
        var left = drawnAt && ofStart ? drawnAt + SCAN_READ_MS - Date.now() : 0;
        if (left > 0) later(function () { end(result); }, left); else end(result);
      };
      var ask = util.scanVRBGame ? util.scanVRBGame() : $.Deferred().resolve({}).promise();
      $.when(ask).then(function (r) { finish(r); }, function () { finish({}); });
    }
    scan.then(function (result) {
      var found = result && result[game];
      var dirs = found && $.isArray(found.dirs) ? found.dirs.filter(function (x) { return typeof x === 'string' && x; }) : [];
      done(dirs);
    });
    return scan;
  };
  // A promise that holds once no folder scan of this window runs.
  dom.scanOver = function () { return scan || $.Deferred().resolve().promise(); };
  var choosing = {};
  dom.chooseHome = function (game, dirs, cb, opt) {
    opt = opt || {};
    dirs = (dirs || []).filter(function (x, i, all) { return typeof x === 'string' && x && all.indexOf(x) === i; });
    var c = ctl(game), name = gameInfo(game).name || game;
    var set = function (dir) {
      if (c && c.setPath) c.setPath(dir, 1, function (valid) { if (valid && c.patch) c.patch(); if (cb) cb(valid, dir); });
      else if (cb) cb(false, dir);
    };
    if (dirs.length === 1) { set(dirs[0]); return; }
    if (!dirs.length || choosing[game] || !M()) return;
    choosing[game] = true;
    M().prompt('检测到您的本地目录中有多个' + util.escape(name) + '客户端，请选择您启动游戏使用的目录。或' +
               '<a class="btn-text choose-other" href="#">选择其它目录</a>', null, null, {
      inputType: 'radio', inputName: 'home-' + game, width: opt.width,
      inputs: dirs.map(function (dir, i) { return { value: dir, text: dir, checked: i === 0 }; }),
      onfinal: function () { choosing[game] = false; },
      onshow: function ($d, dialog) {
        $d.find('.choose-other').on('click', function (e) {
          e.preventDefault();
          dialog.destroy();
          choosing[game] = false;
          if (c && c.chooseDir) c.chooseDir(); else if (util.browseForFolder) util.browseForFolder('请选择您启动游戏时使用的目录');
        });
        dialog.onok = function (choice) { set(choice || dirs[0]); };
      }
    });
  };

  // ---- first-use guide ----------------------------------------------------------
  var GUIDE_KEY = 'vrb.showUserGuide';
  function guideFields() {
    var f = String(cfg().get(GUIDE_KEY, '') || '').split(',');
    return [f[0] === '1' ? '1' : '', f[1] === '1' ? '1' : ''];
  }
  var guideWaiting = false;
  // type 'has' (the game has a folder) or 'none'; each shown once.
  // Without a type, the game's folder at the time it shows decides.
  dom.showGuide = function (controller, given) {
    var c = controller || ctl(top.Game && top.Game.getCurrent && top.Game.getCurrent());
    var type = given || (c && c.gamePath ? 'has' : 'none');
    var at = type === 'has' ? 0 : 1, fields = guideFields();
    if (fields[at]) return false;
    // The guide speaks of the shown game: another game's scan shows none.
    var shown = top.Game && top.Game.getCurrent ? top.Game.getCurrent() : null;
    if (c && shown && c.code !== shown) return false;
    var onMain = top === window && $(document.body).hasClass('main');
    var busy = dom.$scanning || (top.LayerManager && top.LayerManager.hasLayer && top.LayerManager.hasLayer()) ||
               (M() && M().count && M().count() > 0);
    if (!onMain || busy) {
      if (onMain && !guideWaiting) {
        guideWaiting = true;
        $(window).one('slideToGame.guide patchEvent.getHome.guide patchEvent.loseHome.guide vrb.scanDone.guide hide.layer.guide', function () {
          $(window).off('.guide');
          later(function () { guideWaiting = false; dom.showGuide(controller, given); }, 600);
        });
      }
      return false;
    }
    fields[at] = '1';
    cfg().set(GUIDE_KEY, fields.join(','));
    var game = c ? c.code : (top.Game && top.Game.getCurrent());
    top.LayerManager.show('../html/guide.html?game=' + encodeURIComponent(game || ''), {
      onhide: function (layer, data) {
        if (!data || !c) return;
        if (data.click === 'choose' && c.chooseDir) c.chooseDir();
        if (data.click === 'install' && top.uiEvents && top.uiEvents.install) top.uiEvents.install(null, c.code);
      }
    });
    return true;
  };

  // ---- local games ------------------------------------------------------------
  var WEEK = 7 * 24 * 3600 * 1000;
  dom.getLocalGame = function () {
    var d = $.Deferred();
    var m = /^\[(\d+)\]/.exec(String(cfg().get('vrb.scannedGame', '') || ''));
    var last = m ? Number(m[1]) : 0, now = Date.now();
    if (last && now - last < WEEK && now >= last) return d.resolve(null).promise();
    cfg().set('vrb.scannedGame', '[' + now + ']');
    if (!util.scanGame) return d.resolve(null).promise();
    util.scanGame().then(function (result) {
      var codes = Object.keys(result || {}).filter(function (k) { return /^[A-Za-z0-9_-]+$/.test(k); });
      cfg().set('vrb.scannedGame', '[' + now + ']' + codes.join('|'));
      gather('scannedGames=' + codes.join('|'));
      d.resolve(codes);
    }, function () { d.resolve(null); });
    return d.promise();
  };
})(window);
