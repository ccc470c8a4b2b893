/*
 * Installations, repairs, slimming and uninstalls of the games, driven from
 * the main window over the game objects, and the install page that starts an
 * installation.
 *
 * The record of an operation (store key code + ".installConfig") outlives the
 * launcher: an installation goes on after a restart (paused when it was).
 * An installation on the "r2uvadirod" line runs the scripts' installer (the
 * P2P downloader), polled every 3 s; everything else runs the game's repair
 * tool, which reports as the updater does (product ids 9, 13, 16, 12, 14
 * reach the controller and come here).
 *
 * Texts from the tools and the downloader are shown escaped; paths go to the
 * scripts as call arguments.
 */
(function (window, $) {
  'use strict';
  var shared = null;
  try { shared = window.top !== window ? window.top.Installer : null; } catch (e) { shared = null; }
  if (shared) { window.Installer = shared; return; }

  var NAMES = { install: '安装', repair: '修复', uninstall: '卸装', vrelSlim: '瘦身' };
  // The installer's states before the download, which a player reads as "getting ready".
  var PREPARING = { '初始状态': 1, '分析命令行参数': 1, '初始化环境': 1, '正在获取种子MD5': 1, '检查种子文件': 1, '下载最新种子文件': 1, '分析种子': 1, '注册和创建文件': 1 };
  var POLL_EVERY = 3000;
  var CANCEL_DELAY = 2500;
  var UNINSTALL_DELAY = 3000;
  var MAIN_CODES = ['ku', 'kumini', 'kudno'];
  var timers = {};

  function cfg() { return window.util.config; }
  function sess() { return window.util.session; }
  function clock() {
    return (window.Launcher && window.Launcher.clock) ||
      { set: function (fn, ms) { return window.setTimeout(fn, ms); }, clear: function (t) { if (t) window.clearTimeout(t); },
        now: function () { return Date.now(); } };
  }
  function ctl(code) { return window.Launcher && window.Launcher.get ? window.Launcher.get(code) : null; }
  function gameObj(code) { return window[code] || {}; }
  function info(code) { return (window.VRB_GAME_MAP || {})[code] || {}; }
  function gather(line) { if (window.Gather) window.Gather.addOne(line); }
  function Code(code) { return code.charAt(0).toUpperCase() + code.slice(1); }
  function later(code, name, fn, ms) {
    timers[code] = timers[code] || {};
    clock().clear(timers[code][name]);
    timers[code][name] = clock().set(function () { timers[code][name] = null; fn(); }, ms);
  }
  function cancelTimers(code) {
    var t = timers[code] || {};
    Object.keys(t).forEach(function (k) { clock().clear(t[k]); t[k] = null; });
  }
  function resolved(v) { return $.Deferred().resolve(v).promise(); }
  function what(code) { return code === 'kutev' ? '编辑器' : '游戏'; }
  function two(n) { return (n < 10 ? '0' : '') + n; }

  var Installer = {
    TIMEOUT_SECONDS: 600000,
    MAX_SAME_PERCENT_TIMES: 600,
    POLL_EVERY: POLL_EVERY,
    $games: {},

    getConfig: function (code) {
      try { return JSON.parse(cfg().get(code + '.installConfig', '')) || null; } catch (e) { return null; }
    },
    setConfig: function (code, data, config) {
      var c = $.extend(config || Installer.getConfig(code) || {}, data || {});
      cfg().set(code + '.installConfig', JSON.stringify(c));
      return c;
    },
    clearUp: function (code) {
      cfg().remove(code + '.installConfig');
      cfg().remove(code + '.installTime');
      cancelTimers(code);
      delete Installer.$games[code];
    },
    getStatus: function (code) {
      var c = Installer.getConfig(code);
      return c ? NAMES[c.type] || '' : '';
    },
    // During an upgrade of the mini client the installation runs for the
    // standard client; during one of the kudno edition for its target.
    getInstallCode: function (code) {
      if (code === 'kumini' && cfg().get('kumini.isKuminiUpdate')) return 'ku';
      if (code === 'kudno') { var t = cfg().get('kudno.isKudnoUpdate'); if (t) return t; }
      return code;
    },
    // The scripts' installer has no family for the kudno edition: its
    // installation on that line runs the edition's repair tool, which takes
    // the line as it is.
    $isOldInstaller: function (config, code) {
      // Only a game the scripts' installer has a family for (not the kudno
      // edition or the editor) installs through it.
      return !!config && config.channel === 'r2uvadirod' && config.type !== 'repair' && !!gameObj(code).installerFamily;
    },
    // Size (KB) and version of the whole game as the downloader's manifest names them.
    getSize: function (code) {
      if (code === 'kutev' && gameObj('ku').GetEditorSize) {
        return gameObj('ku').GetEditorSize().then(function (total) { return Number(total) || 0; });
      }
      // A game without an installer family (the kudno edition) has its game
      // object answer: kudno from its whole-client record.
      if (!gameObj(code).installerFamily) {
        if (!gameObj(code).getInstallerSize) return resolved(0);
        return gameObj(code).getInstallerSize().then(function (kb) { return Number(kb) || 0; }, function () { return 0; });
      }
      return window.util.$exec('installer.' + Code(code) + 'GetSize', window.lua.P2P_THREAD, [])
        .then(function (kb) { return Number(kb) || 0; }, function () { return 0; });
    },
    getVersion: function (code) {
      if (!gameObj(code).installerFamily) {
        if (!gameObj(code).getInstallerVersion) return resolved('');
        return gameObj(code).getInstallerVersion().then(function (v) { return typeof v === 'string' ? v : ''; }, function () { return ''; });
      }
      return window.util.$exec('installer.' + Code(code) + 'GetVersion', window.lua.P2P_THREAD, [])
        .then(function (v) { return typeof v === 'string' ? v : ''; }, function () { return ''; });
    },
    // The download line: the record's, else the main-edition choice, else the scripts' draw.
    getChannel: function (code, config) {
      if (config && config.channel) return resolved(config.channel);
      if (window.kuUtil && window.kuUtil.getChannel) return $.when(window.kuUtil.getChannel(code));
      var o = gameObj(code);
      if (!o.GetInstallChannel) return resolved('');
      return o.GetInstallChannel().then(function (ch) { return typeof ch === 'string' ? ch : ''; }, function () { return ''; });
    },

    // ---- the operation -------------------------------------------------------
    run: function (code, opt, isReboot, isSlim) {
      opt = opt || {};
      var c = ctl(code);
      if (opt.upgrade && !isReboot) Installer.$setUpUpgrade(code, opt);
      if (opt.upgrade && isReboot) Installer.$lendScreen(code, opt.upgradeFrom || (code === 'ku' ? 'kumini' : 'kudno'));
      var base = isReboot ? (Installer.getConfig(code) || {}) : {};
      var record = Installer.setConfig(code, $.extend({}, opt, {
        type: opt.type || base.type || 'install',
        path: opt.path || base.path || (c && c.installPath) || '',
        startTime: clock().now()
      }), base);
      if (!isReboot) record = Installer.setConfig(code, { channel: opt.channel || '' });
      var g = Installer.$games[code] = { type: record.type, start: clock().now(), size: 0, download: -1, verify: -1,
                                         same: 0, speeds: [], marks: [], file: '' };
      if (c) {
        c.installPath = record.path;
        if (!isSlim) {
          if (window.Game && Game.resetBand) Game.resetBand(code);
          if (record.type === 'install' || record.type === 'uninstall') c.setInstalling(true);
          c.progress.ps.show().setProgress(0);
          c.$section.find('.install-line').removeClass('hidden');
          Installer.$details(code, { left: '未知', speed: record.paused ? null : 0, done: 0 });
        }
      }
      var version = Installer.getVersion(code);
      if (record.type === 'install') {
        $.when(Installer.getSize(code), version).done(function (size, v) {
          g.size = size;
          Installer.$details(code, { size: size, version: v });
        });
      }
      Installer.$runExe(code);
      Installer.$event(code, record.paused ? 0 : 1, 0);
      if (!isReboot) version.done(function (v) { gather(record.type + 'Start=' + code + '[' + v + ']'); });
      return record;
    },

    $event: function (code, state, percent) {
      var r = Installer.getConfig(code) || {};
      $(window).trigger('installEvent', { game: code, state: state, type: r.type || '', percent: percent || 0 });
    },

    $tip: function (code, text, note) {
      var c = ctl(code);
      if (!c) return;
      c.tip = text;
      c.render();
      c.$section.find('.screen-state').toggleClass('note', !!note);
    },

    // Remaining time, speed, downloaded, size and version of the install view
    // (a speed of null: none shown, as while paused).
    $details: function (code, d) {
      var c = ctl(code);
      if (!c) return;
      var $s = c.$section;
      if (d.left !== undefined) $s.find('.install-left').text(String(d.left));
      if (d.speed !== undefined) $s.find('.screen-speed').text(d.speed === null ? '' : window.util.changeConversion(d.speed) + '/s');
      if (d.done !== undefined) $s.find('.install-done').text(window.util.changeConversion(d.done));
      if (d.size !== undefined) $s.find('.screen-size').text(window.util.changeConversion(d.size));
      if (d.version !== undefined) $s.find('.install-version').text(d.version ? '版本：' + d.version : '');
    },

    $runExe: function (code) {
      var record = Installer.getConfig(code), c = ctl(code), o = gameObj(code);
      if (!record) return;
      var op = NAMES[record.type] || '';
      if (record.type === 'uninstall') { Installer.$tip(code, '正在卸装' + what(code) + '...'); return; }
      if (record.paused) {
        Installer.$tip(code, '点击“继续”按钮继续' + op + what(code));
        sess().set(code + '.initRunSkipped', '1');
        Installer.$buttons(code);
        return;
      }
      sess().set(code + '.initRunSkipped', '0');
      var slim = record.type === 'vrelSlim';
      if (c) c.$section.find('.install-line .btn').prop('disabled', true).addClass('disabled');
      Installer.$tip(code, slim ? '正在启动瘦身工具 ...' : '正在启动下载器 ...');
      var fail = function (msg) {
        Installer.onError(code, typeof msg === 'string' && msg ? msg : '启动下载器失败');
      };
      var started = function () {
        if (!Installer.getConfig(code)) return;
        Installer.$buttons(code);
        if (record.type === 'repair') Installer.$tip(code, what(code) + '正在修复，请不要退出...', true);
        else Installer.$tip(code, '正在' + op + '客户端，请稍候...');
      };
      Installer.getChannel(code, record).then(function (channel) {
        if (!Installer.getConfig(code)) return;
        record = Installer.setConfig(code, { channel: channel });
        gather('randomChannel' + code + '=' + channel);
        if (record.type !== 'repair') gather('downloadChannel' + code + '=' + channel);
        if (Installer.$isOldInstaller(record, code)) {
          var running = o.isInstallerRunning ? o.isInstallerRunning() : resolved(false);
          running.then(function (yes) {
            if (yes === true) { started(); Installer.query(code); return; }
            o.setInstallerPath(record.path).then(function (ok) {
              if (ok !== true) { fail('无法在所选目录创建安装文件夹'); return; }
              o.startInstaller().then(function (ok2) {
                if (ok2 === false) { fail(); return; }
                started();
                Installer.query(code);
              }, function () { fail(); });
            }, function () { fail(); });
          });
          return;
        }
        var busy = o.IsRepairRunning ? o.IsRepairRunning(record.path) : resolved(false);
        busy.then(function (yes) {
          if (yes === true) { started(); return; }
          var run = slim ? window.util.RunVrelSlim(record.path, Installer.$account()) : o.runRepair(record.path, channel);
          run.then(function (ok, msg) {
            if (ok === false || ok === null || ok === undefined) { fail(msg); return; }
            started();
            if (code === 'kutev' && typeof msg === 'string') Installer.$details(code, { version: msg });
            Installer.$watchTool(code);
          }, function () { fail(); });
        });
      });
    },

    $account: function () {
      var acc = cfg().getSignInAccount ? cfg().getSignInAccount() : '';
      return acc && acc !== 'ANONYMOUS' ? String(acc).split(':')[0] : '';
    },

    // The repair tool reports through the controller; a report-less end of its
    // process (or a silence of TIMEOUT_SECONDS) ends the operation here.
    $watchTool: function (code) {
      var o = gameObj(code), record = Installer.getConfig(code);
      if (!record) return;
      later(code, 'timeout', function () {
        var r = Installer.getConfig(code);
        if (!r || r.paused) return;
        Installer.onError(code, 'Timeout', 'NO_IPC');
      }, Installer.TIMEOUT_SECONDS);
      var check = function () {
        var r = Installer.getConfig(code);
        if (!r || r.paused || !o.IsRepairRunning) return;
        o.IsRepairRunning(r.path).then(function (running) {
          if (!Installer.getConfig(code)) return;
          if (running === true) later(code, 'tool', check, 1000);
          else Installer.onError(code, '修复工具已退出');
        }, function () { later(code, 'tool', check, 1000); });
      };
      later(code, 'tool', check, 1000);
    },
    // A report from the tool: the time-out starts over.
    $touched: function (code) {
      if (timers[code] && timers[code].timeout) Installer.$watchTool(code);
    },

    // Polling of the scripts' installer.
    query: function (code) {
      var o = gameObj(code);
      later(code, 'poll', function () {
        var record = Installer.getConfig(code);
        if (!record || record.paused) return;
        o.queryInstaller().then(function (r) {
          if (!Installer.getConfig(code) || Installer.getConfig(code).paused) return;
          r = r || {};
          if (r.Done === true && Number(r.CompletePercent) >= 100) { Installer.onProgress(code, r); Installer.onComplete(code); return; }
          if (r.Error) { Installer.onError(code, String(r.Error), String(r.State || '')); return; }
          if (Installer.onProgress(code, r) !== false) Installer.query(code);
        }, function () { Installer.query(code); });
      }, POLL_EVERY);
    },

    // ---- progress, completion, failure ------------------------------------
    onProgress: function (code, data) {
      var record = Installer.getConfig(code), c = ctl(code), g = Installer.$games[code];
      if (!record || !c || !g) return false;
      data = data || {};
      var percent = Number(data.CompletePercent) || 0, verify = Number(data.VerifyPercent) || 0;
      var speed = Number(data.DownloadSpeed) || 0;
      if (data.TotalKByte && !g.size) g.size = Number(data.TotalKByte) || 0;
      if (data.DownloadFile) g.file = String(data.DownloadFile);
      // Right after "继续" the downloader answers before it has taken up its
      // files again (nothing done, nothing moving): the band keeps the last
      // figures until a report of the resumed download comes.
      var holding = g.held && percent < g.download && speed === 0;
      if (!holding) {
        g.held = false;
        c.setPieProgress('pps', percent);
      }
      // A held report counts towards the no-progress time-out as a still one.
      if (holding || (percent === g.download && verify === g.verify && speed === 0)) {
        if (++g.same >= Installer.MAX_SAME_PERCENT_TIMES) { Installer.onError(code, 'Timeout', 'Same_Percent'); return false; }
      } else g.same = 0;
      if (holding) return true;
      var changed = percent !== g.download || verify !== g.verify;
      g.download = percent;
      g.verify = verify;
      if (changed) {
        c.progress.ps.show().setProgress(percent);
        if (percent > 0) c.$section.addClass('install-init');
        if (percent >= 72) c.$section.find('.install-gift').addClass('active');
        Installer.$event(code, 1, percent);
      }
      g.speeds.push(speed);
      if (g.speeds.length > 10) g.speeds.shift();
      var avg = g.speeds.reduce(function (a, b) { return a + b; }, 0) / g.speeds.length;
      var secs = Installer.$secondsLeft(g, percent, clock().now());
      var left = secs >= 0 && secs <= 99 * 3600 ? two(Math.floor(secs / 3600)) + ':' + two(Math.floor(secs / 60) % 60) + ':' + two(secs % 60) : '未知';
      Installer.$details(code, { left: left, speed: avg, done: percent * g.size / 100 });
      var state = data.State === undefined || data.State === null ? '' : String(data.State);
      if (state === '全文件检查MD5') state += ' ' + Math.floor(verify) + '%';
      // The installer's first states are its own words: the player reads that it is getting ready.
      if (PREPARING[state]) state = '正在准备' + (NAMES[record.type] || '安装') + '，请稍候...';
      if (record.type === 'repair' && data.DownloadFile) state = state + ' ' + String(data.DownloadFile);
      if (state) Installer.$tip(code, state, record.type === 'repair');
      return true;
    },

    // Seconds left at the pace the percent itself kept over the last reports
    // (at most ten, since the last start or resume); -1 while none is known.
    // The downloader's own speed starts near nothing and climbs for a while:
    // an estimate from it alone reads tens of minutes for a download of
    // seconds.
    $secondsLeft: function (g, percent, now) {
      g.marks = g.marks || [];
      g.marks.push([now, percent]);
      if (g.marks.length > 10) g.marks.shift();
      var first = g.marks[0], ms = now - first[0], part = percent - first[1];
      if (!g.size || ms <= 0 || part <= 0) return -1;
      var rate = g.size * part / 100 / (ms / 1000);
      return Math.round(g.size * (1 - percent / 100) / rate);
    },

    onComplete: function (code) {
      var record = Installer.getConfig(code), c = ctl(code);
      if (!record) return;
      var g = Installer.$games[code] || {};
      var name = info(code).name || code, op = NAMES[record.type] || '';
      var spent = Number(cfg().get(code + '.installTime', 0)) + (clock().now() - (g.start || clock().now()));
      Installer.$endUpgrade(code, true);
      if (c) {
        // The installation is over before the folder check starts: the
        // check may answer at once, and its update must not find the game
        // still installing. Both happen in this one task, so the screen
        // goes from the installation straight to the check (the controller
        // shows a folder being checked as updating), never through "no
        // folder".
        c.setInstalling(false);
        if (record.type === 'install' || record.type === 'repair') {
          c.setPath(record.path, record.type === 'install' ? 2 : -2, function (valid) { if (valid) c.patch(); });
        }
      }
      if (record.software && record.software.length && window.util.runInstaller) window.util.runInstaller(record.software, record.path);
      $('#game-list .game-item[data-game="' + code + '"]').addClass('glow');
      Installer.stop(code, { done: true });
      gather(window.util.PascalCase(record.type) + 'Done=' + code + '[' + spent + ']');
      if (g.size) gather(record.type + 'DownloadSize=' + code + '[' + g.size + ']');
      if (window.util.showNotificationIconInfo) window.util.showNotificationIconInfo(name + op + '成功！');
    },

    onError: function (code, text, details) {
      var record = Installer.getConfig(code);
      if (!record) return;
      var g = Installer.$games[code] || {};
      var name = info(code).name || code, op = NAMES[record.type] || '';
      text = text === undefined || text === null ? '' : String(text);
      var msg;
      if (text === 'Timeout') {
        msg = window.util.escape(name + op + '超时，请保持网络通畅后重试。');
        gather(record.type + 'TimeoutReason=' + code + '[' + (details || '') + ']');
        cfg().set(code + '.lastInstallPath', record.path + '|' + clock().now());
      } else {
        msg = window.util.escape(name + op + '失败：' + text + '。' + (text.indexOf('重试') >= 0 ? '' : '请稍后重试'));
        if (record.type === 'install') msg += '或尝试到<a class="install-site">官网</a>使用迅雷下载';
      }
      var kept = $.extend({}, record, { paused: false });
      Installer.$siteCode = code;
      if (text === 'Timeout' && (record.type === 'install' || record.type === 'uninstall') && !record.upgrade) {
        window.Model.prompt(msg, function () { Installer.run(code, kept); }, null, { okText: '重 试' });
      } else window.Model.alert(msg);
      Installer.stop(code, {});
      gather(record.type + 'Fail=' + code + '[' + text + ',' + (details || '') + ']');
      gather(record.type + 'File=' + code + '[' + (g.file || '') + ']');
      if (window.util.showNotificationIconInfo) window.util.showNotificationIconInfo(name + op + '失败！');
    },

    // ---- stop, pause, resume, restart -------------------------------------
    $stopExe: function (code, record, temporary) {
      var o = gameObj(code);
      if (!record) return resolved();
      var done;
      if (Installer.$isOldInstaller(record, code)) done = temporary ? o.pauseInstaller() : o.stopInstaller();
      else if (record.type === 'vrelSlim') done = window.util.KillSlim ? window.util.KillSlim(record.path) : resolved();
      else done = o.killRepair ? o.killRepair(record.path) : resolved();
      if (record.channel === 'alipcdn' && o.KillPCDN) o.KillPCDN(record.path);
      return done;
    },

    stop: function (code, option) {
      option = option || {};
      var record = Installer.getConfig(code), c = ctl(code), o = gameObj(code);
      if (!record) return;
      cancelTimers(code);
      Installer.$stopExe(code, record, false);
      if (option.del && o.cancelInstaller) clock().set(function () { o.cancelInstaller(); }, CANCEL_DELAY);
      if (c) {
        c.flags.installing = 0;
        c.$section.removeClass('install-init').find('.install-line').addClass('hidden');
        c.$section.find('.screen-state').removeClass('note');
        c.progress.ps.hide();
        if (!option.done) {
          c.setPieProgress('pps', 0, true);
          c.tip = null;
          c.setStatus('reset');
        }
        c.render();
      }
      if (!option.done && record.type === 'repair' && c && record.path) c.setPath(record.path, -2);
      Installer.clearUp(code);
      sess().remove(code + '.initRunSkipped');
      $(window).trigger('installEvent', { game: code, state: option.done ? 2 : -1, type: record.type, percent: option.done ? 100 : 0 });
      if (record.upgrade && !option.done) Installer.$endUpgrade(code, false, record);
    },

    pause: function (code) {
      var record = Installer.getConfig(code), g = Installer.$games[code] || {};
      if (!record || record.paused) return;
      Installer.setConfig(code, { paused: true });
      cancelTimers(code);
      Installer.$stopExe(code, record, true);
      Installer.$tip(code, '已暂停' + (NAMES[record.type] || '') + '，点击“继续”按钮继续');
      // Nothing moves while paused: no speed, and the pace starts over.
      Installer.$details(code, { speed: null });
      g.marks = [];
      var speed = g.speeds && g.speeds.length ? g.speeds[g.speeds.length - 1] : 0;
      gather('installPause=' + code + '[' + Math.max(g.download, 0) + ',' + speed + ']');
      cfg().set(code + '.installTime', Number(cfg().get(code + '.installTime', 0)) + (clock().now() - (g.start || clock().now())));
      g.start = clock().now();
      Installer.$buttons(code);
      Installer.$event(code, 0, Math.max(g.download, 0));
    },

    resume: function (code) {
      var record = Installer.getConfig(code), o = gameObj(code), g = Installer.$games[code] || {};
      if (!record || !record.paused) return;
      record = Installer.setConfig(code, { paused: false });
      g.start = clock().now();
      g.held = true;
      g.marks = [];
      g.speeds = [];
      gather('installResume=' + code);
      if (sess().get(code + '.initRunSkipped') === '1' || !Installer.$isOldInstaller(record, code)) {
        // Never started in this window, or a tool that was ended: start it.
        Installer.$runExe(code);
      } else {
        o.resumeInstaller().always(function () {
          Installer.$buttons(code);
          Installer.$tip(code, '正在' + (NAMES[record.type] || '') + '客户端，请稍候...');
          Installer.query(code);
        });
      }
      Installer.$event(code, 1, Math.max(g.download, 0));
    },

    // After a launcher restart: an installation goes on (paused when it was);
    // any other operation is dropped and a repaired folder given back.
    restart: function (code, config) {
      var record = config || Installer.getConfig(code), c = ctl(code);
      if (!record) return false;
      if (c && c.flags.installing) return false;
      if (record.type === 'install') {
        if (config) Installer.setConfig(code, config);
        Installer.run(code, record, true);
        return true;
      }
      Installer.clearUp(code);
      if (record.type === 'repair' && c && record.path) c.setPath(record.path, -2);
      return false;
    },
    restartInstall: function (code) { return Installer.restart(code); },

    repair: function (code) {
      var c = ctl(code);
      if (!c || !c.gamePath) return false;
      var path = c.gamePath;
      c.setPath('', -2);
      Installer.run(code, { type: 'repair', path: path });
      return true;
    },
    vrelSlim: function (code) {
      var c = ctl(code);
      if (!c || !c.gamePath) return false;
      var path = c.gamePath;
      c.setPath('', -2);
      Installer.run(code, { type: 'vrelSlim', path: path }, false, true);
      return true;
    },
    uninstall: function (code) {
      var c = ctl(code), o = gameObj(code);
      if (!c || !c.gamePath) return false;
      var path = c.gamePath;
      if (o.removeLink) o.removeLink();
      Installer.run(code, { type: 'uninstall', path: path });
      if (window.util.config.getGameDir(code) === path) window.util.config.setGameDir(code, '');
      c.setPath('', -3, null, true);
      clock().set(function () {
        var remove = o.uninstall ? o.uninstall(path) : resolved(false);
        remove.always(function () {
          Installer.stop(code, { done: true });
          gather('uninstallDone=' + code);
          c.gamePath = null;
          c.reset();
        });
      }, UNINSTALL_DELAY);
      return true;
    },

    // Pause, resume and cancel buttons of the install view.
    $buttons: function (code) {
      var c = ctl(code), record = Installer.getConfig(code);
      if (!c) return;
      var paused = !!(record && record.paused);
      var $line = c.$section.find('.install-line');
      $line.find('.btn').prop('disabled', false).removeClass('disabled');
      $line.find('.install-pause').toggleClass('hidden', paused);
      $line.find('.install-resume').toggleClass('hidden', !paused);
      $line.find('[data-action="stopInstall"], [data-action="switchChannel"]').toggleClass('hidden', !record || record.type !== 'install');
    },

    // ---- upgrades ---------------------------------------------------------
    $setUpUpgrade: function (target, opt) {
      var from = opt.upgradeFrom || (target === 'ku' ? 'kumini' : 'kudno');
      var G = window.Game;
      if (from === 'kudno') cfg().set('kudno.isKudnoUpdate', target);
      else cfg().set('kumini.isKuminiUpdate', 1);
      cfg().setGameDir(target, '');
      if (G) {
        G.checkAndAdd(target);
        $('#game-list .game-item[data-game="' + target + '"]').addClass('hidden');
      }
      Installer.setConfig(target, { upgradeFrom: from });
      Installer.$lendScreen(target, from);
    },

    // The target's controller draws on the upgraded edition's screen and
    // bars (its own item stays hidden in the list) until the upgrade ends.
    $lendScreen: function (target, from) {
      var src = ctl(from), dst = ctl(target);
      if (!src || !dst) return;
      src.upgrading = target;
      dst.upgrading = from;
      src.$section.addClass('upgrading');
      Installer.$upgradeEntries(src.$section, true);
      if (!dst.$ownSection) {
        dst.$ownSection = dst.$section;
        dst.$ownProgress = dst.progress;
        dst.$section = src.$section;
        dst.progress = src.progress;
        src.screenLent = target;
      }
      dst.$ownSection.addClass('upgrading');
      dst.render();
    },
    // The upgraded edition's repair, folder and slimming controls (buttons,
    // service and resources menus) are off while the upgrade runs; those
    // hidden for it, and only those, come back.
    UPGRADE_OFF: ['repair', 'dir', 'serviceSelectDir', 'serviceOpenDir', 'serviceDefrag', 'lossWeight', 'restoreWeight'],
    $upgradeEntries: function ($section, off) {
      var sel = Installer.UPGRADE_OFF.map(function (a) { return '[data-action="' + a + '"]'; }).join(',');
      if (off) $section.find(sel).not('.hidden').addClass('hidden upgrade-off');
      else $section.find('.upgrade-off').removeClass('hidden upgrade-off');
    },
    $giveScreenBack: function (target, from) {
      var src = ctl(from), dst = ctl(target);
      if (dst && dst.$ownSection) {
        dst.$section = dst.$ownSection;
        dst.progress = dst.$ownProgress;
        dst.$ownSection = dst.$ownProgress = null;
      }
      if (dst) { dst.upgrading = null; dst.$section.removeClass('upgrading'); dst.render(); }
      if (src) {
        src.upgrading = null;
        src.screenLent = null;
        src.tip = null;
        src.$section.removeClass('upgrading install-init');
        Installer.$upgradeEntries(src.$section, false);
        src.$section.find('.install-line').addClass('hidden');
        src.$section.find('.screen-state').removeClass('note');
        src.$section.find('.install-gift').removeClass('active');
        src.progress.ps.hide();
        src.setPieProgress('pps', 0, true);
        src.render();
      }
    },

    $endUpgrade: function (target, completed, record) {
      record = record || Installer.getConfig(target);
      if (!record || !record.upgrade) return;
      var from = record.upgradeFrom || (target === 'ku' ? 'kumini' : 'kudno');
      var G = window.Game;
      if (from === 'kudno') cfg().remove('kudno.isKudnoUpdate'); else cfg().remove('kumini.isKuminiUpdate');
      if (completed) {
        if (G) {
          G.checkAndDelete(from);
          G.checkAndAdd(target);
          $('#game-list .game-item[data-game="' + target + '"]').removeClass('hidden');
          G.slideTo(target, { silent: true });
        }
        if (from === 'kudno') {
          var k = gameObj('kudno');
          if (k.RemoveDNOTagFile) k.RemoveDNOTagFile();
          if (k.RenameShortcut) k.RenameShortcut('新雾川行：十日服', '新雾川行：琥珀年华');
        }
      } else {
        cfg().remove(target + '.installConfig');
        if (G) G.checkAndDelete(target);
      }
      Installer.$giveScreenBack(target, from);
    }
  };

  // The publisher's download page, from a failure dialog.
  $(document).on('click', '.install-site', function () {
    if (window.util.remote.inside(this)) return;
    var game = Installer.$siteCode || 'ku';
    var url = info(game).download || '';
    if (/^https?:\/\//.test(url) && window.util.shellExecute) window.util.shellExecute('open', url, '', '');
  });

  Installer.MAIN_CODES = MAIN_CODES;
  window.Installer = Installer;
})(window, window.jQuery);

/*
 * The install page ("install.html?game=<code>[&upgrade=1]"), a layer over the
 * main page: the edition, the agreement, the folder and the start.
 */
(function (window, $) {
  'use strict';
  if (!$) return;
  var DAY = 24 * 3600 * 1000;
  var MAIN = ['ku', 'kumini', 'kudno'];
  var EDITION_NAMES = { ku: '标准版', kumini: '极速材质版', kudno: '十日服版' };

  function top() { return window.top; }
  function T() { return top().Installer; }
  function M() { return top().Model; }
  function gb(mb) { return (Number(mb) / 1024).toFixed(1); }
  // A size given in MB: in GB with one decimal, or in MB below a tenth of a
  // GB (a small edition would otherwise read "0.0G").
  function sizeText(mb) { mb = Number(mb) || 0; return mb >= 102.4 ? gb(mb) + 'G' : mb.toFixed(1) + 'M'; }
  function driveOf(path) { var m = /^([A-Za-z]):/.exec(path); return m ? m[1].toUpperCase() + ':\\' : path; }
  function inside(path, dir) {
    if (!path || !dir) return false;
    var a = top().util.unifyPath(path).toLowerCase(), b = top().util.unifyPath(dir).toLowerCase();
    return a.indexOf(b) === 0;
  }

  var Page = {
    init: function () {
      var util = window.util;
      var code = util.getQueryStringByName('game') || 'ku';
      var upgrade = util.getQueryStringByName('upgrade') === '1';
      var info = (top().VRB_GAME_MAP || {})[code];
      Page.code = code;
      Page.upgrade = upgrade;
      // The screens' upgrade buttons name the target's family ("game=ku"):
      // the edition upgraded is the one on the screen the player looks at.
      Page.source = upgrade ? Page.$shownEdition(code) : code;
      Page.main = MAIN.indexOf(code) >= 0;
      Page.name = info ? info.name : code;
      $(document.body).addClass('game-' + code).toggleClass('upgrade', upgrade);
      Page.$editions();
      Page.$agreement();
      Page.$software();
      Page.$folder();
      $('#install-start').on('click', function () { if (!$(this).prop('disabled')) Page.start(); });
      $('#install-browse').on('click', function () { Page.choose(); });
      $('#install-advanced').on('change', function () { $('.install-advanced').toggleClass('hidden', !this.checked); });
      $(document.body).addClass('install-ready');
    },

    $shownEdition: function (code) {
      if (code === 'kumini' || code === 'kudno') return code;
      var G = top().Game, shown = G && G.getCurrent ? G.getCurrent() : null;
      if (shown === 'kumini' || shown === 'kudno') return shown;
      var list = G && G.getInstalled ? G.getInstalled() : [];
      return list.indexOf('kumini') >= 0 ? 'kumini' : list.indexOf('kudno') >= 0 ? 'kudno' : 'kumini';
    },

    // The editions this page offers; the mini client is recommended first.
    $editions: function () {
      var $box = $('.install-choice').empty();
      var list;
      if (!Page.main) list = [Page.code];
      else if (Page.upgrade) list = Page.source === 'kudno' ? ['ku', 'kumini'] : ['ku'];
      else if (Page.code === 'kudno') list = ['kudno'];
      else list = ['kumini', 'ku'];
      list.forEach(function (c, i) {
        var $row = $('<label class="list-row"></label>').attr('data-edition', c);
        $('<input type="radio" name="edition">').val(c).prop('checked', i === 0).appendTo($row);
        $row.append(document.createTextNode(' ' + (Page.main ? EDITION_NAMES[c] : Page.name) + ' '));
        $('<span class="muted edition-size"></span>').appendTo($row);
        if (c === 'kumini' && i === 0) $('<span class="muted recommend"></span>').text('推荐极速材质版安装').appendTo($row);
        $row.toggleClass('selected', i === 0).appendTo($box);
        T().getSize(c).done(function (kb) {
          if (kb > 0) $row.find('.edition-size').text(sizeText(kb / 1024));
        });
      });
      $box.on('change', 'input[name=edition]', function () {
        $box.find('.list-row').removeClass('selected');
        $(this).closest('.list-row').addClass('selected');
      });
    },
    edition: function () { return $('input[name=edition]:checked').val() || Page.code; },

    $agreement: function () {
      var $agree = $('#agree'), $hint = $('#agree-hint');
      var hint = Page.code === 'kup' ? '请选择同意《许可协议》《合作协议》，勾选后即可安装' :
                 Page.code === 'kutev' ? '请选择阅读并同意《许可协议》，勾选后即可安装' : '';
      var sync = function () {
        $('#install-start').prop('disabled', !$agree.prop('checked')).toggleClass('disabled', !$agree.prop('checked'));
        $hint.text($agree.prop('checked') ? '' : hint);
      };
      $agree.on('change', sync);
      sync();
      $('.protocol-link').on('click', function (e) {
        e.preventDefault();
        var file = $(this).attr('data-file') === 'person' ? 'protocol-person.html' : 'protocol.html';
        $('#protocol-frame').attr('src', '../' + Page.code + 'html/' + file);
        $('.install-protocol').removeClass('hidden');
      });
      $('#protocol-back').on('click', function () { $('.install-protocol').addClass('hidden'); });
    },

    // The publisher's applications offered with the main game, each a box
    // left unticked; the ticked ones are installed once the game is.
    $software: function () {
      var apps = window.util.OPTIONAL_APPS, $box = $('.install-software').empty();
      if (!Page.main) return;
      Object.keys(apps).forEach(function (app) {
        var $row = $('<label class="check"></label>').appendTo($box);
        $('<input type="checkbox" class="install-app">').val(app).appendTo($row);
        $row.append(document.createTextNode(' 同时安装' + apps[app].name));
      });
      $box.toggleClass('hidden', !$box.children().length);
    },
    software: function () { return $('.install-software .install-app:checked').map(function () { return this.value; }).get(); },

    // The default folder: the recommended drive's for the main game.
    $folder: function () {
      var util = window.util, code = Page.code;
      var wine = util.IsInWineEnv ? util.IsInWineEnv() : $.Deferred().resolve(false).promise();
      var current = top().Launcher && top().Launcher.get(Page.source);
      var obj = top()[code] || top().ku || {};
      var drive = obj.getRecommandedDriver ? obj.getRecommandedDriver() : $.Deferred().resolve('C').promise();
      drive.always(function (d) {
        d = typeof d === 'string' && /^[A-Za-z]$/.test(d) ? d.toUpperCase() : 'C';
        var path;
        if (code === 'kup') path = 'D:\\Harrowin\\遇见雾川行';
        else if (code === 'kutev') path = (top().Launcher && top().Launcher.get('ku') && top().Launcher.get('ku').gamePath) || d + ':\\Harrowin\\雾川行';
        else {
          path = d + ':\\Harrowin\\雾川行';
          if (Page.upgrade) path += Page.source === 'kudno' ? '十日服版' : '标准版';
        }
        if (top().Launcher && top().Launcher.vrbRunInGame) path = util.normalize(path);
        Page.setPath(path);
        wine.always(function (inWine) {
          if (inWine === true && Page.upgrade && current && current.gamePath) {
            Page.setPath(current.gamePath);
            $('#install-browse').prop('disabled', true).addClass('disabled');
          }
        });
      });
    },

    setPath: function (path) {
      var util = window.util;
      path = util.unifyPath(path);
      Page.path = path;
      $('#install-path').val(path).removeClass('error');
      $('#install-free').text('');
      util.getDiskFreeSpace(driveOf(path)).done(function (free) {
        if (Page.path !== path) return;
        Page.free = Number(free) || 0;
        $('#install-free').text('可用空间：' + sizeText(Page.free));
      });
    },

    // The folder dialog; the game's name becomes the last folder.
    choose: function (then) {
      var util = window.util, name = Page.name;
      util.browseForFolder('请选择游戏安装位置', Page.path || '').done(function (dir) {
        if (typeof dir !== 'string' || !dir) return;
        dir = util.unifyPath(dir);
        var parts = dir.replace(/\\+$/, '').split('\\');
        if (parts[parts.length - 1] !== name) dir += name + '\\';
        var current = top().Launcher && top().Launcher.get(Page.source);
        if (Page.upgrade && current && current.gamePath && inside(dir, current.gamePath)) {
          M().alert(Page.source === 'kudno' ? '十日服版和极速版/标准版游戏安装目录不能相同！' : '标准版和极速版游戏安装目录不能相同！',
                    function () { Page.choose(then); });
          return;
        }
        util.mkdir(dir).done(function (ok) {
          if (ok !== true) {
            M().alert('无法在所选目录创建安装文件夹，请重新选择！', function () { Page.choose(then); });
            return;
          }
          Page.setPath(dir);
          if (then) then(dir);
        });
      });
    },

    // Checks the folder and space, then hands over to the installer.
    start: function () {
      var util = window.util, code = Page.code, edition = Page.edition();
      var path = Page.path;
      if (!path) return;
      var reopen = function () { if (Page.main) Page.choose(); };
      var last = String(util.config.get(edition + '.lastInstallPath', '') || '').split('|');
      var recentTimeout = last.length === 2 && last[0] === path && Date.now() - Number(last[1]) < DAY;
      var size = code === 'kup' ? T().getSize(code) : T().getSize(edition);
      $.when(size, util.getDiskFreeSpace(driveOf(path)), util.vrbRunningInDir(path)).done(function (kb, free, vrbThere) {
        var needMB = code === 'kup' ? Math.ceil(kb / 1024) : Math.ceil(kb / 1024) + 200;
        if ($.isArray(free)) free = free[0];
        if (!recentTimeout && (Number(free) || 0) < needMB) {
          $('#install-path').addClass('error');
          if (code === 'kutev') {
            M().alert('游戏安装、资源修复需要' + needMB + 'MB磁盘空间，检测到您当前磁盘空间不足，可能会安装、修复失败，建议清理磁盘后再进行操作');
          } else {
            M().alert('对不起，您的磁盘空间不足！安装游戏至少需要' + gb(needMB) + 'G的空间，请更改您的安装路径。', reopen);
          }
          return;
        }
        if (vrbThere === true && code !== 'kutev' && code !== 'kup' && !top().Launcher.vrbRunInGame) {
          $('#install-path').addClass('error');
          M().alert('所选目录下有VRB正在运行！请更换您的安装路径。', reopen);
          return;
        }
        Page.confirmUpgrade(path).done(function () { Page.go(edition, path); });
      });
    },

    // An upgrade over a client that has a folder asks first.
    confirmUpgrade: function (path) {
      var d = $.Deferred();
      var current = top().Launcher && top().Launcher.get(Page.source);
      if (!Page.upgrade || !current || !current.gamePath) return d.resolve().promise();
      var client = Page.source === 'kudno' ? '十日服版' : '极速版';
      var same = window.util.unifyPath(current.gamePath).toLowerCase() === window.util.unifyPath(path).toLowerCase();
      var text = same ? '升级会直接覆盖' + client + '客户端，<b class=\'RED\'>升级过程请勿退出,</b>否则可能导致客户端无法使用。如出现该问题，须重新安装游戏。'
                      : '您已经选择于新的路径升级到极速版/标准版客户端，现路径下' + client + '客户端将会被保留。';
      M().prompt(text, function () { d.resolve(); }, function () { d.reject(); }, { okText: '确定升级', cancelText: '取消升级' });
      return d.promise();
    },

    go: function (edition, path) {
      var G = top().Game, util = window.util;
      var shortcut = $('#install-shortcut').prop('checked'), quick = $('#install-quick').prop('checked');
      if (Page.main && G) {
        if (!Page.upgrade) {
          // The chosen edition takes the place of the one it replaces in the list.
          var list = G.getInstalled(), at = -1;
          MAIN.forEach(function (c) { if (c !== edition && c !== 'kudno' && at < 0 && list.indexOf(c) >= 0) at = list.indexOf(c); });
          MAIN.forEach(function (c) { if (c !== edition && c !== 'kudno') G.checkAndDelete(c); });
          G.checkAndAdd(edition, at);
          G.slideTo(edition, { silent: true });
          if (edition === 'kumini') G.getScreen(edition) && G.getScreen(edition).addClass('with-upgrade');
        }
        util.config.set('vrb.lastExitGame', edition);
      }
      var c = top().Launcher.get(edition);
      if (c) c.installPath = path;
      T().run(edition, { type: 'install', shortcut: !!shortcut, quick: !!quick, path: path, software: Page.software(),
                         upgrade: Page.upgrade ? 1 : 0, upgradeFrom: Page.upgrade ? Page.source : undefined });
      top().LayerManager.hide(window.location.href);
    }
  };

  window.InstallPage = Page;
  $(function () { if ($(document.body).hasClass('page-install')) Page.init(); });
})(window, window.jQuery);
