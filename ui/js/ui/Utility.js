/*
 * The page object `util`: the settings store (`util.config`, kept across
 * restarts; `util.session`, for the window's life), the record formats kept in
 * it, and the small utilities every page uses. The bridge (init.js) extends
 * this object with its wrappers.
 *
 * Account data (password digests, the auto-login account, account lists,
 * recovery values) is never kept in the clear: those keys are stored sealed
 * by the launcher (util.protectText, a per-user key) and read back through a
 * cache that `util.config.ready` fills at start.
 *
 * The files loaded after this one add to the same object: RemoteContent.js
 * (`util.remote`), PageServices.js (`util.dom`), ServerItems.js
 * (`util.dom.server`), KuUtil.js (`kuUtil`), News.js (`util.dom.news`) and
 * GameFolders.js (`util.dom.getScanHome` ...).
 */
(function (window) {
  'use strict';
  var util = window.util = window.util || {};
  var $ = window.jQuery;

  function storage(kind) {
    try { return window[kind]; } catch (e) { return null; }
  }
  var local = storage('localStorage');
  var sess = storage('sessionStorage');

  // Work the page's first screen does not show: once the load event is over
  // (at once, in a task of its own, when it already is), so its requests do
  // not compete with what the first screen fetches.
  util.afterLoad = function (fn) {
    var run = function () { window.setTimeout(fn, 0); };
    if (window.document.readyState === 'complete') run();
    else window.addEventListener('load', run, { once: true });
  };

  // ---- logging -----------------------------------------------------------
  var LOG_COLOURS = ['blue', 'coral', 'red'];
  util.log = function (mix, level) {
    level = level || 0;
    if (level === 3) {
      var e = mix[0] || {};
      var title = mix[3] || 'Exception';
      util.$onError('Caught ' + title + '\n' + (e.name || 'Error') + ': ' + (e.message || e),
        mix[1] || '', mix[2] || 0, 0, e);
      return;
    }
    if (!window.DUMP_FE_LOG && !(window.top && window.top.DUMP_FE_LOG)) return;
    if (window.console) window.console.log('%c' + (typeof mix === 'string' ? mix : JSON.stringify(mix)),
      'color:' + (LOG_COLOURS[level] || 'blue'));
  };

  // ---- the store ---------------------------------------------------------
  // Keys whose values are account secrets: sealed on disk.
  var PROTECTED = [/^vrb\.accountHistory$/, /^vrb\.autoLoginAccount2?$/, /\.gameAccounts@/, /@[a-z]+\.gameAccounts$/,
                   /^RECOVERY_ACCOUNT$/, /^npc\.accountHistory$/, /ticket/i];
  var SEAL = 'qmseal1:';
  var clear = {};          // protected key -> clear value (this window)
  util.isProtectedKey = function (key) {
    for (var i = 0; i < PROTECTED.length; ++i) if (PROTECTED[i].test(key)) return true;
    return false;
  };

  function rawGet(key) { return local ? local.getItem(key) : null; }
  function rawSet(key, value) {
    if (!local) return;
    if (value === null || value === undefined) local.removeItem(key);
    else local.setItem(key, String(value));
  }

  function sealLater(key, value) {
    if (!util.protectText) { rawSet(key, null); return; }   // never write a secret in the clear
    util.protectText(String(value)).done(function (sealed) {
      if (clear[key] !== String(value)) return;               // a newer value is on its way
      if (typeof sealed === 'string' && sealed) rawSet(key, SEAL + sealed);
    });
  }

  // The top window's store, from a frame; null in the top window. The top
  // window outlives its layers and owns what they share: the signed-in
  // account, and the sealing and writing of account secrets (a layer that
  // stores an account and closes at once would otherwise get its seal back
  // in a closed frame, unable to write it).
  function topConfig() {
    try {
      var t = window.top;
      return t && t !== window && t.util && t.util.config && t.util.config.setSignInAccount ? t.util.config : null;
    } catch (e) { return null; }
  }

  var config = util.config = {
    get: function (key, def) {
      var v;
      if (util.isProtectedKey(key)) {
        v = Object.prototype.hasOwnProperty.call(clear, key) ? clear[key] : null;
      } else {
        v = rawGet(key);
      }
      return v === null || v === undefined ? def : v;
    },
    set: function (key, value) {
      if (util.isProtectedKey(key)) {
        var owner = topConfig();
        if (value === null || value === undefined) delete clear[key];
        else clear[key] = String(value);
        if (owner) owner.set(key, value);
        else if (value === null || value === undefined) rawSet(key, null);
        else sealLater(key, value);
        return;
      }
      rawSet(key, value);
    },
    remove: function (key) { config.set(key, null); },
    reset: function (type) {
      if (!local) return;
      var keys = [];
      for (var i = 0; i < local.length; ++i) keys.push(local.key(i));
      keys.forEach(function (k) { if (k.indexOf(type + '.') >= 0) config.remove(k); });
    }
  };

  // Reads the sealed values once per page; pages wait for it before reading
  // account data. Plain values left by an older release are sealed now.
  var readyPromise = null;
  config.ready = function () {
    if (readyPromise) return readyPromise;
    var d = $.Deferred();
    readyPromise = d.promise();
    var waits = [];
    if (local) {
      for (var i = 0; i < local.length; ++i) {
        var key = local.key(i);
        if (!util.isProtectedKey(key)) continue;
        (function (key, raw) {
          if (raw.indexOf(SEAL) !== 0) {           // an old clear value: take it and seal it
            clear[key] = raw;
            sealLater(key, raw);
            return;
          }
          var w = $.Deferred();
          waits.push(w);
          var open = util.unprotectText ? util.unprotectText(raw.slice(SEAL.length)) : $.Deferred().reject();
          open.done(function (text) {
            if (typeof text === 'string' && !Object.prototype.hasOwnProperty.call(clear, key)) clear[key] = text;
          }).always(function () { w.resolve(); });
        })(key, local.getItem(key));
      }
    }
    $.when.apply($, waits).always(function () { d.resolve(); });
    return readyPromise;
  };

  util.session = {
    get: function (key, def) {
      var v = sess ? sess.getItem(key) : null;
      return v === null ? def : v;
    },
    set: function (key, value) {
      if (!sess) return;
      if (value === null || value === undefined) sess.removeItem(key);
      else sess.setItem(key, String(value));
    },
    remove: function (key) { util.session.set(key, null); }
  };

  // ---- per-game values ---------------------------------------------------
  function gameKey(key, opt) { return (opt && opt.rem ? 'rem.game' : 'vrb.game') + key; }
  config.getGameKV = function (game, key, opt) {
    var text = config.get(gameKey(key, opt), '');
    var items = text ? text.split(',') : [];
    for (var i = 0; i < items.length; ++i) {
      var m = /^([^\[]+)\[(.*)\]$/.exec(items[i]);
      if (m && m[1] === game) return m[2];
    }
    return opt && opt.def !== undefined ? opt.def : '';
  };
  config.setGameKV = function (game, key, value, opt) {
    var items = config.get(gameKey(key, opt), '');
    items = items ? items.split(',') : [];
    var item = game + '[' + value + ']', done = false;
    for (var i = 0; i < items.length; ++i) {
      if (items[i].indexOf(game + '[') === 0) { items[i] = item; done = true; }
    }
    if (!done) items.push(item);
    config.set(gameKey(key, opt), items.join(','));
  };
  config.getGameDir = function (game) { return config.get(game + '.localInstallDir', ''); };
  config.setGameDir = function (game, dir) { config.set(game + '.localInstallDir', dir); };
  config.getGameFullHome = function () {
    var top = window.top || window;
    try {
      var shown = top.Game && top.Game.getCurrent && top.Game.getCurrent();
      var code = shown === 'kumini' ? 'kumini' : 'ku';
      var c = top.Launcher && top.Launcher.get && top.Launcher.get(code);
      if (c && c.gamePath) return c.gamePath;
    } catch (e) { /* fall through to the stored folder */ }
    var dir = config.getGameDir('ku');
    if (!dir) return '';
    var parts = dir.split('\\').filter(function (p) { return p !== ''; });
    var out = [];
    parts.forEach(function (p) {
      if (p === '...') { out.pop(); out.pop(); } else out.push(p);
    });
    return out.join('\\') + '\\';
  };

  // ---- login and account records -----------------------------------------
  config.setLoginType = function (data) {
    var t = config.get('vrb.loginType', '010').split('');
    var names = ['auto', 'save', 'agree'];
    names.forEach(function (n, i) { if (data && data[n] !== undefined) t[i] = data[n] ? '1' : '0'; });
    config.set('vrb.loginType', t.join(''));
    return { auto: t[0] === '1', save: t[1] === '1', agree: t[2] === '1' };
  };
  config.setAutoLoginAccount = function (account) { config.set('vrb.autoLoginAccount2', account || null); };
  config.getAutoLoginAccount = function () { return config.get('vrb.autoLoginAccount2', ''); };
  // The signed-in account holds the password digest: it lives only in the
  // top window's memory (the engine keeps session storage on disk), and
  // frames use the top window's.
  var signIn = '';
  if (!topConfig()) util.session.remove('vrb.signInAccount');
  config.setSignInAccount = function (account) {
    var t = topConfig();
    if (t) return t.setSignInAccount(account);
    signIn = account ? String(account) : '';
  };
  config.getSignInAccount = function () {
    var t = topConfig();
    return t ? t.getSignInAccount() : signIn;
  };

  function splitList(text) { return text ? text.split('|') : []; }
  config.getAccountRecord = function () { return splitList(config.get('vrb.accountHistory', '')); };
  config.addAccountRecord = function (text) {
    var uid = text.split(':')[0], digest = text.slice(uid.length + 1);
    var list = config.getAccountRecord(), old = '';
    list = list.filter(function (item) {
      if (item.split(':')[0] !== uid) return true;
      old = item.slice(uid.length + 1);
      return false;
    });
    list.unshift(uid + ':' + (digest || old));
    config.set('vrb.accountHistory', list.slice(0, 10).join('|'));
  };
  config.rmvAccountRecord = function (uid) {
    config.set('vrb.accountHistory', config.getAccountRecord().filter(function (i) {
      return i.split(':')[0] !== uid;
    }).join('|'));
  };
  config.addOldAccounts = function (users) {
    var seen = {}, out = [];
    (users || []).forEach(function (u) { if (!seen[u]) { seen[u] = 1; out.push(u + ':'); } });
    config.getAccountRecord().forEach(function (item) {
      var u = item.split(':')[0];
      if (!seen[u]) { seen[u] = 1; out.push(item); }
    });
    config.set('vrb.accountHistory', out.slice(0, 10).join('|'));
  };

  config.getServerRecord = function (game) { return splitList(config.get(game + '.serverHistory', '')); };
  config.addServerRecord = function (game, info, old) {
    function item(text) {
      if (!text) return '';
      var host = text.split(':')[0], name = text.split(';').slice(1).join(';');
      return host + ',' + util.unifyServerName(name);
    }
    var list = config.getServerRecord(game), it = item(info);
    if (old) {
      var o = item(old), at = list.indexOf(o);
      if (at >= 0) { if (it) list[at] = it; else list.splice(at, 1); }
    } else if (it) {
      list = list.filter(function (x) { return x !== it; });
      list.unshift(it);
    }
    config.set(game + '.serverHistory', list.slice(0, 5).join('|'));
  };
  util.unifyServerName = function (name) { return String(name || '').replace(/[【\[](荐|预约|新)[】\]]/g, '').trim(); };

  // serverList: groups { name, list }; a group without a name (the screens
  // pass the whole list as one) leaves each server to its own group field.
  config.updateServerRecord = function (game, serverList) {
    var servers = [];
    (serverList || []).forEach(function (g, gi) {
      (g.list || g.servers || []).forEach(function (s) {
        if (s && s.ip && s.name) servers.push({ group: String(g.name || s.group || ''), gi: gi, s: s });
      });
    });
    var users = function (s) { var n = Number(s.usernum !== undefined ? s.usernum : s.users); return isFinite(n) ? n : 0; };
    var map = {};
    servers.forEach(function (x) { map[util.unifyServerName(x.s.name)] = x.s.ip + ';' + x.s.name; });
    util.session.set(game + '.serverList', JSON.stringify(map));
    var history = config.getServerRecord(game), found = null, keep = [];
    history.forEach(function (h, i) {
      if (i >= 4) { keep.push(h); return; }
      var host = h.split(',')[0], name = h.split(',').slice(1).join(',');
      var match = null;
      servers.forEach(function (x) {
        if (!match && x.s.ip.split(':')[0] === host && util.unifyServerName(x.s.name) === name) match = x;
      });
      if (match) { keep.push(h); if (!found) found = match; }
    });
    config.set(game + '.serverHistory', keep.join('|'));
    if (found) { found.s.persist = 2; return { groupIndex: 0, server: found.s }; }
    if (!servers.length) return {};
    if (game !== 'kudno') {
      var pick = function (test, season) {
        var c = servers.filter(function (x) { return test(x.s) && ((x.group === '赛季服') === season); });
        var usable = c.filter(function (x) { return !(Number(x.s.status) === 5 && Number(x.s.extraText) === 2); });
        if (usable.length) c = usable;
        c.sort(function (a, b) { return users(a.s) - users(b.s); });
        return c[0];
      };
      var isNew = function (s) { return Number(s.recommendOrNew) === 2; };
      var isRec = function (s) { return Number(s.extraText) === 3; };
      var choice = pick(isNew, true) || pick(isNew, false) || pick(isRec, true) || pick(isRec, false);
      if (!choice) {
        var rec = servers.filter(function (x) { return x.group === '推荐新区'; });
        if (rec.length) choice = rec[Math.floor(Math.random() * rec.length)];
      }
      if (choice) { choice.s.persist = 0; return { groupIndex: 0, server: choice.s }; }
    }
    servers[0].s.persist = 0;
    return { groupIndex: 0, server: servers[0].s };
  };

  // ---- multi-client accounts --------------------------------------------
  function gaKey(uid, game) { return game + '.gameAccounts@' + uid; }
  config.getGameAccount = function (uid, game) {
    var text = config.get(gaKey(uid, game), '');
    var head = util.getHeadTag(text, true);
    return splitList(head[1]);
  };
  config.setGameAccount = function (uid, game, entries) {
    var head = util.getHeadTag(config.get(gaKey(uid, game), ''), true)[0];
    config.set(gaKey(uid, game), (head ? '[' + head + ']' : '') + entries.slice(0, 20).join('|'));
  };
  config.addGameAccount = function (uid, game, text, old) {
    var list = config.getGameAccount(uid, game);
    var at = old ? list.indexOf(old) : -1;
    if (at >= 0) list[at] = text; else list.unshift(text);
    config.setGameAccount(uid, game, list);
  };
  config.rmvGameAccount = function (uid, game, entries) {
    entries = [].concat(entries);
    config.setGameAccount(uid, game, config.getGameAccount(uid, game).filter(function (e) {
      return entries.indexOf(e) < 0;
    }));
  };
  config.checkAccountExist = function (uid, game, text) {
    var list = config.getGameAccount(uid, game);
    for (var i = 0; i < list.length; ++i) if (list[i].indexOf(text) === 0) return list[i];
    return null;
  };
  config.mendAccountList = function (hash, $list) {
    $list.each(function () {
      var $row = $(this), server = $row.attr('data-server');
      if (hash && server && !hash[server]) $row.addClass('outdate').attr('title', '服务器已经合服');
      else if (hash && server) $row.attr('data-addr', hash[server]);
    });
  };
  config.endStr = function (text, end) {
    text = String(text || '');
    return text.slice(-end.length) === end ? text : text + end;
  };

  // ---- error monitor -----------------------------------------------------
  util.$onError = function (message, url, line, col, error) {
    if (config.get('fe.HIDE_JS_ERR')) return;
    if (/^Uncaught TypeError: .*jQuery\d+/.test(message) || /jQuery\d+_\d+ is not a function/.test(message)) return;
    var detail = message + ' (' + url + ' [' + line + ',' + col + '])' + '\n    ' +
      ((error && error.stack) || '') + '\n' + util.session.get('vrb.GATHER_ID', '');
    var top = window.top || window, noDump = false;
    try { noDump = !!(top.util && top.util.config && top.util.config.get('fe.NO_DUMP_JS_ERR')); } catch (e) { /* */ }
    if (!noDump && util.dumpJSErr) util.dumpJSErr(String(url) + ':' + line, detail);
    if ((window.DUMP_FE_LOG || config.get('fe.PROMPT_JS_ERR')) && top.Model) {
      var $box = null;
      top.Model.alert('<h3>发生脚本错误！</h3><textarea class="js-err" readonly rows="6" style="width:100%"></textarea>', null, {
        asIs: true, okText: '关 闭',
        buttons: [['copy', '复 制']],
        // The detail goes to the clipboard from its own box (in the top
        // window's document, where the dialog is).
        oncopy: function () {
          var box = $box && $box[0];
          if (box) {
            box.focus();
            box.select();
            try { box.ownerDocument.execCommand('copy'); } catch (e) { /* the tip still shows */ }
          }
          top.Model.tip('错误信息已复制，请发给前端同学进行排查。');
          return true;
        },
        onshow: function ($d) { $box = $d.find('.js-err').val(detail); }
      });
    }
  };
  // The script faults of the page: uncaught ones, and those thrown inside a
  // deferred's callback, which jQuery catches (the deferred is rejected) and
  // would only warn about on the console.
  var SCRIPT_FAULT = /^(EvalError|InternalError|RangeError|ReferenceError|SyntaxError|TypeError|URIError)$/;
  util.$onDeferredError = function (error) {
    if (!error || !SCRIPT_FAULT.test(error.name)) return;
    var at = /\(?((?:https?|file):\/\/[^\s)]+?):(\d+):(\d+)\)?\s*$/m.exec(String(error.stack || '').split('\n').slice(1).join('\n'));
    util.$onError('Uncaught (in a deferred callback) ' + error.name + ': ' + error.message,
                  at ? at[1] : window.location.href, at ? Number(at[2]) : 0, at ? Number(at[3]) : 0, error);
  };
  util.monitorJsErr = function () {
    window.onerror = function (message, url, line, col, error) {
      util.$onError(String(message), url, line, col, error);
    };
    if ($ && $.Deferred) $.Deferred.exceptionHook = function (error) { util.$onDeferredError(error); };
  };

  // ---- text and numbers --------------------------------------------------
  // Year, month (1 to 12) and day of a bulletin list's date: a time
  // (seconds or milliseconds) or a text "yyyy-mm-dd" (any separators); null
  // when it is neither.
  util.dateParts = function (value) {
    var m = /^(\d{4})\D+(\d{1,2})\D+(\d{1,2})/.exec(String(value));
    if (m) return { year: +m[1], month: +m[2], date: +m[3] };
    var n = Number(value);
    if (!isFinite(n) || n <= 0) return null;
    var d = new Date(n < 1e12 ? n * 1000 : n);
    return { year: d.getFullYear(), month: d.getMonth() + 1, date: d.getDate() };
  };

  util.format = function (template, params) {
    if (arguments.length > 2 || typeof params !== 'object' || params === null)
      params = Array.prototype.slice.call(arguments, 1);
    function val(key) {
      var v = params[key];
      if (typeof v === 'function') v = v(key);
      return v === undefined || v === null ? '' : v;
    }
    return String(template)
      .replace(/#if\{(\w+)\}([\s\S]*?)#endif/g, function (_, key, body) { return val(key) ? body : ''; })
      .replace(/#?\{(\w+)\}/g, function (_, key) { return val(key); });
  };
  util.escape = function (text) {
    return String(text === undefined || text === null ? '' : text).replace(/[&<>"']/g, function (c) {
      return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
    });
  };
  util.currying = function (fn) {
    var args = Array.prototype.slice.call(arguments, 1);
    return function () { return fn.apply(this, args.concat(Array.prototype.slice.call(arguments))); };
  };
  util.PascalCase = function (text) { text = String(text || ''); return text.charAt(0).toUpperCase() + text.slice(1); };
  window.jsonString = util.jsonString = function (text) { return String(text).replace(/\\/g, '\\\\').replace(/"/g, '\\"'); };
  util.isSameDate = function (a, b) {
    a = new Date(a); b = new Date(b);
    return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
  };
  window.getData = util.getData = function (obj, path) {
    var parts = String(path).split('.');
    for (var i = 0; i < parts.length; ++i) {
      if (obj === undefined || obj === null) return undefined;
      obj = obj[parts[i]];
    }
    return obj;
  };
  window.getQueryStringByName = util.getQueryStringByName = function (name, search) {
    search = search === undefined ? window.location.search : search;
    var m = new RegExp('[?&]' + name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '=([^&#]*)').exec(search);
    if (!m) return '';
    try { return decodeURIComponent(m[1].replace(/\+/g, ' ')); } catch (e) { return m[1]; }
  };
  util.getUrlWithTimeCache = function (url) {
    return url + (url.indexOf('?') >= 0 ? '&' : '?') + 't=' + Math.floor(Date.now() / 300000);
  };
  util.changeConversion = function (size) {
    size = Number(size) || 0;
    if (size >= 1048576) return (size / 1024 / 1024).toFixed(2) + 'G';
    if (size > 1024) return (size / 1024).toFixed(2) + 'M';
    return size.toFixed(2) + 'K';
  };
  util.normalize = function (path) {
    var parts = String(path || '').replace(/\//g, '\\').split('\\'), out = [];
    parts.forEach(function (p, i) {
      if (p === '' && i > 0) return;
      if (p === '.') return;
      if (p === '..') { if (out.length > 1) out.pop(); return; }
      out.push(p);
    });
    return out.join('\\') + '\\';
  };
  util.unifyPath = function (dir) {
    dir = String(dir || '');
    return /\\$/.test(dir) ? dir : dir + '\\';
  };
  util.getHeadTag = function (text, separate) {
    var m = /^\[([A-Za-z0-9,]*)\]/.exec(String(text || ''));
    if (!separate) return m ? m[1] : '';
    return m ? [m[1], text.slice(m[0].length)] : ['', String(text || '')];
  };

  // Driver dates: yyyymmddHHMMSS.ffffff followed by the offset from UTC in
  // minutes with its sign ("+480" is China time, "-300" five hours west).
  util.parseCustomDate = function (text) {
    var m = /^(\d{4})(\d{2})(\d{2})(\d{2})(\d{2})(\d{2})\.(\d{6})([+-])(\d{3})$/.exec(String(text || ''));
    if (!m) return null;
    var utc = Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6], Math.floor(+m[7] / 1000));
    var offset = (+m[9]) * (m[8] === '-' ? -1 : 1);
    return new Date(utc - offset * 60000);
  };

  // ---- requests ----------------------------------------------------------
  util.ajax = function (url, onsuccess, onfailure, options) {
    options = options || {};
    var left = options.retry || 1, d = $.Deferred();
    function attempt() {
      --left;
      $.ajax($.extend({ url: url, type: 'GET', timeout: 3000, dataType: 'jsonp' }, options.ajax || {}, {
        type: options.type || 'GET', timeout: options.timeout || 3000, dataType: options.dataType || 'jsonp',
        data: options.data
      })).done(function (answer) {
        if (onsuccess) onsuccess(answer);
        d.resolve(answer);
      }).fail(function (xhr, status) {
        if (left > 0) return attempt();
        if (onfailure) onfailure(xhr, status);
        d.resolve();
      });
    }
    attempt();
    return d.promise();
  };

  // ---- guards and migration ---------------------------------------------
  // The exit guard of an updating game. opt.revert is the link that asked
  // to leave the update (the slimming undo): once the player agrees, the
  // updater is ended and that link runs in place of the exit.
  util.checkUpdating = function (game, opt) {
    var top = window.top || window, revert = opt && typeof opt.revert === 'function' ? opt.revert : null;
    var c = top.Launcher && top.Launcher.get && top.Launcher.get(game);
    if (!c || !c.flags || c.flags.updating !== 1) return false;
    var name = (top.VRB_GAME_MAP && top.VRB_GAME_MAP[game] || {}).name || game;
    if (c.flags.installing) {
      top.Model.alert('正在安装或修复' + name + '，现在退出会影响客户端完整性，请等待安装或修复完成后再试！');
      return true;
    }
    var applying = function () {
      var apply = c.flags.patchInfo && c.flags.patchInfo.apply;
      if (!(c.flags.updating === 1 && apply > 0 && apply < 100)) return false;
      top.Model.alert('正在安装' + util.escape(name) + '游戏补丁，现在退出会影响' + util.escape(name) + '完整性，<b class="RED">可能导致资源损坏无法启动</b>，请等待更新完成后再试！');
      return true;
    };
    if (applying()) return true;
    // Ends the updater; for a revert the controller leaves its update too,
    // so that the revert's repair is not refused as "updating".
    var leave = function () {
      var kill = c.obj && c.obj.killUpdater ? c.obj.killUpdater() : null;
      if (top.Gather) top.Gather.addOne('quitInUpdate=1');
      if (revert && c.reset) c.reset();
      return kill && kill.always ? kill : $.Deferred().resolve().promise();
    };
    if (config.getGameKV(game, 'UpdateExit', { rem: true }) === '1' || util.session.get(game + '.quitInUpdate')) {
      leave();
      return false;
    }
    var faq = !!(top.Game && top.Game.hasFaq && top.Game.hasFaq(game));
    top.Model.prompt(util.escape(name) + '游戏正在更新，您确定要现在退出吗？（退出可能导致进度重置）', function () {
      // The update may have begun applying its patch while the question was open.
      if (applying()) return;
      util.session.set(game + '.quitInUpdate', 1);
      var ended = leave();
      if (revert) ended.always(function () { revert(); });
      else if (top.uiEvents && top.uiEvents.exit) top.uiEvents.exit();
    }, null, {
      okText: '退出', remember: true,
      onremember: function (v, type) { if (type === 'ok') config.setGameKV(game, 'UpdateExit', 1, { rem: true }); },
      buttons: faq ? [['faq', '更新帮助']] : [],
      onfaq: function () { if (top.LayerManager) top.LayerManager.show('../' + game + 'html/faq.html'); }
    });
    return true;
  };

  util.renewCfg = function () {
    function move(from, to, map) {
      var v = config.get(from);
      if (v === undefined || v === null) return;
      if (to) config.set(to, map ? map(v) : v);
      config.remove(from);
    }
    config.remove('zq.addShouYouTip');
    if (config.getGameKV('zq', 'SkipCGTip') === '1' && window.VRB_GAME_MAP && VRB_GAME_MAP.zq)
      VRB_GAME_MAP.zq.skipCG = 1;
    move('vrb.ignoreMultiLaunchWarn', 'rem.skipMultiLaunchWarn');
    move('vrb.skipExitTip', 'rem.skipExitTip');
    move('vrb.gameUpdateExit', 'rem.gameUpdateExit');
    // Account data is sealed in the store: it reads once the store is open.
    config.ready().done(function () { move('npc.accountHistory', 'vrb.accountHistory'); });
    var qudao = config.get('bq.showQudaoTip');
    if (qudao !== undefined && qudao !== null) { config.setGameKV('bq', 'SkipQudaoTip', qudao, { rem: true }); config.remove('bq.showQudaoTip'); }
    var auto = config.get('vrb.autoLoginType');
    if (auto !== undefined && auto !== null) {
      if (auto === '2') config.set('vrb.preference', config.get('vrb.preference', '') + 'loginScheme<1>');
      else config.set('vrb.loginType', auto + '1');
      config.remove('vrb.autoLoginType');
    }
    move('vrb.lastExitLocation', 'vrb.lastExitGame', function (v) {
      var m = /([a-z]+)html[\\\/]/.exec(v);
      return m ? m[1] : '';
    });
    move('vrb.scanGame', 'vrb.scannedGame', function (v) { return '[' + v + ']'; });
    var guide2 = config.get('vrb.showUserGuide2');
    if (guide2 !== undefined && guide2 !== null) {
      var first = String(config.get('vrb.showUserGuide', '')).split(',')[0] || '';
      config.set('vrb.showUserGuide', first + ',' + guide2);
      config.remove('vrb.showUserGuide2');
    }
    var per = { lastHomeValid: 'LastHome', initHomeValid: 'InitHome', showSkipCGTip: 'SkipCGTip', showQuestionnaire: 'Questionnaire' };
    Object.keys(window.VRB_GAME_MAP || {}).concat(['zq', 'bq']).forEach(function (code) {
      Object.keys(per).forEach(function (old) {
        var v = config.get(code + '.' + old);
        if (v === undefined || v === null) return;
        config.setGameKV(code, per[old], /Valid$/.test(old) ? 1 : v);
        config.remove(code + '.' + old);
      });
    });
  };

  // The publisher's guide to the system-encoding problem.
  util.HELP_ENCODING_URL = 'https://www.quill-marsh.example/help/encoding.html';
  util.detectCrash = function (game) {
    if (util.session.get('vrb.hasDetectCrashDanger')) return;
    util.session.set('vrb.hasDetectCrashDanger', 1);
    var obj = window[game];
    if (!obj || !obj.isSystemEncodingUtf8) return;
    obj.isSystemEncodingUtf8().done(function (yes) {
      if (!yes || !window.Model) return;
      window.Model.alert('检测到系统区域设置启用了 UTF-8 编码，可能导致游戏崩溃。', function () {
        if (util.shellExecute) util.shellExecute('open', util.HELP_ENCODING_URL || '', '', '');
        return true;
      }, { okText: '查看教程', closeTimer: 5, noClose: true });
    });
  };

  // The publisher's applications offered with the main game (the install
  // page's boxes): each one's installer, shipped in the game's "software"
  // folder, and its name.
  util.OPTIONAL_APPS = {
    veloxa: { file: 'VeloxaSetup.exe', name: 'Veloxa网络加速器' },
    toolbox: { file: 'WcxToolboxSetup.exe', name: '雾川行工具箱' }
  };
  // Starts the installers of the chosen applications from the installed
  // game's folder; one that cannot be started is left to the player.
  util.runInstaller = function (list, path) {
    var apps = util.OPTIONAL_APPS, dir = util.unifyPath(path) + 'software\\';
    ($.isArray(list) ? list : []).forEach(function (code) {
      var app = Object.prototype.hasOwnProperty.call(apps, code) ? apps[code] : null;
      if (!app || !util.shellExecute) return;
      var failed = function () {
        if (window.Model) window.Model.alert(util.escape('很抱歉，' + app.name + '安装失败！请手动安装。'));
      };
      util.shellExecute('open', dir + app.file, '', dir)
        .then(function (ok) { if (ok !== true) failed(); }, failed);
    });
  };
})(window);
