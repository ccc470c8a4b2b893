/*
 * The game list down the left and one screen per game: background, logo,
 * news panel and the action band with its controller.
 */
(function (window, $) {
  'use strict';
  var DEFAULT_LIST = 'ku,kup,kuob,kutev';
  var ICONS = { ku: 'img_001.png', kumini: 'img_002.png', kudno: 'img_003.png', kup: 'img_004.png', kutev: 'img_005.png', kuob: 'img_006.png' };
  var BACKS = { ku: 'bg_001.jpg', kumini: 'bg_002.jpg', kudno: 'bg_003.jpg', kup: 'bg_004.jpg', kutev: 'bg_005.jpg', kuob: 'bg_006.jpg' };
  var current = null;
  var shown = {};
  var screens = {};

  function cfg() { return window.util.config; }

  var Game = {
    PRIME: null,
    validGame: function (code) {
      var info = window.VRB_GAME_MAP[code];
      if (!info || info.expired) return false;
      if (Game.single && code !== Game.single) return false;
      return !info.beta || !!window.DUMP_FE_LOG;
    },
    setSingle: function (code) { Game.single = code; },
    getInstalled: function () {
      var list = cfg().get('vrb.installedGame', '') || '';
      if (!list) { list = DEFAULT_LIST; cfg().set('vrb.installedGame', list); }
      return list.split(',').filter(function (c, i, all) { return c && all.indexOf(c) === i && Game.validGame(c); });
    },
    save: function (list) { cfg().set('vrb.installedGame', list.join(',')); },
    getCurrent: function () { return current || Game.getInstalled()[0] || null; },
    getScreen: function (code) { return screens[code] || null; },
    getIsMiniClient: function () {
      var list = Game.getInstalled();
      return list.indexOf('kudno') >= 0 ? 'kudno' : list.indexOf('kumini') >= 0 ? 'kumini' : 'ku';
    },
    getIsMiniObj: function () { return window[Game.getIsMiniClient()]; },
    getLatest: function () { return cfg().get('vrb.lastExitGame', ''); },
    setLatest: function (code) { if (window.Launcher.get(code)) cfg().set('vrb.lastExitGame', code); },
    getPrime: function () {
      var list = Game.getInstalled();
      for (var i = 0; i < list.length; ++i) {
        var c = window.Installer && Installer.getConfig(list[i]);
        if (c && c.type === 'install') return list[i];
      }
      return Game.getIsMiniClient();
    },
    setPrime: function (code) { Game.PRIME = code; },
    doOnInit: function (code, action) {
      var c = window.Launcher.get(code);
      if (c) c.initer.done(function (valid) { action(c, valid); });
    },
    // Adds a game to the list (at the end, or at `at` when it takes the
    // place of another, as an edition of the main game does).
    checkAndAdd: function (code, at) {
      var list = Game.getInstalled();
      var place = typeof at === 'number' && at >= 0 && at < list.length ? at : -1;
      if (list.indexOf(code) < 0 && window.VRB_GAME_MAP[code]) {
        if (place >= 0) list.splice(place, 0, code); else list.push(code);
        Game.save(list);
      }
      if (!screens[code] && Game.validGame(code)) {
        Game.addScreen(code);
        var $items = $('#game-list .game-item');
        if (place >= 0 && place < $items.length - 1) $items.last().insertBefore($items.eq(place));
      }
      $(window).trigger('addNewGame', { game: code });
    },
    checkAndDelete: function (code) {
      Game.save(Game.getInstalled().filter(function (c) { return c !== code; }));
      $('#game-list .game-item[data-game="' + code + '"]').remove();
      $(window).trigger('deleteGame', { game: code });
    },

    // One screen: picture, logo, news, the band with state, progress,
    // versions, the server choice and the buttons.
    screen: function (code) {
      var info = window.VRB_GAME_MAP[code];
      var $s = $('<section class="game-screen"></section>').attr('id', 'screen-' + code).attr('data-game', code);
      $s.css('background-image', 'url(../css/images/' + BACKS[code] + ')');
      $s.append($('<div class="screen-logo"></div>').text(info.name));
      var $news = $('<aside class="news-panel panel"><h3>新闻公告</h3></aside>').appendTo($s);
      $('<div class="state news-empty"><div class="state-icon"></div><p>暂无新闻，稍后再来看看</p></div>').appendTo($news);
      $('<div class="versions"><span class="version-local"></span><span class="version-latest"></span></div>').appendTo($news);
      var $band = $('<div class="screen-band"></div>').appendTo($s);
      var $left = $('<div class="band-left"></div>').appendTo($band);
      $('<div class="screen-state"></div>').appendTo($left);
      var $line = $('<div class="progress-line"></div>').appendTo($left);
      $('<div class="screen-progress"></div>').appendTo($line);
      $('<span class="screen-speed"></span><span class="screen-size"></span>').appendTo($line);
      $('<div class="restart-line hidden"><a class="btn btn-text" data-action="restart">重新检查更新</a></div>').appendTo($left);
      // The install view: remaining time, downloaded, version; pause, resume, cancel.
      $('<div class="install-line hidden"><span class="install-left"></span><span class="install-done"></span>' +
        '<span class="install-version"></span><span class="install-gift"></span>' +
        '<button class="btn btn-text" data-action="installPause">暂停</button>' +
        '<button class="btn btn-text hidden" data-action="installResume">继续</button>' +
        '<button class="btn btn-text" data-action="installCancel">取消安装</button></div>').appendTo($left);
      var $right = $('<div class="band-right"></div>').appendTo($band);
      if (info.id !== undefined && window[code] && window[code].launchGame && code !== 'kutev' && code !== 'kup') {
        var $server = $('<div class="server-box"></div>').appendTo($right);
        $('<button class="btn btn-secondary server-select audio-btn" data-action="server"></button>')
          .append('<span class="server-current">选择服务器</span>').appendTo($server);
        $('<ul class="server-list hidden"></ul>').appendTo($server);
      }
      $('<button class="btn btn-secondary btn-icon audio-btn" data-action="setting" title="游戏设置"><i class="icon icon-gear"></i></button>').appendTo($right);
      $('<button class="btn btn-secondary btn-icon audio-btn" data-action="dir" title="选择目录"><i class="icon icon-folder"></i></button>').appendTo($right);
      $('<button class="btn btn-secondary audio-btn" data-action="repair">修复</button>').appendTo($right);
      $('<button class="btn btn-primary btn-large btn-action audio-btn" data-action="install" tabindex="enter">安装游戏</button>').appendTo($right);
      return $s;
    },
    listItem: function (code) {
      var info = window.VRB_GAME_MAP[code];
      return $('<li class="list-row game-item audio-btn"></li>').attr('data-game', code)
        .append($('<img class="game-icon" alt="">').attr('src', '../css/images/' + ICONS[code]))
        .append($('<span class="game-name"></span>').text(info.name))
        .append('<div class="item-progress"></div>');
    },
    addScreen: function (code) {
      var info = window.VRB_GAME_MAP[code];
      Game.listItem(code).appendTo('#game-list');
      var $s = screens[code] = Game.screen(code).appendTo('#game-screens');
      var Cls = window[code.toUpperCase() + 'Launcher'];
      if (Cls) new Cls($s, { code: code });
      else new window.Launcher(code, $s, {});
      if (info.id === undefined) Game.doOnInit(code, function (c, valid) { if (valid) c.patch(); });
    },

    init: function (prime) {
      var list = Game.getInstalled();
      if (prime && window.VRB_GAME_MAP[prime] && list.indexOf(prime) < 0) { list.unshift(prime); Game.save(list); }
      var screensFor = list.slice();
      if (list.indexOf('ku') >= 0 && list.indexOf('kumini') >= 0) {
        if (Game.PRIME === 'kumini') {
          // The mini edition's own page shows its game; the full client stays listed.
          screensFor = screensFor.filter(function (c) { return c !== 'ku'; });
        } else {
          list = list.filter(function (c) { return c !== 'kumini'; });
          screensFor = list.slice();
          Game.save(list);
          cfg().set('vrb.lastExitGame', 'ku');
          if (prime === 'kumini') prime = 'ku';
        }
      }
      if (prime === 'kudno') screensFor = screensFor.filter(function (c) { return ['kup', 'kuob', 'kutev'].indexOf(c) < 0; });
      if (screensFor.indexOf(prime) < 0) prime = screensFor[0];
      Game.prime = prime;
      $('#game-list').empty();
      $('#game-screens').empty();
      screens = {};
      shown = {};
      current = null;
      shown[prime] = true;
      screensFor.forEach(Game.addScreen);
      Game.slideTo(prime, { silent: true });
      $('#game-list').off('click.game').on('click.game', '.game-item', function () { Game.slideTo($(this).attr('data-game')); });
      if (window.DragSort) new window.DragSort($('#game-list'), { draggable: false, moveMenu: false, extra: [
        { text: '选择目录', action: function ($i) { var c = window.Launcher.get($i.attr('data-game')); if (c) c.chooseDir(); } },
        { text: '游戏修复', action: function ($i) { var c = window.Launcher.get($i.attr('data-game')); if (c) c.repair(); } },
        { text: '网络检测', action: function ($i) { LayerManager.show('../html/diagnose.html?game=' + $i.attr('data-game')); } },
        { text: '意见反馈', sep: true, action: function ($i) { LayerManager.show('../html/feedback.html?game=' + $i.attr('data-game')); } }
      ] });
      return prime;
    },

    blockSlideTo: function (from, to) {
      var c = window.Launcher.get(from);
      if (!c) return false;
      var f = c.flags, name = (window.VRB_GAME_MAP[from] || {}).name;
      var op = f.repairing ? '修复' : f.installing ? '安装' : f.updating === 1 ? '更新' : '';
      if (op && (f.repairing || f.installing)) {
        Model.alert('检测到“' + name + '”正在' + op + '，请在' + op + '结束后重新尝试');
        return true;
      }
      if (f.defragging) { Model.alert('检测到游戏正在碎片整理，请在结束后重新尝试'); return true; }
      if (to === 'kutev' && Game.getIsMiniClient() === 'kumini') {
        Model.alert('镜庭绘卷在极速客户端上无法获得最佳效果，请升级至标准客户端再使用镜庭绘卷。');
        return true;
      }
      return false;
    },

    slideTo: function (code, option) {
      option = option || {};
      if (code === current || !screens[code] || window.Keyboard.locked) return false;
      if (current && !option.silent && Game.blockSlideTo(current, code)) return false;
      window.Keyboard.locked = true;
      window.setTimeout(function () { window.Keyboard.locked = false; }, 100);
      var last = current;
      current = code;
      $(document.body).attr('game', code);
      $('#game-list .game-item').removeClass('selected').filter('[data-game="' + code + '"]').addClass('selected');
      $('#game-screens .game-screen').removeClass('current').filter('#screen-' + code).addClass('current');
      if (!option.silent) Game.setLatest(code);
      if (window.MediaManager) MediaManager.switchBGV(code, last);
      var c = window.Launcher.get(code);
      if (c && !shown[code]) {
        shown[code] = true;
        if (window.VRB_GAME_MAP[code].id !== undefined) Game.doOnInit(code, function (ctl, valid) { if (valid) ctl.patch(); });
      }
      $(window).trigger('slideToGame', $.extend({ game: code, last: last }, option));
      return true;
    },
    checkRunning: function (code) { var c = window.Launcher.get(code); if (c) c.checkRunning(); },
    checkGameState: function (callback) {
      var busy = null;
      $.each(window.Launcher.get(), function (id, c) {
        if (c.flags.installing || c.flags.repairing || c.flags.updating === 1) busy = busy || c.code;
      });
      if (callback) callback(busy);
      return busy;
    },
    // Slimming of the main game's client (a full or a quick run of its updater).
    defragUtil: function () { if (window.kuUtil) window.kuUtil.defrag(); }
  };
  window.Game = Game;
})(window, window.jQuery);
