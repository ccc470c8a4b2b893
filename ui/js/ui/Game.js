/*
 * The game list down the left and one screen per game: background, logo,
 * news panel and the action band with its controller.
 */
(function (window, $) {
  'use strict';
  var DEFAULT_LIST = 'ku,kup,kuob,kutev';
  var ICONS = { ku: 'img_001.png', kumini: 'img_002.png', kudno: 'img_003.png', kup: 'img_004.png', kutev: 'img_005.png', kuob: 'img_006.png' };
  var BACKS = { ku: 'bg_001.jpg', kumini: 'bg_002.jpg', kudno: 'bg_003.jpg', kup: 'bg_004.jpg', kutev: 'bg_005.jpg', kuob: 'bg_006.jpg' };
  // The game videos of the editions (the main game's editions share the
  // standard client's); each plays behind its screen while it is shown.
  var VIDEOS = { ku: '../kuhtml/video/bg-ku.webm', kumini: '../kuhtml/video/bg-ku.webm', kudno: '../kuhtml/video/bg-ku.webm',
                 kup: '../kuphtml/video/bg-kup.webm', kuob: '../kuobhtml/video/bg-kup.webm' };
  // The editions with a questions-and-answers page of their own.
  var FAQ = { ku: 1, kumini: 1, kudno: 1, kup: 1 };  // the editions whose folder carries a FAQ page
  var ROW_HEIGHT = 62;
  var MULTI_EVERY = 3000;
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
    // The stored list as it is, codes this window does not show included.
    $stored: function () {
      return String(cfg().get('vrb.installedGame', '') || '').split(',').filter(function (c, i, all) { return c && all.indexOf(c) === i; });
    },
    // Stores the order of the list items; stored codes without an item keep
    // their order at the end.
    reorder: function () {
      var shownCodes = $('#game-list .game-item').map(function () { return $(this).attr('data-game'); }).get();
      var rest = Game.$stored().filter(function (c) { return shownCodes.indexOf(c) < 0; });
      var list = shownCodes.concat(rest);
      Game.save(list);
      return list;
    },
    // The main game's editions lead the list: kudno, then ku and kumini; the
    // others follow in their order. The items follow the stored order.
    reorderGameList: function () {
      var lead = ['kudno', 'ku', 'kumini'], stored = Game.$stored();
      var list = lead.filter(function (c) { return stored.indexOf(c) >= 0; })
        .concat(stored.filter(function (c) { return lead.indexOf(c) < 0; }));
      Game.save(list);
      var $list = $('#game-list');
      list.forEach(function (c) { $list.children('.game-item[data-game="' + c + '"]').appendTo($list); });
      return list;
    },
    // Whether the edition's folder carries a FAQ page (the screen's link, the
    // update help of the exit guard).
    hasFaq: function (code) { return FAQ[code] === 1; },
    // The band's figures back to nothing: an operation that starts shows
    // none of the last one's percent, speed, size or times.
    // The band is the one the game's controller draws on: during an edition
    // upgrade, the screen it has been lent.
    resetBand: function (code) {
      var c = window.Launcher && window.Launcher.get && window.Launcher.get(code);
      var $s = c && c.$section ? c.$section : $('#screen-' + code);
      $s.find('.screen-speed, .screen-size, .install-left, .install-done').text('');
      if (c && c.progress && c.progress.pps) c.progress.pps.setProgress(0);
      $s.find('.screen-progress').removeClass('greyed');
    },
    // The game list collapsed to the shown game's row or expanded to at most
    // four rows; stored unless opt.silent.
    setBarState: function (collapse, opt) {
      opt = opt || {};
      collapse = !!collapse;
      var rows = collapse ? 1 : Math.min(4, Math.max(1, $('#game-list .game-item:not(.hidden)').length));
      $(document.body).toggleClass('list-collapsed', collapse);
      $('#game-list').css('max-height', rows * ROW_HEIGHT + 'px').attr('data-rows', rows);
      if (!opt.silent) cfg().set('vrb.gameCollapse', collapse ? '1' : '0');
      return collapse;
    },
    getCurrent: function () { return current || Game.getInstalled()[0] || null; },
    getScreen: function (code) { return screens[code] || null; },
    getIsMiniClient: function () {
      var list = Game.getInstalled();
      return list.indexOf('kudno') >= 0 ? 'kudno' : list.indexOf('kumini') >= 0 ? 'kumini' : 'ku';
    },
    getIsMiniObj: function () { return window[Game.getIsMiniClient()]; },
    getLatest: function () { return cfg().get('vrb.lastExitGame', ''); },
    // The last game of this window: the main game's edition is what a start
    // comes back to, whichever screen was shown (a game without a
    // controller changes nothing).
    setLatest: function (code) { if (window.Launcher.get(code)) cfg().set('vrb.lastExitGame', Game.getIsMiniClient()); },
    getPrime: function () {
      var list = Game.getInstalled();
      for (var i = 0; i < list.length; ++i) {
        if (window.VRB_GAME_MAP[list[i]].id === undefined) continue;
        var c = window.Installer && Installer.getConfig(list[i]);
        if (c && c.type === 'install') return list[i];
      }
      return Game.getIsMiniClient();
    },
    setPrime: function (code) { Game.PRIME = code; },
    // A game without an id has no controller and so no operation: an
    // installation record of one, left by an earlier version that gave it
    // a controller, is dropped at start.
    dropRecordsWithoutGame: function () {
      Object.keys(window.VRB_GAME_MAP || {}).forEach(function (code) {
        if (window.VRB_GAME_MAP[code].id !== undefined) return;
        if (cfg().get(code + '.installConfig')) window.util.log('dropped the installation record of ' + code, 1);
        cfg().remove(code + '.installConfig');
        cfg().remove(code + '.installTime');
      });
    },
    // Whether a screen counts as shown (its first showing starts its update).
    setShown: function (code, yes) { if (yes) shown[code] = true; else delete shown[code]; },
    // The games init lists for this prime, in their order, and the one
    // whose screen it shows first, changing nothing (init itself also mends
    // the stored list).
    firstScreens: function (prime) {
      var list = Game.getInstalled();
      if (prime && window.VRB_GAME_MAP[prime] && list.indexOf(prime) < 0) list.unshift(prime);
      var screensFor = list.slice();
      if (list.indexOf('ku') >= 0 && list.indexOf('kumini') >= 0) {
        if (Game.PRIME === 'kumini') {
          screensFor = screensFor.filter(function (c) { return c !== 'ku'; });
        } else {
          screensFor = list.filter(function (c) { return c !== 'kumini'; });
          if (prime === 'kumini') prime = 'ku';
        }
      }
      if (prime === 'kudno') screensFor = screensFor.filter(function (c) { return ['kup', 'kuob', 'kutev'].indexOf(c) < 0; });
      return { list: screensFor, shown: screensFor.indexOf(prime) < 0 ? screensFor[0] : prime };
    },
    // The address of a game's screen picture (relative to the page).
    backOf: function (code) { return BACKS[code] ? '../css/images/' + BACKS[code] : ''; },
    // The address of a game's list icon (relative to the page).
    iconOf: function (code) { return ICONS[code] ? '../css/images/' + ICONS[code] : ''; },
    doOnInit: function (code, action) {
      var c = window.Launcher.get(code);
      if (c) c.initer.done(function (valid) { action(c, valid); });
    },
    // Adds a game to the list (at the end, or at `at` when it takes the
    // place of another, as an edition of the main game does).
    checkAndAdd: function (code, at) {
      var list = Game.getInstalled();
      var place = typeof at === 'number' && at >= 0 && at < list.length ? at : -1;
      var added = list.indexOf(code) < 0 && !!window.VRB_GAME_MAP[code];
      if (added) {
        if (place >= 0) list.splice(place, 0, code); else list.push(code);
        Game.save(list);
      }
      if (!screens[code] && Game.validGame(code)) {
        Game.addScreen(code);
        var $items = $('#game-list .game-item');
        if (place >= 0 && place < $items.length - 1) $items.last().insertBefore($items.eq(place));
      } else if (screens[code] && !$('#game-list .game-item[data-game="' + code + '"]').length) {
        // A game taken off the list earlier keeps its screen: it comes back to the list.
        var $item = Game.listItem(code).appendTo('#game-list'), $all = $('#game-list .game-item');
        if (place >= 0 && place < $all.length - 1) $item.insertBefore($all.eq(place));
        var back = window.Launcher.get(code);
        if (back) { back.progress.ps = new window.Progress($item.find('.item-progress'), { step: 1 }); back.progress.ps.hide(); }
      }
      // An edition of the main game (an upgrade's target among them) takes
      // its place at the head of the list, not the end.
      if (added && /^ku(mini|dno)?$/.test(code)) Game.reorderGameList();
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
      var info = window.VRB_GAME_MAP[code], main = /^ku(mini|dno)?$/.test(code);
      var $s = $('<section class="game-screen"></section>').attr('id', 'screen-' + code).attr('data-game', code);
      $s.css('background-image', 'url(' + Game.backOf(code) + ')');
      if (VIDEOS[code]) $('<video class="bg-video" muted loop playsinline preload="none"></video>').attr('data-src', VIDEOS[code]).appendTo($s);
      $s.append($('<div class="screen-logo"></div>').text(info.name));
      // Until its first load has ended the panel says the news are coming;
      // "no news" only once that load has failed.
      var $news = $('<aside class="news-panel panel news-pending"><h3>新闻公告</h3></aside>').appendTo($s);
      $('<div class="state loading news-wait"><div class="state-icon"></div><p>正在加载新闻…</p></div>').appendTo($news);
      $('<div class="state news-empty"><div class="state-icon"></div><p>暂无新闻，稍后再来看看</p></div>').appendTo($news);
      var $versions = $('<div class="versions"><span class="version-local"></span><span class="version-latest"></span><span class="version-installer"></span></div>').appendTo($news);
      // The publisher's patch page for a manual update, and (main game) the
      // whole client from the publisher's site when downloading goes wrong.
      var $links = $('<div class="version-links"></div>').appendTo($versions);
      if (info.update) $('<a class="btn btn-text audio-btn" data-action="update">手动更新</a>').appendTo($links);
      if (main) $('<a class="btn btn-text audio-btn" data-action="download">备用下载</a>').appendTo($links);
      // The reservation pages of the main game's editions (shown while a
      // reservation is open, by its information).
      if (code === 'ku' || code === 'kumini') $('<a class="btn btn-text audio-btn reserve-link hidden" data-action="reserve">新服预约</a>').appendTo($links);
      if (code === 'kudno') {
        $('<a class="btn btn-text audio-btn reserve-link hidden" data-action="reserveDno">新服预约</a>' +
          '<a class="btn btn-text audio-btn reserve-tide hidden" data-action="reserveDnoDno">十日服预约</a>' +
          '<a class="btn btn-text audio-btn reserve-gold hidden" data-action="reserveDnoRqo">黄金服预约</a>').appendTo($links);
      }
      // The edition's questions and answers, opened inside the screen.
      if (FAQ[code]) $('<a class="btn btn-text audio-btn" data-action="faq">常见问题</a>').appendTo($links);
      // The main game's resources menu, and several clients at once (the multi-account page).
      if (main) $('<a class="btn btn-text audio-btn res-btn" data-action="resdownload">资源下载</a><a class="btn btn-text audio-btn" data-action="account">多开账号</a>').appendTo($links);
      var $band = $('<div class="screen-band"></div>').appendTo($s);
      // A game without an id (the boxed edition) has no controller: no
      // state, progress, folder, repair or start on its band, only its
      // phone downloads and its video.
      if (info.id === undefined) return Game.$bandWithoutGame(code, $s, $band);
      var $left = $('<div class="band-left"></div>').appendTo($band);
      $('<div class="screen-state"></div>').appendTo($left);
      var $line = $('<div class="progress-line"></div>').appendTo($left);
      $('<div class="screen-progress"></div>').appendTo($line);
      $('<span class="screen-speed"></span><span class="screen-size"></span>').appendTo($line);
      // While updating: the update's detail, and (main game) another update line.
      $('<a class="btn btn-text band-link" data-action="info">详情</a>').appendTo($line);
      if (main) $('<a class="btn btn-text band-link" data-action="switchUpdate">切换线路</a>').appendTo($line);
      // The network check, lit when an update stalls.
      $('<a class="btn btn-text band-link" data-action="diagnose">网络检测</a>').appendTo($line);
      $('<div class="update-detail"></div>').appendTo($left);
      $('<div class="restart-line hidden"><a class="btn btn-text" data-action="restart">重新检查更新</a></div>').appendTo($left);
      // Slimming and the weekly pre-download, each with its way out (main game).
      if (main) {
        $('<div class="defrag-line"><a class="btn btn-text band-link" data-action="defragStop">取消瘦身</a></div>').appendTo($left);
        $('<div class="predl-line"><a class="btn btn-text band-link" data-action="switchPreDownloading">停止预下载</a></div>').appendTo($left);
      }
      // The install view: remaining time, downloaded, version; pause, resume, cancel.
      $('<div class="install-line hidden"><span class="install-left"></span><span class="install-done"></span>' +
        '<span class="install-version"></span><span class="install-gift"></span>' +
        '<button class="btn btn-text install-pause" data-action="pauseInstall">暂停</button>' +
        '<button class="btn btn-text install-resume hidden" data-action="pauseInstall">继续</button>' +
        '<button class="btn btn-text" data-action="stopInstall">取消安装</button>' +
        (main ? '<button class="btn btn-text hidden" data-action="switchChannel">切换线路</button>' : '') + '</div>').appendTo($left);
      var $right = $('<div class="band-right"></div>').appendTo($band);
      if (info.id !== undefined && window[code] && window[code].launchGame && code !== 'kutev' && code !== 'kup') {
        var $server = $('<div class="server-box"></div>').appendTo($right);
        $('<button class="btn btn-secondary server-select audio-btn" data-action="server"></button>')
          .append('<span class="server-current">选择服务器</span>').appendTo($server);
        $('<ul class="server-list hidden"></ul>').appendTo($server);
        // The multi-client program of the main game's editions, on its own button.
        if (/^ku(mini|dno)?$/.test(code) && window[code].launchMultiGame) {
          $('<button class="btn btn-secondary btn-multi audio-btn" data-action="launchMulti" disabled>多开启动</button>').appendTo($server);
        }
      }
      // Games that sign in by QR code at the game's own login: the switch and
      // the agreement box (util.dom.initQrBox sets them up).
      if (info.qrEnabled && info.id !== undefined) {
        $('<div class="qr-box"><label class="check"><input type="checkbox" class="qr-switch" disabled> 扫码登录</label>' +
          '<label class="check agreement-box"><input type="checkbox" class="agreement-check"> 同意' +
          '<a class="btn btn-text agreement-link">《许可协议》</a></label></div>').appendTo($s);
      }
      // The phone editions of the companion and the boxed edition (links from the publisher's link page).
      if (code === 'kup' || code === 'kuob') {
        $('<a class="btn btn-text link-ios" data-action="mobileLink">iOS下载</a><a class="btn btn-text link-android" data-action="mobileLink">安卓下载</a>').appendTo($right);
      }
      // The internet-cafe benefit of the main game (shown only in an internet cafe).
      if (/^ku(mini|dno)?$/.test(code)) $('<a class="btn btn-text netbar-link hidden" data-action="netbar">网吧特权</a>').appendTo($right);
      // The upgrade to the standard client: the mini client's (not under
      // Wine), and the kudno package's while its time settings allow it.
      if (code === 'kumini' || code === 'kudno') {
        var $up = $('<button class="btn btn-secondary btn-upgrade audio-btn hidden" data-action="upgrade">升级</button>').appendTo($right);
        if (code === 'kumini') {
          var wine = window.util.IsInWineEnv ? window.util.IsInWineEnv() : $.Deferred().resolve(false).promise();
          wine.always(function (yes) { $up.toggleClass('hidden', yes === true); });
        } else if (window.kuUtil && window.kuUtil.markDnoScreens && window.top.dno_vrb_times) {
          window.setTimeout(function () { window.kuUtil.markDnoScreens(); }, 0);
        }
      }
      if (VIDEOS[code]) $('<button class="btn btn-secondary btn-icon audio-btn" data-action="mute" title="播放视频"><i class="icon icon-play"></i></button>').appendTo($right);
      // The main game's optional resources: its menu offers the entries the
      // screen keeps here (the mod check marks those it has).
      if (main) {
        var $res = $('<ul class="res-menu hidden"></ul>').appendTo($right);
        Game.resourceEntries(code).forEach(function (i) { $('<li></li>').attr('data-action', i[0]).text(i[1]).appendTo($res); });
      }
      if (Game.settingPage(code)) $('<button class="btn btn-secondary btn-icon audio-btn" data-action="setting" title="游戏设置"><i class="icon icon-gear"></i></button>').appendTo($right);
      $('<button class="btn btn-secondary btn-icon audio-btn" data-action="dir" title="选择目录"><i class="icon icon-folder"></i></button>').appendTo($right);
      $('<button class="btn btn-secondary audio-btn" data-action="repair">修复</button>').appendTo($right);
      // The service menu: its entries live in the screen (hidden), so that
      // the rules of the screen (inside the game folder, the internal
      // network) apply to them; the button shows the visible ones.
      $('<button class="btn btn-secondary btn-icon audio-btn service-btn" data-action="service" title="服务"><i class="icon icon-service"></i></button>').appendTo($right);
      var $menu = $('<ul class="service-menu hidden"></ul>').appendTo($right);
      Game.serviceEntries(code).forEach(function (i) { $('<li></li>').attr('data-action', i[0]).text(i[1]).appendTo($menu); });
      // Outside the internal network the crash self-check is not offered.
      var inner = window.isInnerDefer || $.Deferred().resolve(!!window.DUMP_FE_LOG);
      $menu.children('[data-action="crashDetection"]').addClass('hidden');
      inner.done(function (yes) { $menu.children('[data-action="crashDetection"]').toggleClass('hidden', yes !== true); });
      $('<button class="btn btn-primary btn-large btn-action audio-btn" data-action="install" tabindex="enter">安装游戏</button>').appendTo($right);
      return $s;
    },
    // The settings page of a game's edition: the main game's editions share
    // one (it edits the mini-client code's settings), the editor has its
    // own; the companion and the boxed edition have none.
    settingPage: function (code) {
      if (/^ku(mini|dno)?$/.test(code)) return '../kuhtml/setting.html';
      if (code === 'kutev') return '../kutevhtml/setting.html';
      return '';
    },
    $bandWithoutGame: function (code, $s, $band) {
      $s.addClass('no-game');
      $('<div class="band-left"></div>').appendTo($band);
      var $right = $('<div class="band-right"></div>').appendTo($band);
      $('<a class="btn btn-text link-ios" data-action="mobileLink">iOS下载</a><a class="btn btn-text link-android" data-action="mobileLink">安卓下载</a>').appendTo($right);
      if (VIDEOS[code]) $('<button class="btn btn-secondary btn-icon audio-btn" data-action="mute" title="播放视频"><i class="icon icon-play"></i></button>').appendTo($right);
      return $s;
    },
    // The resources menu of a main-game screen: action and text of each entry.
    resourceEntries: function (code) {
      var list = [['meshShader', '无矩渲染技术场景资源'], ['pathtracing', '微光渲染技术场景资源']];
      if (code === 'kumini') list.push(['miniDownload', '赛季服专属高清资源']);
      list.push(['lossWeight', '游戏瘦身'], ['restoreWeight', '还原瘦身']);
      return list;
    },
    // The screen's service menu: action and text of each entry.
    serviceEntries: function (code) {
      var main = /^ku(mini|dno)?$/.test(code);
      var list = [['serviceSelectDir', '选择目录'], ['serviceOpenDir', '打开目录'], ['serviceCheckNet', '网络检测']];
      if (main) list.push(['serviceDefrag', '游戏瘦身']);
      list.push(['crashDetection', '崩溃自检'], ['serviceUninstall', code === 'kutev' ? '卸载程序' : '卸载游戏'], ['serviceFab', '意见反馈']);
      return list;
    },
    listItem: function (code) {
      var info = window.VRB_GAME_MAP[code];
      return $('<li class="list-row game-item audio-btn"></li>').attr('data-game', code)
        .append($('<img class="game-icon" alt="">').attr('src', Game.iconOf(code)))
        .append($('<span class="game-name"></span>').text(info.name))
        .append('<button class="btn btn-text btn-icon item-op" data-action="op" title="游戏菜单"><i class="icon icon-more"></i></button>')
        .append('<div class="item-progress"></div>');
    },
    addScreen: function (code) {
      var info = window.VRB_GAME_MAP[code];
      Game.listItem(code).appendTo('#game-list');
      var $s = screens[code] = Game.screen(code).appendTo('#game-screens');
      // Only a game with an id has a controller (and a QR-login box).
      if (info.id === undefined) return;
      var Cls = window[code.toUpperCase() + 'Launcher'];
      if (Cls) new Cls($s, { code: code });
      else new window.Launcher(code, $s, {});
      if (info.qrEnabled && window.util.dom && window.util.dom.initQrBox) window.util.dom.initQrBox($s);
    },

    init: function (prime) {
      var list = Game.getInstalled();
      if (prime && window.VRB_GAME_MAP[prime] && list.indexOf(prime) < 0) { list.unshift(prime); Game.save(list); }
      // The main game's editions lead the list whatever order an earlier
      // upgrade or an added game left it in.
      Game.reorderGameList();
      list = Game.getInstalled();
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
      $('#game-list').off('click.game').on('click.game', '.game-item', function (e) {
        if ($(e.target).closest('.item-op').length) return;   // the item's menu button opens its menu only
        Game.slideTo($(this).attr('data-game'), { manual: true });
      });
      if (window.DragSort) Game.listMenu = new window.DragSort($('#game-list'), { draggable: false, moveMenu: false,
        extra: Game.itemMenu(), onsort: function () { Game.reorder(); } });
      Game.setBarState(cfg().get('vrb.gameCollapse', '') === '1', { silent: true });
      return prime;
    },

    // The list item's game menu: each entry runs the main page's action of
    // the same row for the item's game; shown and enabled by its state.
    itemMenu: function () {
      var ctl = function ($i) { return window.Launcher.get($i.attr('data-game')); };
      var code = function ($i) { return $i.attr('data-game'); };
      var busy = function (c) { var f = c.flags; return !!(f.installing || f.repairing || f.defragging || f.updating === 1); };
      var has = function ($i) { var c = ctl($i); return !!(c && c.gamePath); };
      var free = function ($i) { var c = ctl($i); return !!(c && c.gamePath && !busy(c)); };
      // A game without a controller (no id) has no folder to act on; an
      // edition being upgraded offers no folder, repair or slimming entry.
      var ours = function ($i) { return !!ctl($i); };
      var steady = function ($i) { var c = ctl($i); return !!c && !c.upgrading; };
      var outside = function ($i) { return steady($i) && window.Launcher.vrbRunInGame !== code($i); };
      var main = function ($i) { return /^ku(mini|dno)?$/.test(code($i)); };
      var run = function (name) { return function ($i) { window.uiEvents[name](null, code($i)); }; };
      return [
        { text: '选择目录', visibility: outside, usage: function ($i) { var c = ctl($i); return !!c && !busy(c); }, action: run('serviceSelectDir') },
        { text: '打开目录', visibility: steady, usage: has, action: run('serviceOpenDir') },
        { text: function ($i) { return code($i) === 'kutev' ? '资源修复' : '游戏修复'; }, visibility: steady, usage: free, action: run('repair') },
        { text: function ($i) { return code($i) === 'kutev' ? '卸载程序' : '卸载游戏'; }, visibility: function ($i) { return ours($i) && window.Launcher.vrbRunInGame !== code($i); }, usage: free, action: run('serviceUninstall') },
        { text: '网络检测', visibility: ours, action: run('serviceCheckNet') },
        { text: '游戏瘦身', visibility: function ($i) { return main($i) && steady($i); }, usage: free, action: run('serviceDefrag') },
        { text: function ($i) { return '补丁预下载' + (cfg().getGameKV(code($i), 'PredownloadNew') !== '0' ? ' ✓' : ''); },
          visibility: function ($i) { return main($i) && ours($i); }, usage: has, action: run('togglePreDl') },
        { text: '意见反馈', sep: true, action: run('serviceFab') }
      ];
    },

    blockSlideTo: function (from, to) {
      // An edition upgrade: the mini client's runs as the standard client's
      // installation; a kudno upgrade refuses nothing.
      var store = window.util.config;
      if (store.get('kudno.isKudnoUpdate')) return false;
      if (store.get('kumini.isKuminiUpdate')) from = 'ku';
      var c = window.Launcher.get(from);
      if (!c) return false;
      // An installing or updating game (a repair too) holds its screen,
      // named by its process.
      var f = c.flags, K = window.kuUtil;
      var name = K && K.getProcessName ? K.getProcessName(from) : (window.VRB_GAME_MAP[from] || {}).name;
      var op = f.repairing ? '修复' : f.installing ? '安装' : f.updating === 1 && !f.defragging ? '更新' : '';
      if (op) {
        Model.alert('检测到“' + name + '”正在' + op + '，请在' + op + '结束后重新尝试');
        return true;
      }
      if (f.defragging) { Model.alert('检测到游戏正在碎片整理，请在结束后重新尝试'); return true; }
      if (to === 'kutev' && Game.getIsMiniClient() === 'kumini') {
        Model.alert('镜庭绘卷在极速客户端上无法获得最佳效果，请升级至标准客户端再使用镜庭绘卷。');
        return true;
      }
      var main = window.Launcher.get('ku');
      if (to === 'kutev' && main && main.initer.state() !== 'pending' && !main.gamePath) {
        Model.alert('检测到您尚未安装《雾川行》游戏客户端！请在安装好游戏后，再点此下载和安装《雾川行动画编辑器》');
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
    // The multi-client program of a game: "launched" while it runs, else
    // "normal"; polled every 3000 ms while it runs.
    checkMultiRunning: function (code) {
      var c = window.Launcher.get(code), d = $.Deferred();
      if (!c || !c.obj.isMultiGameRunning) return d.resolve(false).promise();
      window.Launcher.clock.clear(c.multiRunTimer);
      c.multiRunTimer = null;
      c.obj.isMultiGameRunning().then(function (on) {
        on = on === true;
        // (the launching effect keeps its status until it ends)
        if (on || !c.flags.multiLaunching) c.setMutliStatus(on ? 'launched' : 'normal');
        if (on) c.multiRunTimer = window.Launcher.clock.set(function () { Game.checkMultiRunning(code); }, MULTI_EVERY);
        d.resolve(on);
      }, function () { d.resolve(false); });
      return d.promise();
    },
    // Whether this launcher runs inside the game's folder (running: the
    // answer of the folder check). Such a launcher keeps its folder: its
    // screen and list item lose the choose-folder and uninstall entries.
    checkVRBRunInGame: function (running, code) {
      var c = window.Launcher.get(code);
      if (running === true) window.Launcher.vrbRunInGame = code;
      else if (window.Launcher.vrbRunInGame === code) window.Launcher.vrbRunInGame = null;
      if (c) {
        c.$section.toggleClass('vrb-inside', running === true);
        c.$section.find('[data-action="dir"],[data-action="serviceSelectDir"],[data-action="serviceUninstall"]').toggleClass('hidden', running === true);
      }
      if (running === true) $(window).trigger('vrbRunInGame', [code]);
      return window.Launcher.vrbRunInGame === code;
    },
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
