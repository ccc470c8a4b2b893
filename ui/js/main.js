/* The main page: header actions, the game list and screens, the ready mark. */
(function (window, $) {
  'use strict';
  var uiEvents = window.uiEvents = {
    min: function () { util.minimizeWindow(); },
    close: function () { uiEvents.exit(); },
    exit: function () {
      var code = Game.getCurrent();
      if (code && util.checkUpdating(code)) return;
      Gather.addOne('vrbShutdown=1');
      Gather.dump();
      util.quitApplication(false);
    },
    preference: function () { LayerManager.show('../html/preference.html'); },
    feedback: function () { LayerManager.show('../html/feedback.html?game=' + Game.getCurrent()); },
    about: function () { LayerManager.show('../html/about.html'); },
    bulletin: function () { LayerManager.show('../html/bulletin.html'); },
    msg: function (e) {
      if (LayerManager.checkExist('../html/msg.html')) return LayerManager.hide('../html/msg.html');
      LayerManager.show('../html/msg.html?pos=' + Math.round($(e.currentTarget).offset().left), { blank: true, fullScreen: true });
    },
    install: function () { LayerManager.show('../html/install.html?game=' + Game.getCurrent()); },
    server: function () { LayerManager.show('../html/server.html?game=' + Game.getCurrent(), { fullScreen: true }); },
    account: function () { LayerManager.show('../html/account.html'); },
    setting: function () { LayerManager.show('../kuhtml/setting.html'); },
    diagnose: function () { LayerManager.show('../html/diagnose.html?game=' + Game.getCurrent()); },
    crashDetection: function () { LayerManager.show('../html/crash.html?game=' + Game.getCurrent()); },
    repair: function () { Model.prompt('确定要修复当前游戏吗？', function () {}); },
    dir: function () { util.browseForFolder('请选择游戏目录'); },
    menu: function (e) {
      var $m = $('<ul class="qm-menu"></ul>');
      [['preference', '系统设置'], ['bulletin', '更新公告'], ['about', '关于我们'], ['exit', '退出']].forEach(function (i) {
        $('<li></li>').text(i[1]).attr('data-action', i[0]).appendTo($m);
      });
      var r = e.currentTarget.getBoundingClientRect();
      $('.qm-menu').remove();
      $m.css({ left: r.left - 80, top: r.bottom + 4 }).appendTo(document.body);
      window.setTimeout(function () { $(document).one('click', function () { $m.remove(); }); }, 0);
    }
  };

  $(document).on('click', '[data-action]', function (e) {
    var name = String($(this).attr('data-action')).split('/')[0];
    if (uiEvents[name] && !$(this).is('.disabled,[disabled]')) uiEvents[name](e);
  });

  $(function () {
    var t0 = window.performance ? performance.now() : 0;
    MediaManager.init();
    Keyboard.init();
    var prime = Game.PRIME || util.config.get('vrb.lastExitGame', 'ku');
    Game.init(prime);
    Keyboard.renumber();
    util.config.ready().always(function () {
      window.mainReady = { at: window.performance ? performance.now() : 0, init: t0 };
      $(document.body).addClass('ready');
      $(window).trigger('vrb.ready');
    });
  });
})(window, window.jQuery);
