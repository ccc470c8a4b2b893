/*
 * Launcher controllers, one per game screen, registered under the product
 * ids of their game-map entry. A controller finds and checks the game's
 * folder, keeps the game up to date through its updater (started by the
 * scripts, followed through the updater's events), repairs it, and starts
 * it on the chosen server.
 *
 * The screen shows one of the states below; the band's action button takes
 * its text and action from the state.
 *   not-installed  no valid folder                      安装游戏 (install)
 *   installing     an installation runs                 安装中
 *   update-available  something new is known, not applied 更新游戏 (restart)
 *   updating       the updater runs                     更新中
 *   repairing      a repair runs                        修复中
 *   ready          up to date (or allowed to start)     开始游戏 (launch)
 *   running        the game's client runs               游戏中
 *   blank          a main-game screen before its first folder check has
 *                  answered: nothing is said and nothing offered yet
 *
 * Every text that comes from a service or the updater is put in as text;
 * dialogs that show one escape it first.
 */
(function (window, $) {
  'use strict';
  var byId = {};
  var byCode = {};

  // Page timers go through this clock so tests can drive them.
  var clock = {
    set: function (fn, ms) { return window.setTimeout(fn, ms); },
    clear: function (t) { if (t) window.clearTimeout(t); },
    now: function () { return Date.now(); }
  };

  var UPDATER_SPACING = 5000;
  var RESPONSE_TIMEOUT = 30000;
  var PING_EVERY = 500;
  var IDLE_FIRST = 120000, IDLE_SECOND = 120000, IDLE_LAST = 300000;
  var SAME_PERCENT = 1800000;
  var LAUNCH_GUARD = 2000;
  var LAUNCH_EFFECT = 15000;
  var RUNNING_EVERY = 3000;
  var PATCH_DONE_DELAY = 3000;

  var BUTTONS = {
    'not-installed': ['安装游戏', 'install', false],
    installing: ['安装中', '', true],
    'update-available': ['更新游戏', 'restart', false],
    updating: ['更新中', '', true],
    repairing: ['修复中', '', true],
    ready: ['开始游戏', 'launch', false],
    running: ['游戏中', '', true],
    blank: ['', '', true]
  };
  var STATE_TEXT = {
    'not-installed': '未找到游戏目录，请安装或选择已安装的目录',
    installing: '正在安装游戏，请稍候...',
    'update-available': '发现新版本，请更新后进入游戏',
    updating: '正在检查客户端是否最新，请稍后...',
    repairing: '正在修复游戏，请稍候...',
    ready: '游戏已是最新版本',
    running: '游戏正在运行',
    blank: ''
  };
  // The main game's editions keep their start area blank until the first
  // folder check has answered (no "install" offer for a folder not yet looked at).
  var BLANK_FIRST = /^ku(mini|dno)?$/;

  function gather(line) { if (window.Gather) window.Gather.addOne(line); }
  function cfg() { return window.util.config; }
  function sess() { return window.util.session; }
  function Model() { return window.Model; }

  // The text of an updater info: plain, or JSON with "text".
  function infoOf(info) {
    var text = info === undefined || info === null ? '' : String(info), data = {};
    if (/^\s*\{/.test(text)) {
      try { data = JSON.parse(text) || {}; text = data.text === undefined ? '' : String(data.text); }
      catch (e) { window.util.log('JSON Error[' + text + ']', 2); }
    }
    return { text: text, url: data.url, urlText: data.urlText };
  }

  function Launcher(code, $section, option) {
    if (!(this instanceof Launcher)) return new Launcher(code, $section, option);
    this.code = code;
    this.obj = window[code] || {};
    this.gameInfo = window.VRB_GAME_MAP[code] || {};
    this.$section = $section;
    this.option = option || {};
    this.progress = {
      pps: new window.Progress($section.find('.screen-progress'), { step: 0.01 }),
      ps: new window.Progress($('#game-list .game-item[data-game="' + code + '"] .item-progress'), { step: 1 })
    };
    this.progress.ps.hide();
    // Optimisation, repair and file-check bars, on screens that have them.
    [['ops', '.optimise-progress'], ['rps', '.repair-progress'], ['cps', '.check-progress']].forEach(function (bar) {
      var $bar = $section.find(bar[1]);
      if ($bar.length) this.progress[bar[0]] = new window.Progress($bar, { step: 0.01 });
    }, this);
    this.gamePath = null;
    this.versions = { local: '', latest: '' };
    this.lastUpdaterStart = 0;
    // The 32-bit start: the switch of the code followed by "32" ("ku32").
    this.launch32 = false;
    var self = this;
    if (window.util.cefHasSwitch) {
      window.util.cefHasSwitch(code + '32').then(function (yes) { self.launch32 = yes === true; });
    }
    this.init();
  }

  Launcher.clock = clock;
  Launcher.vrbRunInGame = null;
  // Starting a game is spaced per page, not per controller: one start (and
  // one multi-client start) every LAUNCH_GUARD ms whichever screen asks.
  // Each controller reads and sets the page's times through its own names.
  var pageStarts = { launch: 0, multi: 0 };
  Object.defineProperty(Launcher.prototype, 'lastLaunch', {
    get: function () { return pageStarts.launch; }, set: function (t) { pageStarts.launch = Number(t) || 0; }
  });
  Object.defineProperty(Launcher.prototype, 'lastMultiLaunch', {
    get: function () { return pageStarts.multi; }, set: function (t) { pageStarts.multi = Number(t) || 0; }
  });

  Launcher.prototype.init = function () {
    this.resetFlags();
    this.initer = $.Deferred();
    var info = this.gameInfo;
    [info.id, info.id2, info.id3].forEach(function (id) { if (id !== undefined && !byId[id]) byId[id] = this; }, this);
    byCode[this.code] = this;
    this.render();
    this.$initPath();
  };

  Launcher.prototype.resetFlags = function () {
    this.flags = {
      running: 0, updating: 0, nextRound: 0, installing: 0, repairing: 0, scanning: 0, defragging: 0,
      predownloading: 0, launching: 0, gameRunning: 0, startTime: 0, lastPie: 'pps',
      patchInfo: { download: 0, apply: 0, info: '', hasNew: false, showCheckTip: false },
      updateTimer: null, idleTimer: null, samePTimer: null, queryTimer: null, pingTimer: null,
      launchTimer: null, runTimer: null, doneTimer: null
    };
  };

  // ---- the screen --------------------------------------------------------
  Launcher.prototype.state = function () {
    var f = this.flags;
    if (BLANK_FIRST.test(this.code) && this.initer && this.initer.state() === 'pending' && !f.installing && !f.repairing) return 'blank';
    if (f.repairing) return 'repairing';
    if (f.installing) return 'installing';
    // The folder an installation or a repair has just finished is being
    // checked: the game is not missing, its update check is about to start.
    if (!this.gamePath) return this.homing ? 'updating' : 'not-installed';
    if (f.gameRunning || f.launching) return 'running';
    if (f.updating === 2) return 'ready';
    if (f.updating === 1) return 'updating';
    if (f.updating === -1 || this.versionsDiffer()) return 'update-available';
    return 'updating';
  };
  Launcher.prototype.versionsDiffer = function () {
    return !!(this.versions.latest && this.versions.local && this.versions.latest !== this.versions.local);
  };

  Launcher.prototype.render = function () {
    // An edition upgrade draws its installation on this screen.
    if (this.screenLent) return;
    var state = this.state(), b = BUTTONS[state];
    var $band = this.$section.find('.screen-band');
    $band.attr('data-state', state);
    this.$section.attr('data-state', state);
    var $btn = this.$section.find('.btn-action');
    $btn.text(b[0]).attr('data-action', b[1] || 'none').prop('disabled', b[2]).toggleClass('disabled', b[2])
      .toggleClass('hidden', state === 'blank');
    if (state === 'running' && this.flags.launching && !this.flags.gameRunning) $btn.text('启动中');
    var busy = state === 'installing' || state === 'updating' || state === 'repairing';
    this.$section.find('[data-action="repair"],[data-action="dir"]').prop('disabled', busy || state === 'running')
      .toggleClass('disabled', busy || state === 'running');
    // The picker stays open to the player while the game runs: the
    // multi-client start takes its server there.
    this.$section.find('.server-select').prop('disabled', state !== 'ready' && state !== 'running');
    var multiOff = !this.gamePath || this.flags.updating !== 2 || !!(this.flags.installing || this.flags.repairing);
    this.$section.find('.btn-multi').prop('disabled', multiOff).toggleClass('disabled', multiOff);
    if (!this.flags.tipLocked) {
      var said = this.tip || STATE_TEXT[state];
      if (said !== undefined) this.$section.find('.screen-state').text(said).attr('title', said);  // whole in the tooltip when cut
    }
    $('#game-list .game-item[data-game="' + this.code + '"]').attr('data-state', state);
  };

  Launcher.prototype.setStatus = function (name) {
    var $area = this.$section.find('.screen-band');
    var all = 'repairing installing defragging pre-downloading checking ongoing failed show-detail launching launched normal reset complete done';
    if (name === 'done' || name === 'complete') {
      $area.removeClass(all);
      this.$section.find('.btn-action,.server-select').removeClass('holding');
    } else if (name === 'failed' || name === 'reset' || name === 'checking' || name === 'ongoing') {
      $area.removeClass(all);
    } else if (name === 'launching' || name === 'launched' || name === 'normal') {
      $area.removeClass('launching launched normal');
    }
    if (name === 'removeReserve') $area.removeClass('reserve');
    else $area.addClass(name);
    $area.attr('data-status', name);
    this.render();
  };
  Launcher.prototype.setMutliStatus = function (name) {
    this.$section.find('.btn-multi').removeClass('launching launched normal').addClass(name);
  };

  // Tip text of the updater: speed and size markers, punctuation.
  Launcher.prototype.setUpdateTip = function (tip) {
    var text = tip === undefined || tip === null ? '' : String(tip);
    var $speed = this.$section.find('.screen-speed');
    var m = /^\[(\d+(?:\.\d+)?)KB\]:/.exec(text);
    if (m) {
      $speed.text(window.util.changeConversion(Number(m[1])) + '/s');
      text = text.slice(m[0].length);
    }
    var size = /\[(\d+(?:\.\d+)?)(KB|MB|GB)\]/.exec(text);
    if (size) this.$section.find('.screen-size').text(size[1] + size[2]);
    if (text === '{"text":"success"}' || text.indexOf('消息未定义') >= 0) text = '';
    text = text.replace(':', '：');
    if (this.flags.installing) text = text.replace('检测', '安装');
    var at = text.indexOf('正在下载：');
    if (at >= 0) {
      var rest = text.slice(at + 5), close = rest.indexOf(']');
      if (close >= 0) text = text.slice(0, at + 5) + rest.slice(close + 1);
    }
    this.tip = text || null;
    this.render();
  };

  Launcher.prototype.setPieProgress = function (pie, percent, force) {
    percent = Number(percent);
    if (percent !== 0 && percent !== 100) percent = Math.round(percent * 100) / 100;
    var bar = this.progress[pie] || this.progress.pps;
    if (this.flags.lastPie !== pie) {
      var prev = this.progress[this.flags.lastPie];
      if (prev) prev.$dom.addClass('greyed');
      bar.$dom.removeClass('greyed');
      // The bar that takes over turns in; the first bar of a run just shows.
      if (prev && prev !== bar && bar.$dom && bar.$dom.length) {
        var $turning = bar.$dom.removeClass('turning');
        void $turning[0].offsetWidth;
        $turning.addClass('turning');
        clock.set(function () { $turning.removeClass('turning'); }, 600);
      }
      this.flags.lastPie = pie;
    }
    bar.show();
    var last = bar.getProgress(), up = percent - last;
    this.fakeSteps = this.fakeSteps || 0;
    if (force || percent === 0 || percent === 100 || (up >= bar.step && up * 200 >= this.fakeSteps)) {
      this.fakeSteps = 0;
      bar.setProgress(percent);
      return percent;
    }
    if (percent > 0 && this.fakeSteps < 200) {
      var shown = last + 0.01 * (++this.fakeSteps);
      if (shown <= 94) bar.setText(shown.toFixed(2) + '%');
    }
    return -1;
  };

  // ---- folder ------------------------------------------------------------
  Launcher.prototype.$initPath = function () {
    var self = this;
    if (!this.obj.getHome) { this.onInit(false); return; }
    this.obj.getHome().then(function (path, force) {
      var stored = cfg().getGameDir(self.code);
      if (!force && cfg().get(self.code + '.installConfig') && window.Installer && Installer.restartInstall &&
          Installer.restartInstall(self.code)) {
        self.setPath('', '');
        return;
      }
      if (!force && stored && stored !== path) self.setPath(stored, 0);
      else self.checkAndPatch(0);
    }, function () { self.onInit(false); });
  };

  Launcher.prototype.checkAndPatch = function (type, callback) {
    var self = this;
    if (type) { this.reset(); this.$section.find('.lose-home-tip').remove(); }
    this.obj.getHome().then(function (path) {
      self.obj.isValidHome().then(function (valid) {
        self.checkEdition(valid === true && !!path, path, type, callback);
      }, function () { self.onCheckAndPatch(false, path, null, type, callback); });
    }, function () { self.onCheckAndPatch(false, null, null, type, callback); });
  };

  // The main game's editions share one kind of folder: a kudno folder is
  // valid for the kudno controller only (its screen hides the upgrade
  // button while its folder is not one), and a standard or mini folder
  // chosen by hand goes to the controller of its edition.
  Launcher.prototype.checkEdition = function (valid, path, type, callback) {
    var self = this, code = this.code, util = window.util;
    var done = function (ok) {
      if (code === 'kudno') self.$section.toggleClass('home-invalid', !ok);
      self.onCheckAndPatch(ok, path, null, type, callback);
    };
    if (!valid || !util.isPathKuDNO) { done(valid); return; }
    util.isPathKuDNO(path).then(function (dno) {
      dno = dno === true;
      if ((code === 'kudno') !== dno) { done(false); return; }
      var deep = String(path).indexOf('\\..\\..\\..') >= 0 && !window.keepLauncherOnPath;
      if ((code !== 'ku' && code !== 'kumini') || !(Number(type) === 1 || deep) || !util.isPathKuMini) { done(true); return; }
      util.isPathKuMini(path).then(function (mini) {
        var right = mini === true ? 'kumini' : 'ku';
        if (right === code || !window.VRB_GAME_MAP[right]) done(true);
        else self.moveToEdition(right, path, type);
      }, function () { done(true); });
    }, function () { done(valid); });
  };

  // The folder belongs to the other edition: this game leaves the list, the
  // other one is shown and takes the folder as chosen by hand.
  Launcher.prototype.moveToEdition = function (right, path, type) {
    var code = this.code, G = window.Game;
    gather('editionMoved=' + code + '[' + right + ']');
    this.homing = false;
    if (this.obj.setHome) this.obj.setHome(null);
    cfg().setGameDir(code, '');
    cfg().setGameKV(code, 'LastHome', 0);
    this.gamePath = null;
    if (G) {
      G.checkAndDelete(code);
      G.checkAndAdd(right);
      G.slideTo(right, { silent: true });
    }
    cfg().set('vrb.lastExitGame', right);
    if (this.initer.state() === 'pending') this.initer.resolve(false);
    this.render();
    var c = Launcher.get(right);
    if (c) c.setPath(path, 1, function (valid) { if (valid && Number(type) === 1) c.patch(); });
  };

  Launcher.prototype.onCheckAndPatch = function (valid, path, modelStr, type, callback) {
    var code = this.code, wasValid = cfg().getGameKV(code, 'LastHome') === '1';
    this.homing = false;
    cfg().setGameKV(code, 'LastHome', valid ? 1 : 0);
    if (valid && path) cfg().setGameDir(code, path);
    if (!valid) {
      var text = '目录' + window.util.escape(path || '') + '不是有效的客户端路径或客户端未安装完整，请您重新选择游戏目录，或者重新安装客户端。';
      if (type > 0) Model().alert(text, $.proxy(this.chooseDir, this), { okText: '重新选择' });
      else if (type === 0 && wasValid && !this.flags.installing)
        $('<div class="lose-home-tip"></div>').text($('<div>').html(text).text()).attr('title', $('<div>').html(text).text())
          .appendTo(this.$section.find('.band-left'));
      if (wasValid) gather('loseHome=' + code);
    }
    this.gamePath = valid ? path : null;
    if (valid) this.onGetHome();
    $(window).trigger(valid ? 'patchEvent.getHome' : 'patchEvent.loseHome', { game: code });
    if (window.util.detectCrash) window.util.detectCrash(code);
    this.render();
    if (type !== undefined && type !== null && type !== '') this.onInit(valid);
    else this.onInit(valid);
    if (callback) callback(valid, path);
  };

  Launcher.prototype.onInit = function (valid) {
    var code = this.code;
    if (this.initer.state() === 'pending') {
      if (!cfg().get('vrb.gameInitHome')) { gather('newClient=' + code); cfg().set('vrb.gameInitHome', 1); }
      if (cfg().getGameKV(code, 'InitHome') === undefined || cfg().getGameKV(code, 'InitHome') === null ||
          cfg().getGameKV(code, 'InitHome') === '') {
        cfg().setGameKV(code, 'InitHome', valid ? 1 : 0);
        gather(code + 'InitHome=' + (valid ? 1 : 0));
        // The first check found no folder: look for one on this machine.
        var dom = window.util.dom;
        if (!valid && dom && dom.getScanHome) dom.getScanHome(code);
      }
      gather(code + 'Home=' + (valid ? 1 : 0));
      this.initer.resolve(valid);
      this.render();
    }
  };

  Launcher.prototype.onGetHome = function () {
    var self = this;
    if (this.obj.getCurrentVersion) {
      this.obj.getCurrentVersion(this.gamePath).then(function (v) {
        self.showVersion(v || cfg().getGameKV(self.code, 'LocalVersion') || '');
      });
    }
    if (this.patchAsked) { this.patchAsked = false; this.patch(); }
    // The editor's folder is the main game's: the main game's controller
    // tells whether the launcher runs inside it.
    if (window.util.vrbRunningInDir && !this.sharesMainFolder) {
      window.util.vrbRunningInDir(this.gamePath).then(function (inside) {
        if (window.Game && window.Game.checkVRBRunInGame) window.Game.checkVRBRunInGame(inside === true, self.code);
        else if (inside === true) { Launcher.vrbRunInGame = self.code; self.$section.addClass('vrb-inside'); }
      });
    }
  };

  Launcher.prototype.showVersion = function (local, latest) {
    if (local !== undefined && local !== null) this.versions.local = String(local);
    if (latest !== undefined && latest !== null) this.versions.latest = String(latest);
    this.$section.find('.version-local').text(this.versions.local ? '当前版本：' + this.versions.local : '');
    this.$section.find('.version-latest').text(this.versions.latest ? '最新版本：' + this.versions.latest : '');
    this.render();
  };

  // The whole-client installer's version, beside the game's own versions.
  // It has a field of its own: the latest version is the updater's word,
  // and an installer newer than the game must not mark it as outdated.
  Launcher.prototype.showInstallerVersion = function () {
    var $field = this.$section.find('.version-installer');
    if (!$field.length || !this.obj.getInstallerVersion) return;
    this.obj.getInstallerVersion().then(function (v) {
      $field.text(typeof v === 'string' && v ? '安装包版本：' + v : '');
    }, function () { $field.text(''); });
  };

  Launcher.prototype.setPath = function (dir, type, callback, clear) {
    var self = this;
    if (type > 0 || clear) cfg().setGameDir(this.code, dir || '');
    if (!this.obj.setHome) return;
    // Type 2 and -2: the folder of a finished installation or repair.
    this.homing = !!dir && (Number(type) === 2 || Number(type) === -2);
    if (this.homing) this.render();
    this.obj.setHome(dir || null).always(function () { self.checkAndPatch(type, callback); });
  };

  Launcher.prototype.chooseDir = function (onFail) {
    var self = this;
    if (this.flags.installing || this.flags.updating === 1) {
      Model().alert('游戏正在' + (this.flags.installing ? '安装' : '更新') + '，请稍候。');
      return;
    }
    window.util.browseForFolder('请选择您启动游戏时使用的目录', this.gamePath || '').then(function (dir) {
      if (typeof dir === 'string' && dir) self.setPath(dir, 1, function (valid) { if (valid) self.patch(); else if (onFail) onFail(); });
      else if (onFail) onFail();
    });
  };

  // ---- update ------------------------------------------------------------
  Launcher.prototype.patchHook = function () {
    var d = $.Deferred(), self = this;
    if (!this.obj.IsMapEditorRunning) return d.resolve(true).promise();
    this.obj.IsMapEditorRunning().then(function (running) {
      if (running === true) {
        self.onReport({ productId: self.gameInfo.id, errorCode: -3, download: 0, apply: 0,
                        info: JSON.stringify({ text: '编辑器正在运行，无法进行游戏更新，请您关闭编辑器后再进行更新！' }) });
        d.resolve(false);
      } else d.resolve(true);
    }, function () { d.resolve(true); });
    return d.promise();
  };

  Launcher.prototype.patch = function (hasDone) {
    var self = this, code = this.code;
    if (!this.gamePath) { this.patchAsked = true; return; }
    if (!this.obj.runUpdater) { this.onPatchDone('complete'); return; }
    this.patchHook().then(function (ok) {
      if (!ok) return;
      if (self.skipOnce) { self.skipOnce = false; self.onPatchDone('complete'); return; }
      if (sess().get('skipGamePatch') || sess().get(code + '.PatchDone')) {
        if (self.flags.updating === 1) self.onPatchDone('complete');
        else self.checkMods(function () { self.onPatchDone('complete'); });
        return;
      }
      self.beforeUpdate().done(function (go) {
        if (!go) { self.onPatchDone('complete'); return; }
        self.showVersion();
        self.showInstallerVersion();
        window.util.getUpdaterVersion(self.gameInfo.id);
        // An updater that already runs is followed at once; the module check
        // then starts the update whatever it found.
        if (self.flags.running) self.startUpdate(hasDone);
        self.checkMods(function () { if (self.flags.updating !== 1) self.startUpdate(hasDone); });
      });
    });
  };

  // The optional game modules, looked at before every update; `then` runs
  // once the check is over, whatever it found.
  Launcher.prototype.checkMods = function (then) {
    if (!window.kuUtil || !kuUtil.detectMods) return then();
    var over = false, once = function () { if (!over) { over = true; then(); } };
    kuUtil.detectMods(this.code, false, null, once);
  };

  // Whether there is anything to update (a subclass may ask first).
  Launcher.prototype.beforeUpdate = function () { return $.Deferred().resolve(true).promise(); };

  Launcher.prototype.startUpdate = function (hasDone) {
    var self = this, f = this.flags;
    $(window).trigger('patchEvent.start', { game: this.code });
    f.startTime = clock.now();
    if (f.updating === 1) return;
    var wait = Math.max(0, this.lastUpdaterStart + UPDATER_SPACING - clock.now());
    f.updating = 1;
    f.patchInfo.hasNew = false;
    this.onStart(hasDone);
    clock.clear(f.updateTimer);
    f.updateTimer = clock.set(function () { f.updateTimer = null; self.runUpdater(); }, wait);
  };

  Launcher.prototype.onStart = function (repeated) {
    this.restartIdle();
    this.restartSamePercent();
    this.setStatus('checking');
    this.setUpdateTip('正在检查客户端是否最新，请稍后...');
    gather('patchStart=' + this.code + (repeated ? '[1]' : ''));
  };

  Launcher.prototype.runUpdater = function () {
    var self = this, f = this.flags, code = this.code;
    this.lastUpdaterStart = clock.now();
    sess().set(code + '.runUpdater', this.lastUpdaterStart);
    // A line the user chose (switchUpdate) wins over the scripts' draw.
    var channel = this.chosenChannel ? $.Deferred().resolve(this.chosenChannel).promise() :
      this.obj.GetInstallChannel ? this.obj.GetInstallChannel() : $.Deferred().resolve('').promise();
    channel.always(function (ch) {
      ch = typeof ch === 'string' ? ch : '';
      gather('updateRandomChannel' + code + '=' + ch);
      self.updateChannel = ch;
      var args = self.code === 'kup' ? [ch || null, self.pid === undefined ? null : self.pid] : [ch || null];
      self.obj.runUpdater.apply(self.obj, args).then(function (ok, msg) {
        if (ok === false) self.onFailure(msg || '启动更新器失败', -1, true);
        else self.pingUntilAnswer();
      }, function (e) { self.onFailure('启动更新器失败', -1, true); });
    });
    clock.clear(f.responseTimer);
    f.responseTimer = clock.set(function () {
      f.responseTimer = null;
      if (f.running) return;
      self.stopPing();
      self.onFailure('RunUpdaterTimeout', -1, true);
      Model().alert(window.util.escape(self.gameInfo.name) + '更新器响应超时，请重试。', function () { self.rePatch(); },
                    { okText: '重 试' });
      if (self.obj.diagnose) self.obj.diagnose('runUpdater_timeout');
    }, RESPONSE_TIMEOUT);
  };

  // Pings the updater until it answers (its pong starts the update).
  Launcher.prototype.pingUntilAnswer = function () {
    var f = this.flags, id = this.gameInfo.id;
    this.stopPing();
    var tick = function () {
      f.pingTimer = null;
      if (f.running || f.updating !== 1) return;
      window.util.pingUpdater(id);
      f.pingTimer = clock.set(tick, PING_EVERY);
    };
    tick();
  };
  Launcher.prototype.stopPing = function () { clock.clear(this.flags.pingTimer); this.flags.pingTimer = null; };

  Launcher.prototype.onUpdaterPong = function () {
    var f = this.flags;
    gather('updaterResponse=' + this.code);
    this.stopPing();
    if (f.updating === 1 && !f.running) {
      f.running = 1;
      clock.clear(f.responseTimer);
      f.responseTimer = null;
      window.util.getUpdaterVersion(this.gameInfo.id);
      window.util.startUpdater(this.gameInfo.id);
    } else if (!f.running) f.running = 1;
  };

  Launcher.prototype.onUpdaterResponse = function () {
    var f = this.flags;
    f.running = f.running || 1;
    clock.clear(f.responseTimer);
    f.responseTimer = null;
    this.stopPing();
    gather('updaterResponse=' + this.code);
    if (f.updating <= 0 && !f.defragging) { f.updating = 1; this.render(); }
  };

  Launcher.prototype.onVersion = function (e) {
    var text = String(e.str || ''), parts = text.split(';');
    var local = parts[0], latest = parts.length > 1 ? parts[1] : '';
    var self = this;
    if (latest) this.showVersion(null, latest);
    if (local) { cfg().setGameKV(this.code, 'LocalVersion', local); this.showVersion(local); }
    else if (this.obj.getCurrentVersion) this.obj.getCurrentVersion(this.gamePath).then(function (v) {
      if (v) { cfg().setGameKV(self.code, 'LocalVersion', v); self.showVersion(v); }
    });
  };

  Launcher.prototype.restartIdle = function () {
    var self = this, f = this.flags, first = this.code === 'kutev' ? 600000 : IDLE_FIRST;
    clock.clear(f.idleTimer);
    this.$section.find('[data-action="diagnose"]').removeClass('highlight');
    f.idleTimer = clock.set(function () {
      self.setUpdateTip('更新速度较慢，建议您查看更新帮助');
      f.idleTimer = clock.set(function () {
        self.setUpdateTip('更新可能出现问题，建议您检查网络或退出重试');
        self.$section.find('[data-action="diagnose"]').addClass('highlight');
        f.idleTimer = clock.set(function () { f.idleTimer = null; self.slowDialog('updateTimeout', 'update_timeout_10_min'); }, IDLE_LAST);
      }, IDLE_SECOND);
    }, first);
  };
  Launcher.prototype.restartSamePercent = function () {
    var self = this, f = this.flags;
    clock.clear(f.samePTimer);
    f.samePTimer = clock.set(function () { f.samePTimer = null; self.slowDialog('samePercentTimeout'); }, SAME_PERCENT);
  };
  Launcher.prototype.clearUpdateTimers = function () {
    var f = this.flags;
    clock.clear(f.idleTimer); clock.clear(f.samePTimer);
    f.idleTimer = f.samePTimer = null;
  };
  Launcher.prototype.slowDialog = function (reason, diagnose) {
    var self = this;
    this.clearUpdateTimers();
    var opt = { okText: '重 试' };
    if (this.gameInfo.update) {
      opt.buttons = [['manual', '手动更新']];
      // The main game's editions take the patches by hand on the patch page
      // (the listed patches, the game's patch folder, the update start);
      // other games on the publisher's patch list.
      opt.onmanual = function () {
        if (/^ku(mini|dno)?$/.test(self.code) && window.LayerManager) {
          window.LayerManager.show('../kuhtml/patch.html?game=' + self.code + '&type=update');
        } else window.util.shellExecute('open', self.gameInfo.update, '', '');
      };
    }
    Model().prompt('检测到当前的网络较差，下载较慢，您可以考虑重试或者手动下载补丁后再进行更新。', function () { self.rePatch(); }, null, opt);
    this.onFailure(reason, -1, true);
    if (diagnose && this.obj.diagnose) this.obj.diagnose(diagnose);
  };

  function isInstallReport(self, id) {
    return id === 9 || id === 15 || id === 13 || id === 12 || id === 16 || (id === 14 && self.flags.installing);
  }

  // The version texts and the manual-update link, hidden while the optional
  // modules download. The other links beside them (questions and answers,
  // resources, the multi-account page) stay.
  var VERSION_TEXTS = '.version-local, .version-latest, .version-installer, [data-action="update"]';

  Launcher.prototype.onReport = function (e) {
    var f = this.flags, code = this.code, id = Number(e.productId), state = Number(e.errorCode);
    var download = Number(e.download) || 0, apply = Number(e.apply) || 0;
    if (sess().get('fe.traceOnReport') && window.console) window.console.log('[report]', JSON.stringify(e));
    var percent = (state >= 4 && state <= 7) ? download : f.defragging ? apply : (download + apply) / 2;
    f.patchInfo.download = download; f.patchInfo.apply = apply; f.patchInfo.info = e.info;
    if (state === 0 || f.defragging || (state >= 4 && state <= 7)) this.progress.ps.show().setProgress(percent);
    else this.progress.ps.hide();
    if (state === 100) { gather(String(e.info)); return; }
    if (state === 8) { if (window.kuUtil && kuUtil.tooManyPatches) kuUtil.tooManyPatches(this, e); return; }
    var info = infoOf(e.info);
    if (isInstallReport(this, id) && (f.installing || f.repairing || id !== this.gameInfo.id)) {
      this.onInstallReport(id, state, percent, info);
      return;
    }
    var before = this.state();
    if (!f.reset) f.running = f.running || 1;
    if (state === 1) this.onUpdateComplete();
    else if (state < 0) { gather('updateErrPercent=' + percent); this.handlePatchErr(state, info, e); }
    else if (state >= 4 && state <= 7) this.onUpdatePreDownload(state, percent);
    else if (info.text === '__MOD_UPDATE_BEGIN__') {
      this.setPieProgress('pps', 0, true);
      this.$section.find(VERSION_TEXTS).addClass('hidden');
    } else this.onUpdateProgress(state, percent, info, e);
    if (state !== 1 && state >= 0 && info.text !== '__MOD_UPDATE_BEGIN__') this.setUpdateTip(info.text);
    if (!(state >= 4 && state <= 7)) {
      if (state === 1) this.clearUpdateTimers();
      else if (state >= 0 && f.updating === 1) {
        this.restartIdle();
        if (percent >= 0) this.restartSamePercent();
      }
    }
    if (!(percent === -1 && before === this.state()))
      $(window).trigger('patchEvent.progress', { game: code, state: f.updating, percent: percent });
  };

  Launcher.prototype.onUpdateProgress = function (state, percent, info, e) {
    var f = this.flags;
    if (f.updating !== 1) return;
    var real = (state === 0 && percent > 0 && !(Number(e.download) === 100 && Number(e.apply) % 100 === 0)) ||
               info.text.indexOf('patch_') >= 0;
    if (real && !f.patchInfo.hasNew) {
      f.patchInfo.hasNew = true;
      this.resetPreDownload();
      this.setStatus('ongoing');
      $(window).trigger('patchEvent.hasNew', { game: this.code });
      gather('updateHasNew=' + this.code);
    }
    if (info.text.indexOf('正在更新patch') >= 0) f.disableSwitchUpdate = 1;
    this.$section.find('[data-action="switchUpdate"]').toggleClass('hidden', !!f.disableSwitchUpdate);
    if (this.setPieProgress('pps', percent) !== -1) {
      this.progress.ps.setProgress(percent);
      var tenth = Math.floor(percent / 10);
      if (tenth >= f.nextRound && f.nextRound < 10) {
        f.nextRound = tenth + 1;
        window.util.getUpdaterVersion(this.gameInfo.id);
      }
    }
  };

  Launcher.prototype.onUpdatePreDownload = function (state, percent) {
    var f = this.flags, self = this;
    if (f.updating === 1 || f.installing || f.defragging || cfg().get('kumini.isKuminiUpdate')) return;
    if (f.updating === 0) f.updating = 2;
    clock.clear(f.preDownloadTimer);
    var end = function () {
      f.predownloading = 0;
      if (f.updating !== 1 && !f.defragging) self.setStatus('done');
      self.progress.ps.hide();
    };
    if (state === 4 || state === 5) { f.predownloading = 1; this.setStatus('pre-downloading'); this.progress.ps.setProgress(percent); }
    else if (state === 6) end();
    else f.preDownloadTimer = clock.set(end, 15000);
  };

  // A pre-download gives way to an update or installation that does work.
  Launcher.prototype.resetPreDownload = function () {
    var f = this.flags;
    clock.clear(f.preDownloadTimer);
    f.preDownloadTimer = null;
    if (!f.predownloading) return;
    f.predownloading = 0;
    this.$section.find('.screen-band').removeClass('pre-downloading');
  };

  Launcher.prototype.onUpdateComplete = function () {
    if (this.flags.defragging) { this.onDefragEnd(true); return; }
    this.onPatchDone();
  };

  // The end of a slimming run of the updater: the screen is ready again.
  Launcher.prototype.onDefragEnd = function (ok, text) {
    var f = this.flags;
    if (!f.defragging || f.defragCancel) return;
    f.defragging = 0;
    gather('defragDone=' + this.code + '[' + (ok ? 1 : 0) + ']');
    this.tip = ok ? null : '优化加速失败' + (text ? '：' + String(text) : '');
    if (this.defragKeepUpdating !== undefined) { f.updating = this.defragKeepUpdating; this.defragKeepUpdating = undefined; }
    this.setStatus('done');
  };

  // Slimming stopped by the user: its updater is ended and the run counts
  // as failed.
  Launcher.prototype.cancelDefrag = function (then) {
    var self = this;
    if (!this.flags.defragging) { if (then) then(); return; }
    var kill = this.obj.killUpdater ? this.obj.killUpdater() : $.Deferred().resolve().promise();
    kill.always(function () { self.onDefragEnd(false); if (then) then(); });
  };

  // The main game's editions: the screen goes back to what it was before
  // slimming ("failed" when the update had failed, else "done"); the mark
  // stays for a second, as the updater's two finish reports still come.
  if (!window.deFragUtil) {
    window.deFragUtil = function (ctl, then) {
      var f = ctl.flags, $band = ctl.$section.find('.screen-band');
      if (!f.defragging || f.defragCancel) { if (then) then(); return; }
      f.defragCancel = 1;
      $band.removeClass('repairing installing defragging').addClass('patching');
      var kill = ctl.obj.killUpdater ? ctl.obj.killUpdater() : $.Deferred().resolve().promise();
      kill.always(function () {
        ctl.setPieProgress('pps', 0, true);
        ctl.progress.ps.hide();
        if (ctl.defragKeepUpdating !== undefined) { f.updating = ctl.defragKeepUpdating; ctl.defragKeepUpdating = undefined; }
        gather('defragDone=' + ctl.code + '[0]');
        ctl.tip = '优化加速失败';
        ctl.setStatus(f.updating === -1 ? 'failed' : 'done');
        clock.set(function () {
          f.defragging = 0;
          f.defragCancel = 0;
          $band.removeClass('patching');
          ctl.render();
        }, 1000);
        if (then) then();
      });
    };
  }

  Launcher.prototype.onPatchDone = function (state, skipServer) {
    var self = this, f = this.flags, code = this.code;
    f.updating = 2;
    this.stopPing();
    clock.clear(f.responseTimer);
    f.responseTimer = null;
    this.clearUpdateTimers();
    this.tip = null;
    if (state === 'complete') {
      this.setStatus('complete');
      this.setPieProgress('pps', 100, true);
      $(window).trigger('patchEvent.complete', { game: code });
      $(window).trigger('patchEvent.progress', { game: code, state: 2, percent: 100 });
    } else {
      this.setStatus('done');
      this.setPieProgress('pps', 100, true);
      if (this.gameInfo.id !== undefined) window.util.getUpdaterVersion(this.gameInfo.id);
      clock.clear(f.doneTimer);
      f.doneTimer = clock.set(function () { f.doneTimer = null; sess().set(code + '.PatchDone', clock.now()); }, PATCH_DONE_DELAY);
      $(window).trigger('patchEvent.done', { game: code });
      gather('updateDone=' + code + '[' + (clock.now() - f.startTime) + ',' + (f.patchInfo.hasNew ? 1 : 0) + ']');
      if (this.obj.postUpdateProcess) this.obj.postUpdateProcess();
      // The tray notice shows only while the window is minimised (or off the taskbar).
      if (window.util.showNotificationIconInfo) {
        window.util.showNotificationIconInfo(this.gameInfo.name + '更新成功！').then(function (shown) {
          if (shown === true) gather('minimizeUpdateSuccess=' + code);
        });
      }
      if (window.top.forceRepair) window.top.forceRepair(function () { self.checkPageFile(); });
      else this.checkPageFile();
      if (this.obj.getCurrentVersion) this.obj.getCurrentVersion(this.gamePath).then(function (v) {
        if (v) { cfg().setGameKV(code, 'LocalVersion', v); self.versions.latest = ''; self.showVersion(v); }
      });
    }
    // The main game's editions: the server on the start button, then the
    // weekly pre-download check.
    if (window.kuUtil && /^ku(mini|dno)?$/.test(code) && !skipServer) {
      window.kuUtil.showLatestServer.call(this);
      window.kuUtil.checkAndPreDownload(code);
      window.kuUtil.fixConfigSetting(code);
    }
    this.render();
  };

  // The paging file after an update (the main game's editions): too small or
  // on a rotating disk, each asks once with the guide's steps; a paging
  // disk with less than 3 GB free asks for room. "本机不再提示" silences
  // them on this machine. Wine has no paging file to speak of.
  var PAGE_FILE_SMALL = '检测到您的虚拟内存设置过小，可能导致游戏卡顿或崩溃，建议您按照详细步骤调整虚拟内存。';
  var PAGE_FILE_HDD = '检测到您的虚拟内存设置在机械硬盘上，建议您按照详细步骤将虚拟内存设置到固态硬盘上，以获得更流畅的游戏体验。';
  Launcher.PAGE_FILE_SMALL = PAGE_FILE_SMALL;
  Launcher.PAGE_FILE_HDD = PAGE_FILE_HDD;
  Launcher.prototype.checkPageFile = function () {
    var obj = this.obj, util = window.util;
    if (this.code === 'kup' || cfg().get('memory.nomore') || !obj.CheckPageFile) return;
    var wine = util.IsInWineEnv ? util.IsInWineEnv() : $.Deferred().resolve(false).promise();
    var ask = function (text, next) {
      if (cfg().get('memory.nomore')) return;
      Model().prompt(text, function () {
        var guide = window.API_LIST && API_LIST.pageFileGuide;
        if (guide && /^https?:\/\//.test(guide)) util.shellExecute('open', guide, '', '');
        next();
      }, next, { okText: '详细步骤', cancelText: '取消', buttons: [['nomore', '本机不再提示']],
                 onnomore: function () { cfg().set('memory.nomore', 1); gather('memoryNoMore=1'); } });
    };
    var disk = function () {
      if (cfg().get('memory.nomore') || !obj.IsPageFileDiskEnough) return;
      obj.IsPageFileDiskEnough().then(function (enough, letter) {
        if (enough === false && typeof letter === 'string' && /^[A-Za-z]$/.test(letter))
          Model().alert(' 检测到' + letter.toUpperCase() + '盘空间不足3G，请清理磁盘');
      });
    };
    wine.then(function (inWine) {
      if (inWine === true) return;
      obj.CheckPageFile().then(function (bigEnough, onSsd) {
        var hdd = function () { if (onSsd === false) ask(PAGE_FILE_HDD, disk); else disk(); };
        if (bigEnough === false) ask(PAGE_FILE_SMALL, hdd); else hdd();
      });
    });
  };

  Launcher.prototype.onFailure = function (text, state, fromTimer) {
    var f = this.flags, code = this.code;
    if (f.defragging) { this.onDefragEnd(false, text); return; }
    this.stopPing();
    this.clearUpdateTimers();
    clock.clear(f.responseTimer);
    f.responseTimer = null;
    this.setPieProgress('pps', 0, true);
    this.progress.ps.hide();
    f.updating = -1;
    this.setStatus('failed');
    $(window).trigger('patchEvent.fail', { game: code, text: text });
    gather('updateFail=' + code + '[' + String(text).replace(/[\r\n]/g, '') + ',' + state + ']');
    this.tip = '更新失败：' + String(text);
    if (!f.patchInfo.hasNew) {
      f.patchInfo.showCheckTip = true;
      this.$section.find('.restart-line').removeClass('hidden');
      this.onPatchDone('complete');
      this.tip = '更新未完成，可以进入游戏或重新检查更新';
    }
    this.render();
    if (window.util.showNotificationIconInfo) window.util.showNotificationIconInfo(this.gameInfo.name + '更新失败！');
  };

  // Error dialogs; the updater's texts are shown escaped. `errorText` is the
  // text a failure is shown and recorded with; `errorRow` shows the dialog
  // of one row and says whether the failure counts (every row but -4).
  Launcher.prototype.errorText = function (info, e) {
    var text = this.code === 'kup' && e && e.info !== undefined && e.info !== null ? String(e.info) : info.text;
    return text || (this.gameInfo.name + '游戏更新出错了！请稍后重试。');
  };
  Launcher.prototype.errorRow = function (row, text, info) {
    var self = this, shown = window.util.escape(text);
    var retry = function () { self.rePatch(); };
    switch (row) {
      case -1:
        Model().prompt(shown, null, function () { self.repair(); }, { okText: '确定', cancelText: '游戏修复' });
        return true;
      case -2:
        Model().prompt(shown, function () {
          if (info.url && /^https?:\/\//.test(info.url)) window.util.shellExecute('open', info.url, '', '');
        }, retry, { okText: info.urlText || '手动下载', cancelText: '重 试' });
        return true;
      case -3:
        Model().prompt(shown, retry, null, { okText: '重 试' });
        return true;
      case -4:
        Model().alert(shown);
        return false;
      case -5:
        Model().prompt(shown, function () { if (window.uiEvents && uiEvents.diagnose) uiEvents.diagnose(); }, null,
                       { okText: info.urlText || '网络检测' });
        return true;
      default:
        Model().alert(shown);
        return true;
    }
  };
  // A failure that counts: the screen fails, then the one-time repair notice.
  Launcher.prototype.failWith = function (text, state) {
    this.onFailure(text, state);
    if (window.top.forceRepair) window.top.forceRepair();
  };
  Launcher.prototype.handlePatchErr = function (state, info, e) {
    var text = this.errorText(info, e);
    if (this.errorRow(state, text, info)) this.failWith(text, state);
  };

  // The main game's editions fail with codes in hundreds: a few codes have
  // rows of their own, the others take the row of their hundred (-302 is
  // -3, -150 is -1).
  Launcher.mainPatchErr = function (ctl, state, info, e) {
    var id = Number(e && e.productId), text = ctl.errorText(info, e);
    if (id === 9 || id === 13) text = '雾川行游戏修复出错了！请稍后重试。';
    var shown = window.util.escape(text), counts = true;
    var retry = function () { ctl.rePatch(); };
    if (state === -100 || state === -111 || state === -102 || state === -113) {
      counts = ctl.errorRow(-1, text, info);
    } else if (state === -101) {
      var repair = function () { ctl.repair(); };
      // Reinstalling clears the folder; from inside the game folder it cannot.
      if (Launcher.vrbRunInGame) Model().alert(shown, repair, { okText: '游戏修复' });
      else Model().prompt(shown, repair, function () { ctl.setPath('', -1, null, true); },
                          { okText: '游戏修复', cancelText: '重新安装' });
    } else if (state === -302) {
      Model().prompt(shown, function () {
        var kill = ctl.obj.killQuorvRunner ? ctl.obj.killQuorvRunner() : $.Deferred().resolve().promise();
        kill.always(retry);
      }, retry, { okText: '关闭游戏', cancelText: '重试' });
    } else {
      counts = ctl.errorRow(state <= -100 ? Math.ceil(state / 100) : state, text, info);
    }
    if (counts) ctl.failWith(text, state);
  };
  if (!window.handlePatchErrUtil) window.handlePatchErrUtil = Launcher.mainPatchErr;

  // The repair notice, once per installation, after the first failure.
  if (!window.forceRepair) {
    window.forceRepair = function (then) {
      if (cfg().get('repair.notice')) { if (then) then(); return; }
      cfg().set('repair.notice', 1);
      Model().alert('如果发生无法进入游戏，客户端频繁发生崩溃等异常情况，推荐您进行客户端文件的检测和修复。您也可以以后点击“选服”右侧的按钮进行游戏修复。',
                    function () { if (then) then(); }, { okText: '我知道了' });
    };
  }

  Launcher.prototype.reset = function (type) {
    var f = this.flags;
    this.$section.find('.btn-action,.server-select').addClass('reset-hold');
    this.$section.find(VERSION_TEXTS).removeClass('hidden');
    f.running = 0; f.updating = 0; f.nextRound = 0; f.reset = false;
    f.patchInfo = { download: 0, apply: 0, info: '', hasNew: false, showCheckTip: false };
    if (type !== 'init') {
      if (window.Game && Game.resetBand) Game.resetBand(this.code);
      this.stopPing();
      clock.clear(f.responseTimer); f.responseTimer = null;
      clock.clear(f.updateTimer); f.updateTimer = null;
      this.clearUpdateTimers();
      f.disableSwitchUpdate = 0;
      f.defragging = 0;
      this.$section.find('.restart-line').addClass('hidden');
      this.setStatus('reset');
      sess().remove(this.code + '.PatchDone');
    }
    this.tip = null;
    this.render();
  };

  Launcher.prototype.rePatch = function (hasDone) {
    var self = this;
    clock.clear(this.flags.doneTimer);
    this.flags.doneTimer = null;
    this.reset();
    var kill = this.obj.killUpdater ? this.obj.killUpdater() : $.Deferred().resolve().promise();
    kill.always(function () { self.patch(hasDone); });
  };

  // ---- installation and repair -------------------------------------------
  Launcher.prototype.onInstallReport = function (id, state, percent, info) {
    var f = this.flags;
    if (state === 1) {
      if (id === 15 && window.Model) Model().alert('您本次瘦身共节省了' + window.util.escape(info.text) + 'MB空间！');
      if (f.repairing) this.onRepairDone(true);
      else if (window.Installer && Installer.onComplete) {
        var code = this.code;
        if (f.installDone) return;  // the second finish report of the same run
        f.installDone = 1;
        this.installComplete(info).done(function () { Installer.onComplete(code, info); })
          .always(function () { f.installDone = 0; });
      }
      return;
    }
    if (state < 0) {
      if (f.repairing) this.onRepairDone(false, info.text);
      else if (window.Installer && Installer.onError) Installer.onError(this.code, info.text);
      return;
    }
    this.resetPreDownload();
    percent = this.installPercent(percent);
    this.setPieProgress('rps', percent);
    if (window.Installer && Installer.getConfig && Installer.getConfig(this.code)) {
      if (Installer.$touched) Installer.$touched(this.code);
      Installer.onProgress(this.code, { CompletePercent: percent, State: info.text, DownloadSpeed: 0 });
      return;
    }
    this.setPieProgress('pps', percent);
    if (info.text) this.setUpdateTip(info.text);
  };

  // The share of the bar an installation report's percent fills, and the
  // step between the last finish report and the installer's completion.
  Launcher.prototype.installPercent = function (percent) { return percent; };
  Launcher.prototype.installComplete = function () { return $.Deferred().resolve().promise(); };

  Launcher.prototype.repair = function () {
    var self = this, f = this.flags;
    var refuse = f.repairing ? '游戏正在修复中！' : f.installing ? '游戏正在安装中！' : f.defragging ? '游戏正在游戏瘦身中！' :
                 f.updating === 1 ? '游戏正在更新中！' : (f.gameRunning || f.launching) ? '游戏正在运行！' : null;
    if (refuse) { Model().alert(refuse); return false; }
    if (!this.gamePath || !this.obj.runRepair) return false;
    this.reset();
    f.repairing = 1;
    this.setStatus('repairing');
    gather('repairStart=' + this.code);
    this.obj.runRepair(this.gamePath, this.updateChannel || null).then(function (ok, msg) {
      if (ok !== true) { self.onRepairDone(false, typeof msg === 'string' ? msg : '修复启动失败'); return; }
      self.watchRepair();
    }, function () { self.onRepairDone(false, '修复启动失败'); });
    return true;
  };

  // The repair tool reports through its own product id; its end also ends the repair.
  Launcher.prototype.watchRepair = function () {
    var self = this, f = this.flags;
    clock.clear(f.repairTimer);
    var check = function () {
      f.repairTimer = null;
      if (!f.repairing) return;
      var q = self.obj.IsRepairRunning ? self.obj.IsRepairRunning(self.gamePath) : $.Deferred().resolve(false).promise();
      q.then(function (running) {
        if (!f.repairing) return;
        if (running === true) f.repairTimer = clock.set(check, 1000);
        else self.onRepairDone(true);
      }, function () { f.repairTimer = clock.set(check, 1000); });
    };
    f.repairTimer = clock.set(check, 1000);
  };

  Launcher.prototype.onRepairDone = function (ok, text) {
    var f = this.flags;
    if (!f.repairing) return;
    f.repairing = 0;
    clock.clear(f.repairTimer);
    gather('repairDone=' + this.code + '[' + (ok ? 1 : 0) + ']');
    if (!ok) {
      Model().alert(window.util.escape(text || '游戏修复失败'));
      this.skipOnce = true;
    }
    this.setPath(this.gamePath, -2, $.proxy(function (valid) { if (valid) this.patch(); }, this));
  };

  Launcher.prototype.setInstalling = function (on) {
    this.flags.installing = on ? 1 : 0;
    this.setStatus(on ? 'installing' : 'reset');
  };

  // ---- start -------------------------------------------------------------
  // The picker's choice; the screen's server button shows it.
  Launcher.prototype.savePickerState = function (state) {
    this.pickerState = state;
    this.setLaunchState(state && state.server);
    this.setBtnState(state && state.server);
  };
  Launcher.prototype.getPickerState = function () { return this.pickerState || null; };

  // The chosen server on the screen: its name (put in as text) with a status
  // mark, a class by its kind and the status skin of its state.
  var SERVER_KINDS = 'chongsheng zhengming classic chongsheng-new lunhui normal';
  Launcher.prototype.setLaunchState = function (server) {
    var $el = this.$section.find('.server-current');
    var srv = window.util.dom && window.util.dom.server;
    $el.removeClass(SERVER_KINDS).removeAttr('data-kind').attr('class', String($el.attr('class') || '').split(/\s+/)
      .filter(function (c) { return c && !/^status-/.test(c); }).join(' '));
    if (!server) { $el.text('选择服务器'); return; }
    var name = String(server.info || '').split(';').slice(1).join(';') || server.name || '';
    var id = Number(server.id), classic = Number(server.classic);
    var kind = id === 347 || id === 348 ? 'chongsheng' : id === 352 ? 'zhengming' :
               classic === 1 ? 'classic' : classic === 2 ? 'chongsheng-new' : classic === 3 ? 'lunhui' : 'normal';
    var skin = srv && srv.getStatusSkin ? srv.getStatusSkin(server) : '';
    var said = srv && srv.statusText ? srv.statusText(server) : '';
    // The new rebirth servers carry a mark of their own.
    var $mark = $('<i class="status-mark"></i>').addClass(kind === 'chongsheng-new' ? 'mark-chongsheng-new' : '').attr('title', said);
    $el.text(name).prepend($mark).addClass(kind + ' ' + skin).attr('data-kind', kind).attr('title', name + (said ? ' ' + said : ''));
  };
  Launcher.prototype.setBtnState = function (server) {
    this.$section.find('.btn-action, .btn-multi').toggleClass('reserve', !!(server && server.reserve));
  };

  // The start (multi: the multi-client program, with its own button).
  // option.asked: the picker has already asked its questions about the server
  // it started (one that takes no new characters, one under maintenance).
  Launcher.prototype.launch = function (server, reserveId, option) { return this.$start(false, server, reserveId, option); };
  Launcher.prototype.multiLaunch = function (server, reserveId, option) { return this.$start(true, server, reserveId, option); };

  Launcher.prototype.$startButton = function (multi) { return this.$section.find(multi ? '.btn-multi' : '.btn-action'); };

  // The reservation address of a reserving server: the main edition's, or
  // the kudno edition's for servers of class 3; none without the information.
  Launcher.prototype.reserveAddress = function (server) {
    var T = window.top, dno = Number(server && server.classic) === 3;
    var info = dno ? (T.ku_reserve_info_dno || T.ku_reserve_info_dno_2) : (T.ku_reserve_info || T.ku_reserve_info_2);
    return info && typeof info.open_url === 'string' && /^https?:\/\//.test(info.open_url) ? info.open_url : '';
  };

  Launcher.prototype.$start = function (multi, server, reserveId, option) {
    var self = this, f = this.flags, $btn = this.$startButton(multi);
    if (f.updating !== 2 || $btn.hasClass('holding')) return false;
    if (multi && !this.obj.launchMultiGame) return false;
    server = server || (this.pickerState && this.pickerState.server);
    var picker = function () {
      var main = !window.LayerManager || !LayerManager.hasLayer || !LayerManager.hasLayer();
      if (main && window.uiEvents && uiEvents.server) uiEvents.server(null, self.code);
      return false;
    };
    if (!server) return picker();
    if (server.reserve) {
      // The multi-client program goes back to the picker; the start button
      // opens the reservation while its information is there.
      if (multi) return picker();
      var url = this.reserveAddress(server);
      if (url) {
        gather('launchReserve=' + this.code);
        window.util.shellExecute('open', url, '', '');
        return false;
      }
    }
    var go = function () {
      $btn.addClass('holding');
      self.launchHook(reserveId, server, option).then(function () { self.doLaunch(server, multi); }, function (why) {
        $btn.removeClass('holding');
        window.util.log('[launch_fail] ' + (why || ''), 2);
      });
    };
    if (Number(server.extraText) === 9 && !window.localStorage.getItem('hasClassicTip') && !(option && option.asked)) {
      Model().prompt('当前服务器 <span style="color: red;">已暂停新角色注册</span>，只有在该服务器已有角色的玩家才能进入游戏', go, null,
        { okText: '仍要进入', cancelText: '返回', remember: 'checked',
          onremember: function (choice, type) { if (type === 'ok') window.localStorage.setItem('hasClassicTip', 1); } });
      return true;
    }
    go();
    return true;
  };

  // The server list's word on the chosen server: fetched again (2500 ms at
  // most) when the start button marks it unavailable, always for zy; a
  // server under maintenance asks first (zy refuses).
  var USABLE_FETCH = 2500;
  Launcher.prototype.checkServerUsable = function (server) {
    var d = $.Deferred(), self = this, S = window.util.dom && window.util.dom.server;
    var marked = this.$section.find('.btn-action').hasClass('unavailable');
    if (!S || !(marked || this.code === 'zy') || !this.obj.getServer) return d.resolve().promise();
    var check = function (item) {
      S.checkUsable(self.code, item, { launch: true }).then(function () { d.resolve(); }, function (why) { d.reject(why || 'unusable'); });
    };
    this.obj.getServer(null, null, USABLE_FETCH).then(function (servers) {
      var list = $.isArray(servers) ? servers : $.map(servers || {}, function (v) { return v; });
      var id = String(server.id), host = String(server.info || '').split(';')[0];
      var fresh = list.filter(function (x) { return x && (String(x.id) === id && (!x.ip || !host || String(x.ip) === host)); })[0];
      if (fresh) {
        var status = Number(fresh.status);
        self.$section.find('.btn-action').toggleClass('unavailable', status === 0);
        check($.extend({}, server, { status: status }));
      } else check(server);
    }, function () { check(server); });
    return d.promise();
  };

  // A start from the picker was asked about maintenance there: the player
  // gets one question per start.
  Launcher.prototype.launchHook = function (reserveId, server, option) {
    var d = $.Deferred(), self = this;
    if (this.flags.patchInfo.showCheckTip) {
      Model().prompt('客户端检查更新并未完成，建议您检查更新后再进入游戏', function () {
        self.rePatch();
        d.reject('recheck');
      }, function () { d.resolve(); }, { okText: '检查更新', cancelText: '进入游戏', onclose: function () { d.reject('closed'); } });
    } else d.resolve();
    return d.promise().then(function () { return option && option.asked ? null : self.checkServerUsable(server); })
      .then(function () { return self.offerSkipCG(); }).then(function () {
        if (self.obj.turnToPub) self.obj.turnToPub(self.gamePath);
      });
  };

  // Games with a skip-CG setting offer it once, at the first start.
  var SKIP_CG_TIP = '启动游戏时可以不显示CG，以更快进入游戏。<br/>您可以点击界面右侧的“游戏设置”按钮进行设置。';
  Launcher.SKIP_CG_TIP = SKIP_CG_TIP;
  Launcher.prototype.offerSkipCG = function () {
    var d = $.Deferred(), code = this.code, obj = this.obj;
    if (!this.gameInfo.skipCG || this.gameInfo.noCGTip || cfg().getGameKV(code, 'SkipCGTip') === '1' || !obj.loadIni || !obj.saveIni)
      return d.resolve().promise();
    var told = function () { cfg().setGameKV(code, 'SkipCGTip', 1); };
    Model().prompt(SKIP_CG_TIP, function () {
      told();
      obj.loadIni().then(function (t) {
        t = t && typeof t === 'object' ? t : {};
        var section = Object.keys(t).filter(function (n) { return t[n] && typeof t[n] === 'object' && 'SkipCG' in t[n]; })[0] || 'Other';
        t[section] = t[section] && typeof t[section] === 'object' ? t[section] : {};
        t[section].SkipCG = 1;
        return obj.saveIni(t, null);
      }).then(function (ok) {
        if (ok === true) gather('skipCG=on');
        else window.util.log('[skipCG] the settings file was not written', 2);
      }).always(function () { d.resolve(); });
    }, function () { told(); d.resolve(); }, { okText: '不显示CG', cancelText: '暂不设置', onclose: function () { told(); d.resolve(); } });
    return d.promise();
  };

  // The server's info text is "host:port;name"; each value goes to the
  // scripts as one call argument.
  Launcher.prototype.doLaunch = function (server, multi) {
    var self = this, now = clock.now();
    var $btn = this.$startButton(multi);
    if (now - (multi ? this.lastMultiLaunch : this.lastLaunch) < LAUNCH_GUARD) { $btn.removeClass('holding'); return; }
    if (multi) this.lastMultiLaunch = now; else this.lastLaunch = now;
    var info = String(server.info || ''), semi = info.indexOf(';');
    var addr = semi >= 0 ? info.slice(0, semi) : info, name = semi >= 0 ? info.slice(semi + 1) : (server.name || '');
    var colon = addr.lastIndexOf(':'), host = colon >= 0 ? addr.slice(0, colon) : addr, port = colon >= 0 ? addr.slice(colon + 1) : '';
    var sse = this.obj.supportSSEAVX ? this.obj.supportSSEAVX() : $.Deferred().resolve(true).promise();
    var go = function () {
      if (window.util.dom && window.util.dom.playLaunchMedia) window.util.dom.playLaunchMedia(self.code);
      if (multi) self.multiEffect(); else self.launchEffect();
      self.savePickerState($.extend({}, self.pickerState || {}, { server: server }));
      var call = multi ? self.obj.launchMultiGame : self.obj.launchGame;
      call.call(self.obj, self.gamePath, host, port, name, null, server.id === undefined ? '' : String(server.id), '', 1, 0)
        .then(function (ok, msg) {
          $btn.removeClass('holding');
          if (ok === false) { self.onLaunchFail(typeof msg === 'string' ? msg : '', multi); return; }
          if (!server.reserve) window.util.config.addServerRecord(self.code, addr + ';' + name);
          // The launcher's own after-launch step (exit or minimise).
          if (!multi && window.util.dom && window.util.dom.onLaunch) clock.set(function () { window.util.dom.onLaunch(); }, 500);
          if (multi) self.checkMultiRunning(); else self.checkRunning();
          $(window).trigger(multi ? 'patchEvent.multiLaunch' : 'patchEvent.launch', { game: self.code });
        }, function (e) { $btn.removeClass('holding'); self.onLaunchFail(String(e || ''), multi); });
    };
    sse.then(function (yes) {
      if (yes === false) Model().prompt('您的CPU不支持SSE4和AVX，运行游戏可能出现问题，是否继续？', go,
        function () { $btn.removeClass('holding'); }, { okText: '继续', cancelText: '取消' });
      else go();
    }, go);
  };

  // The launching effect of the start button: "launching" for 15 s, then
  // "normal" and a running check.
  Launcher.prototype.launchEffect = function () {
    var self = this, f = this.flags;
    f.launching = 1;
    f.seenRunning = 0;
    self.tip = null;
    self.setStatus('launching');
    clock.clear(f.launchTimer);
    f.launchTimer = clock.set(function () {
      f.launchTimer = null;
      f.launching = 0;
      if (!f.gameRunning && !f.seenRunning) {
        self.tip = '游戏未能正常启动，可尝试游戏修复';
        gather('launchNoGame=' + self.code);
      }
      self.setStatus('normal');
      self.checkRunning();
      $(window).trigger('patchEvent.launch', { game: self.code, done: 1 });
    }, LAUNCH_EFFECT);
  };
  // The same for the multi-client button, on its own status.
  Launcher.prototype.multiEffect = function () {
    var self = this, f = this.flags;
    f.multiLaunching = 1;
    this.setMutliStatus('launching');
    clock.clear(f.multiLaunchTimer);
    f.multiLaunchTimer = clock.set(function () {
      f.multiLaunchTimer = null;
      f.multiLaunching = 0;
      self.setMutliStatus('normal');
      self.checkMultiRunning();
      $(window).trigger('patchEvent.multiLaunch', { game: self.code, done: 1 });
    }, LAUNCH_EFFECT);
  };

  Launcher.prototype.onLaunchFail = function (reason, multi) {
    var f = this.flags;
    if (multi) {
      clock.clear(f.multiLaunchTimer);
      f.multiLaunching = 0;
      this.setMutliStatus('normal');
      window.util.log('[launch_fail] multi ' + reason, 2);
      this.tip = '游戏启动失败' + (reason ? '：' + reason : '');
      this.render();
      return;
    }
    clock.clear(f.launchTimer);
    f.launching = 0;
    this.setStatus('normal');
    window.util.log('[launch_fail] ' + reason, 2);
    this.tip = '游戏启动失败' + (reason ? '：' + reason : '');
    this.render();
  };

  // Running checks: every 3000 ms while the game runs; a game that ends (or
  // never came up) brings the screen back to ready.
  Launcher.prototype.checkRunning = function () {
    var self = this, f = this.flags;
    clock.clear(f.runTimer);
    f.runTimer = null;
    if (!this.obj.isGameRunning) return;
    this.obj.isGameRunning().then(function (running) {
      var was = f.gameRunning;
      f.gameRunning = running === true ? 1 : 0;
      if (f.gameRunning) {
        f.runTimer = clock.set(function () { self.checkRunning(); }, RUNNING_EVERY);
        if (!was) { self.tip = null; f.seenRunning = 1; gather('gameRunning=' + self.code); }
      } else if (was) {
        self.tip = '游戏已退出';
        gather('gameExit=' + self.code);
      } else if (f.launching) {
        f.runTimer = clock.set(function () { self.checkRunning(); }, 500);
        return;
      }
      if (!f.launching && !f.gameRunning) self.setStatus('normal');
      self.render();
    });
  };

  // The multi-client program's running check (the list's Game keeps its poll).
  Launcher.prototype.checkMultiRunning = function () {
    if (window.Game && Game.checkMultiRunning) return Game.checkMultiRunning(this.code);
    return $.Deferred().resolve(false).promise();
  };
  // The window went to the background: both running checks stop until the
  // next activation or switch starts them again.
  Launcher.prototype.stopRunningChecks = function () {
    clock.clear(this.flags.runTimer);
    this.flags.runTimer = null;
    clock.clear(this.multiRunTimer);
    this.multiRunTimer = null;
  };

  Launcher.prototype.onClientPong = function () {
    if (!this.flags.gameRunning) this.checkRunning();
  };

  // ---- registry and page events ----------------------------------------
  Launcher.get = function (code) {
    if (code === undefined) return byId;
    return byCode[code] || null;
  };
  Launcher.byProduct = function (id) { return byId[id] || null; };
  Launcher.STATE_TEXT = STATE_TEXT;

  function dispatch(method) {
    return function (ev, data) {
      var c = Launcher.byProduct(Number(data && data.productId));
      if (c && c[method]) c[method](data);
    };
  }
  $(window).on('cb_MSG_CB_REPORT', dispatch('onReport'))
    .on('cb_MSG_CB_UPDATER_PONG', dispatch('onUpdaterPong'))
    .on('cb_MSG_CB_UPDATER_RESPONSE', dispatch('onUpdaterResponse'))
    .on('cb_MSG_CB_VERSION', dispatch('onVersion'))
    .on('cb_MSG_CB_CLIENT_PONG', dispatch('onClientPong'));

  // A game that leaves the list (its edition moved or upgraded away) stops
  // waiting on its updater: no question later about a game no longer listed.
  $(window).on('deleteGame', function (ev, data) {
    var c = data && Launcher.get(data.game);
    if (!c) return;
    c.stopPing();
    c.clearUpdateTimers();
    clock.clear(c.flags.responseTimer); c.flags.responseTimer = null;
    clock.clear(c.flags.updateTimer); c.flags.updateTimer = null;
  });

  // Subclasses of the main-game editions and the companions.
  function sub(name, code, proto) {
    var C = function ($section, option) {
      option = option || {};
      Launcher.call(this, option.code || code, $section, option);
    };
    C.prototype = Object.create(Launcher.prototype);
    C.prototype.constructor = C;
    $.extend(C.prototype, proto || {});
    window[name] = C;
  }
  var mainErr = {
    handlePatchErr: function (state, info, e) {
      if (window.top.handlePatchErrUtil) return window.top.handlePatchErrUtil(this, state, info, e);
      return Launcher.mainPatchErr(this, state, info, e);
    },
    cancelDefrag: function (then) {
      if (window.top.deFragUtil) return window.top.deFragUtil(this, then);
      return Launcher.prototype.cancelDefrag.call(this, then);
    }
  };
  sub('KULauncher', 'ku', mainErr);
  sub('KUMINILauncher', 'kumini', mainErr);
  sub('KUDNOLauncher', 'kudno', mainErr);
  // The editor and the companion update only while the main game is up to
  // date and neither the game nor their editor runs (the main-edition guard).
  var companionGuard = function () {
    var d = $.Deferred();
    if (!window.kuUtil || !kuUtil.updateFailOnKuRunning) return d.resolve(true).promise();
    kuUtil.updateFailOnKuRunning(this.code, this.gameInfo.id).then(function () { d.resolve(true); },
                                                                    function () { d.resolve(false); });
    return d.promise();
  };
  sub('KUPLauncher', 'kup', {
    patchHook: companionGuard,
    // The companion asks which of its products has a newer version; none
    // means it is up to date.
    beforeUpdate: function () {
      var d = $.Deferred(), self = this;
      if (!this.obj.checkUpdate) return d.resolve(true).promise();
      this.obj.checkUpdate().then(function (pid, remote) {
        if (pid === undefined || pid === null || pid === false || pid === '') {
          gather('kupUpToDate=1');
          d.resolve(false);
          return;
        }
        self.pid = pid;
        if (remote !== undefined && remote !== null && remote !== '') self.showVersion(null, String(remote));
        d.resolve(true);
      }, function () { self.pid = undefined; d.resolve(true); });
      return d.promise();
    },
    launch: function () {
      var self = this;
      if (this.flags.updating !== 2 || !this.gamePath) return false;
      this.obj.launchGame(this.gamePath).then(function () { self.checkRunning(); });
      return true;
    }
  });
  sub('KUTEVLauncher', 'kutev', {
    sharesMainFolder: true,
    patchHook: companionGuard,
    // The editor lives in the main game's folder: it has none of its own,
    // takes the main game's when its screen is shown and updates again when
    // that changed.
    $initPath: function () {
      var self = this, main = byCode.ku;
      $(window).off('slideToGame.' + this.code).on('slideToGame.' + this.code, function (e, d) {
        if (d && d.game === self.code) self.followMain(function (valid) { if (valid) self.patch(); });
      });
      if (main) main.initer.always(function () { self.checkAndPatch(0); });
      else this.checkAndPatch(0);
    },
    // A folder chosen on the editor's screen is the main game's folder: the
    // main game takes it (and checks it), then the editor follows.
    setPath: function (dir, type, callback, clear) {
      var self = this, main = byCode.ku;
      if (type !== 1 || !main) return Launcher.prototype.setPath.call(this, dir, type, callback, clear);
      main.setPath(dir, 1, function () { self.checkAndPatch(1, callback); });
    },
    followMain: function (then) {
      var main = byCode.ku, path = (main && main.gamePath) || null;
      if (path === this.gamePath) return false;
      this.checkAndPatch(0, then);
      return true;
    },
    checkAndPatch: function (type, callback) {
      var self = this, main = byCode.ku, path = (main && main.gamePath) || null;
      if (type) { this.reset(); this.$section.find('.lose-home-tip').remove(); }
      if (!path) { this.onCheckAndPatch(false, null, null, type, callback); return; }
      this.obj.isValidHome().then(function (valid) { self.checkEdition(valid === true, path, type, callback); },
                                  function () { self.onCheckAndPatch(false, path, null, type, callback); });
    },
    launch: function () {
      var self = this, $btn = this.$section.find('.btn-action');
      if ($btn.prop('disabled')) return false;
      $btn.prop('disabled', true);
      clock.set(function () { self.render(); }, 10000);
      var main = byCode.ku, ku = window.ku || {};
      var running = ku.IsMapEditorRunning ? ku.IsMapEditorRunning() : $.Deferred().resolve(false).promise();
      running.then(function (running) {
        if (running === true) { Model().alert('编辑器已经在运行!'); return; }
        if (main && main.flags.updating === 1) {
          Model().alert('游戏正在进行更新或者修复，现在无法启动编辑器。请您等待游戏更新或修复完毕重试，谢谢！');
          return;
        }
        gather('isLaunchedEditor=1');
        var home = (main && main.gamePath) || self.gamePath;
        self.obj.launchGame(home + 'program\\bin\\' + (self.launch32 ? 'Release' : 'Release64') + '\\');
      });
      return true;
    },
    // The editor's installation counts as the first half; unpacking it is
    // the second.
    installPercent: function (percent) { return percent / 2; },
    showVersion: function (local, latest) {
      Launcher.prototype.showVersion.call(this, local, latest);
      this.$section.find('.version-local').text(this.versions.local ? '版本：' + this.versions.local : '');
    },
    // After the download: unpack the editor while the bar creeps from 50 %
    // (by 0.5 every 3 s to 80 %, then by 0.2 up to 99 %).
    installComplete: function () {
      var self = this, f = this.flags, d = $.Deferred(), code = this.code, I = window.Installer;
      var tip = '正在解压文件，请耐心等待...', at = 50;
      this.$section.find('.install-line .btn, [data-action="switchUpdate"]').prop('disabled', true).addClass('disabled');
      gather('kuEditorInstallDone=1');
      var show = function () {
        self.setPieProgress('pps', at, true);
        self.progress.ps.show().setProgress(at);
        if (I && I.$tip) I.$tip(code, tip); else self.setUpdateTip(tip);
      };
      var tick = function () {
        f.unpackTimer = clock.set(function () {
          at = Math.round((at < 80 ? Math.min(80, at + 0.5) : Math.min(99, at + 0.2)) * 10) / 10;
          show();
          tick();
        }, 3000);
      };
      var end = function (ok, msg) {
        clock.clear(f.unpackTimer);
        f.unpackTimer = null;
        if (!ok) {
          if (I && I.onError) I.onError(code, msg || '解压编辑器失败');
          d.reject();
          return;
        }
        at = 100;
        show();
        if (I && I.$tip) I.$tip(code, '');
        var ver = self.obj.GetMapEditorVersion ? self.obj.GetMapEditorVersion() : $.Deferred().resolve('').promise();
        ver.always(function (v) {
          if (typeof v === 'string' && v) {
            self.showVersion(v);
            if (I && I.$details) I.$details(code, { version: v });
          }
          d.resolve();
        });
      };
      show();
      tick();
      if (!this.obj.InstallMapEditor) end(false);
      else this.obj.InstallMapEditor().then(function (ok, msg) { end(ok === true, typeof msg === 'string' ? msg : ''); },
                                             function (e) { end(false, e ? String(e) : ''); });
      return d.promise();
    }
  });

  window.Launcher = Launcher;
})(window, window.jQuery);
