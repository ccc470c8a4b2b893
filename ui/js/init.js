/*
 * Page side of the bridge to the Lua workers: the `lua` object (call texts,
 * queries, the listening query) and `util.$exec`.
 *
 * A call runs on a worker as Lua source. Every page value becomes a Lua
 * literal that cannot end early: strings are written between long brackets
 * of a level they do not contain, or as escaped quoted strings when long
 * brackets would change them. Lua code passes only when the page marks it
 * with lua.code(text).
 */
(function (window) {
  'use strict';

  var lt = window.lt || {};

  function log(text, level) {
    if (window.console && window.console.log) window.console.log('[' + (level || 1) + '] ' + text);
  }

  // Lua code given on purpose (a callback), not data.
  function LuaCode(text) { this.text = String(text); }

  // A Lua string literal whose content is exactly text.
  function luaS(text) {
    text = String(text);
    // Long brackets drop a leading newline and turn CR into LF; such texts
    // are written as escaped quoted strings instead.
    if (!/[\r\x00]/.test(text) && text.charAt(0) !== '\n') {
      for (var level = 2; level < 16; ++level) {
        var eq = new Array(level + 1).join('=');
        if (text.indexOf(']' + eq + ']') < 0 && !endsWithCloser(text, eq))
          return '[' + eq + '[' + text + ']' + eq + ']';
      }
    }
    return '"' + text.replace(/[\\"\x00-\x1f\x7f]/g, function (c) {
      switch (c) {
        case '\\': return '\\\\';
        case '"': return '\\"';
        case '\n': return '\\n';
        case '\r': return '\\r';
        case '\t': return '\\t';
        default: return '\\' + ('00' + c.charCodeAt(0)).slice(-3);
      }
    }) + '"';
  }

  // A text ending in "]" + eq would join with the closing bracket.
  function endsWithCloser(text, eq) {
    var tail = ']' + eq;
    return text.length >= tail.length && text.slice(-tail.length) === tail;
  }

  function luaArg(value) {
    if (value === undefined || value === null) return 'nil';
    if (value instanceof LuaCode) return value.text;
    switch (typeof value) {
      case 'boolean':
        return value ? 'true' : 'false';
      case 'number':
        if (value !== value) return '(0/0)';
        if (value === Infinity) return '(1/0)';
        if (value === -Infinity) return '(-1/0)';
        return String(value);
      case 'string':
        return luaS(value);
      case 'object': {
        var parts = [];
        for (var key in value) {
          if (Object.prototype.hasOwnProperty.call(value, key))
            parts.push('[ ' + luaS(key) + ' ] = ' + luaArg(value[key]));
        }
        return '{' + parts.join(', ') + '}';
      }
      default:
        log("can't support type: " + typeof value, 2);
        return 'undefined';
    }
  }

  // A global or dotted function name.
  var FUNCTION_NAME = /^[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*$/;

  var lua = {
    MAIN_THREAD: lt.MAIN_THREAD !== undefined ? lt.MAIN_THREAD : 0,
    PATCH_THREAD: lt.PATCH_THREAD !== undefined ? lt.PATCH_THREAD : 1,
    EXEC_THREAD: lt.EXEC_THREAD !== undefined ? lt.EXEC_THREAD : 2,
    P2P_THREAD: lt.P2P_THREAD !== undefined ? lt.P2P_THREAD : 3,
    CALLBACK_THREAD: lt.CALLBACK_THREAD !== undefined ? lt.CALLBACK_THREAD : 4,
    GATHER_THREAD: lt.GATHER_THREAD !== undefined ? lt.GATHER_THREAD : 5,

    code: function (text) { return new LuaCode(text); },
    luaS: luaS,
    luaArg: luaArg,

    genLuaCall: function (fn) {
      if (!FUNCTION_NAME.test(String(fn))) throw new Error('not a function name: ' + fn);
      var text = 'local s, ret1, ret2, ret3 = stp.pcall(' + fn;
      for (var i = 1; i < arguments.length; ++i) text += ',' + luaArg(arguments[i]);
      text += ') ';
      text += ' JsCallback(JsonValue{msg = "MSG_' + fn + '_DONE", success = s, param1 = ret1, ' +
              'param2 = ret2, param3 = ret3}) ';
      return text;
    },

    runLuaCode: function (thread, code, onSuccess, onFailure) {
      return window.cefQuery({
        request: '--lua thread index:' + thread + '\n' + code,
        persistent: true,
        onSuccess: function (response) { if (onSuccess) onSuccess(response); },
        onFailure: function (code, message) {
          if (code === 0) return;
          log('onFailure called:' + message, 2);
          if (onFailure) onFailure(code, message);
        }
      });
    },

    startListening: function () {
      // This statement must not change by a single character: the browser
      // recognises the listening query by it.
      var source = ' StartListening ()';
      lua.runLuaCode(lua.CALLBACK_THREAD, source, function (text) {
        var event;
        try {
          event = JSON.parse(text);
        } catch (e) {
          log('JSON Error[' + text + ']', 2);
          log(String(e), 3);
          return;
        }
        if (event && typeof event.msg === 'string') $(window).trigger('cb_' + event.msg, event);
      });
    }
  };

  // The answer text of zq.GetPlayerInfo carries doubled escapes.
  function fixPlayerInfo(text) {
    var marker = 'dddddddddddd';
    text = text.replace('\\\\', marker);
    text = text.replace(/(?<=[^\\])\\(?=[^\\])/g, '');
    return text.split(marker).join('\\');
  }

  var util = window.util || {};

  util.$exec = function (cmd, thread, args, success, failure, timeout) {
    var deferred = $.Deferred();
    if (thread === undefined || thread === null) thread = lua.MAIN_THREAD;
    var done = 'MSG_' + cmd + '_DONE';
    var timer = null;
    var code;
    try {
      code = lua.genLuaCall.apply(null, [cmd].concat(args || []));
    } catch (e) {
      log('LuaCall Error[' + cmd + ']' + e.message, 2);
      deferred.reject(e);
      return deferred.promise();
    }
    if (timeout) {
      timer = window.setTimeout(function () {
        if (deferred.state() === 'pending') deferred.reject('timeout');
      }, timeout);
    }
    lua.runLuaCode(thread, code, function (text) {
      if (deferred.state() !== 'pending') return;
      var answer;
      try {
        answer = JSON.parse(cmd === 'zq.GetPlayerInfo' ? fixPlayerInfo(text) : text);
      } catch (e) {
        log(text, 1);
        log('LuaCall Error[' + cmd + ']' + e.message, 2);
        log(String(e), 3);
        if (timer) window.clearTimeout(timer);
        deferred.reject(e);
        return;
      }
      if (!answer) return;
      if (answer.msg !== done) {
        // The worker's closing word on the call: the call ended without
        // answering (a missing module or function, an error before the
        // answer), so it fails now, with the worker's reason.
        if (typeof answer.error === 'number' && typeof answer.msg === 'string') {
          if (timer) window.clearTimeout(timer);
          var why = answer.error !== 0 ? answer.msg : 'no answer from ' + cmd;
          log('LuaCall Error[' + cmd + ']' + why, 2);
          deferred.reject('lua error', why);
        }
        return;
      }
      if (timer) window.clearTimeout(timer);
      var values = [answer.param1];
      if (answer.param2) {
        values.push(answer.param2);
        if (answer.param3) values.push(answer.param3);
      }
      deferred.resolve.apply(deferred, values);
    }, function (code, message) {
      if (timer) window.clearTimeout(timer);
      if (deferred.state() === 'pending') deferred.reject(code, message);
    });
    if (success) deferred.done(success);
    if (failure) deferred.fail(failure);
    return deferred.promise();
  };

  // Sets a game home in every state that needs it (worker 4 never does).
  util.setGameHome = function (cmd, path, succ, fail) {
    var order = [lua.MAIN_THREAD, lua.EXEC_THREAD, lua.PATCH_THREAD, lua.P2P_THREAD, lua.GATHER_THREAD];
    var watched = [];
    for (var i = 0; i < order.length; ++i) {
      var call = util.$exec(cmd, order[i], [path]);
      if (order[i] === lua.MAIN_THREAD || order[i] === lua.EXEC_THREAD) watched.push(call);
    }
    $.when.apply($, watched).done(function () { if (succ) succ(); }).fail(function () { if (fail) fail(); });
  };

  window.lua = lua;
  window.util = util;
})(window);

/*
 * The wrappers of the page object `util` (one Lua function on a fixed
 * worker each), the page-side game objects, the page constants and the
 * common start-up that every page runs.
 */
(function (window, $) {
  'use strict';
  if (!$) return;  // the wrappers answer with jQuery promises
  var lua = window.lua, util = window.util;
  var M = lua.MAIN_THREAD, PATCH = lua.PATCH_THREAD, EXEC = lua.EXEC_THREAD, P2P = lua.P2P_THREAD,
      GATHER = lua.GATHER_THREAD;

  function wrap(fn, thread) {
    return function () { return util.$exec(fn, thread, Array.prototype.slice.call(arguments)); };
  }

  // page name, Lua function, worker
  var WRAPPERS = [
    ['getHotPatch', 'GetJsHotpatch', M],
    ['cefHasSwitch', 'util.CefHasSwitch', M], ['cefGetSwitchValue', 'util.CefGetSwitchValue', M],
    ['firstTimeLaunched', 'util.FirstTimeLaunched', M],
    ['getGameType', 'util.ManualAddGame', M],
    ['getAppVersion', 'GetAppVersion', M], ['isInInner', 'util.IsInInner', M],
    ['isCefGpuDisabled', 'IsCefGpuDisabled', M], ['getOSVersion', 'util.GetOSVersion', M],
    ['changePicture', 'ChangePicture', M],
    ['shellExecute', 'util.ShellExecute', EXEC], ['shellExecute2', 'util.ShellExecute', M],
    ['browseForFolder', 'util.BrowseForFolder', M], ['browseForFile', 'shell.BrowseForFile', M],
    ['getIcon', 'shell.GetIcon', M], ['getFinalPath', 'util.GetFinalPath', M],
    ['minimizeWindow', 'MinimizeWindow', M], ['restoreWindow', 'RestoreWindow', M], ['taskBarHide', 'TaskbarHide', M],
    ['moveCefWindow', 'MoveCefWindow', M], ['quitApplication', 'QuitApplication', M],
    ['selfUpdate', 'util.SelfUpdate', PATCH], ['updateToHires', 'util.UpdateToHires', PATCH],
    ['checkErrorReport', 'util.CheckErrorReport', M], ['sendErrorReport', 'util.SendErrorReport', GATHER],
    ['gather', 'util.GatherPlain', GATHER], ['gatherBuffer', 'util.GatherBuffer', M],
    ['dumpJSErr', 'stp.AddScriptError', GATHER],
    ['startUpdater', 'util.StartUpdater', EXEC], ['pingUpdater', 'util.PingUpdater', M],
    ['getUpdaterVersion', 'util.GetUpdaterVersion', M],
    ['enumDisplay', 'util.EnumDisplay', M], ['updateAccount', 'util.UpdateAccount', M],
    ['startVeloxa', 'util.StartVeloxa', M], ['isVeloxaRunning', 'util.IsVeloxaRunning', M],
    ['encryptString', 'util.EncryptString', M], ['decryptString', 'util.DecryptString', M],
    ['protectText', 'skin.ProtectText', M], ['unprotectText', 'skin.UnprotectText', M],
    ['setInstallerHome', 'installer.SetHome', P2P], ['getInstallerHome', 'installer.GetHome', P2P],
    ['setInstallerSpeed', 'installer.SetSpeed', P2P], ['getInstallerSpeed', 'installer.GetSpeed', P2P],
    ['getSpeed', 'util.GetSpeed', P2P],
    ['getDiskFreeSpace', 'shell.GetDiskFreespace', M], ['vrbRunningInDir', 'shell.VrbRunningInDir', M],
    ['openRecycleBin', 'shell.OpenRecycleBin', M],
    ['getGatherId', 'util.GetGatherId', M], ['lastTimeQuitException', 'util.LastTimeQuitException', M],
    ['getOSAndResolution', 'util.GetOSAndResolution', M], ['getClientInfo', 'util.GetClientInfo', M],
    ['diagnoseInner', 'net.DiagnoseInner', GATHER], ['diagnosePublic', 'net.DiagnosePublic', GATHER],
    ['checkTcp', 'net.CheckTcp', GATHER],
    ['addSetting', 'util.AddSetting', GATHER], ['getSetting', 'util.GetSetting', M],
    ['trashFile', 'util.MoveFileToRecycle', M], ['deleteFile', 'util.OsRemove', M], ['removeDir', 'Rmdir', M],
    ['dirExists', 'util.DirExists', M], ['mkdir', 'installer.Mkdir', M],
    ['readFile', 'util.ReadFile', M], ['writeFile', 'util.WriteFile', M],
    ['showNotificationIconInfo', 'util.ShowNotificationIconInfo', M],
    ['installedFromPID', 'util.InstalledFromPID', M], ['IsInWineEnv', 'util.IsInWineEnv', M],
    ['FileExists', 'util.FileExists', EXEC], ['IsProcessRunning', 'shell.IsProcessRunning', EXEC],
    ['getDisplayMemory', 'util.GetDisplayMemory', M], ['getGpuDriverVersion', 'util.GetGpuDriverVersion', M],
    ['getGPUMenufacturer', 'util.GetGPUMenufacturer', M], ['getGPUDescription', 'util.GetGPUDescription', M],
    ['getGPUDriverDate', 'util.GetGPUDriverDate', M],
    ['isPathKuMini', 'util.IsPathKuMini', M], ['isPathKuDNO', 'util.IsPathKuDNO', M]
  ];
  WRAPPERS.forEach(function (w) { util[w[0]] = wrap(w[1], w[2]); });
  ['GetClientInfo', 'IsSlimVrelOpen', 'GetSlimAdvice', 'GetEstimateSlimSize', 'RunSlimRevert', 'CheckSlimState',
   'RunVrelSlim', 'KillSlim', 'AlreadyDownloadMicroendMod', 'CheckMods'].forEach(function (n) {
    util[n] = wrap('ku.' + n, M);
  });

  // Scan results are copied key by key into a plain object.
  function copyScan(fn) {
    return function () {
      return util.$exec(fn, GATHER, Array.prototype.slice.call(arguments)).then(function (r) {
        var out = {};
        if (r && typeof r === 'object') Object.keys(r).forEach(function (k) { out[k] = r[k]; });
        return out;
      });
    };
  }
  util.scanGame = copyScan('util.ScanGame');
  util.scanVRBGame = copyScan('util.ScanQMGame');
  util.downloadFile = function (thread, url, path) { return util.$exec('DownloadFile', thread, [url, path]); };

  window.skin = {};
  ['setSkin', 'changeBG', 'playAnimation', 'stopAnimation', 'changeLogo', 'closeLogo', 'showPic', 'closePic']
    .forEach(function (n) { window.skin[n] = wrap('skin.' + n.charAt(0).toUpperCase() + n.slice(1), M); });

  // ---- constants ----------------------------------------------------------
  var SITE = 'https://www.quill-marsh.example';
  var FORUM = 'https://bbs.quill-marsh.example';
  var KU_LINKS = {
    feedback: FORUM + '/thread-feedback-ku.html', download: SITE + '/download/',
    update: SITE + '/download/patchlist.html', bulletin: SITE + '/vrb/wcx/launcher_news.js',
    torrent: SITE + '/wcx_wholesize', preDownload: SITE + '/download/pdl_patchlist.html'
  };
  window.VRB_GAME_MAP = {
    ku: $.extend({ code: 'ku', id: 6, id2: 9, id3: 15, name: '雾川行', bgm: 'bgm-ku', modelSkin: 1, qrEnabled: 1, noPatch: 1 }, KU_LINKS),
    kumini: $.extend({ code: 'kumini', id: 11, id2: 13, name: '雾川行', bgm: 'bgm-ku', modelSkin: 1, qrEnabled: 1, noPatch: 1 }, KU_LINKS,
      { update: SITE + '/download/patchlist_lite.html', torrent: SITE + '/wcxlite_whole', preDownload: SITE + '/download/pdl_patchlist_lite.html' }),
    kudno: $.extend({ code: 'kudno', id: 17, id2: 16, name: '雾川行', bgm: 'bgm-ku', modelSkin: 1, qrEnabled: 1, noPatch: 1 }, KU_LINKS,
      { update: SITE + '/download/patchlist_dno.html', torrent: SITE + '/wcxdno_whole', preDownload: SITE + '/download/pdl_patchlist_lite.html' }),
    kup: { code: 'kup', id: 14, id2: 14, name: '遇见雾川行', bgm: 'bgm-kup', feedback: FORUM + '/thread-feedback-kup.html', update: SITE + '/kup/patchlist.html' },
    kutev: { code: 'kutev', id: 10, id2: 12, name: '雾川行映画', feedback: FORUM + '/thread-feedback-kutev.html' },
    kuob: { code: 'kuob', name: '匣中雾川行', bgm: 'bgm-kup', feedback: FORUM + '/thread-feedback-kuob.html' }
  };
  window.DOWNLOAD_CHANNEL_MAP = { xunleinew2: '迅雷P2P下载', alipcdn: '备用线路一' };
  var API = 'https://api.quill-marsh.example', API_TEST = 'https://api-test.quill-marsh.example';
  var XQ = 'https://xq.quill-marsh.example';
  window.API_LIST = {
    login: [API + '/vrb/login', API_TEST + '/vrb/login'],
    xqHost: [XQ, 'http://xq.quill-marsh.example', 'https://xq2.quill-marsh.example', 'https://xq-test.quill-marsh.example'],
    mibao: [API + '/vrb/mibao', API_TEST + '/vrb/mibao'],
    queryrole: [API + '/vrb/queryrole', API_TEST + '/vrb/queryrole'],
    remote: [SITE + '/vrb/remote/', 'http://build.quill-marsh.internal/files/'],
    msg: [API + '/vrb/msg/api.php', API + '/vrb/msg/yul.php'],
    checkWhite: [API + '/public/wcx/editor_201809/white/check', API + '/file_mg/public/wcx/editor_201809/white/check'],
    getStatus: [API + '/file_mg/public/wcx/server_yuyue/status', API + '/public/wcx/server_yuyue/status'],
    getReserveList: [API + '/wcx-vrb-reserve-server/server/list', API_TEST + '/wcx-vrb-reserve-server/server/list'],
    getDnoReserveList: [API + '/wcx-vrb-reserve-server/server/list?type=tidewake', API_TEST + '/wcx-vrb-reserve-server/server/list?type=tidewake'],
    submitReserve: [API + '/file_mg/public/wcx/server_yuyue/submit', API + '/public/wcx/server_yuyue/submit'],
    deviceAdd: [API + '/public/wcx/editor_201809/white/device/add', API + '/file_mg/public/wcx/editor_201809/white/device/add'],
    uploadImg: [API + '/file_mg/public/vrb/feedback/', API + '/public/vrb/feedback/'],
    getTs: [API + '/qmpp/wcx/vrb/tool/timestamp', API + '/vrb/tool/timestamp'],
    getDnoVRBTimeInfos: [API + '/wcx-vrb-reserve-server/time-infos', API_TEST + '/wcx-vrb-reserve-server/time-infos'],
    // The publisher's guide to the paging-file settings (the memory dialogs' "详细步骤").
    pageFileGuide: SITE + '/vrb/help/pagefile.html'
  };
  window.KOVA_CONFIG = { productNumber: 'QM00000000000001', businessId: '0123456789abcdef0123456789abcdef' };
  // The captcha key is a launcher setting ("CaptchaKey" in setting.ini); this is its default.
  var CAPTCHA_KEY_DEFAULT = '5f1c0e2b9a7d4c3e8b6a1f0d2c4e6a8b0d2f4a6c8e0b2d4f6a8c0e2b4d6f8a0c';
  window.KOVA_CAPTCHA = { ratio: 1, product: 'wcx2', captchaId: 'fedcba9876543210fedcba9876543210', key: CAPTCHA_KEY_DEFAULT };
  window.GLP_RISK = ['20', '21'];

  // ---- game objects -------------------------------------------------------
  var HOST = /^(?=.{1,253}$)([A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)(\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$/;
  var IPV4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;
  util.validHost = function (host) { return typeof host === 'string' && (IPV4.test(host) || HOST.test(host)); };
  util.validPort = function (port) {
    var s = String(port);
    return /^\d{1,5}$/.test(s) && +s >= 1 && +s <= 65535;
  };
  var CLASSIC_NAMES = ['宿命相逢', '传说永恒', '缘起三清', '荣光不朽', '桃溪故梦', '远征再临', '瑶光听雪', '岁月如歌'];

  // A value of the argument text: 0 is a value like any other, only a
  // missing one is empty.
  function argValue(v) { return v === undefined || v === null ? '' : String(v); }

  // The client's argument text. The account never goes into it: the game
  // module hands it to the client apart from its command line.
  util.clientArgs = function (o) {
    if (!util.validHost(o.host) || !util.validPort(o.port)) return null;
    var text = o.host + ':' + Number(o.port) + '@0[' + (o.name || '') + '] ';
    text += '__RESERVE__={' + argValue(o.reserve) + '}';
    text += '__CREATE_FACE__={' + argValue(o.createFace) + '}';
    text += '__MD5__={' + argValue(o.md5) + '}';
    var kind = Number(o.classic) || 0;
    if (kind === 1) {
      text += ' -classic';
      for (var i = 0; i < CLASSIC_NAMES.length; ++i) {
        if (String(o.info || '').indexOf(CLASSIC_NAMES[i]) >= 0) { text += ' -rqoserverid=520' + (i + 1); break; }
      }
    } else if (kind === 2) text += ' -csf';
    else if (kind === 3 && !o.multi) text += ' -dno';
    if (!o.inner) text += ' -ProdEnv';
    return '"' + text + '"';
  };

  function call(code, name, thread) { return wrap(code + '.' + name, thread === undefined ? M : thread); }
  var callOn = call, wrapOn = wrap;

  function controllerServer(code) {
    var c = window.top.Launcher && window.top.Launcher.get && window.top.Launcher.get(code);
    return (c && c.pickerState && c.pickerState.server) || {};
  }

  function launchWith(obj, runName, keys) {
    return function (path, host, port, name, account, id, md5, reserve, createFace) {
      var code = obj.code, extra = Array.prototype.slice.call(arguments, 9);
      var d = $.Deferred();
      var A = window.top.Auth || window.Auth;
      A.getLaunchAccount(code, name, account).then(function (acc) {
        var uid = acc ? String(acc).split(':')[0] : 'ANONYMOUS';
        obj.isInInner2(path).always(function (inner) {
          // The scripts' answer whole: a refusal's reason follows its false.
          obj[runName].apply(obj, [path, host, port, name, acc, id, md5, reserve, createFace].concat(extra, [inner === true]))
            .then(function () { d.resolve.apply(d, arguments); }, function () { d.reject.apply(d, arguments); });
          var G = window.top.Gather || window.Gather;
          if (G) {
            G.addOne(keys[0] + '=' + code + '[' + uid + ']');
            G.addOne(keys[1] + '=' + code + '[' + (util.config.getGameKV(code, 'LocalVersion') || '') + ']');
          }
        });
      });
      return d.promise();
    };
  }

  // The scripts' installer module keeps one family of functions per game it
  // installs (installer.<Family>Start, ...); a game without one is never
  // asked through it.
  var INSTALLER_FAMILY = { zq: 'Zq', bq: 'Vj', zy: 'Zy', zqm: 'Zqm', ku: 'Ku', kumini: 'Kumini', kup: 'Kup' };

  // A game without a script module of its own (opt.noModule) is never
  // asked through one: its calls fail at once, as a call to a missing
  // module would, without running a script that can only fail. The same
  // holds for the functions its module does not have (opt.lacks).
  function GameFactory(code, methods, master, opt) {
    var obj = { code: code };
    var family = INSTALLER_FAMILY[code] || '';
    var noModule = !!(opt && opt.noModule);
    var lacks = (opt && opt.lacks) || [];
    var none = function () { return $.Deferred().reject('no module', code + ' has no such script function').promise(); };
    var call = function (c, name, thread) {
      return c === code && (noModule || lacks.indexOf(name) >= 0) ? none : callOn(c, name, thread);
    };
    var wrap = noModule ? function () { return none; } : wrapOn;
    obj.installerFamily = family;
    obj.makeLink = call(code, 'MakeLink');
    obj.removeLink = call(code, 'RemoveLink');
    obj.runUpdater = call(code, 'RunUpdater', EXEC);
    obj.getHome = call(code, 'GetHome');
    obj.isValidHome = call(code, 'IsValidHome');
    obj.loadIni = call(code, 'LoadIni');
    obj.saveIni = call(code, 'SaveIni');
    obj.setHome = noModule ? none : function (path) {
      var d = $.Deferred();
      util.setGameHome(code + '.SetHome', path, function () { d.resolve(); }, function () { d.reject(); });
      return d.promise();
    };
    obj.getServer = noModule ? function (succ, fail) { if (fail) fail('no module'); return none(); } : function (succ, fail, timeout) {
      return util.$exec(code + '.GetServer', GATHER, [], succ, fail, timeout);
    };
    obj.getServer2 = obj.getServer;
    obj.isQRCodeEnabled = call(code, 'IsQRCodeEnabled', P2P);
    obj.enableQRCode = call(code, 'EnableQRCode');
    var inst = { startInstaller: 'Start', pauseInstaller: 'Pause', resumeInstaller: 'Resume', stopInstaller: 'Stop',
                 queryInstaller: 'Query', setInstallerPath: 'SetPath', getInstallerPath: 'GetPath',
                 getInstallerVersion: 'GetVersion', getInstallerSize: 'GetSize', uninstall: 'Uninstall' };
    Object.keys(inst).forEach(function (k) { obj[k] = family ? wrap('installer.' + family + inst[k], P2P) : none; });
    obj.cancelInstaller = family ? wrap('installer.' + family + 'Cancel', M) : none;
    obj.getCurrentVersion = call(code, 'GetCurrentVersion');
    obj.isGameRunning = call(code, 'IsGameRunning');
    obj.getPrtScDirInfo = call(code, 'GetPrtScDirInfo');
    obj.getRecommandedDriver = call(code, 'GetRecommandedDriver');
    obj.killQuorvRunner = call(code, 'KillQuorvRunner');
    obj.GetInstallChannel = call(master || code, 'GetInstallChannel');
    obj.KillPCDN = call(master || code, 'KillPCDN');
    obj.crashDetection = call(code, 'AnalyzeDump');
    obj.checkDXVersion = call(code, 'CheckDXVersion');
    obj.setDXVersion = call(code, 'SetDXVersion');
    obj.isInInner2 = call(code, 'IsInInner');
    obj.turnToPub = call(code, 'TurnToPubWithoutPacker');
    obj.checkDriverVersion = call(code, 'CheckDriverVersion');
    obj.launchGame = launchWith(obj, 'runClient', ['launchGame', 'launchGameVersion']);
    obj.launchMultiGame = launchWith(obj, 'runMultiClient', ['launchMultiGame', 'launchMultiGameVersion']);
    $.extend(obj, methods || {});
    window[code] = obj;
    return obj;
  }

  var KU_PLAIN = ['CalcSuitConfigure', 'ResetSPHIcon', 'RunVrelSlim', 'GetSupportedScreenWH', 'GetPlayerInfo',
    'GetHeFuResult', 'GetServerName', 'GetServerId', 'CheckPageFile', 'IsPageFileDiskEnough', 'CanDualChannel',
    'HasDeskTopLink', 'IsNVCard', 'IsRepairRunning', 'IsMapEditorRunning', 'IsMapEditorInstalled', 'GetEditorSize',
    'RunDefrag', 'IsTooManeyScreensnap', 'RunPreDLPatch', 'IsSupportRt', 'IsInternetCafe', 'GetAllMods', 'SetMods',
    'IsDNOVRB', 'IsDNOClient', 'RemoveDNOTagFile', 'RenameShortcut', 'IsWin7ButNotGTSP1'];

  function KUFactory(code) {
    var m = {
      loadIni: call(code, 'LoadXml'),
      saveIni: call(code, 'SaveXml'),
      runRepair: call(code, code === 'kudno' ? 'RunDNORepair' : 'RunRepair', EXEC),
      killRepair: call(code, 'KillRepair'),
      killUpdater: call(code, 'KillUpdater'),
      supportSSEAVX: function () { return util.$exec(code + '.SupportSSEAVX', M, [], null, null, 1500); },
      postUpdateProcess: call(code, 'PostUpdateProcess', PATCH),
      GetCloudEnv: call(code, 'GetCloudEnv', GATHER),
      isInstallerRunning: wrap('installer.KuIsRunning', M),
      isMultiGameRunning: wrap('util.CheckIsGameShelfHostExist', M),
      isSystemEncodingUtf8: wrap('util.IsSystemEncodingUtf8', M),
      getDisplayResolution: wrap('util.GetDisplayResolution', M),
      GetRarIrPerf: wrap('util.GetRarIrPerf', GATHER),
      getInstallerSize: function () {
        var d = $.Deferred(), k = window.top.kuUtil;
        if (k && k.parseTorrent) k.parseTorrent(code).done(function (t) { d.resolve(t && t.size); }).fail(function () { d.resolve(0); });
        else d.resolve(0);
        return d.promise();
      },
      getInstallerVersion: function () {
        var d = $.Deferred(), k = window.top.kuUtil;
        if (k && k.parseTorrent) k.parseTorrent(code).done(function (t) { d.resolve(t && t.version); }).fail(function () { d.resolve(''); });
        else d.resolve('');
        return d.promise();
      }
    };
    function runner(lname, multi) {
      return function (path, host, port, name, account, id, md5, reserve, createFace) {
        var inner = arguments[arguments.length - 1] === true;
        var s = controllerServer(code);
        var text = util.clientArgs({ host: host, port: port, name: name, reserve: reserve, createFace: createFace,
                                     md5: md5, classic: s.classic, info: s.info, inner: inner, multi: multi });
        if (text === null) {
          util.log('refused client start: host or port not valid', 2);
          return $.Deferred().reject('invalid server').promise();
        }
        return util.$exec(code + '.' + lname, EXEC, [text, account || null]);
      };
    }
    if (code === 'kudno') {
      // The kudno edition's folder is a main-game client folder and the
      // scripts' installer has no family of its own for it: its removal is
      // the main game's (the processes in it ended, the folder removed only
      // when it holds the client's marker file). A cancelled installation
      // keeps its files: it ran the repair tool, which leaves no record of
      // what it made, and the folder may be one the player already had.
      m.uninstall = wrap('installer.KuUninstall', P2P);
      m.cancelInstaller = function () { return $.Deferred().resolve(false).promise(); };
    }
    m.runClient = runner('RunQuorvRunner', false);
    m.runMultiClient = runner('RunGameShelfHost', true);
    KU_PLAIN.forEach(function (n) { m[n] = call(code, n); });
    return GameFactory(code, m, undefined, { lacks: ['GetPrtScDirInfo'] });
  }

  KUFactory('ku');
  KUFactory('kumini');
  KUFactory('kudno');
  GameFactory('kup', {
    // The page asks with (channel, product id); the scripts take the id first.
    runUpdater: function (channel, pid) {
      return util.$exec('kup.RunUpdate', EXEC, [pid === undefined ? null : pid, channel === undefined ? null : channel]);
    },
    runRepair: call('kup', 'RunInstall', EXEC),
    killRepair: call('kup', 'KillInstall'),
    killUpdater: call('kup', 'KillInstall'),
    checkUpdate: call('kup', 'CheckUpdate'),
    getCurrentVersionKup: call('kup', 'GetCurrentVersion'),
    IsMapEditorRunning: call('kup', 'IsTevRunning'),
    getRemoteVersion: call('kup', 'GetRemoteVersion'),
    hasDeskTopLink: call('kup', 'HasDeskTopLink'),
    launchGame: function (path) {
      var G = window.top.Gather || window.Gather;
      if (G) G.addOne('launchGame=kup');
      return util.shellExecute2('open', util.unifyPath(path) + 'wqwcx.exe', '', path);
    }
  }, undefined, { lacks: ['AnalyzeDump', 'CheckDXVersion', 'SetDXVersion', 'TurnToPubWithoutPacker', 'CheckDriverVersion',
                          'GetRecommandedDriver', 'KillQuorvRunner', 'GetPrtScDirInfo'] });
  GameFactory('kuob', { runUpdater: undefined }, undefined, { noModule: true });
  delete window.kuob.runUpdater;
  var tev = GameFactory('kutev', {
    loadIni: call('ku', 'MapEditorLoadXml'),
    saveIni: call('ku', 'MapEditorSaveXml'),
    getCurrentVersion: call('ku', 'GetMapEditorVersion'),
    GetMapEditorVersion: call('ku', 'GetMapEditorVersion'),
    runUpdater: call('ku', 'RunMapEditorUpdate', EXEC),
    isValidHome: call('ku', 'IsValidHome'),
    InstallMapEditor: call('ku', 'InstallMapEditor', EXEC),
    crashDetection: call('ku', 'AnalyzeDump'),
    GetLatestMapEditor: call('ku', 'GetLatestMapEditor'),
    IfMapEditorNeedsUpdate: call('ku', 'IfMapEditorNeedsUpdate'),
    runRepair: call('ku', 'RunMapEditorRepair', EXEC),
    killRepair: call('ku', 'StopDLMapEditor'),
    killUpdater: call('ku', 'KillEditorUpdater'),
    // The editor goes into the main game's folder: its drive is the main game's.
    getRecommandedDriver: call('ku', 'GetRecommandedDriver'),
    launchGame: function (path) {
      var G = window.top.Gather || window.Gather;
      if (G) G.addOne('launchGame=kutev');
      var d = $.Deferred();
      util.isInInner().always(function (inner) {
        var url = window.API_LIST.checkWhite[inner === true ? 0 : 1];
        $.ajax({ url: url, dataType: 'json', timeout: 5000 }).done(function (r) {
          var key = r && (r.key || (r.data && r.data.key));
          (key ? util.$exec('ku.RunMapEditor', M, [path, String(key)]) : util.$exec('ku.RunMapEditor', M, [path]))
            .always(function (x) { d.resolve(x); });
        }).fail(function () {
          util.$exec('ku.RunMapEditor', M, [path]).always(function (x) { d.resolve(x); });
        });
      });
      return d.promise();
    }
  }, 'ku', { noModule: true });  // the editor has no module: its calls above go to the main game's
  ['makeLink', 'removeLink', 'getServer', 'getServer2', 'startInstaller', 'pauseInstaller', 'resumeInstaller',
   'stopInstaller', 'queryInstaller', 'setInstallerPath', 'getInstallerPath', 'getInstallerVersion',
   'getInstallerSize', 'uninstall', 'cancelInstaller'].forEach(function (n) { delete tev[n]; });
  window.GameFactory = GameFactory;
  window.KUFactory = KUFactory;

  // ---- common start-up -----------------------------------------------------
  var isInnerDefer = window.isInnerDefer = $.Deferred();
  var topFlag;
  try { topFlag = window.top.DUMP_FE_LOG; } catch (e) { topFlag = undefined; }
  if (topFlag !== undefined) isInnerDefer.resolve(!!topFlag);
  else if (window.cefQuery) util.isInInner().done(function (v) { isInnerDefer.resolve(v === true); }).fail(function () { isInnerDefer.resolve(false); });
  else isInnerDefer.resolve(false);
  isInnerDefer.done(function (inner) { if (window.DUMP_FE_LOG === undefined) window.DUMP_FE_LOG = inner; });

  util.monitorJsErr();
  $(function () {
    if (util.dom && util.dom.enableBodyDrag) util.dom.enableBodyDrag();
    $(document).on('dragstart', function (e) { if (!$(e.target).is('input,textarea')) e.preventDefault(); });
    $(document).on('selectstart', function (e) { if (!$(e.target).is('input,textarea')) e.preventDefault(); });
    $(document).on('click', '.audio-btn, .audio-btn-close', function (e, info) {
      if ((info && info.silent) || util.remote.inside(this)) return;
      if ($(this).is('.disabled,[disabled]') && !$(this).is('.active')) return;
      var MM = window.top.MediaManager;
      if (MM) MM.playAudio('../audio/click.ogg', { volume: 0.5 });
    });
    if (util.dom && util.dom.initTips) util.dom.initTips();
    if (util.dom && util.dom.addHackStyle) util.dom.addHackStyle();
    if (window.Gather && window.top === window) Gather.init();
    isInnerDefer.done(function () { if (util.dom && util.dom.hotPatch) util.dom.hotPatch(); });
    if (window.top === window && window.cefQuery) lua.startListening();
    // A page inside a layer closes itself through the main page's manager.
    if (window.top !== window) {
      $(document).on('click', '.layer-close:not(.model-close), [data-close]', function () {
        if (util.remote.inside(this)) return;
        window.top.LayerManager.hide(window.location.href);
      });
    }
    if (window.top === window && window.cefQuery) {
      util.getSetting('CaptchaKey').done(function (key) {
        if (typeof key === 'string' && /^[0-9a-f]{16,128}$/i.test(key)) window.KOVA_CAPTCHA.key = key;
      });
    }
  });
})(window, window.jQuery);
