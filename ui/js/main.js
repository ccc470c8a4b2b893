/* The main page: header actions, the game list and screens, the ready mark. */
(function (window, $) {
  'use strict';
  // The game of the screen a control sits on, else the shown one.
  function screenGame(e) {
    var $s = e && e.currentTarget ? $(e.currentTarget).closest('.game-screen') : $();
    return $s.length ? $s.attr('data-game') : Game.getCurrent();
  }
  var FOUR_HOURS = 4 * 3600 * 1000;

  var uiEvents = window.uiEvents = {
    min: function () { util.minimizeWindow(); },
    // Close: the stored choice acts at once; otherwise the user chooses
    // between leaving and the tray (remembered when the box stays checked).
    close: function () {
      var pref = util.config.get('vrb.preference', '') || '';
      var m = /closePanel<(toExit|toSysTray)>/.exec(pref);
      var act = function (choice) {
        if (choice === 'toSysTray') {
          util.minimizeWindow();
          window.setTimeout(function () { util.taskBarHide(); }, 100);
        } else uiEvents.exit();
      };
      if (m) return act(m[1]);
      Model.prompt('关闭时您希望退出平台，还是最小化到系统托盘呢？', null, null, {
        inputType: 'radio', inputName: 'close-choice', remember: 'checked', rememberText: '记住我的选择',
        inputs: [{ value: 'toExit', text: '退出程序', checked: true }, { value: 'toSysTray', text: '最小化到系统托盘' }],
        onshow: function ($d, dialog) {
          dialog.onok = function () {
            var choice = dialog.choice() || 'toExit';
            if ($d.find('.remember').prop('checked')) {
              util.config.set('vrb.preference', pref.replace(/closePanel<[^>]*>/g, '') + 'closePanel<' + choice + '>');
              Gather.addOne('closeSwitch=' + choice);
            }
            act(choice);
          };
        }
      });
    },
    login: function () { $(window).trigger('cb_MSG_CB_LAUNCH_AGAIN', { fromHeader: 1 }); },
    logout: function () {
      if (LayerManager.checkExist('../html/login.html')) return;
      LayerManager.show('../html/login.html?logout=1', { fullScreen: true });
    },
    update: function (e) {
      var info = VRB_GAME_MAP[screenGame(e)] || {};
      if (info.update) util.shellExecute('open', info.update, '', '');
    },
    faq: function (e) { LayerManager.show('../' + screenGame(e) + 'html/faq.html'); },
    serviceOpenDir: function (e) {
      var c = Launcher.get(screenGame(e));
      if (!c || !c.gamePath) return;
      util.shellExecute('open', c.gamePath, '', '').then(function (ok) {
        if (ok === false) Model.alert('打开 ' + util.escape(c.gamePath) + ' 失败，请检查目录是否存在。');
      });
    },
    drawer: function () {
      var collapsed = !$(document.body).hasClass('list-collapsed');
      $(document.body).toggleClass('list-collapsed', collapsed);
      util.config.set('vrb.gameCollapse', collapsed ? '1' : '0');
    },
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
    install: function (e, code) { LayerManager.show('../html/install.html?game=' + encodeURIComponent(code || screenGame(e))); },
    upgrade: function (e, code) {
      LayerManager.show('../html/install.html?game=' + encodeURIComponent(code || screenGame(e)) + '&upgrade=1');
    },
    installPause: function (e) { Installer.pause(screenGame(e)); },
    installResume: function (e) { Installer.resume(screenGame(e)); },
    installCancel: function (e) {
      var code = screenGame(e);
      Model.prompt('确定要取消安装吗？已下载的文件将被删除。', function () { Installer.stop(code, { del: true }); });
    },
    // The server picker over the main page, for the screen's game.
    server: function (e, code) {
      code = code || screenGame(e);
      if (!Launcher.get(code)) return;
      // A reserving button carries the reservation mark beside its 55-pixel
      // face: a click on the mark opens the picker on its first tab.
      var $b = e && e.currentTarget ? $(e.currentTarget) : $(), click = '';
      if ($b.hasClass('reserving')) {
        if (util.gather) util.gather('clickReserve=' + code);
        var x = e.originalEvent && typeof e.originalEvent.offsetX === 'number' ? e.originalEvent.offsetX : 0;
        if (x > 55) click = '&click=reserving';
      }
      LayerManager.show('../html/server.html?game=' + encodeURIComponent(code) + click, { fullScreen: true });
    },
    lossWeight: function () { if (window.kuUtil) kuUtil.lossWeight(); },
    miniDownload: function () { if (window.kuUtil) kuUtil.miniDownload(); },
    // The scene-resource page waits for the update to finish.
    meshShader: function (e) {
      var c = Launcher.get(screenGame(e));
      if (c && c.flags.updating === 1) return Model.alert('更新完毕才能下载无矩渲染技术场景资源！');
      LayerManager.show('../html/meshShader.html?game=' + screenGame(e) + '&type=meshshader');
    },
    pathTracing: function (e) {
      var c = Launcher.get(screenGame(e));
      if (c && c.flags.updating === 1) return Model.alert('更新完毕才能下载微光渲染技术场景资源！');
      LayerManager.show('../html/meshShader.html?game=' + screenGame(e) + '&type=pathtracing');
    },
    restoreWeight: function () { if (window.kuUtil) kuUtil.restoreWeight(); },
    defrag: function () { Game.defragUtil(); },
    launch: function (e, code) {
      code = code || screenGame(e);
      var c = Launcher.get(code);
      if (c) c.launch();
    },
    launchMulti: function (e) { var c = Launcher.get(screenGame(e)); if (c) c.multiLaunch(); },
    restart: function (e) { var c = Launcher.get(screenGame(e)); if (c) c.rePatch(); },
    info: function (e) { $(e.currentTarget).closest('.screen-band').toggleClass('show-detail'); },
    dir: function (e) { var c = Launcher.get(screenGame(e)); if (c) c.chooseDir(); },
    serviceSelectDir: function (e) { uiEvents.dir(e); },
    repair: function (e) {
      var code = screenGame(e), c = Launcher.get(code);
      if (!c) return;
      var f = c.flags;
      var refuse = f.repairing ? '游戏正在修复中！' : f.installing ? '游戏正在安装中！' : f.defragging ? '游戏正在游戏瘦身中！' :
                   f.updating === 1 ? '游戏正在更新中！' : (f.gameRunning || f.launching) ? '游戏正在运行！' : null;
      if (refuse) return Model.alert(refuse);
      util.dom.repair(code);
    },
    // The high-resolution client: not while a game is busy.
    switchToHiRes: function () {
      if (util.dom.holdVrbUpdate()) return Model.alert('游戏正在更新或安装，请完成后再切换至高分辨率版本。');
      Gather.addOne('kuUpdateToHiRes=1');
      util.updateToHires(true, false);
    },
    account: function () { LayerManager.show('../html/account.html'); },
    setting: function () { LayerManager.show('../kuhtml/setting.html'); },
    diagnose: function () { util.dom.netDiagnose(Game.getCurrent()); },
    crashDetection: function () { util.dom.crashDetect(Game.getCurrent()); },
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
    if (util.remote.inside(this)) return;           // the page's own markup only, never remote content
    var parts = String($(this).attr('data-action')).split('/'), name = parts[0];
    if (!uiEvents[name] || $(this).is('.disabled,[disabled]')) return;
    // "name/ms": the control stays disabled for ms after a click.
    if (parts.length > 1) util.dom.clickRate($(this), Number(parts[1]) || 0, function () { uiEvents[name](e); });
    else uiEvents[name](e);
  });

  // The preference record before the user changed it: sign in inside the game.
  var DEFAULT_PREFERENCE = 'loginScheme<1>exitOnLaunch<1>';
  // At start: an automatic sign-in opens the login page; the sign-in scheme
  // "inside the game" continues without signing in; otherwise the user chooses.
  function decideSignIn() {
    var c = util.config;
    if (c.getSignInAccount()) { Auth.initPersonal(); return; }
    var skip = '';
    if (!c.getAutoLoginAccount()) {
      if (c.get('vrb.autoLoginAccount')) c.remove('vrb.autoLoginAccount');   // an old record: sign in again
      else if (/loginScheme<1>/.test(c.get('vrb.preference', DEFAULT_PREFERENCE))) skip = 'loginScheme';
      if (/isinner=true/i.test(window.location.search)) skip = 'isinner';
    }
    if (skip) {
      c.setSignInAccount('ANONYMOUS');
      Gather.addOne('skipLogin=' + skip);
      return;
    }
    LayerManager.show('../html/login.html', { fullScreen: true });
  }

  $(function () {
    var t0 = window.performance ? performance.now() : 0;
    // The previous start time for this window; the store keeps this one.
    if (!util.session.get('vrb.startup')) {
      util.session.set('vrb.startup', util.config.get('vrb.startup', '') || 0);
      util.config.set('vrb.startup', Date.now());
    }
    MediaManager.init();
    Keyboard.init();
    var prime = Game.PRIME || util.config.get('vrb.lastExitGame', '') || Game.getPrime();
    prime = Game.init(prime);
    Keyboard.renumber();
    // The first update: the prime game's, once its folder check is over.
    util.cefHasSwitch('no-update').always(function (noUpdate) {
      if (noUpdate === true) { util.session.set('skipGamePatch', 1); Gather.addOne('skipGamePatch'); }
      else window.vrbUpdateChecker = util.dom.vrbUpdate();
      Game.doOnInit(prime, function (c, valid) { if (valid) c.patch(); });
    });
    // Re-patch when the shown game's last update is four hours old; running checks.
    function freshen(code, delay) {
      var c = Launcher.get(code);
      if (!c) return;
      var done = Number(util.session.get(code + '.PatchDone', 0));
      if (done && Date.now() - done >= FOUR_HOURS && !util.session.get('skipGamePatch'))
        Launcher.clock.set(function () { c.rePatch(); }, delay);
      if (c.gamePath && c.flags.updating === 2) c.checkRunning();
    }
    $(window).on('slideToGame', function (e, d) { if (d && d.game) freshen(d.game, 0); })
      .on('cb_MSG_CB_ACTIVATE_WIN', function () {
        freshen(Game.getCurrent(), 2500);
        if (window.kuUtil && /^ku(mini|dno)?$/.test(Game.getCurrent())) kuUtil.checkAndPreDownload(Game.getCurrent());
      })
      .on('cb_MSG_CB_CLOSE_WIN', function () { uiEvents.exit(); })
      .on('cb_MSG_CB_OPEN_PREFERENCE', function () { uiEvents.preference(); });
    $(window).on('installEvent', function (e, d) { $(window).trigger('gameInstalling', d); });
    $(window).on('cb_MSG_CB_LAUNCH_AGAIN', function () {
      if (!LayerManager.checkExist('../html/login.html')) LayerManager.show('../html/login.html?embed=1', { fullScreen: true });
    }).on('loginPageHide glpChange', function () { Auth.initPersonal(); });
    util.config.ready().always(function () {
      decideSignIn();
      window.mainReady = { at: window.performance ? performance.now() : 0, init: t0 };
      // The main game's reminders and modules, once its folder is known.
      if (window.kuUtil && Launcher.get('ku')) Game.doOnInit('ku', function (c, valid) {
        if (!valid) return;
        kuUtil.checkDefrag();
        kuUtil.detectMods('ku', true);
      });
      // The screenshot check once the first patch is in.
      if (window.kuUtil) util.dom.doOnPatch(function () { util.dom.kuCheckSnap(); }, 20);
      $(document.body).addClass('ready');
      $(window).trigger('vrb.ready');
    });
  });
})(window, window.jQuery);
