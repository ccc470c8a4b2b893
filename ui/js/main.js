/* The main page: header actions, the game list and screens, the ready mark. */
(function (window, $) {
  'use strict';
  // The game of the screen a control sits on, else the shown one.
  // (A list item or a screen carries its game in data-game.)
  function screenGame(e) {
    var $s = e && e.currentTarget ? $(e.currentTarget).closest('[data-game]') : $();
    return $s.length ? $s.attr('data-game') : Game.getCurrent();
  }
  // The installation a screen's install controls steer: during an edition
  // upgrade the upgraded edition's screen shows the target's.
  function installCode(e, code) { return Installer.getInstallCode(code || screenGame(e)); }
  var FOUR_HOURS = 4 * 3600 * 1000;
  var SITE_HOME = 'https://www.quill-marsh.example/';
  var SWITCH_UPDATE_DELAY = 1000;
  var VM_AGENT = 'CloudGameServer\\vm_agent\\agent.exe';
  var VM_AGENT_ENV = ['dxwebsetup.exe', 'VC_redist.x64.exe', 'VC_redist.x86.exe'];
  var NO_VM_AGENT = '未检测到vm agent环境！请先安装。';
  // A game without a folder has nothing to open, repair or remove.
  var NO_FOLDER = '请先安装游戏或者选择已经安装的游戏目录哦';

  // The first screen's picture and the game list's icons are asked for with
  // the page's head, not once the screens are made: they show with the
  // page, and the load event waits for no fetch that starts late (while the
  // window is hidden the engine holds back all but a few late picture
  // fetches until the page's scripts let go of it). The screens and the
  // list use the same addresses.
  Game.dropRecordsWithoutGame();
  (function preloadFirstPictures() {
    var first = { list: [], shown: '' };
    try {
      first = Game.firstScreens(Game.PRIME || Game.getLatest() || Game.getPrime());
    } catch (x) { first = { list: [], shown: '' }; }
    var preload = function (url, cls) {
      if (!url) return;
      var link = document.createElement('link');
      link.rel = 'preload';
      link.as = 'image';
      link.href = url;
      link.className = cls;
      document.head.appendChild(link);
    };
    preload(Game.backOf(first.shown), 'first-picture');
    first.list.forEach(function (code) { preload(Game.iconOf(code), 'first-icon'); });
  })();

  var DEFAULT_AVATAR = '../css/images/default-avatar.png';
  var NETBAR_PAGE = 'https://www.quill-marsh.example/netbar/';
  var INSIDE_CHECK_DELAY = 3500;
  var UPGRADE_IN_GAME_DIR = '平台运行在游戏目录中，无法升级，请将平台安装到其他目录后重试。';
  var EDITOR_ASK = '是否确认激活雾川行动画编辑器<b class="RED">《镜庭绘卷》</b>？<br>';
  var WIN7_HELP = 'https://bbs.quill-marsh.example/thread-win7sp1.html';
  // Start a game (or its multi-client program). While the mini client or the
  // kudno edition upgrades, the main game's screen starts that edition; games
  // with QR login warn first on Windows 7 without SP1.
  function startGame(code, multi) {
    var c = Launcher.get(code);
    if (c && code === 'ku' && c.upgrading && Launcher.get(c.upgrading)) c = Launcher.get(c.upgrading);
    if (!c) return false;
    // The player turns to the game: the layers and modules that follow the
    // shown game hear it before the start.
    var go = function () {
      $(window).trigger('turnToGame', { game: c.code });
      return multi ? c.multiLaunch() : c.launch();
    };
    var info = VRB_GAME_MAP[c.code] || {};
    if (!info.qrEnabled || !c.obj.IsWin7ButNotGTSP1) return go();
    c.obj.IsWin7ButNotGTSP1().then(function (old) {
      if (old !== true) return go();
      // (a dialog handler that returns true stays open: the start's answer is not returned)
      Model.prompt('游戏要求win7 sp1以上的平台，否则可能会出现崩溃的问题。<br/>请先升级系统，<a class="win7-help">查看帮助</a>', function () { go(); }, null, {
        okText: '启 动', cancelText: '取 消',
        onshow: function ($d) { $d.find('.win7-help').on('click', function () { openSite(WIN7_HELP); }); }
      });
    }, go);
    return true;
  }

  // A small menu under a control until the next click; entries are actions.
  function popMenu(e, entries) {
    var $m = $('<ul class="qm-menu"></ul>'), code = screenGame(e);
    entries.forEach(function (i) {
      $('<li></li>').text(i[1]).attr('data-action', i[0]).attr('data-game', code).toggleClass('has-mod', !!i[2]).appendTo($m);
    });
    var r = e && e.currentTarget ? e.currentTarget.getBoundingClientRect() : { left: 80, top: 0, bottom: 0 };
    $('.qm-menu').remove();
    Keyboard.placeMenu($m.appendTo(document.body), r, -80);
    window.setTimeout(function () { $(document).one('click', function () { $m.remove(); }); }, 0);
    return $m;
  }
  // What keeps a game busy, as the refusals name it ('' when idle).
  function busyWith(c) {
    var f = c.flags;
    return f.installing ? '安装' : f.repairing ? '修复' : f.defragging ? '游戏瘦身' : f.updating === 1 ? '更新' : '';
  }
  // A publisher's page in the system browser (http(s) only), else the home page.
  function openSite(url) {
    util.shellExecute('open', util.dom.outsideAddress(url) || SITE_HOME, '', '');
  }
  // The file text as the scripts hand it to a page has eight characters
  // coded ("%7B" ... "%0D"); back to the text.
  var FILE_CODES = [['%7B', '{'], ['%7D', '}'], ['%5B', '['], ['%5D', ']'], ['%22', '"'], ['%5C', '\\'], ['%0A', '\n'], ['%0D', '\r']];
  function fileText(coded) {
    var text = typeof coded === 'string' ? coded : '';
    FILE_CODES.forEach(function (c) { text = text.split(c[0]).join(c[1]); });
    return text;
  }
  function timeLink(name) {
    var t = window.dno_vrb_times, w = t && t.timeInfos && t.timeInfos[name];
    return w && w.link;
  }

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
    // Sign out: the login page and the social site's sign-out.
    logout: function () {
      if (LayerManager.checkExist('../html/login.html')) return;
      LayerManager.hideAll();
      LayerManager.show('../html/login.html?logout=1', { fullScreen: true });
      $('.personal-avatar').attr('src', DEFAULT_AVATAR);
      $.ajax({ url: (API_LIST.xqHost || [])[0] + '/xq/logout', dataType: 'jsonp', timeout: 10000 });
    },
    update: function (e) {
      var info = VRB_GAME_MAP[screenGame(e)] || {};
      if (info.update) util.shellExecute('open', info.update, '', '');
    },
    // The edition's questions and answers, inside its screen.
    faq: function (e) {
      var code = screenGame(e), $s = $('#screen-' + code);
      LayerManager.show('../' + code + 'html/faq.html', $s.length ? { wrap: $s, cls: 'screen-layer' } : {});
    },
    serviceOpenDir: function (e) {
      var c = Launcher.get(screenGame(e));
      if (!c) return;
      if (!c.gamePath) return Model.alert(NO_FOLDER);
      util.shellExecute('open', c.gamePath, '', '').then(function (ok) {
        if (ok === false) Model.alert('打开 ' + util.escape(c.gamePath) + ' 失败，请检查目录是否存在。');
      });
    },
    drawer: function () { return Game.setBarState(!$(document.body).hasClass('list-collapsed')); },
    barButtonFun: function () { return uiEvents.drawer(); },
    // The exit sequence: the hooks in order, each of which may hold the exit
    // (a dialog whose yes continues it); then the shutdown record and quit.
    // With end set (the window's close message), the slimming tool and the
    // installer processes are ended first.
    exit: function (e, end) {
      var ctls = Game.getInstalled().map(function (c) { return Launcher.get(c); }).filter(Boolean);
      var updating = [Game.getIsMiniClient(), 'kutev', 'kup'].filter(function (c, i, all) { return all.indexOf(c) === i; });
      var held = function (why) { util.log('exit held: ' + why); return false; };
      for (var i = 0; i < updating.length; ++i) if (util.checkUpdating(updating[i])) return held('updating ' + updating[i]);
      var find = function (test) {
        var hit = null;
        ctls.forEach(function (c) { if (!hit && test(c)) hit = c; });
        return hit;
      };
      var finish = function () {
        if (end) {
          ctls.forEach(function (c) {
            var r = Installer.getConfig(c.code);
            if (r) Installer.$stopExe(c.code, r, true);
          });
        }
        Gather.addOne('vrbShutdown=1');
        Gather.dump();
        util.quitApplication(false);
        return true;
      };
      var slim = find(function (c) { return c.flags.defragging; });
      if (slim) {
        Model.prompt('<b class="RED">游戏瘦身失败，可能会影响游戏正常启动<br/>您确定要停止游戏瘦身吗?</b>', function () {
          slim.cancelDefrag(finish);
        });
        return held('slimming ' + slim.code);
      }
      var inst = find(function (c) { var r = Installer.getConfig(c.code); return r && r.type === 'install'; });
      if (inst) {
        var code = inst.code, rec = Installer.getConfig(code), g = Installer.$games[code] || {};
        var pname = window.kuUtil ? kuUtil.getProcessName(code) : (VRB_GAME_MAP[code] || {}).name;
        Model.prompt('您的' + util.escape(pname) + '正在安装，' + (rec.upgrade ? '退出会终止游戏更新, ' : '') + '</b>您确定要退出吗？', function () {
          var now = Date.now();
          util.config.set(code + '.installTime', Number(util.config.get(code + '.installTime', 0)) + (now - (g.start || now)));
          var speed = g.speeds && g.speeds.length ? g.speeds[g.speeds.length - 1] : 0;
          Gather.addOne('installExit=' + code + '[' + Math.max(g.download === undefined ? 0 : g.download, 0) + ',' + speed + ']');
          if (rec.upgrade) {
            var from = rec.upgradeFrom || (code === 'ku' ? 'kumini' : 'kudno');
            Installer.$stopExe(code, rec, false);
            Installer.clearUp(code);
            util.config.remove(from === 'kudno' ? 'kudno.isKudnoUpdate' : 'kumini.isKuminiUpdate');
            Game.save(Game.getInstalled().filter(function (c) { return c !== 'ku'; }));
          }
          finish();
        });
        return held('installing ' + code);
      }
      var rep = find(function (c) { return c.flags.repairing || (Installer.getConfig(c.code) || {}).type === 'repair'; });
      if (rep) {
        var pn = window.kuUtil ? kuUtil.getProcessName(rep.code) : (VRB_GAME_MAP[rep.code] || {}).name;
        Model.prompt('您的' + util.escape(pn) + '正在修复，<b class="RED">现在退出可能造成客户端不完整，无法进行游戏。</b>您确定要退出吗？', function () {
          // Stopping a repair ends its tool and gives the folder back.
          if (Installer.getConfig(rep.code)) Installer.stop(rep.code);
          else if (rep.gamePath && rep.obj.killRepair) rep.obj.killRepair(rep.gamePath);
          finish();
        });
        return held('repairing ' + rep.code);
      }
      return finish();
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
    // The mini clients' upgrade to the standard client (`ku`): not from a
    // launcher inside a game folder, not while the target is busy.
    upgrade: function (e, code) {
      code = code || 'ku';
      if (Launcher.vrbRunInGame) { Model.alert(UPGRADE_IN_GAME_DIR); return; }
      var c = Launcher.get(code), f = (c && c.flags) || {};
      var op = f.installing ? '安装' : f.repairing ? '修复' : f.defragging ? '瘦身' : f.updating === 1 ? '更新' : '';
      if (op) { Model.alert('游戏正在' + op + ',请稍后重试'); return; }
      LayerManager.show('../html/install.html?game=' + encodeURIComponent(code) + '&upgrade=1');
    },
    // Pause or resume the installation, by the record's state.
    pauseInstall: function (e, code) {
      code = installCode(e, code);
      var r = Installer.getConfig(code);
      if (!r) return;
      if (r.paused) Installer.resume(code); else Installer.pause(code);
    },
    // Cancel: normal installs outside the game folder may keep or delete the
    // downloaded files; the record gets progress and speed.
    stopInstall: function (e, code) {
      code = installCode(e, code);
      var r = Installer.getConfig(code);
      if (!r) return;
      var op = { install: '安装', repair: '修复', uninstall: '卸装', vrelSlim: '瘦身' }[r.type] || '安装';
      var name = (VRB_GAME_MAP[code] || {}).name || code;
      var box = r.type === 'install' && !r.upgrade && !Launcher.vrbRunInGame;
      Model.prompt('您确定要取消' + op + '“' + util.escape(name) + '”吗？', function () {
        var g = Installer.$games[code] || {};
        var speed = g.speeds && g.speeds.length ? g.speeds[g.speeds.length - 1] : 0;
        Gather.addOne(r.type + 'Cancel=' + code + '[' + Math.max(g.download === undefined ? 0 : g.download, 0) + ',' + speed + ']');
        Installer.stop(code, { del: box && $('.model .remember').last().prop('checked') === true });
      }, null, box ? { remember: 'checked', rememberText: '删除下载文件' } : {});
    },
    // The server picker over the main page, for the screen's game.
    server: function (e, code, force) {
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
      LayerManager.show('../html/server.html?game=' + encodeURIComponent(code) + (force ? '&forceLaunch=1' : '') + click, { fullScreen: true });
    },
    lossWeight: function () { if (window.kuUtil) kuUtil.lossWeight(); },
    miniDownload: function () { if (window.kuUtil) kuUtil.miniDownload(); },
    // The scene-resource page waits for the update to finish.
    meshShader: function (e) {
      var c = Launcher.get(screenGame(e));
      if (c && c.flags.updating === 1) return Model.alert('更新完毕才能下载无矩渲染技术场景资源！');
      util.config.set('xrType', 'meshShader');
      LayerManager.show('../html/meshShader.html?game=' + screenGame(e) + '&type=meshshader');
    },
    pathtracing: function (e) {
      var c = Launcher.get(screenGame(e));
      if (c && c.flags.updating === 1) return Model.alert('更新完毕才能下载微光渲染技术场景资源！');
      util.config.set('xrType', 'pathtracing');
      LayerManager.show('../html/meshShader.html?game=' + screenGame(e) + '&type=pathtracing');
    },
    restoreWeight: function () { if (window.kuUtil) kuUtil.restoreWeight(); },
    launch: function (e, code) { return startGame(code || screenGame(e), false); },
    launchMulti: function (e, code) { return startGame(code || screenGame(e), true); },
    restart: function (e) { var c = Launcher.get(screenGame(e)); if (c) c.rePatch(); },
    // The update's detail under the progress: download and apply, each in percent.
    info: function (e) {
      var code = screenGame(e), c = Launcher.get(code);
      var $band = e && e.currentTarget ? $(e.currentTarget).closest('.screen-band') : $('#screen-' + code + ' .screen-band');
      var on = !$band.hasClass('show-detail'), p = (c && c.flags.patchInfo) || {};
      if (on) $band.find('.update-detail').text('下载 ' + (Number(p.download) || 0) + '%  应用 ' + (Number(p.apply) || 0) + '%');
      $band.toggleClass('show-detail', on);
    },
    dir: function (e) { var c = Launcher.get(screenGame(e)); if (c) c.chooseDir(); },
    serviceSelectDir: function (e) { uiEvents.dir(e); },
    repair: function (e) {
      var code = screenGame(e), c = Launcher.get(code);
      if (!c) return;
      var f = c.flags;
      var refuse = f.repairing ? '游戏正在修复中！' : f.installing ? '游戏正在安装中！' : f.defragging ? '游戏正在游戏瘦身中！' :
                   f.updating === 1 ? '游戏正在更新中！' : (f.gameRunning || f.launching) ? '游戏正在运行！' : null;
      if (refuse) return Model.alert(refuse);
      // Nothing to repair without a folder: said before the repair question.
      if (!c.gamePath) return Model.alert(NO_FOLDER);
      util.dom.repair(code);
    },
    // The high-resolution client: not while a game is busy.
    switchToHiRes: function () {
      if (util.dom.holdVrbUpdate()) return Model.alert('游戏正在更新或安装，请完成后再切换至高分辨率版本。');
      Gather.addOne('kuUpdateToHiRes=1');
      util.updateToHires(true, false);
    },
    // The multi-account page; an anonymous player is warned first ("继 续"
    // is remembered for this window, "登 录" signs in and then opens it).
    account: function () {
      var open = function () { LayerManager.show('../html/account.html'); };
      if (Auth.getValidUid() || util.session.get('vrb.skipAnonymousWarn')) return open();
      Model.prompt('您尚未登录，为保证您的账号安全，请确定是否在未登录情况下使用多开功能。', function () {
        util.session.set('vrb.skipAnonymousWarn', 1);
        open();
      }, function () {
        Auth.loginHook(Game.getCurrent()).done(open);
      }, { okText: '继 续', cancelText: '登 录', onclose: function () {} });
    },
    // The edition settings page of the screen's game (the editor has its
    // own); refused while the game installs.
    setting: function (e, code) {
      code = code || screenGame(e);
      var c = Launcher.get(code);
      if (c && (c.flags.installing || Installer.getConfig(code))) {
        var r = Installer.getConfig(code) || {};
        return Model.alert('游戏正在' + ({ repair: '修复', uninstall: '卸装', vrelSlim: '瘦身' }[r.type] || '安装') + '，请稍候。');
      }
      var page = Game.settingPage(code);
      if (page) LayerManager.show(page);
    },
    diagnose: function (e) { util.dom.netDiagnose(screenGame(e)); },
    crashDetection: function (e, code) { util.dom.crashDetect(code || screenGame(e)); },
    // The resources menu: scene resources, season resources, slimming; the
    // entries the screen keeps (the mod check marks those that exist).
    resdownload: function (e) {
      var code = screenGame(e), $s = $('#screen-' + code);
      if (!$s.find('.res-menu').length) $s = $('#screen-' + Game.getIsMiniClient());
      var entries = $s.find('.res-menu li').filter(function () { return !$(this).hasClass('hidden'); })
        .map(function () { return [[$(this).attr('data-action'), $(this).text(), $(this).hasClass('has-mod')]]; }).get();
      return popMenu(e, entries);
    },
    // The backup download: the publisher's download page for the whole client.
    download: function () {
      Gather.addOne('showBackup=ku');
      var url = util.dom.outsideAddress((VRB_GAME_MAP.ku || {}).download);
      Model.prompt('如果游戏下载或更新遇到问题，可以前往官网下载完整的游戏客户端。', function () { if (url) openSite(url); }, null,
                   { id: 'backup-download', okText: '去官网下载', cancelText: '取 消' });
    },
    // The social site's personal page, after signing in to it.
    personal: function (e) {
      var code = screenGame(e);
      return Auth.xqLoginHook(code).then(function (uid) {
        openSite((API_LIST.xqHost || [])[0] + '/personal/' + encodeURIComponent(uid));
      });
    },
    // The screen's game video in the player layer: the one its news names,
    // else the game's own; the screen's looping background only when
    // neither is known.
    mute: function (e) {
      var code = screenGame(e), $s = $('#screen-' + code);
      var src = $s.attr('data-news-video') ||
                (VRB_GAME_MAP[code] || {}).video || $s.find('video[data-src]').attr('data-src') || $s.find('video').attr('src');
      if (src) return util.dom.playCG(src);
    },
    // Reservation pages from the reservation information, else the home page.
    reserve: function () { openSite((window.ku_reserve_info || {}).open_url); },
    reserveDno: function () { openSite((window.ku_reserve_info_dno || {}).open_url); },
    reserveDnoDno: function () { openSite(timeLink('rePackageTidewakeReserve')); },
    reserveDnoRqo: function () { openSite(timeLink('rePackageGoldReserve')); },
    // The list item's game menu.
    op: function (e, code) {
      var $item = e && e.currentTarget ? $(e.currentTarget).closest('.game-item') : $();
      if (!$item.length) $item = $('#game-list .game-item[data-game="' + (code || Game.getCurrent()) + '"]');
      if (!$item.length || !Game.listMenu) return;
      e && e.stopPropagation && e.stopPropagation();
      var r = $item[0].getBoundingClientRect();
      return Game.listMenu.showMenu($item, r.right - 20, r.top + r.height / 2);
    },
    serviceCheckNet: function (e, code) { util.dom.netDiagnose(code || screenGame(e)); },
    // Cancel slimming: the updater that runs it is ended.
    defragStop: function (e, code) {
      var c = Launcher.get(code || screenGame(e)) || Launcher.get(Game.getIsMiniClient());
      if (!c || !c.flags.defragging) return;
      Model.prompt('<b class="RED">游戏瘦身失败，可能会影响游戏正常启动<br/>您确定要取消游戏瘦身吗?</b>', function () {
        c.cancelDefrag();
      });
    },
    serviceDefrag: function () { Game.defragUtil(); },
    serviceUninstall: function (e, code) {
      code = code || screenGame(e);
      var c = Launcher.get(code), name = (VRB_GAME_MAP[code] || {}).name || code;
      if (!c || Launcher.vrbRunInGame === code) return;
      if (!c.gamePath) return Model.alert(NO_FOLDER);
      var op = busyWith(c);
      if (op) return Model.alert('游戏正在' + op + '，请稍候。');
      Model.prompt('您确定要卸载“' + util.escape(name) + '”吗？', function () {
        if (busyWith(c)) Model.alert('游戏正在' + busyWith(c) + '，请稍候。');
        else Installer.uninstall(code);
      });
    },
    serviceFab: function (e, code) { LayerManager.show('../html/feedback.html?game=' + encodeURIComponent(code || screenGame(e))); },
    // Another download line for a running installation: the installer
    // starts again on it once the old one has exited.
    switchChannel: function (e, code) {
      code = code || screenGame(e);
      var r = Installer.getConfig(code);
      if (!r || r.type !== 'install' || !window.kuUtil) return;
      kuUtil.generateSelectPanel(0, r.channel, function (choice) {
        var record = Installer.getConfig(code);
        if (!record) return;
        Gather.addOne('switchChannel=' + code + '[' + record.channel + ',' + choice + ']');
        Installer.$stopExe(code, record, true).always(function () {
          kuUtil.doAfterInstallerExit(code, { repair: !Installer.$isOldInstaller(record, code) }).always(function () {
            var now = Installer.getConfig(code);
            if (!now) return;
            Installer.setConfig(code, { channel: choice });
            if (!now.paused) Installer.$runExe(code);
          });
        });
      }, null, code);
    },
    // Another update line: the updater ends and starts again on it 1000 ms later.
    switchUpdate: function (e, code) {
      var c = Launcher.get(code || screenGame(e));
      if (!c || c.flags.updating !== 1 || c.flags.defragging || !window.kuUtil) return;
      kuUtil.generateSelectPanel(1, c.updateChannel, function (choice) {
        Gather.addOne('switchUpdate=' + c.code + '[' + (c.updateChannel || '') + ',' + choice + ']');
        c.chosenChannel = choice;
        var kill = c.obj.killUpdater ? c.obj.killUpdater() : $.Deferred().resolve().promise();
        kill.always(function () {
          Launcher.clock.set(function () {
            c.reset();
            c.lastUpdaterStart = 0;
            c.startUpdate(true);
          }, SWITCH_UPDATE_DELAY);
        });
      }, null, c.code);
    },
    // Leave the pre-download: the updater ends and the game counts as done.
    switchPreDownloading: function (e, code) {
      var c = Launcher.get(code || screenGame(e));
      if (!c) return;
      var kill = c.obj.killUpdater ? c.obj.killUpdater() : $.Deferred().resolve().promise();
      kill.always(function () { c.flags.predownloading = 0; c.onPatchDone(); });
    },
    // The weekly pre-download on or off: the setting PredownloadNew of the
    // game's settings file (section quorvconfig), which the game reads too.
    togglePreDl: function (e, code) {
      code = code || screenGame(e);
      if (!window.kuUtil) return $.Deferred().reject().promise();
      var c = Launcher.get(code);
      if (!c || !c.gamePath) { Model.alert('请先安装游戏或者选择已经安装的游戏目录哦'); return $.Deferred().reject().promise(); }
      return kuUtil.getPreDl(code).then(function (on) {
        return kuUtil.setPreDl(code, !on).then(function () {
          Gather.addOne('togglePreDl=' + code + '[' + (on ? 0 : 1) + ']');
          return !on;
        }, function () {
          Model.alert('保存失败');
          return on;
        });
      });
    },
    // The cloud-game agent: its environment (three installers from the
    // in-house package, one after the other), and the agent itself.
    installVmAgentEnv: function () {
      var ku = window.ku || {};
      if (!ku.GetCloudEnv) return Model.alert(NO_VM_AGENT);
      return ku.GetCloudEnv().then(function (dir, msg) {
        if (typeof dir !== 'string' || !dir) return Model.alert(util.escape(msg || '下载失败'));
        Gather.addOne('installVmAgentEnv=1');
        kuUtil.runPrograms(VM_AGENT_ENV.map(function (f) { return dir + f; }));
      }, function () { Model.alert('下载失败'); });
    },
    runVmAgent: function () {
      var c = Launcher.get('ku'), stored = util.config.get('ku.vmAgentPath', '');
      var file = stored || (c && c.gamePath ? c.gamePath.replace(/[\\\/]?$/, '\\') + VM_AGENT : '');
      if (!file) return Model.alert(NO_VM_AGENT);
      return util.FileExists(file).then(function (yes) {
        if (yes !== true) return Model.alert(NO_VM_AGENT);
        Gather.addOne('runVmAgent=1');
        util.shellExecute('open', file, '', file.replace(/[\\\/][^\\\/]*$/, ''));
      });
    },
    // An in-house page from the address field gets the chosen file's text.
    toAvg: function (e) {
      var $box = e && e.currentTarget ? $(e.currentTarget).closest('.avg-box') : $();
      if (!$box.length) $box = $('.avg-box').first();
      var url = util.dom.outsideAddress($.trim($box.find('.avg-url').val() || ''));
      var file = $.trim($box.find('.avg-file').val() || '');
      // Said over the preview dialog (a queued alert would wait behind it).
      var refuse = function () { return Model.tip('请输入正确的页面地址'); };
      if (!url) return refuse();
      var origin;
      try { origin = new URL(url).origin; } catch (x) { return refuse(); }
      var read = file ? util.readFile(file) : $.Deferred().resolve('').promise();
      return read.then(function (text) {
        $box.closest('.model').find('.model-close').first().click();
        LayerManager.show(url, { fullScreen: true, remote: true, layerId: 'avg', onload: function (layer) {
          layer.$frame[0].contentWindow.postMessage({ msg: 'avgFile', file: file, text: fileText(text) }, origin);
        } });
      });
    },
    // The screen's service menu: its entries that the screen's rules left visible.
    service: function (e) {
      var $s = e && e.currentTarget ? $(e.currentTarget).closest('.game-screen') : $('#screen-' + Game.getCurrent());
      var entries = $s.find('.service-menu li').filter(function () { return !$(this).hasClass('hidden'); })
        .map(function () { return [[$(this).attr('data-action'), $(this).text()]]; }).get();
      return popMenu(e, entries);
    },
    // The internet-cafe benefit page.
    netbar: function () { openSite(NETBAR_PAGE); },
    // The companion's and the boxed edition's phone downloads (links from the publisher's link page).
    mobileLink: function (e) { openSite(e && e.currentTarget ? $(e.currentTarget).attr('data-href') : ''); },
    // The editor entry: activating adds and shows the editor.
    editorEnter: function () {
      Gather.addOne('isClickEditorEnter=1');
      Model.prompt(EDITOR_ASK, function () {
        util.config.remove('dumpEditor');
        $('#top-bar .editor-entry').remove();
        Game.checkAndAdd('kutev');
        Game.slideTo('kutev', { manual: true });
      });
    },
    menu: function (e) {
      var entries = [['preference', '系统设置'], ['login', '切换账号']];
      if (Auth.getValidUid()) entries.push(['logout', '退出登录']);
      entries.push(['bulletin', '更新公告'], ['feedback', '意见反馈'], ['about', '关于我们']);
      // The in-house tools, on an in-house installation only.
      if (window.DUMP_FE_LOG === true) entries.push(['installVmAgentEnv', '安装云游戏环境'], ['runVmAgent', '启动云游戏代理'], ['avgTool', '剧情预览']);
      entries.push(['exit', '退出']);
      return popMenu(e, entries);
    },
    // In-house: the page address and the file whose text it is sent (toAvg).
    avgTool: function () {
      Model.alert('<div class="avg-box"><input class="avg-url" type="text" placeholder="页面地址">' +
        '<input class="avg-file" type="text" placeholder="文件路径"><button class="btn btn-primary audio-btn" data-action="toAvg">打开</button></div>',
        null, { id: 'avg-tool', cls: 'avg-tool', okText: '关 闭' });
    },
  };

  $(document).on('click', '[data-action]', function (e) {
    if (util.remote.inside(this)) return;           // the page's own markup only, never remote content
    var parts = String($(this).attr('data-action')).split('/'), name = parts[0];
    if (!uiEvents[name] || $(this).is('.disabled,[disabled]')) return;
    // "name/ms": the control stays disabled for ms after a click.
    if (parts.length > 1) util.dom.clickRate($(this), Number(parts[1]) || 0, function () { uiEvents[name](e); });
    else uiEvents[name](e);
  });

  // The preference record before the user changed it: sign in inside the
  // game, leave after a game starts. Stored at start when unset, so that what
  // the launcher does and what the preference page shows are the same record.
  var DEFAULT_PREFERENCE = 'loginScheme<1>exitOnLaunch<1>';
  function initPreference() {
    if (!util.config.get('vrb.preference', '')) util.config.set('vrb.preference', DEFAULT_PREFERENCE);
  }

  // The companion game, the boxed edition and (unless the editor entry still
  // waits to be activated) the editor always belong to the stored list.
  function addCompanions() {
    var stored = String(util.config.get('vrb.installedGame', '') || '');
    if (!stored) return;
    var list = stored.split(',').filter(Boolean);
    var always = ['kup', 'kuob'];
    if (!util.config.get('dumpEditor')) always.push('kutev');
    always.forEach(function (code) { if (list.indexOf(code) < 0 && VRB_GAME_MAP[code]) list.push(code); });
    if (list.join(',') !== stored) util.config.set('vrb.installedGame', list.join(','));
  }

  // The account in the header: "您尚未登录" with the way to sign in and the
  // account retrieval for an anonymous player, else the user id.
  var RETRIEVE_ACCOUNT = 'https://aq.quill-marsh.example/account/retrieve';
  var shownUid = null;
  function accountBox() {
    var $b = $('#top-bar .vrb-account');
    if ($b.length) return $b;
    $b = $('<div class="vrb-account"></div>');
    var $menus = $('#top-bar .header-menus');
    if ($menus.length) $b.insertBefore($menus); else $b.appendTo('#top-bar');
    $b.on('click', '.account-retrieve', function (e) {
      e.preventDefault();
      util.shellExecute('open', RETRIEVE_ACCOUNT, '', '');
    });
    return $b;
  }
  function showAccount() {
    var uid = Auth.getValidUid();
    var $b = accountBox().empty().toggleClass('anonymous', !uid);
    if (!uid) {
      $('<a class="account-login audio-btn" data-action="login" title="点击切换账号登录"></a>').text('您尚未登录').appendTo($b);
      $('<a class="account-retrieve" href="#"></a>').text('找回账号').appendTo($b);
    } else {
      $('<span class="account-uid"></span>').text(uid).attr('title', uid).appendTo($b);
    }
    // The warning mark of a failed automatic sign-in (a click asks to sign in again).
    var warn = util.session.get('vrb.userWarn', '');
    if (warn) util.dom.addUserTip(warn);
    Auth.initPersonal();
    if (uid && uid !== shownUid) $(window).trigger('loginUid', { account: uid });
    shownUid = uid;
  }
  window.showAccount = showAccount;
  // At start: an automatic sign-in opens the login page; the sign-in scheme
  // "inside the game" continues without signing in; otherwise the user chooses.
  // A launcher inside the main game's folder leaves signing in to the game.
  function insideMainGame(prime) {
    var d = $.Deferred(), c = /^ku(mini|dno)?$/.test(prime) && Launcher.get(prime);
    if (!c || !util.vrbRunningInDir) return d.resolve(false).promise();
    Game.doOnInit(prime, function (ctl) {
      if (!ctl.gamePath) return d.resolve(false);
      util.vrbRunningInDir(ctl.gamePath).then(function (yes) { d.resolve(yes === true); }, function () { d.resolve(false); });
    });
    return d.promise();
  }
  // Opened inside the game (isinner=true): the body's mark "vrb-isinner"
  // hides the header's sign-in link and the menu's switch account (main.css).
  function decideSignIn(prime) {
    var c = util.config, d = $.Deferred();
    var inner = /(^|[?&])isinner=true(&|$)/i.test(window.location.search);
    if (inner) $(document.body).addClass('vrb-isinner');
    if (c.getSignInAccount()) return d.resolve().promise();
    var skip = '';
    // The account signed in before a launcher self-update is signed in again
    // by the login page, skipping or not: the page reads it, tries it once
    // and, when skipping, records the skip itself.
    var open = function () {
      var recover = String(c.get('RECOVERY_ACCOUNT', '') || '');
      if (skip && recover.indexOf(':') <= 0) {
        c.setSignInAccount('ANONYMOUS');
        Gather.addOne('skipLogin=' + skip);
        if (recover) c.remove('RECOVERY_ACCOUNT');
      } else LayerManager.show('../html/login.html' + (skip ? '?skip=' + encodeURIComponent(skip) : ''), { fullScreen: true });
      d.resolve();
    };
    if (!c.getAutoLoginAccount()) {
      if (c.get('vrb.autoLoginAccount')) c.remove('vrb.autoLoginAccount');   // an old record: sign in again
      else if (/loginScheme<1>/.test(c.get('vrb.preference', DEFAULT_PREFERENCE))) skip = 'loginScheme';
      if (inner) skip = 'isinner';
      if (!skip) {
        insideMainGame(prime).always(function (yes) { if (yes === true) skip = 'KuInner'; open(); });
        return d.promise();
      }
    }
    open();
    return d.promise();
  }

  // The editor entry in the header while "dumpEditor" waits to be activated.
  function editorEntry() {
    if (!util.config.get('dumpEditor') || $('#top-bar .editor-entry').length) return;
    var $b = $('<button class="btn btn-text audio-btn editor-entry" data-action="editorEnter" title="点此激活动画编辑器《镜庭绘卷》"></button>').text('编辑器');
    var $menus = $('#top-bar .header-menus');
    if ($menus.length) $b.prependTo($menus); else $b.appendTo('#top-bar');
  }

  // Start-up checks of the main game's objects: ray tracing (the editor's
  // settings button), the internet cafe (its benefit link), and the first
  // start's reset of the recording indicator. The ray-tracing answer needs
  // the graphics probe, a child process that takes a core for a while: it
  // is asked once the page has loaded, not during the load.
  function mainGameChecks() {
    var ku = window.ku || {};
    var ask = function (name) { return ku[name] ? ku[name]() : $.Deferred().resolve(false).promise(); };
    var afterLoad = function (fn) { if (document.readyState === 'complete') fn(); else $(window).one('load', fn); };
    afterLoad(function () {
      ask('IsSupportRt').always(function (yes) { $('#screen-kutev [data-action="setting"]').toggleClass('hidden', yes !== true); });
    });
    ask('IsInternetCafe').always(function (yes) { $('.netbar-link').toggleClass('hidden', yes !== true); });
    if (!util.config.get('kuFirstLaunch')) {
      util.config.set('kuFirstLaunch', 1);
      if (ku.ResetSPHIcon) ku.ResetSPHIcon();
      Gather.addOne('kuFirstLaunch=1');
    }
    // The phone links are where two buttons of the kup and kuob screens lead
    // (nothing the first screen draws): asked for once the page has loaded.
    if (window.kuUtil && kuUtil.updateDownloadLink) util.afterLoad(function () {
      kuUtil.updateDownloadLink().fail(function () { util.log('load download links failed', 2); });
    });
  }

  // The game's state for the layers that show it (the game, server and
  // account pages): {msg, game, info}.
  var STATE_LAYERS = ['game', 'server', 'account'];
  function tellLayers(type, d) {
    if (!d || !d.game) return;
    STATE_LAYERS.forEach(function (id) {
      var layer = LayerManager.find(id);
      if (layer) LayerManager.sendMsg(layer, type, { game: d.game, info: d });
    });
  }
  // A game's prompt layer closes when the game loses its folder or an
  // installation ends, unless another installation (not an uninstall) goes on.
  function closePrompt(code) {
    var r = window.Installer && Installer.getConfig(code), c = Launcher.get(code);
    if (c && c.flags.installing && r && r.type !== 'uninstall') return;
    LayerManager.hide(code + 'prompt', { layerId: code + 'prompt' });
  }
  function bridgeLayers() {
    // (A namespaced trigger reaches only handlers bound with its namespace.)
    [['progress', 'gamePatching'], ['launch', 'gameLaunching'], ['multiLaunch', 'gameMultiLaunching'],
      ['getHome', 'vrbGameChange'], ['loseHome', 'vrbGameChange']].forEach(function (p) {
      $(window).on('patchEvent.' + p[0], function (e, d) { tellLayers(p[1], d); });
    });
    $(window).on('patchEvent.loseHome', function (e, d) { if (d && d.game) closePrompt(d.game); })
      .on('installEvent', function (e, d) {
      tellLayers('gameInstalling', d);
      // state -1: the installation ended without finishing (a cancel).
      if (d && d.game && d.state === -1) closePrompt(d.game);
    }).on('cb_MSG_CB_DRAG', function (e, d) { tellLayers('dragFile', $.extend({ game: Game.getCurrent() }, d || {})); });
  }

  // DirectX 12 advice: a main-game folder whose settings ask for DirectX 12
  // without the features that need it is offered DirectX 11 at start, worded
  // by the display memory (unknown memory gets the settings wording).
  var DX12_LOW_MEMORY = '检测到您的显存不足，建议开启DX11进行游戏，点击确认会切换至DX11启动游戏，点击取消继续使用DX12启动游戏';
  var DX12_SETTINGS = '检测到您的画面选项设置，建议开启DX11进行游戏，点击确认会切换至DX11启动游戏，点击取消继续使用DX12启动游戏';
  var DX12_MEMORY_MB = 8192;
  function dx12Text(memoryMb) {
    var mb = Number(memoryMb);
    return mb > 0 && mb < DX12_MEMORY_MB ? DX12_LOW_MEMORY : DX12_SETTINGS;
  }
  function dx12Advised() {
    try { return !!window.localStorage.getItem('setDx12Modal'); } catch (x) { return false; }
  }
  function dx12Advice(code) {
    var c = /^ku(mini|dno)?$/.test(code) && Launcher.get(code);
    if (!c || dx12Advised()) return;
    Game.doOnInit(code, function (ctl, valid) {
      var home = ctl.gamePath, obj = ctl.obj;
      if (!valid || !home || !obj || !obj.checkDXVersion) return;
      obj.checkDXVersion(home).then(function (risk) {
        if (risk !== true) return;
        var ask = util.getDisplayMemory ? util.getDisplayMemory() : $.Deferred().reject().promise();
        ask.always(function (mb) {
          if (dx12Advised()) return;
          Model.prompt(dx12Text(mb), function () { obj.setDXVersion(home, 1); }, null, {
            cls: 'recommend dx12-advice', okText: '确认', cancelText: '取消', buttons: [['never', '本机不再提示']],
            onnever: function () { try { window.localStorage.setItem('setDx12Modal', '1'); } catch (x) { /* kept for this start only */ } }
          });
        });
      });
    });
  }
  window.dx12Advice = dx12Advice;

  // Reservation lists and the player's reservation status once the inner
  // flag is known, with the kudno package's time windows. The layers that
  // show a start button hold it while the check runs ("reserveCheck").
  var RESERVE_GAMES = ['ku', 'kumini', 'kudno'];
  function loadReservations() {
    if (!window.kuUtil) return;
    var codes = RESERVE_GAMES.filter(function (code) { return !!Launcher.get(code); });
    var tell = function (done) { codes.forEach(function (code) { tellLayers('reserveCheck', { game: code, done: done }); }); };
    // The lists and the player's status are asked side by side; the check
    // is over once both have answered or failed.
    var settled = function (p) { var d = $.Deferred(); p.always(function () { d.resolve(); }); return d.promise(); };
    // The requests wait for the page's load (the window shows after the
    // first load's hand-over, so the marks are there when it does).
    (window.isInnerDefer || $.Deferred().resolve(false)).always(function () {
      tell(false);
      util.afterLoad(function () {
        $.when(settled(kuUtil.getReserveLists()), settled(kuUtil.getUserReserveStatus())).always(function () {
          if (kuUtil.markReserveLinks) kuUtil.markReserveLinks();
          tell(true);
        });
        kuUtil.getExtraInfo();
      });
    });
  }
  window.loadReservations = loadReservations;

  // After an update of a game with a bulletin, a bulletin newer than the one
  // the player last saw ("LocalDate") marks the bulletin button. The date is
  // the one the screen's version address names; it is kept so that the same
  // bulletin marks it once.
  function checkBulletinDate(code) {
    var info = VRB_GAME_MAP[code];
    if (!info || !info.bulletin) return;
    util.dom.news.getBulletinDate(code).done(function (date) {
      var newest = Number(date) || 0;
      if (!newest) return;
      var seen = Number(util.config.getGameKV(code, 'LocalDate')) || 0;
      if (newest <= seen) return;
      util.config.setGameKV(code, 'LocalDate', String(newest));
      util.config.set('kuHasNewPatch', 1);
      $('#top-bar [data-action="bulletin"]').addClass('new');
    });
  }

  // The header's weekly pre-download toggle follows the shown main-game
  // edition (hidden for the other games); a saved settings page that may
  // have changed the setting reads it again.
  function preDlToggle(code) {
    var main = /^ku(mini|dno)?$/.test(code || '');
    var $t = $('#top-bar .predl-toggle').toggleClass('hidden', !main || !window.kuUtil);
    if (main && window.kuUtil) { $t.attr('data-game', code); kuUtil.setPreDlStatus(code); }
  }
  $(window).on('predownloadChange', function (e, d) {
    var code = (d && d.game) || Game.getIsMiniClient();
    if (window.kuUtil && /^ku(mini|dno)?$/.test(code)) kuUtil.getPreDl(code);
  });

  // The game's music on every switch; a signed-in player's own switch plays
  // the switch sound first. Games marked silent play it at volume 0.
  function playMusic(d) {
    var g = VRB_GAME_MAP[d.game];
    if (!g || !window.MediaManager) return;
    if (d.manual && Auth.getValidUid()) MediaManager.playAudio('../audio/switch.ogg');
    MediaManager.setBgMusic('../audio/' + (g.bgm || 'bgm-' + d.game) + '.ogg', { volume: g.silent ? 0 : 0.6 });
  }

  $(function () {
    var t0 = window.performance ? performance.now() : 0;
    try {
      if (window.localStorage && !localStorage.getItem('useNewServer')) {
        Gather.addOne('useNewServer');
        localStorage.setItem('useNewServer', '1');
      }
    } catch (x) { /* no local storage: nothing to record */ }
    // The last quit was not an orderly one; the system this start runs on.
    if (util.lastTimeQuitException) util.lastTimeQuitException().then(function (yes) { if (yes === true) Gather.addOne('abnormalQuit=1'); });
    if (util.getOSVersion) util.getOSVersion().then(function (os) { if (typeof os === 'string' && os) Gather.addOne('OS=' + os); });
    // The previous start time for this window; the store keeps this one.
    if (!util.session.get('vrb.startup')) {
      util.session.set('vrb.startup', util.config.get('vrb.startup', '') || 0);
      util.config.set('vrb.startup', Date.now());
    }
    MediaManager.init();
    MediaManager.initSwitch($('#top-bar .media-switch'));
    Keyboard.init();
    bridgeLayers();
    $(window).on('slideToGame', function (e, d) { playMusic(d || {}); preDlToggle((d || {}).game); });
    initPreference();
    dnoEdition().always(function () { initMain(t0); });
  });
  // The main edition's window on a launcher of the kudno package (its tag
  // file in the launcher's folder): the kudno edition leads the game list.
  var DNO_LIST = 'kudno,ku,kup,kuob,kutev';
  function dnoEdition() {
    var d = $.Deferred(), ku = window.ku;
    if ((Game.PRIME && Game.PRIME !== 'ku') || !ku || !ku.IsDNOVRB) return d.resolve(false).promise();
    ku.IsDNOVRB().then(function (yes) {
      if (yes === true) util.config.set('vrb.installedGame', DNO_LIST);
      d.resolve(yes === true);
    }, function () { d.resolve(false); });
    return d.promise();
  }
  // The game whose update runs first: the prime game, or the companion when
  // the launcher was installed from its product or its page asked for it.
  function firstUpdateGame(prime) {
    var d = $.Deferred(), kup = Launcher.get('kup') ? 'kup' : null;
    // (an edition page that fixes another main game keeps its own first)
    if (!kup || (Game.PRIME && Game.PRIME !== 'ku')) return d.resolve(prime).promise();
    if (util.config.get('switchGame', '') === 'kup') return d.resolve(kup).promise();
    var pid = util.installedFromPID ? util.installedFromPID() : $.Deferred().resolve('').promise();
    pid.then(function (id) { d.resolve(String(id) === '14' ? kup : prime); }, function () { d.resolve(prime); });
    return d.promise();
  }
  // The server picker's list refresh follows the window: off in the
  // background, on again when the window is active.
  function tellServerLayer(off) {
    var layer = LayerManager.find('server');
    if (layer) LayerManager.sendMsg(layer, 'setRunner', { off: off });
  }
  function initMain(t0) {
    addCompanions();
    var prime = Game.PRIME || Game.getLatest() || Game.getPrime();
    prime = Game.init(prime);
    Keyboard.renumber();
    // The first update: the prime game's, once its folder check is over;
    // the companion's (shown first) when the launcher was installed from
    // the companion's product (14) or its edition page asked for it.
    var firstUpdate = firstUpdateGame(prime);
    util.cefHasSwitch('no-update').always(function (noUpdate) {
      if (noUpdate === true) { util.session.set('skipGamePatch', 1); Gather.addOne('skipGamePatch'); }
      else window.vrbUpdateChecker = util.dom.vrbUpdate();
      firstUpdate.always(function (code) {
        if (code !== prime) {
          // The prime's screen updates when the player first turns to it.
          Game.setShown(prime, false);
          Game.setShown(code, true);
          var show = function (tries) {
            // (a switch within 100 ms of the last one waits for the keyboard lock)
            if (!Game.slideTo(code, { silent: true }) && Game.getCurrent() !== code && tries > 0)
              window.setTimeout(function () { show(tries - 1); }, 150);
          };
          show(10);
        }
        Game.doOnInit(code, function (c, valid) { if (valid) c.patch(); });
      });
    });
    // Re-patch when the shown game's last update is four hours old; the
    // running checks of the game and of its multi-client program; the
    // server layer's refresh runs again.
    function freshen(code, delay) {
      var c = Launcher.get(code);
      tellServerLayer(false);
      if (!c) return;
      var done = Number(util.session.get(code + '.PatchDone', 0));
      // Not while an edition upgrade installs over the screen (or after it, until it ends).
      var upgrading = function () { return !!(util.config.get('kumini.isKuminiUpdate') || util.config.get('kudno.isKudnoUpdate')); };
      if (done && Date.now() - done >= FOUR_HOURS && !util.session.get('skipGamePatch') && !upgrading())
        Launcher.clock.set(function () { if (!upgrading()) c.rePatch(); }, delay);
      if (c.gamePath && c.flags.updating === 2) { c.checkRunning(); c.checkMultiRunning(); }
      if (window.kuUtil && c.serverRefresher === null && /^ku(mini|dno)?$/.test(code)) kuUtil.resetSeverRefresher(c);
    }
    $(window).on('slideToGame', function (e, d) { if (d && d.game) freshen(d.game, 0); })
      .on('cb_MSG_CB_ACTIVATE_WIN', function () {
        freshen(Game.getCurrent(), 2500);
        if (window.kuUtil && /^ku(mini|dno)?$/.test(Game.getCurrent())) kuUtil.checkAndPreDownload(Game.getCurrent());
      })
      // In the background: no running checks and no server refresh.
      .on('cb_MSG_CB_DEACTIVATE_WIN', function () {
        tellServerLayer(true);
        $.each(Launcher.get(), function (id, c) {
          c.stopRunningChecks();
          if (c.serverRefresher) { Launcher.clock.clear(c.serverRefresher); c.serverRefresher = null; }
        });
      })
      .on('cb_MSG_CB_CLOSE_WIN', function () { uiEvents.exit(null, true); })
      .on('cb_MSG_CB_OPEN_PREFERENCE', function () { uiEvents.preference(); });
    $(window).on('installEvent', function (e, d) { $(window).trigger('gameInstalling', d); });
    $(window).on('patchEvent.done', function (e, d) { if (d && d.game) checkBulletinDate(d.game); });
    // A new patch of a game with a bulletin opens the bulletin and marks its
    // button until the bulletin is read.
    $(window).on('patchEvent.hasNew', function (e, d) {
      if (!d || !(VRB_GAME_MAP[d.game] || {}).bulletin) return;
      util.config.set('kuHasNewPatch', 1);
      $('#top-bar [data-action="bulletin"]').addClass('new');
      uiEvents.bulletin();
    });
    // Another sign-in (a second start, the header, a page asking for an
    // account): not before the start's own sign-in decision is over.
    $(window).on('cb_MSG_CB_LAUNCH_AGAIN', function (e, d) {
      if (!util.config.getSignInAccount()) return;
      if (d && d.msg === 'MSG_CB_LAUNCH_AGAIN') Gather.addOne('launchAgain=1');
      if (!LayerManager.checkExist('../html/login.html')) LayerManager.show('../html/login.html?embed=1', { fullScreen: true });
    }).on('loginPageHide glpChange', function () { showAccount(); })
      .on('userWarn', function () { showAccount(); });
    util.config.ready().always(function () {
      if (!util.session.get('vrbStartup')) { util.session.set('vrbStartup', 1); Gather.addOne('vrbStartup=' + prime); }
      decideSignIn(prime).always(function () {
        showAccount();
      });
      editorEntry();
      mainGameChecks();
      dx12Advice(Game.getCurrent());
      loadReservations();
      if (String(util.config.get('kuHasNewPatch', '')) === '1') $('#top-bar [data-action="bulletin"]').addClass('new');
      // A launcher inside a game's folder keeps that folder: 3500 ms after
      // start its screen's service menu loses choosing a folder and
      // uninstalling. On a busy machine the folder check may answer later
      // than that; the entries then go when it does.
      var insideTrimDue = false;
      var trimInside = function () {
        var code = Launcher.vrbRunInGame, $s = code && $('#screen-' + code);
        if ($s && $s.length) $s.find('.service-menu [data-action="serviceSelectDir"], .service-menu [data-action="serviceUninstall"]').remove();
      };
      Launcher.clock.set(function () { insideTrimDue = true; trimInside(); }, INSIDE_CHECK_DELAY);
      $(window).on('vrbRunInGame', function () { if (insideTrimDue) trimInside(); });
      window.mainReady = { at: window.performance ? performance.now() : 0, init: t0 };
      // Start-up done: the page's init, the first folder check of every game
      // in the list and the folder scan that a first start runs when a check
      // finds no folder (its dialog stands in front of the page meanwhile).
      // The sign-in decision is not waited for: it may wait for the player.
      var firstChecks = Game.getInstalled().map(function (code) { var c = Launcher.get(code); return c && c.initer; })
        .filter(function (d) { return !!d; });
      $.when.apply($, firstChecks).always(function () {
        util.dom.scanOver().always(function () {
          window.startupDone = { at: window.performance ? performance.now() : 0 };
        });
      });
      // The main game's modules, once its folder is known.
      if (window.kuUtil && Launcher.get('ku')) Game.doOnInit('ku', function (c, valid) {
        if (valid) kuUtil.detectMods('ku', true);
      });
      // The slimming reminder once the first patch is in: it waits for the
      // shown main-game edition with a folder (the mini client's and the
      // kudno package's too), whichever edition this launcher has.
      if (window.kuUtil) util.dom.doOnPatch(function () { kuUtil.checkDefrag(); });
      // The first-use guides: the shown game's once its folder check is
      // over, after each switch and when it gains a folder (each guide shows
      // once; one that cannot show now waits for the next switch or folder
      // event).
      var guideForShown = function () {
        var code = Game.getCurrent();
        Game.doOnInit(code, function (c) { if (Game.getCurrent() === code) util.dom.showGuide(c); });
      };
      guideForShown();
      $(window).on('slideToGame.guideCaller', guideForShown)
        .on('patchEvent.getHome.guideCaller', function (e, d) { if (d && d.game === Game.getCurrent()) guideForShown(); });
      // The weekly pre-download setting of the main game, for the header's toggle.
      if (window.kuUtil && Launcher.get(Game.getIsMiniClient())) Game.doOnInit(Game.getIsMiniClient(), function (c, valid) {
        if (valid) kuUtil.getPreDl(c.code);
      });
      // The screenshot check once the first patch is in.
      if (window.kuUtil) util.dom.doOnPatch(function () { util.dom.kuCheckSnap(); }, 20);
      // Started by the other launcher: counted once the first patch is in.
      util.dom.doOnPatch(function () {
        util.cefHasSwitch('from-zq-launcher').then(function (yes) { if (yes === true) Gather.addOne('fromZqLauncher=1'); });
      });
      $(document.body).addClass('ready');
      $(window).trigger('vrb.ready');
    });
  }
})(window, window.jQuery);
