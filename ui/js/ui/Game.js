/*
 * The game list down the left and one screen per game: background, logo,
 * news panel and the action band.
 */
(function (window, $) {
  'use strict';
  var DEFAULT_LIST = 'ku,kup,kuob,kutev';
  var ICONS = { ku: 'img_001.png', kumini: 'img_002.png', kudno: 'img_003.png', kup: 'img_004.png', kutev: 'img_005.png', kuob: 'img_006.png' };
  var BACKS = { ku: 'bg_001.jpg', kumini: 'bg_002.jpg', kudno: 'bg_003.jpg', kup: 'bg_004.jpg', kutev: 'bg_005.jpg', kuob: 'bg_006.jpg' };
  var current = null;

  var Game = {
    PRIME: null,
    getInstalled: function () {
      return util.config.get('vrb.installedGame', DEFAULT_LIST).split(',').filter(function (c) { return window.VRB_GAME_MAP[c]; });
    },
    getCurrent: function () { return current; },
    getIsMiniClient: function () { return Game.getInstalled().indexOf('kumini') >= 0 ? 'kumini' : 'ku'; },
    screen: function (code) {
      var info = window.VRB_GAME_MAP[code];
      var $s = $('<section class="game-screen"></section>').attr('id', 'screen-' + code).attr('data-game', code);
      $s.css('background-image', 'url(../css/images/' + BACKS[code] + ')');
      $s.append($('<div class="screen-logo"></div>').text(info.name));
      var $news = $('<aside class="news-panel panel"><h3>新闻公告</h3></aside>').appendTo($s);
      $('<div class="state"><div class="state-icon"></div><p>暂无新闻，稍后再来看看</p></div>').appendTo($news);
      var $band = $('<div class="screen-band"></div>').appendTo($s);
      var $left = $('<div class="band-left"></div>').appendTo($band);
      $('<div class="screen-state">未找到游戏目录，请安装或选择已安装的目录</div>').appendTo($left);
      $('<div class="screen-progress"></div>').appendTo($left);
      var $right = $('<div class="band-right"></div>').appendTo($band);
      $('<button class="btn btn-secondary btn-icon audio-btn" data-action="setting" title="游戏设置">⚙</button>').appendTo($right);
      $('<button class="btn btn-secondary btn-icon audio-btn" data-action="dir" title="选择目录">📁</button>').appendTo($right);
      $('<button class="btn btn-secondary audio-btn" data-action="repair">修复</button>').appendTo($right);
      $('<button class="btn btn-primary btn-large audio-btn" data-action="install" tabindex="enter">安装游戏</button>').appendTo($right);
      return $s;
    },
    init: function (prime) {
      var list = Game.getInstalled();
      ['kup', 'kuob'].forEach(function (c) { if (list.indexOf(c) < 0) list.push(c); });
      if (prime && window.VRB_GAME_MAP[prime] && list.indexOf(prime) < 0) list.unshift(prime);
      if (list.indexOf(prime) < 0) prime = list[0];
      var $list = $('#game-list').empty(), $screens = $('#game-screens').empty();
      list.forEach(function (code) {
        var info = window.VRB_GAME_MAP[code];
        $('<li class="list-row game-item audio-btn"></li>').attr('data-game', code)
          .append($('<img class="game-icon" alt="">').attr('src', '../css/images/' + ICONS[code]))
          .append($('<span class="game-name"></span>').text(info.name)).appendTo($list);
        var $s = Game.screen(code).appendTo($screens);
        new window.Launcher(code, $s);
      });
      Game.slideTo(prime, { silent: true });
      $list.on('click', '.game-item', function () { Game.slideTo($(this).attr('data-game')); });
      new window.DragSort($list, { draggable: false, moveMenu: false, extra: [
        { text: '打开目录', usage: function () { return false; } },
        { text: '网络检测', action: function ($i) { LayerManager.show('../html/diagnose.html?game=' + $i.attr('data-game')); } },
        { text: '意见反馈', sep: true, action: function ($i) { LayerManager.show('../html/feedback.html?game=' + $i.attr('data-game')); } }
      ] });
    },
    slideTo: function (code, option) {
      if (code === current || !window.VRB_GAME_MAP[code] || window.Keyboard.locked) return false;
      window.Keyboard.locked = true;
      window.setTimeout(function () { window.Keyboard.locked = false; }, 100);
      var last = current;
      current = code;
      $(document.body).attr('game', code);
      $('#game-list .game-item').removeClass('selected').filter('[data-game="' + code + '"]').addClass('selected');
      $('#game-screens .game-screen').removeClass('current').filter('#screen-' + code).addClass('current');
      if (!(option && option.silent)) util.config.set('vrb.lastExitGame', code);
      if (window.MediaManager) MediaManager.switchBGV(code, last);
      $(window).trigger('slideToGame', { game: code, last: last });
      return true;
    }
  };
  window.Game = Game;
})(window, window.jQuery);
