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
        if (value === null || value === undefined) {
          delete clear[key];
          rawSet(key, null);
        } else {
          clear[key] = String(value);
          sealLater(key, value);
        }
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
  function topConfig() {
    try {
      var t = window.top;
      return t !== window && t.util && t.util.config && t.util.config.setSignInAccount ? t.util.config : null;
    } catch (e) { return null; }
  }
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

  config.updateServerRecord = function (game, serverList) {
    var servers = [];
    (serverList || []).forEach(function (g, gi) {
      (g.list || g.servers || []).forEach(function (s) { if (s && s.ip && s.name) servers.push({ g: g, gi: gi, s: s }); });
    });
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
        var c = servers.filter(function (x) { return test(x.s) && ((x.g.name === '赛季服') === season); });
        var usable = c.filter(function (x) { return !(x.s.status === 5 && x.s.extraText === 2); });
        if (usable.length) c = usable;
        c.sort(function (a, b) { return (a.s.users || 0) - (b.s.users || 0); });
        return c[0];
      };
      var isNew = function (s) { return s.recommendOrNew === 2; };
      var isRec = function (s) { return s.extraText === 3; };
      var choice = pick(isNew, true) || pick(isNew, false) || pick(isRec, true) || pick(isRec, false);
      if (!choice) {
        var rec = servers.filter(function (x) { return x.g.name === '推荐新区'; });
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
      top.Model.alert('<h3>发生脚本错误！</h3><textarea class="js-err" readonly rows="6" style="width:100%"></textarea>', null, {
        asIs: true, okText: '关 闭',
        buttons: [['copy', '复 制']],
        oncopy: function () { top.Model.tip('错误信息已复制，请发给前端同学进行排查。'); return true; },
        onshow: function ($d) { $d.find('.js-err').val(detail); }
      });
    }
  };
  util.monitorJsErr = function () {
    window.onerror = function (message, url, line, col, error) {
      util.$onError(String(message), url, line, col, error);
    };
  };

  // ---- text and numbers --------------------------------------------------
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
  // ---- remote content ------------------------------------------------------
  // Everything the publisher's servers send as markup or style (news
  // fragments, notices, messages, patch lists, the remote main page) passes
  // this one allow-list before any of it reaches a page:
  // - markup is parsed inertly and only the elements and attributes below
  //   are kept: no data-* (the pages' own handlers bind data attributes), no
  //   id or name, no inline style, no forms, frames, image maps or media
  //   besides pictures; links only http(s) (the outside-address rule of the
  //   page services), pictures only from the service hosts the launcher
  //   routes itself (any other name would be looked up and fetched);
  // - style sheets are read by the engine's own parser and only style rules
  //   (also inside @media and @supports) survive, each selector placed under
  //   the element the sheet is for, each declaration without custom
  //   properties and with only known functions, url()s on the service hosts.
  // Inserted remote content sits inside an element marked "data-remote";
  // the pages' delegated handlers ignore events from inside it
  // (`util.remote.inside`).
  var remote = util.remote = (function () {
    var MEDIA_HOST = /^https:\/\/(www|cdn|fz)\.quill-marsh\.example(\/|$)/i;
    var TAGS = ['a', 'abbr', 'b', 'big', 'blockquote', 'br', 'caption', 'center', 'cite', 'code', 'col', 'colgroup',
                'dd', 'del', 'dfn', 'div', 'dl', 'dt', 'em', 'figcaption', 'figure', 'font', 'h1', 'h2', 'h3', 'h4',
                'h5', 'h6', 'hr', 'i', 'img', 'ins', 'kbd', 'li', 'mark', 'ol', 'p', 'pre', 'q', 's', 'small', 'span',
                'strike', 'strong', 'sub', 'sup', 'table', 'tbody', 'td', 'tfoot', 'th', 'thead', 'time', 'tr', 'tt',
                'u', 'ul'];
    var ATTRS = ['href', 'src', 'alt', 'title', 'class', 'width', 'height', 'colspan', 'rowspan', 'align', 'valign',
                 'dir', 'lang', 'start', 'reversed', 'scope', 'color', 'size'];
    // A link the system browser may open (http or https; "//" gets "http:").
    function link(href) {
      var a = $.trim(String(href === undefined || href === null ? '' : href));
      if (a.indexOf('//') === 0) a = 'http:' + a;
      return /^https?:\/\/[^\s\/"'<>\\][^\s"'<>\\]*$/i.test(a) && !/[\x00-\x1f]/.test(a) ? a : '';
    }
    // A picture the page may load: https on the service hosts only.
    function media(url) {
      url = link(url);
      return MEDIA_HOST.test(url) ? url : '';
    }
    var purifier = null;
    function purify() {
      if (purifier || !window.DOMPurify) return purifier;
      purifier = window.DOMPurify(window);      // an instance of our own: its hooks touch no one else's
      purifier.addHook('uponSanitizeAttribute', function (node, data) {
        if (data.attrName === 'href') {
          data.attrValue = node.nodeName === 'A' ? link(data.attrValue) : '';
          data.keepAttr = !!data.attrValue;
        } else if (data.attrName === 'src') {
          data.attrValue = node.nodeName === 'IMG' ? media(data.attrValue) : '';
          data.keepAttr = !!data.attrValue;
        }
        data.forceKeepAttr = undefined;
      });
      purifier.addHook('afterSanitizeAttributes', function (node) {
        // A picture whose source was refused is no picture at all.
        if (node.nodeName === 'IMG' && !node.getAttribute('src')) node.setAttribute('data-qm-drop', '');
      });
      return purifier;
    }
    var CONFIG = { ALLOWED_TAGS: TAGS, ALLOWED_ATTR: ATTRS, ALLOW_DATA_ATTR: false, ALLOW_ARIA_ATTR: false,
                   ALLOW_UNKNOWN_PROTOCOLS: false, ALLOW_SELF_CLOSE_IN_ATTR: false, SAFE_FOR_TEMPLATES: false,
                   WHOLE_DOCUMENT: false, RETURN_DOM_FRAGMENT: true, KEEP_CONTENT: true };
    // Remote markup -> a detached fragment of an inert document holding only
    // allowed markup. "<script" becomes "<template" first (the publisher's
    // pages always came so), and a template's content is dropped whole.
    function fragment(html) {
      html = String(html === undefined || html === null ? '' : html)
        .replace(/<script/gi, '<template').replace(/<\/script/gi, '</template');
      var p = purify(), frag;
      if (p) {
        frag = p.sanitize(html, CONFIG);
        [].forEach.call(frag.querySelectorAll('[data-qm-drop]'), function (n) { n.parentNode.removeChild(n); });
        return frag;
      }
      // Without the sanitiser only the text is kept.
      var doc = new window.DOMParser().parseFromString(html, 'text/html');
      frag = doc.createDocumentFragment();
      frag.appendChild(doc.createTextNode(doc.body ? doc.body.textContent : ''));
      return frag;
    }
    // The same as markup (for a page that cleans it again).
    function html(text) {
      var frag = fragment(text);
      var box = frag.ownerDocument.createElement('div');
      box.appendChild(frag);
      return box.innerHTML;
    }
    // An inert document of cleaned markup, to look things up in.
    function doc(text) {
      var d = new window.DOMParser().parseFromString('<!DOCTYPE html><body></body>', 'text/html');
      d.body.appendChild(d.importNode(fragment(text), true));
      return d;
    }
    // An inert document of the raw markup: for reading values only (never
    // inserted).
    function raw(text) { return new window.DOMParser().parseFromString(String(text || ''), 'text/html'); }
    // Marks a page element as the holder of remote content and returns it.
    function mark($box) { return $($box).attr('data-remote', ''); }
    function inside(el) { return !!(el && el.nodeType === 1 && el.closest && el.closest('[data-remote]')); }
    // Adds cleaned remote markup (text or a clean fragment) to a marked box.
    function put($box, content) {
      $box = mark($box);
      var frag = typeof content === 'string' ? fragment(content) : content;
      $box.append(document.importNode(frag, true));
      return $box;
    }

    // ---- style ----
    // Functions a kept value may use; anything else (var(), image-set(),
    // element(), paint(), attr() ...) drops the declaration.
    var FUNCS = ['url', 'rgb', 'rgba', 'hsl', 'hsla', 'hwb', 'calc', 'min', 'max', 'clamp', 'linear-gradient',
                 'radial-gradient', 'conic-gradient', 'repeating-linear-gradient', 'repeating-radial-gradient',
                 'repeating-conic-gradient', 'translate', 'translatex', 'translatey', 'translate3d', 'rotate',
                 'rotatex', 'rotatey', 'rotatez', 'rotate3d', 'scale', 'scalex', 'scaley', 'scale3d', 'skew', 'skewx',
                 'skewy', 'matrix', 'matrix3d', 'perspective', 'cubic-bezier', 'steps', 'blur', 'brightness',
                 'contrast', 'drop-shadow', 'grayscale', 'hue-rotate', 'invert', 'opacity', 'saturate', 'sepia',
                 'counter', 'counters', 'rect', 'inset', 'circle', 'ellipse', 'polygon'];
    function goodValue(value) {
      var re = /([a-z-]+)\(/gi, m;
      while ((m = re.exec(value))) if (FUNCS.indexOf(m[1].toLowerCase()) < 0) return false;
      // Every url() names a picture on the service hosts.
      var urls = /url\(\s*("(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|[^)]*)\s*\)/gi, u;
      while ((u = urls.exec(value))) {
        var a = u[1];
        if (/^["']/.test(a)) a = a.slice(1, -1).replace(/\\(.)/g, '$1');
        if (!media(a)) return false;
      }
      // A bare string outside url() could name a resource in some values.
      return value.replace(urls, '').indexOf('\\') < 0;
    }
    // The selectors of a list, split at the commas outside brackets and strings.
    function selectors(text) {
      var out = [], depth = 0, quote = '', start = 0;
      for (var i = 0; i < text.length; ++i) {
        var c = text.charAt(i);
        if (quote) { if (c === '\\') ++i; else if (c === quote) quote = ''; continue; }
        if (c === '\\') { ++i; continue; }
        if (c === '"' || c === "'") quote = c;
        else if (c === '(' || c === '[') ++depth;
        else if (c === ')' || c === ']') --depth;
        else if (c === ',' && depth === 0) { out.push(text.slice(start, i)); start = i + 1; }
      }
      out.push(text.slice(start));
      return out.map($.trim).filter(Boolean);
    }
    function styleRule(rule, scope) {
      var body = [];
      for (var i = 0; i < rule.style.length; ++i) {
        var name = rule.style[i];
        if (name.indexOf('--') === 0) continue;
        var value = rule.style.getPropertyValue(name);
        if (!goodValue(value)) continue;
        body.push(name + ':' + value + (rule.style.getPropertyPriority(name) ? ' !important' : ''));
      }
      if (!body.length) return '';
      var sel = selectors(rule.selectorText).map(function (s) { return scope + ' ' + s; }).join(', ');
      return sel + '{' + body.join(';') + '}';
    }
    // The kept rules of a list, each as text.
    function rules(list, scope) {
      var out = [];
      [].forEach.call(list, function (rule) {
        var t = '', inner;
        if (rule.type === 1) t = styleRule(rule, scope);                                     // style
        else if (rule.type === 4 && rule.media) {                                           // @media
          inner = rules(rule.cssRules, scope);
          if (inner.length) t = '@media ' + rule.media.mediaText + '{' + inner.join(' ') + '}';
        } else if (rule.type === 12 && rule.conditionText !== undefined) {                  // @supports
          inner = rules(rule.cssRules, scope);
          if (inner.length) t = '@supports ' + rule.conditionText + '{' + inner.join(' ') + '}';
        }
        // @import, @font-face, @keyframes, @property, @layer, @page ... are dropped:
        // they fetch, or reach beyond the element the sheet is for.
        if (t) out.push(t);
      });
      return out;
    }
    // A remote style sheet made safe for the element `scope` (a selector of
    // the page's own markup) and what it holds: the text of the kept rules.
    // Every kept rule is checked again by the engine; one it cannot read, or
    // one that is no longer under the scope, is dropped.
    function css(text, scope) {
      if (!scope || typeof window.CSSStyleSheet !== 'function') return '';
      var sheet = new window.CSSStyleSheet();
      try { sheet.replaceSync(String(text || '')); } catch (e) { return ''; }
      var kept = new window.CSSStyleSheet(), out = [];
      rules(sheet.cssRules, scope).forEach(function (r) {
        try { kept.insertRule(r, kept.cssRules.length); out.push(r); } catch (e) { /* dropped */ }
      });
      return out.join('\n');
    }
    return { link: link, media: media, fragment: fragment, html: html, doc: doc, raw: raw, mark: mark,
             inside: inside, put: put, css: css, MEDIA_HOST: MEDIA_HOST, TAGS: TAGS, ATTRS: ATTRS };
  })();
  // Outside HTML (notices, messages) goes through the allow-list above.
  util.sanitize = function (html) { return remote.html(html); };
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
  util.checkUpdating = function (game) {
    var top = window.top || window;
    var c = top.Launcher && top.Launcher.get && top.Launcher.get(game);
    if (!c || !c.flags || c.flags.updating !== 1) return false;
    var name = (top.VRB_GAME_MAP && top.VRB_GAME_MAP[game] || {}).name || game;
    if (c.flags.installing) {
      top.Model.alert('正在安装或修复' + name + '，现在退出会影响客户端完整性，请等待安装或修复完成后再试！');
      return true;
    }
    var apply = c.flags.patchInfo && c.flags.patchInfo.apply;
    if (apply > 0 && apply < 100) {
      top.Model.alert('正在安装' + name + '游戏补丁，现在退出会影响' + name + '完整性，<b class="RED">可能导致资源损坏无法启动</b>，请等待更新完成后再试！');
      return true;
    }
    if (config.getGameKV(game, 'UpdateExit', { rem: true }) === '1' || util.session.get(game + '.quitInUpdate')) {
      if (c.obj && c.obj.killUpdater) c.obj.killUpdater();
      if (top.Gather) top.Gather.addOne('quitInUpdate=1');
      return false;
    }
    top.Model.prompt(name + '游戏正在更新，您确定要现在退出吗？（退出可能导致进度重置）', function () {
      util.session.set(game + '.quitInUpdate', 1);
      if (c.obj && c.obj.killUpdater) c.obj.killUpdater();
      if (top.Gather) top.Gather.addOne('quitInUpdate=1');
      if (top.uiEvents && top.uiEvents.exit) top.uiEvents.exit();
    }, null, {
      okText: '退出', remember: true,
      onremember: function () { config.setGameKV(game, 'UpdateExit', 1, { rem: true }); }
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
    move('npc.accountHistory', 'vrb.accountHistory');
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

  util.runInstaller = function (list, path) {
    var apps = util.OPTIONAL_APPS || {};
    (list || []).forEach(function (code) {
      var app = apps[code];
      if (!app || !util.shellExecute) return;
      util.shellExecute('open', util.unifyPath(path) + 'software\\' + app.file, '', '').done(function (ok) {
        if (!ok && window.Model) window.Model.alert('很抱歉，' + app.name + '安装失败！请手动安装。');
      });
    });
  };
})(window);

/*
 * Page services of `util.dom`: the JavaScript hot patch and the work waiting
 * for it, the launcher's own update check, tips, links and input, what
 * follows a game start, the repair confirmation and the driver check, the
 * network and crash tools, the QR and agreement boxes and the page-position
 * statistics. Every text that comes from outside goes in as text; links leave
 * for the system browser only as http or https addresses.
 */
(function (window) {
  'use strict';
  var util = window.util;
  var $ = window.jQuery;
  if (!$) return;
  var dom = util.dom = util.dom || {};
  var top = (function () { try { return window.top.util ? window.top : window; } catch (e) { return window; } })();

  // Page timers of these services go through this clock so page tests can
  // move time on.
  var clock = dom.clock = dom.clock || {
    set: function (fn, ms) { return window.setTimeout(fn, ms); },
    clear: function (t) { if (t) window.clearTimeout(t); },
    now: function () { return Date.now(); }
  };

  var PATCH_POLL = 100, PATCH_LIMIT = 20;
  var VRB_RETRY = 10000, VRB_AUTO_APPLY = 5000;
  var LAUNCH_DELAY = 1000, EXIT_TIP_DELAY = 1000;
  var DRIVER_OLD = 180 * 24 * 3600 * 1000, SNAP_TIP_EVERY = 30 * 24 * 3600 * 1000;
  var PREFERENCE_DEFAULT = dom.PREFERENCE_DEFAULT = 'loginScheme<1>exitOnLaunch<1>';
  var CACHE_PATCH = /^http:\/\/quill-marsh-cache\/hotpatch\/\d+\.js$/;

  function cfg() { return util.config; }
  function sess() { return util.session; }
  function M() { return top.Model || window.Model; }
  function gather(key, detail) { var G = top.Gather || window.Gather; if (G) G.addOne(key, detail); }
  function ctl(code) { return top.Launcher && top.Launcher.get ? top.Launcher.get(code) : null; }
  function gameInfo(code) { return (top.VRB_GAME_MAP || window.VRB_GAME_MAP || {})[code] || {}; }
  function gameName(code) { return gameInfo(code).name || code; }
  function resolved(v) { return $.Deferred().resolve(v).promise(); }
  function preference() { return String(cfg().get('vrb.preference', PREFERENCE_DEFAULT) || ''); }
  function apiUrl(name) {
    var list = (top.API_LIST || window.API_LIST || {})[name] || [];
    return (top.DUMP_FE_LOG && list[1]) ? list[1] : list[0];
  }
  // An address for the system browser: "//" gets "http:"; only http and
  // https ever leave.
  // Every page service uses this one rule (news links and banners, server
  // and patch-list pages, tips).
  function outsideAddress(href) { return util.remote.link(href); }
  function openOutside(href) {
    var a = outsideAddress(href);
    if (!a || !util.shellExecute) return false;
    util.shellExecute('open', a, '', '');
    return true;
  }
  dom.outsideAddress = outsideAddress;
  dom.openOutside = openOutside;
  // The small lookups the other page-service blocks of this file share.
  dom.$kit = { cfg: cfg, sess: sess, M: M, gather: gather, ctl: ctl, gameInfo: gameInfo, apiUrl: apiUrl };

  // ---- the JavaScript hot patch -------------------------------------------
  // The launcher checks the patch's signature before it answers an address;
  // the page loads only such an answer of this run, in the cache folder form.
  // Addresses found in page storage are never loaded.
  var patchDefer = $.Deferred();
  var patchStarted = false;
  dom.patchPromise = patchDefer.promise();
  function vettedPatch(addr) { return addr === 'no patch' || CACHE_PATCH.test(String(addr || '')); }
  function usePatch(addr) {
    if (patchDefer.state() !== 'pending') return;
    if (!vettedPatch(addr)) {
      util.log('hot patch address refused: ' + addr, 2);
      addr = 'no patch';
    }
    dom.hotPatchUrl = addr;
    sess().set('vrb.hotPatchJSUrl', addr);
    if (addr === 'no patch') { patchDefer.resolve(); return; }
    dom.addScript(addr, function () { patchDefer.resolve(); });
  }
  dom.hotPatch = function () {
    if (patchStarted) return dom.patchPromise;
    patchStarted = true;
    var known;
    try { known = top !== window && top.util.dom && top.util.dom.hotPatchUrl; } catch (e) { known = null; }
    if (known) { usePatch(known); return dom.patchPromise; }
    if (!util.getHotPatch) return dom.patchPromise;
    var ask = function () {
      util.getHotPatch().then(function (addr) {
        if (typeof addr === 'string' && addr) {
          util.log('GetHotPatch: ' + addr);
          usePatch(addr);
        } else clock.set(ask, PATCH_POLL);
      }, function () { clock.set(ask, PATCH_POLL); });
    };
    ask();
    return dom.patchPromise;
  };
  // Runs action once: when the patch is in or after limitSeconds (20 by
  // default), whichever comes first.
  dom.doOnPatch = function (action, limitSeconds) {
    var done = false, timer = null;
    var run = function () {
      if (done) return;
      done = true;
      clock.clear(timer);
      action();
    };
    timer = clock.set(run, (limitSeconds === undefined || limitSeconds === null ? PATCH_LIMIT : limitSeconds) * 1000);
    patchDefer.done(run);
  };
  dom.addScript = function (url, onLoad) {
    var s = document.createElement('script');
    var fired = false;
    var end = function () { if (fired) return; fired = true; if (onLoad) onLoad(); };
    s.onload = end;
    s.onerror = function () { util.log('script failed to load: ' + url, 2); end(); };
    s.src = url;
    (document.head || document.documentElement).appendChild(s);
    return s;
  };

  // ---- the launcher's own update -----------------------------------------
  // The busy game's flags, or 0 when no game does anything that a restart
  // would break.
  dom.holdVrbUpdate = function () {
    var L = top.Launcher;
    if (!L || !L.get) return 0;
    if (cfg().get('kumini.isKuminiUpdate') || cfg().get('kudno.isKudnoUpdate')) return { upgrading: 1 };
    var codes = top.Game && top.Game.getInstalled ? top.Game.getInstalled() : Object.keys(top.VRB_GAME_MAP || {});
    for (var i = 0; i < codes.length; ++i) {
      var c = L.get(codes[i]);
      if (!c || !c.flags) continue;
      var f = c.flags;
      var home = codes[i] === 'kutev' ? !!(L.get('ku') && L.get('ku').gamePath) : !!c.gamePath;
      if (f.installing || f.defragging || f.repairing) return f;
      if (home && (f.updating === 1 || (f.updating === 0 && c.patchAsked))) return f;
    }
    var pastLogin = !!(cfg().getSignInAccount() || cfg().getAutoLoginAccount());
    if (!pastLogin && top.LayerManager && top.LayerManager.all) {
      pastLogin = top.LayerManager.all().some(function (l) { return /login\.html.*[?&]skip=/.test(String(l.src)); });
    }
    if (pastLogin && top.Game && top.Game.getCurrent) {
      var shown = L.get(top.Game.getCurrent());
      if (shown && shown.gamePath && shown.flags && shown.flags.updating === 0) return shown.flags;
    }
    return 0;
  };
  function whenIdle(fn) {
    var check = function () {
      if (dom.holdVrbUpdate()) { clock.set(check, VRB_RETRY); return; }
      fn();
    };
    check();
  }
  var vrbPending = null, vrbDialog = null;
  dom.vrbUpdate = function () {
    if (vrbPending) return vrbPending;
    var d = $.Deferred();
    if (sess().get('vrb.selfUpdated')) return d.resolve(2).promise();
    vrbPending = d.promise();
    d.always(function () { vrbPending = null; });
    dom.doOnPatch(function () {
      util.selfUpdate(false).then(function (found) {
        var yes = found === true;
        sess().set('vrb.selfUpdated', yes ? 2 : 1);
        if (!yes) { d.resolve(0); dom.checkHires(); return; }
        whenIdle(function () { showVrbUpdate(d); });
      }, function () { d.resolve(0); });
    }, PATCH_LIMIT);
    return vrbPending;
  };
  function showVrbUpdate(d) {
    if (vrbDialog) vrbDialog.destroy();
    var ran = false, timer = null;
    var apply = function () {
      if (ran) return;
      ran = true;
      clock.clear(timer);
      if (vrbDialog) { var dlg = vrbDialog; vrbDialog = null; window.setTimeout(function () { dlg.destroy(); }, 0); }
      cfg().set('RECOVERY_ACCOUNT', cfg().getSignInAccount() || null);
      gather('selfUpdate=2');
      util.selfUpdate(true);
      d.reject('selfUpdate');
    };
    vrbDialog = M().alert('游戏平台发现重要版本，5秒内将重启以完成更新。', apply, { onclose: apply });
    timer = clock.set(apply, VRB_AUTO_APPLY);
  }
  // The high-resolution client offer, after a check without a new launcher.
  dom.checkHires = function () {
    if (!util.updateToHires) return;
    util.updateToHires(false, false).then(function (can) {
      if (can !== true) return;
      sess().set('showSwitchToHires', 1);
      if (cfg().get('ku.ignoreUpdateToHires')) return;
      whenIdle(function () {
        M().prompt('<div><p>有高分辨率版本可用，是否立即切换？</p><p class="tips">(若暂不切换，后续可在系统设置内切换至高分辨率版本)</p></div>',
          function () { if (top.uiEvents && top.uiEvents.switchToHiRes) top.uiEvents.switchToHiRes(); }, null,
          { remember: true, onremember: function () { cfg().set('ku.ignoreUpdateToHires', 1); } });
      });
    });
  };

  // ---- tips ----------------------------------------------------------------
  // "key:value;key:value" (text, pos, img); a bare item is the text.
  function parseTip(text) {
    var info = {};
    String(text || '').split(';').forEach(function (item) {
      if (!item) return;
      var m = /^(text|pos|img):([\s\S]*)$/.exec(item);
      if (m) info[m[1]] = m[2];
      else info.text = info.text ? info.text + ';' + item : item;
    });
    return info;
  }
  dom.createTip = function ($elem, info) {
    $elem = $($elem);
    info = info || {};
    $('.qm-tip').remove();
    var $tip = $('<div class="qm-tip"></div>').attr('data-pos', info.pos || 'bottom');
    if (info.text) $('<span class="qm-tip-text"></span>').text(info.text).appendTo($tip);
    var place = function () {
      var el = $elem[0];
      if (!el || !el.getBoundingClientRect) return;
      var r = el.getBoundingClientRect(), w = $tip.outerWidth(), h = $tip.outerHeight(), gap = 6, x, y;
      switch (info.pos) {
        case 'top': x = r.left + (r.width - w) / 2; y = r.top - h - gap; break;
        case 'left': x = r.left - w - gap; y = r.top + (r.height - h) / 2; break;
        case 'right': x = r.right + gap; y = r.top + (r.height - h) / 2; break;
        default: x = r.left + (r.width - w) / 2; y = r.bottom + gap;
      }
      $tip.css({ left: Math.max(0, x), top: Math.max(0, y) });
    };
    if (info.img) {
      $tip.addClass('sticky').css('visibility', 'hidden');
      $('<img alt="">').on('load', function () { place(); $tip.css('visibility', ''); }).attr('src', info.img).appendTo($tip);
    }
    $tip.appendTo(document.body);
    place();
    return $tip;
  };
  dom.initTips = function ($scope) {
    var $root = $($scope || document);
    var timer = null;
    $root.off('.qmtip')
      .on('mouseenter.qmtip', '[data-tip],[data-tip-text]', function () {
        var $el = $(this);
        var info = $el.attr('data-tip') !== undefined ? parseTip($el.attr('data-tip'))
          : { text: $el.attr('data-tip-text'), pos: $el.attr('data-tip-pos') };
        window.clearTimeout(timer);
        timer = window.setTimeout(function () { dom.createTip($el, info); }, 600);
      })
      .on('mouseleave.qmtip mousedown.qmtip', '[data-tip],[data-tip-text]', function () {
        window.clearTimeout(timer);
        $('.qm-tip:not(.sticky)').remove();
        if (!$(this).attr('data-tip') || !/(^|;)img:/.test($(this).attr('data-tip'))) return;
        $('.qm-tip.sticky').remove();
      });
  };
  dom.addUserTip = function (text) {
    var $doc = top.jQuery ? top.jQuery(top.document) : $(document);
    $doc.find('.user-warn').remove();
    var $name = $doc.find('.personal-name').first();
    if (!$name.length) return null;
    var $mark = $('<span class="user-warn">!</span>').attr('data-tip-text', String(text || '')).attr('data-tip-pos', 'bottom');
    $mark.insertAfter($name).on('click', function () {
      $mark.remove();
      top.jQuery('.qm-tip').remove();
      M().prompt('账号登录失败，请重新登录', function () {
        if (top.uiEvents && top.uiEvents.logout) top.uiEvents.logout();
      }, null, { okText: '登 录' });
    });
    return $mark;
  };

  // ---- links and input ------------------------------------------------------
  var dragEnabled = false;
  dom.enableBodyDrag = function () {
    if (dragEnabled) return;
    dragEnabled = true;
    var doc = document;
    $(doc).on('dragstart.qmdrag', function (e) { if (!$(e.target).is('input,textarea')) e.preventDefault(); })
      .on('dragover.qmdrag drop.qmdrag', function (e) { e.preventDefault(); })
      .on('keydown.qmdrag', function (e) { if (e.which === 9) e.preventDefault(); })
      .on('mousedown.qmdrag auxclick.qmdrag', function (e) { if (e.which === 2 || e.button === 1) e.preventDefault(); });
    // Last in the bubbling order: a page's own link handler acts first, and
    // a click it already took (default prevented) is left alone.
    window.addEventListener('click', function (e) {
      var t = e.target && e.target.closest ? e.target.closest('a,[lref]') : null;
      if (!t) return;
      if (e.shiftKey || e.ctrlKey) { e.preventDefault(); return; }
      if (e.defaultPrevented) return;
      var href = t.getAttribute('lref') || (t.tagName === 'A' ? t.getAttribute('href') : '') || '';
      var outside = href.indexOf('//') >= 0;
      if (window.preventAllLink !== false || outside || t.getAttribute('lref')) e.preventDefault();
      if (outside || t.getAttribute('lref')) openOutside(href);
    }, false);
    window.addEventListener('auxclick', function (e) { if (e.target && e.target.closest && e.target.closest('a')) e.preventDefault(); }, false);
    // Keyboard order once the page is whole. Ready handlers run after the
    // document has loaded when its files come quickly (from the cache), and
    // the load event may then be over already.
    var keyboard = function () { if (window.Keyboard && window.Keyboard.init) window.Keyboard.init(); };
    if (document.readyState === 'complete') keyboard();
    else $(window).on('load', keyboard);
  };

  dom.clickRate = function ($item, ms, callback) {
    $item = $($item);
    if ($item.is('.disabled,[disabled]')) return false;
    ms = ms === undefined || ms === null ? 1000 : ms;
    $item.addClass('disabled').prop('disabled', true);
    if (ms) clock.set(function () { $item.removeClass('disabled').prop('disabled', false); }, ms);
    if (callback) callback();
    return true;
  };
  dom.animate = function ($elem, cls, callback, opt) {
    $elem = $($elem);
    opt = opt || {};
    var done = false;
    var end = function () {
      if (done) return;
      done = true;
      $elem.off('animationend.qmani');
      if (!opt.keep) $elem.removeClass(cls);
      if (callback) callback($elem);
    };
    $elem.removeClass(cls);
    if ($elem[0]) void $elem[0].offsetWidth;
    $elem.addClass(cls).one('animationend.qmani', end);
    clock.set(end, opt.duration || 1000);
    return $elem;
  };
  dom.getSearchVal = function (search, key) { return util.getQueryStringByName(key, String(search || '')); };
  // A loading mark in $box; the deferred's resolve removes it, its reject
  // (unless refreshing) shows the failure with a reload link.
  dom.load = function ($box, reload, option) {
    $box = $($box);
    option = option || {};
    var d = $.Deferred();
    $box.find('.qm-loading, .qm-load-fail').remove();
    var $mark = $('<div class="state loading qm-loading transit"><div class="state-icon"></div></div>')
      .css('opacity', 0).appendTo($box).animate({ opacity: 1 }, 1500);
    d.done(function () { $mark.stop(true).remove(); });
    d.fail(function (why) {
      $mark.stop(true).remove();
      if (typeof why === 'string' && why) gather(why);
      if (option.refresh) return;
      var $fail = $('<div class="state qm-load-fail"></div>').appendTo($box);
      if (option.wide) $fail.append('<h2>网络错误啦！</h2><p>由于网络问题，无法加载页面，请检查网络连接和防火墙</p>');
      else $fail.append($('<p></p>').text('加载失败！'));
      $('<a href="#" class="reload">重新加载</a>').appendTo($fail).on('click', function (e) {
        e.preventDefault();
        $fail.remove();
        if (typeof reload === 'function') reload();
      });
    });
    return d;
  };

  // ---- after a game starts --------------------------------------------------
  dom.onLaunch = function (delay) {
    clock.set(function () {
      var pref = preference();
      var editor = ctl('kutev');
      var editorBusy = !!(editor && editor.flags && (editor.flags.updating === 1 || editor.flags.repairing));
      var wantExit = /exitOnLaunch<1>/.test(pref);
      if (wantExit && !editorBusy) {
        if (top.uiEvents && top.uiEvents.exit) top.uiEvents.exit(); else util.quitApplication(false);
        return;
      }
      util.minimizeWindow();
      if (wantExit || cfg().get('rem.skipExitTip')) return;
      clock.set(function () {
        M().prompt('启动游戏后可自动退出启动器，您需要设置吗？', function () {
          var now = preference().replace(/exitOnLaunch<[^>]*>/g, '');
          cfg().set('vrb.preference', now + 'exitOnLaunch<1>');
          gather('exitOnLaunch=on');
        }, null, {
          okText: '自动退出', cancelText: '保留看看', remember: 'checked',
          onremember: function () { cfg().set('rem.skipExitTip', 1); }
        });
      }, EXIT_TIP_DELAY);
    }, delay === undefined || delay === null ? LAUNCH_DELAY : delay);
  };
  dom.playCG = function (url, option) {
    var MM = top.MediaManager, LM = top.LayerManager;
    if (!LM) return null;
    if (MM && MM.onPopVideo) MM.onPopVideo(true);
    return LM.show('../html/player.html?url=' + encodeURIComponent(String(url || '')), $.extend({
      fullScreen: true, pageItem: 'video',
      onhide: function () { if (MM && MM.onPopVideo) MM.onPopVideo(false); if (option && option.onhide) option.onhide(); }
    }, option && option.layer));
  };
  dom.playLaunchMedia = function () {
    var MM = top.MediaManager;
    return MM ? MM.playAudio('../audio/launch.ogg', { bgVolumeDown: true }) : null;
  };

  // ---- screen boxes and styles ----------------------------------------------
  dom.initQrBox = function ($screen) {
    $screen = $($screen);
    var code = $screen.attr('data-game');
    var obj = window[code] || top[code];
    $screen.find('.qr-switch').off('change.qr').on('change.qr', function () {
      var on = !!this.checked;
      if (obj && obj.enableQRCode) obj.enableQRCode(on);
      var pref = String(cfg().get('vrb.preference', '') || '');
      var insideZq = top.Launcher && top.Launcher.vrbRunInGame === 'zq';
      if (cfg().getAutoLoginAccount() || /loginScheme</.test(pref) || insideZq) return;
      M().alert((on ? '已启用了二维码登录，启动平台时会为您跳过登录。' : '已取消二维码登录，开启平台后需要先登录。') +
                '<br/>您可以在右上角的“系统设置”更改默认登录方式。');
      cfg().set('vrb.preference', pref + 'loginScheme<' + (on ? 1 : 0) + '>');
    });
    $screen.find('.agreement-check').off('change.qr').on('change.qr', function () {
      var box = this;
      if (!box.checked) {
        cfg().setGameKV(code, 'agreement', 0);
        gather('agreement=no');
        return;
      }
      box.checked = false;
      top.LayerManager.show('../kuhtml/agreement.html', {
        onhide: function (layer, data) {
          if (!data || !data.agree) return;
          box.checked = true;
          cfg().setGameKV(code, 'agreement', 1);
          gather('agreement=yes');
        }
      });
    });
  };
  dom.addHackStyle = function () {
    if (!util.getOSVersion || !window.cefQuery) return;
    util.getOSVersion().done(function (v) {
      if (String(v || '').indexOf('5.1') < 0) return;
      $(document.documentElement).addClass('os-xp');
      $('<link rel="stylesheet" href="../css/osHack.css">').appendTo(document.head);
    });
  };
  dom.getSkin = function (game, kind) {
    return gameInfo(game).modelSkin ? 'game-model ' + game + '-model-' + kind : '';
  };
  // Too many screenshots: asked once after the next update of a main-game
  // code, on the first start of a day and at most every 30 days.
  dom.kuCheckSnap = function () {
    var last = Number(sess().get('vrb.startup', 0)) || 0;
    if (last && util.isSameDate(last, clock.now())) return;
    var tipped = Number(cfg().get('ku.tooManyScreenSnapTip', 0)) || 0;
    if (tipped && clock.now() - tipped <= SNAP_TIP_EVERY) return;
    $(top).one('patchEvent.done.snap', function (e, data) {
      var code = data && data.game;
      if (!/^ku(mini|dno)?$/.test(code || '') || !top[code] || !top[code].IsTooManeyScreensnap) return;
      top[code].IsTooManeyScreensnap().done(function (many) {
        if (many !== true || !sess().get('vrb.selfUpdated')) return;
        var c = ctl(code), dir = c && c.gamePath ? util.unifyPath(c.gamePath) + 'screensnap' : '';
        M().prompt('您的截图已经占用较大硬盘空间，建议进行清理或者转移', function () {
          util.shellExecute('open', dir, '', '').done(function (ok) {
            if (ok === false) M().alert('打开 ' + util.escape(dir) + ' 失败，请检查目录是否存在。');
          });
        }, function () { cfg().set('ku.tooManyScreenSnapTip', clock.now()); },
        { okText: '前往整理', cancelText: '近期不再提醒' });
      });
    });
  };

  // ---- repair, driver check, tools -----------------------------------------
  // Resolves true to go on; an old driver asks; every failure goes on.
  dom.checkDriverHint = function () {
    var d = $.Deferred();
    if (!util.getGPUDriverDate) return d.resolve(true).promise();
    util.getGPUDriverDate().then(function (text) {
      var date = util.parseCustomDate(text);
      if (!date) return d.resolve(true);
      var url = apiUrl('getTs');
      if (!url) return d.resolve(true);
      $.ajax({ url: url, dataType: 'json', timeout: 30000, cache: false }).done(function (r) {
        var now = Number(r && r.payload);
        if (!now || now - date.getTime() <= DRIVER_OLD) return d.resolve(true);
        M().prompt('检测到您的显卡驱动已超过180天未更新，驱动过旧可能导致游戏异常，建议先彻底卸载并重新安装最新的显卡驱动（<a href="' +
          util.escape(dom.DRIVER_GUIDE_URL) + '">查看教程</a>）。', function () { d.resolve(true); },
          function () { d.resolve(false); },
          { okText: '继续修复', cancelText: '取消', onclose: function () { d.resolve(false); },
            onshow: function ($d) {
              $d.find('a').on('click', function (e) { e.preventDefault(); openOutside(dom.DRIVER_GUIDE_URL); });
            } });
      }).fail(function () { d.resolve(true); });
    }, function () { d.resolve(true); });
    return d.promise();
  };
  dom.DRIVER_GUIDE_URL = 'https://www.quill-marsh.example/help/driver.html';

  function running(obj, fn) {
    if (!obj || !obj[fn]) return resolved(false);
    var d = $.Deferred();
    obj[fn]().then(function (v) { d.resolve(v === true); }, function () { d.resolve(false); });
    return d.promise();
  }
  dom.repair = function (game) {
    var c = ctl(game);
    if (!c) return false;
    var master = game === 'kutev' ? 'ku' : game;
    var obj = top[master] || window[master];
    // The editor of the companion game is its own; every other game's is the main game's.
    var editorObj = game === 'kup' ? (top.kup || window.kup) : (top.ku || window.ku);
    var gameRun = game === 'kutev' ? resolved(false) : running(obj, 'isGameRunning');
    $.when(running(editorObj, 'IsMapEditorRunning'), gameRun, dom.checkDriverHint()).done(function (editor, gameOn, goOn) {
      if (goOn === false) return;
      var name = gameName(game);
      var idle = game === 'kutev' ? !editor : (!editor && !gameOn);
      if (!idle) {
        M().alert(editor ? '编辑器正在运行，无法进行游戏修复，请您关闭编辑器后再进行修复！' : '游戏正在运行！');
        return;
      }
      var text = '<b class="RED">一旦开始' + name + '修复，在完成修复前请不要中断修复，否则可能造成' + name +
        '无法正常启动。</b><br/>您确定要进行' + name + '修复吗？' + (game === 'kup' ? '' : '(预计需要半小时，请耐心等待)');
      M().prompt(text, function () {
        var LM = top.LayerManager;
        if (LM) LM.all().filter(function (l) { return /faq/.test(l.id); }).forEach(function (l) { LM.hide(l); });
        c.repair();
      });
    });
    return true;
  };
  dom.netDiagnose = function (game) {
    return top.LayerManager.show('../html/diagnose.html?game=' + encodeURIComponent(game || ''));
  };
  dom.crashDetect = function (game) {
    return top.LayerManager.show('../html/crash.html?game=' + encodeURIComponent(game || ''));
  };

  // ---- page-position statistics ---------------------------------------------
  var outer = dom.outer = dom.outer || {};
  var lastPosition = '', pageTimer = null;
  function position() {
    var LM = top.LayerManager, layers = LM && LM.all ? LM.all() : [];
    var floating = layers.filter(function (l) { return !l.fixed; }), fixed = layers.filter(function (l) { return l.fixed; });
    var layer = floating[floating.length - 1] || fixed[fixed.length - 1];
    var page = !layer ? 'main' : (layer.option && layer.option.pageItem === 'video') || layer.id === 'player' ? 'video' : layer.id;
    var code = top.Game && top.Game.getCurrent ? top.Game.getCurrent() || '' : '';
    if (page === 'main') {
      var c = ctl(code);
      return { page: page, position: code + (c && c.gamePath ? 'main' : 'install') };
    }
    return { page: page, position: page === 'server' || page === 'login' ? code + page : page };
  }
  function record() {
    var p = position();
    top.jQuery('#top-bar').toggleClass('notMain', p.page !== 'main' && p.page !== 'server');
    if (p.position === lastPosition) return;
    lastPosition = p.position;
    gather('curPosition=' + p.position);
  }
  outer.onchange = function (type) {
    if (type === 'game') { record(); return; }
    clock.clear(pageTimer);
    pageTimer = clock.set(function () { pageTimer = null; record(); }, 0);
  };
  if (top === window) {
    $(window).on('show.layer.qmpos hide.layer.qmpos', function () { outer.onchange('page'); })
      .on('slideToGame.qmpos', function () { outer.onchange('game'); });
  }
})(window);

/*
 * Server items and their states (`util.dom.server`), and the main game's own
 * page logic (`kuUtil`): merged server and reservation lists, the server on
 * the start button and its refresh, graphics presets, the manual patch lists,
 * the weekly pre-download, slimming, optional modules and the whole-client
 * record. Every server name, merge text and reservation message is put in as
 * text (or escaped before it goes into a dialog); remote pages are parsed
 * inertly with DOMParser and only their texts and http(s) links are kept.
 */
(function (window) {
  'use strict';
  var util = window.util;
  var $ = window.jQuery;
  var top = (function () { try { return window.top.util ? window.top : window; } catch (e) { return window; } })();
  util.dom = util.dom || {};

  // ---- server items -------------------------------------------------------
  var SERVER_STATUS = {
    0: ['maintain', '维护'], 2: ['best', '极佳'], 3: ['good', '良好'], 4: ['busy', '繁忙'], 5: ['full', '爆满'],
    6: ['proper', '合服'], 7: ['reserve', '预约'], 8: ['reserve-full', '预约已满'], 9: ['reserve-hot', '预约火爆'],
    10: ['reserve-fill', '预约爆满']
  };
  var QUEUE_TEXT = { 1: '排队...', 2: '排长队...', 3: '极长队...' };
  var server = util.dom.server = util.dom.server || {};
  $.extend(server, {
    SERVER_STATUS: SERVER_STATUS,
    QUEUE_TEXT: QUEUE_TEXT,
    isUnavailable: function (item) { return Number(item && item.status) === 0; },
    isReserveFull: function (item) { return Number(item && item.status) === 8; },
    isReserving: function (item) { return !!item && (Number(item.reserveStatus) === 1 || item.reserve === 'reserve'); },
    isReservingNew: function (item) { return !!item && item.reserveStatus !== undefined && item.reserveStatus !== null; },
    unifyName: function (name, status) {
      name = String(name || '');
      if (name.indexOf(';') >= 0) name = name.split(';').slice(1).join(';');
      name = name.replace(/[【\[(（]?荐[】\])）]?/, '');
      return Number(status) === 7 ? name + '(预约)' : name;
    },
    statusText: function (item) {
      var s = SERVER_STATUS[Number(item && item.status)];
      if (!s) return '';
      if (Number(item.status) === 5 && QUEUE_TEXT[Number(item.queueStatus)]) return s[1] + ' ' + QUEUE_TEXT[Number(item.queueStatus)];
      return s[1];
    },
    getStatusSkin: function (item) {
      var s = SERVER_STATUS[Number(item && item.status)];
      var skin = 'status-' + (s ? s[0] : 'unknown');
      var extra = item && (item.extraText !== undefined ? item.extraText : item.extra);
      return extra ? skin + ' status-' + extra : skin;
    },
    date2Str: function (ms) {
      var d = new Date(Number(ms));
      if (isNaN(d.getTime())) return '';
      var h = d.getHours(), m = d.getMinutes();
      return (d.getMonth() + 1) + '月' + d.getDate() + '日' + (h >= 12 ? '下午' : '上午') + h + ':' + (m < 10 ? '0' : '') + m + '开启';
    },
    getItem: function (item, persist) {
      item = item || {};
      var rs = Number(item.reserveStatus);
      return {
        id: item.id, info: String(item.ip || '') + ';' + String(item.name || ''), name: String(item.name || ''),
        group: item.group, status: Number(item.status), extraText: Number(item.extraText) || 0,
        classic: Number(item.isClassic) || 0, reserve: rs === 1 ? 'reserve' : rs === 2 ? 'full' : '',
        persist: persist === undefined ? (item.persist || 0) : persist
      };
    },
    // Usable unless under maintenance (asks) or full for reservations.
    checkUsable: function (game, item, args) {
      var d = $.Deferred(), M = window.Model || (window.top && window.top.Model);
      args = args || {};
      var status = Number(item && item.status);
      if (status !== 0 && status !== 8) return d.resolve().promise();
      if (args.silent) return (game === 'zy' ? d.reject('unusable') : d.resolve('silent')).promise();
      if (item.reserve) return d.resolve().promise();
      if (status === 8) return d.reject('unusable').promise();
      if (game === 'zy') { M.alert('服务器正在维护，请稍后再试！'); return d.reject('unusable').promise(); }
      M.prompt('服务器正在维护中，确定要' + (args.launch ? '启动游戏' : '选择该服务器') + '吗？',
        function () { d.resolve(); }, function () { d.reject('cancel'); }, { onclose: function () { d.reject('cancel'); } });
      return d.promise();
    },
    findServer: function (servers, name) {
      name = util.unifyServerName(name);
      for (var i = 0; i < (servers || []).length; ++i) if (util.unifyServerName(servers[i].name) === name) return servers[i];
      return null;
    },
    getReserveServers: function (servers) { return (servers || []).filter(server.isReserving); },
    getTestingServers: function (servers, game) {
      var info = (top.VRB_GAME_MAP || {})[game] || {};
      if (!info.testing) return [];
      return (servers || []).filter(function (s) { return String(s.group || '').indexOf('测试') >= 0; });
    }
  });

  if (window.kuUtil) return;

  // ---- the main game's page logic -----------------------------------------
  var HOUR = 3600000;
  var SERVER_REFRESH = 120000, PREDL_EVERY = 600000, VERSION_CACHE = HOUR, PREDL_WINDOW = 8 * HOUR;
  var DEFRAG_AFTER = 181 * 24 * HOUR;
  var CHINA = 8 * HOUR;               // the publisher's times are China time (UTC+8, no summer time)
  var PRESET_KEYS = ['FX', 'AA', 'Shadow', 'SSAO', 'SeaOfClouds', 'Reflect', 'TressFX', 'GI', 'SceneDetail',
                     'RenderScaleNew', 'WaterQuality', 'ImageQuality', 'SkyQuality', 'RarirEffect'];
  var PRESETS = [
    ['PERF_LOWEST', 0, [1, 2, 0, 0, 0, 0, 0, 0, 5, 1, 2, 2, 5, 3]],
    ['PERF_LOW', 0, [1, 2, 1, 5, 0, 0, 0, 0, 4, 4, 2, 1, 4, 3]],
    ['PERF_MIDDLE', 0, [2, 1, 2, 5, 1, 1, 0, 1, 3, 4, 2, 1, 3, 3]],
    ['PERF_HIGH', 1, [2, 1, 3, 6, 1, 2, 1, 1, 2, 4, 1, 1, 2, null]],
    ['PERF_HIGHEST', 1, [2, 1, 4, 6, 1, 2, 1, 1, 1, 4, 1, 1, 1, null]]
  ];
  var WRONG_SETTINGS = { AA: 1, ChatWndWidth: 393, FullScreen: 1, GI: 1, Gamma: 2.2, ImageQuality: 1, Mode: 1, ModeScale: 1,
    MotionBlur: 1, Picture: 1, RenderLevel: 1, RenderScaleNew: 1, SSAO: 5, SceneDetail: 3, SceneLoadedPercent: 0.1,
    SeaOfClouds: 1, Shadow: 2, TressFX: 0, Vignetting: 1 };
  var GROUP_RENAME = { '老兵服': '赛季服', '重生服': '黄金服', '潮汐服': '十日服' };

  var kit = util.dom.$kit, cfg = kit.cfg, sess = kit.sess, gather = kit.gather, M = kit.M;
  var gameInfo = kit.gameInfo, ctl = kit.ctl, apiUrl = kit.apiUrl;
  function clock() { return (top.Launcher && top.Launcher.clock) || { set: window.setTimeout.bind(window), clear: window.clearTimeout.bind(window), now: Date.now }; }
  var httpsOnly = util.dom.outsideAddress;
  function getText(url, timeout) {
    return $.ajax({ url: url, dataType: 'text', timeout: timeout || 30000, cache: false });
  }
  // Remote HTML becomes an inert document: nothing in it runs or loads.
  function inertDocument(html) {
    return new window.DOMParser().parseFromString(String(html || ''), 'text/html');
  }

  var kuUtil = {
    fastConfigMap: PRESETS.map(function (p, level) {
      var g = {};
      PRESET_KEYS.forEach(function (k, i) { if (p[2][i] !== null) g[k] = p[2][i]; });
      return { name: p[0], level: level, MicroEnd: { Open: p[1] }, Graphics: g };
    }),
    WRONG_SETTINGS: WRONG_SETTINGS,

    sName: function (name) { return String(name || '').replace(/[【\[(（](荐|预约|新)[】\])）]/g, ''); },
    getGroupServer: function (list, name) {
      var seen = {}, out = [];
      (list || []).forEach(function (s) {
        if (!s || s.group === '新服' || kuUtil.sName(s.name) !== name) return;
        var host = String(s.ip || '').split(':')[0];
        if (seen[host]) return;
        seen[host] = 1;
        out.push(s);
      });
      return out;
    },

    // ---- server lists ----
    mergeReserve: function (servers, info) {
      var list = (servers || []).slice(), have = {};
      list.forEach(function (s) { have[kuUtil.sName(s.name)] = 1; });
      ((info && info.list) || []).forEach(function (r) {
        if (!r || !r.name || have[kuUtil.sName(r.name)]) return;
        have[kuUtil.sName(r.name)] = 1;
        var item = $.extend({}, r);
        if (item.reserveStatus === undefined) item.reserveStatus = 1;
        list.push(item);
      });
      return list;
    },
    getAllServer: function (servers) { return kuUtil.mergeReserve(servers, top.ku_reserve_info); },
    getAllServerDNO: function (servers) { return kuUtil.mergeReserve(servers, top.ku_reserve_info_dno); },
    filterAllServer: function (servers) { return (servers || []).filter(function (s) { return s && Number(s.status) !== 9; }); },
    renameAndSortAllServer: function (servers) {
      var kinds = { reserve: { loose: [], groups: {}, order: [] }, normal: { loose: [], groups: {}, order: [] } };
      (servers || []).forEach(function (s) {
        var g = String(s.group === undefined || s.group === null ? '' : s.group).split('@')[0];
        s.group = GROUP_RENAME[g] || g;
        var kind = s.reserveStatus !== undefined && s.reserveStatus !== null ? kinds.reserve : kinds.normal;
        var link = s.linkServerGroup === undefined || s.linkServerGroup === null ? '' : String(s.linkServerGroup);
        if (!link || link.charAt(0) === '0') { kind.loose.push(s); return; }
        if (!kind.groups[link]) { kind.groups[link] = []; kind.order.push(link); }
        kind.groups[link].push(s);
      });
      var users = function (s) { return Number(s.usernum) || 0; };
      var byUsers = function (a, b) { return users(b) - users(a); };
      kinds.normal.loose.sort(byUsers);
      var normalGroups = kinds.normal.order.map(function (k) {
        var list = kinds.normal.groups[k].sort(byUsers);
        return { list: list, total: list.reduce(function (t, s) { return t + Math.max(0, users(s)); }, 0) };
      }).sort(function (a, b) { return b.total - a.total; });
      var out = kinds.reserve.loose.concat(kinds.normal.loose);
      kinds.reserve.order.forEach(function (k) { out = out.concat(kinds.reserve.groups[k]); });
      normalGroups.forEach(function (g) { out = out.concat(g.list); });
      return out;
    },
    // The game's list with both reservation lists, without status 9, its
    // groups renamed and sorted.
    prepareServers: function (code, servers) {
      var list = $.isArray(servers) ? servers : $.map(servers || {}, function (v) { return v; });
      list = kuUtil.getAllServer(list);
      if (code === 'kudno' || code === 'ku') list = kuUtil.getAllServerDNO(list);
      return kuUtil.renameAndSortAllServer(kuUtil.filterAllServer(list));
    },
    getOpenTime: function (item) { return kuUtil.$openTime(item, top.ku_reserve_info_2 || top.ku_reserve_info); },
    getOpenTimeDNO: function (item) { return kuUtil.$openTime(item, top.ku_reserve_info_dno_2 || top.ku_reserve_info_dno); },
    $openTime: function (item, info) {
      if (!info || !item) return '';
      var now = info.serverTime ? Number(info.serverTime) + (Date.now() - (info.fetchedAt || Date.now())) : Date.now();
      if (!(Number(info.open) > now)) return '';
      var inList = (info.list || []).some(function (r) { return r && String(r.id) === String(item.id); });
      return (item.reserveStatus || inList) ? String(info.open_str || '') : '';
    },

    // ---- reservations ----
    $loadReserve: function (api, key) {
      var d = $.Deferred();
      util.ajax(apiUrl(api), function (answer) {
        var data = answer && answer.data;
        if (!data) { util.log('load reserve servers failed', 2); return; }
        var rec = { list: $.isArray(data.list) ? data.list : [], start: Number(data.start) * 1000, end: Number(data.end) * 1000,
                    open: Number(data.open) * 1000, serverTime: Number(data.serverTime) * 1000, fetchedAt: Date.now() };
        rec.open_str = data.openserver ? String(data.openserver) : server.date2Str(rec.open);
        if (data.isopen) {
          rec.open_url = httpsOnly(data.reserveLink);
          top[key] = rec;
          top[key + '_2'] = null;
        } else {
          top[key] = null;
          top[key + '_2'] = rec;
        }
      }, function () { util.log('load reserve servers failed', 2); }, { retry: 3, dataType: 'json', timeout: 30000 })
        .always(function () { d.resolve(); });
      return d.promise();
    },
    getReserveServerList2: function () { return kuUtil.$loadReserve('getReserveList', 'ku_reserve_info'); },
    getDnoReserveServerList: function () { return kuUtil.$loadReserve('getDnoReserveList', 'ku_reserve_info_dno'); },
    getReserveLists: function () { return $.when(kuUtil.getReserveServerList2(), kuUtil.getDnoReserveServerList()); },
    getDnoVRBTimeInfos: function () {
      var d = $.Deferred();
      util.ajax(apiUrl('getDnoVRBTimeInfos'), function (answer) {
        var data = answer && answer.data;
        if (data) top.dno_vrb_times = { timeInfos: data.timeInfos || {}, serverTime: Number(data.serverTime) || Date.now() };
      }, function (xhr) {
        if (xhr && xhr.status === 404) top.dno_vrb_times = { closed: true, timeInfos: {}, serverTime: Date.now() };
        else util.log('load getDnoVRBTimeInfos failed', 2);
      }, { retry: 3, dataType: 'json', timeout: 30000 }).always(function () {
        kuUtil.markDnoScreens();
        d.resolve(top.dno_vrb_times);
      });
      return d.promise();
    },
    // The kudno package's windows on the main screens: on the kudno screen the
    // gold-reservation mark (while its reservation is open), the server button
    // "dnoreserving" and, from the close on, "enddno" with the upgrade button
    // shown as ended; the ku and kumini screens mark their reservation button
    // "dnoreserving-notdno" while the main edition has no open reservation.
    markDnoScreens: function () {
      var q = top.jQuery || $;
      var closed = kuUtil.dnoWindow('rePackageClose'), tide = !closed && kuUtil.dnoWindow('rePackageTidewakeReserve');
      var $dno = q('#screen-kudno');
      $dno.toggleClass('enddno', closed);
      $dno.find('.server-select').toggleClass('dnoreserving', tide);
      $dno.find('.btn-upgrade').toggleClass('hidden', !closed && !kuUtil.dnoWindow('rePackageUpgrade')).toggleClass('end', closed);
      $dno.toggleClass('gold-reserving', !closed && !!top.ku_reserve_info_dno && kuUtil.dnoWindow('rePackageGoldReserve'));
      ['ku', 'kumini'].forEach(function (code) {
        q('#screen-' + code).find('.server-select').toggleClass('dnoreserving-notdno', tide && !top.ku_reserve_info);
      });
    },
    // Which time window of the kudno package settings is open now.
    dnoWindow: function (name) {
      var t = top.dno_vrb_times;
      if (!t) return false;
      if (name === 'rePackageClose' && t.closed) return true;
      var w = t.timeInfos && t.timeInfos[name], now = Number(t.serverTime) || Date.now();
      if (!w) return false;
      if (name === 'rePackageClose') return now >= Number(w.startTime);
      return now >= Number(w.startTime) && now < Number(w.endTime);
    },
    getExtraInfo: function () { return kuUtil.getDnoVRBTimeInfos(); },
    getUserReserveStatus: function () {
      var account = cfg().getSignInAccount(), uid = account ? account.split(':')[0] : '';
      if (!uid || uid === 'ANONYMOUS') return $.Deferred().resolve(top.user_reserve_info).promise();
      return util.ajax(apiUrl('getStatus') + '?glp=' + encodeURIComponent(uid), function (answer) {
        top.user_reserve_info = (answer && answer.data) || null;
      }, function () { util.log('load user reserve status failed', 2); }, { timeout: 30000 });
    },
    getReserveServerName: function (id) {
      var lists = [top.ku_reserve_info, top.ku_reserve_info_2, top.ku_reserve_info_dno, top.ku_reserve_info_dno_2];
      for (var i = 0; i < lists.length; ++i) {
        var l = (lists[i] && lists[i].list) || [];
        for (var j = 0; j < l.length; ++j) if (String(l[j].id) === String(id)) return String(l[j].name || '');
      }
      return '';
    },

    // ---- the server on the start button ----
    showLatestServer: function () {
      var c = this, code = c.code;
      if (!c.obj || !c.obj.getServer) return;
      util.log('show latest server: ' + code);
      $.when(kuUtil.getReserveLists(), kuUtil.getDnoVRBTimeInfos()).always(function () {
        c.obj.getServer(null, null, 60000).then(function (servers) {
          var own = $.isArray(servers) ? servers : $.map(servers || {}, function (v) { return v; });
          sess().set(code + '.serverRefresh', clock().now());
          if (!own.length) { gather('loadServerFail=' + code); return; }
          var list = kuUtil.prepareServers(code, own);
          var state = cfg().updateServerRecord(code, [{ name: '', list: list }]);
          if (state.server) {
            var keep = c.getPickerState && c.getPickerState();
            var item = keep && keep.server ? keep.server : server.getItem(state.server, state.server.persist);
            c.savePickerState({ groupIndex: 0, server: item });
            c.$section.find('.btn-action').toggleClass('unavailable', server.isUnavailable(item));
          }
          kuUtil.resetSeverRefresher(c);
          c.$section.find('.server-select').toggleClass('reserving', list.some(server.isReserving))
            .toggleClass('testing', server.getTestingServers(list, code).length > 0);
        }, function () { gather('loadServerFail=' + code); });
      });
    },
    resetSeverRefresher: function (c) {
      if (!c) return;
      clock().clear(c.serverRefresher);
      c.serverRefresher = clock().set(function () {
        c.serverRefresher = null;
        var shown = top.Game && top.Game.getCurrent && top.Game.getCurrent() === c.code;
        var active = !top.document.hidden && !(top.LayerManager && top.LayerManager.hasLayer && top.LayerManager.hasLayer());
        if (shown && active && c.gamePath && c.getPickerState() && c.getPickerState().server) kuUtil.showLatestServer.call(c);
        else kuUtil.resetSeverRefresher(c);
      }, SERVER_REFRESH);
    },

    // ---- small helpers of the screens ----
    getProcessName: function (game) {
      var name = gameInfo(game).name || game;
      return game === 'kutev' ? name : name + '游戏客户端';
    },
    getGameStatusText: function (flags) {
      flags = flags || {};
      if (flags.upgrading) return '升级';
      if (flags.installing) return (top.Installer && top.Installer.operationText) ? top.Installer.operationText() : '安装';
      if (flags.defragging) return '优化加速';
      if (flags.updating === 1) return '更新';
      return '';
    },
    isInstalling: function (c, report) {
      return !!(c && c.flags && c.flags.installing) || !!(report && [9, 13, 15, 16].indexOf(Number(report.productId)) >= 0);
    },
    isPreDownloading: function (state) { state = Number(state); return state >= 4 && state <= 7; },
    getChannel: function (game) {
      var d = $.Deferred(), obj = top[game] || {};
      if (!obj.GetInstallChannel) return d.resolve('').promise();
      obj.GetInstallChannel().always(function (ch) {
        ch = typeof ch === 'string' ? ch : '';
        if (game === 'kup' && ch === 'r2uvadirod') ch = 'xunlei';
        if (game === 'kutev' && ch === 'cdn') ch = 'cdn';
        d.resolve(ch);
      });
      return d.promise();
    },
    updateFailOnKuRunning: function (game, productId) {
      var d = $.Deferred(), main = ctl('ku');
      var fail = function (text) {
        var c = ctl(game);
        if (c) c.onReport({ productId: productId, errorCode: -3, download: 0, apply: 0, info: JSON.stringify({ text: text }) });
        d.reject(text);
      };
      if (main && (main.flags.updating === 1 || main.flags.updating === -1)) {
        fail('您的游戏客户端不是最新版本，请先更新游戏后再进行编辑器更新！');
        return d.promise();
      }
      var ku = top.ku || {};
      $.when(ku.isGameRunning ? ku.isGameRunning() : false, ku.IsMapEditorRunning ? ku.IsMapEditorRunning() : false)
        .then(function (game, editor) {
          if (game === true) fail('检测到您的游戏正在运行，请先关闭后再执行编辑器更新！');
          else if (editor === true) fail('检测到您的编辑器正在运行，请先关闭后再执行编辑器更新！');
          else d.resolve();
        }, function () { d.resolve(); });
      return d.promise();
    },
    doAfterInstallerExit: function (game, config) {
      var d = $.Deferred(), obj = top[game] || {};
      var check = function () {
        var q = config && config.repair ? (obj.IsRepairRunning ? obj.IsRepairRunning() : false) :
                (obj.isInstallerRunning ? obj.isInstallerRunning() : false);
        $.when(q).then(function (running) {
          if (running === true) clock().set(check, 1000); else d.resolve();
        }, function () { d.resolve(); });
      };
      check();
      return d.promise();
    },
    runPrograms: function (files) {
      files = (files || []).slice();
      var next = function () {
        var file = files.shift();
        if (!file) return;
        util.shellExecute('open', file, '', '').always(function () {
          var name = String(file).split('\\').pop();
          var wait = function () {
            clock().set(function () {
              util.IsProcessRunning(name).then(function (on) { if (on === true) wait(); else next(); }, next);
            }, 1600);
          };
          wait();
        });
      };
      next();
    },

    // ---- graphics presets ----
    // The settings answer is the table and "1" when the file was new.
    fixConfigSetting: function (code) {
      var obj = top[code] || {}, d = $.Deferred();
      if (!obj.loadIni || !obj.CalcSuitConfigure) return d.resolve(false).promise();
      obj.loadIni().then(function (settings, created) {
        var suit = code === 'kumini' ? $.Deferred().resolve(0).promise() : obj.CalcSuitConfigure();
        suit.always(function (level) {
          level = Math.max(0, Math.min(4, Number(level) || 0));
          if (!settings || typeof settings !== 'object' || !settings.Graphics) return d.resolve(false);
          var g = settings.Graphics, changed = false;
          var write = function () {
            $.extend(g, kuUtil.fastConfigMap[level].Graphics);
            settings.MicroEnd = $.extend(settings.MicroEnd || {}, kuUtil.fastConfigMap[level].MicroEnd);
            changed = true;
          };
          if (String(created) === '1') { g.SceneDetail = level; g.Inited = 1; write(); }
          if (kuUtil.isWrongSettings(g) && (g.SceneDetail === undefined || Number(g.SceneDetail) === level)) write();
          if (!changed) return d.resolve(false);
          obj.saveIni(settings).always(function () { d.resolve(true, level); });
        });
      }, function () { d.resolve(false); });
      return d.promise();
    },
    isWrongSettings: function (g) {
      return Object.keys(WRONG_SETTINGS).every(function (k) {
        if (k === 'SceneDetail') return true;     // checked apart: absent or the suitable level
        return Number(g[k]) === WRONG_SETTINGS[k];
      });
    },

    // ---- manual patch lists ----
    // Rows of an update page: date, name with its link, size; only texts and
    // http(s) links are taken from the page.
    $patchRows: function (html) {
      var doc = inertDocument(html), rows = [];
      [].slice.call(doc.querySelectorAll('tr')).slice(1).forEach(function (tr) {
        var cells = tr.querySelectorAll('td,th');
        if (cells.length < 3) return;
        var a = cells[1].querySelector('a');
        rows.push({ date: cells[0].textContent.trim(), name: cells[1].textContent.trim(),
                    url: a ? httpsOnly(a.getAttribute('href')) : '', size: cells[2].textContent.trim() });
      });
      return rows;
    },
    $getPatchRow: function (row) {
      var $tr = $('<tr></tr>');
      $('<td></td>').text(row.date).appendTo($tr);
      var $name = $('<td></td>').appendTo($tr);
      if (row.url) $('<a class="patch-link" target="_blank"></a>').attr('href', row.url).text(row.name).appendTo($name);
      else $name.text(row.name);
      $('<td></td>').text(row.size).appendTo($tr);
      return $tr;
    },
    getPatchList: function (game) {
      var d = $.Deferred(), c = ctl(game), local = c && c.versions ? c.versions.local : cfg().getGameKV(game, 'LocalVersion');
      getText(gameInfo(game).update).then(function (html) {
        var rows = kuUtil.$patchRows(html), out = [];
        // Newest first, down to and with the patch from the installed version.
        for (var i = 0; i < rows.length; ++i) {
          out.push(rows[i]);
          if (local && rows[i].name.indexOf(local) === 0) return d.resolve(out);
        }
        d.resolve([]);              // the shown version is not listed: too old to patch by hand
      }, function () { d.reject(); });   // no list at all: the page offers a retry
      return d.promise();
    },
    getDownloadList: function (game) {
      var d = $.Deferred(), info = gameInfo(game);
      $.when(getText(info.update), getText(info.preDownload)).then(function (u, p) {
        var known = {};
        kuUtil.$patchRows(u[0]).forEach(function (r) { known[r.name] = 1; });
        var rows = kuUtil.$patchRows(p[0]).filter(function (r) { return !known[r.name]; });
        d.resolve(rows.length ? rows : [{ date: '', name: '暂无可下载的文件', url: '', size: '' }]);
      }, function () { d.resolve([{ date: '', name: '暂无可下载的文件', url: '', size: '' }]); });
      return d.promise();
    },

    // ---- whole-client record ----
    parseTorrent: function (code) {
      var d = $.Deferred(), url = gameInfo(code).torrent;
      if (!url) return d.reject().promise();
      getText(url).then(function (text) {
        var r = kuUtil.$torrentRecord(text);
        if (r) d.resolve(r); else d.reject();
      }, function () { d.reject(); });
      return d.promise();
    },
    $torrentRecord: function (text) {
      var lines = String(text || '').split(/\r?\n/).filter(function (l) { return /\S/.test(l); });
      var m = lines.length ? /^\s*(\S+)\s+(\d+)\s*$/.exec(lines[lines.length - 1]) : null;
      if (!m) return null;
      return { file: m[1], size: Math.floor(Number(m[2]) / 1024), version: m[1].split('.')[0].replace(/^wcx-(lite-)?/, '') };
    },

    // ---- weekly pre-download ----
    // Versions are compared field by field as numbers ("01-02-03-04-06" >
    // "01-02-03-04-05"; a missing field counts 0). A text with any field that
    // is not a number is no version at all.
    parseVersion: function (text) {
      var s = String(text === undefined || text === null ? '' : text).trim();
      if (!s) return null;
      var parts = s.split(/[-.]/);
      for (var i = 0; i < parts.length; ++i) if (!/^\d{1,9}$/.test(parts[i])) return null;
      return parts.map(Number);
    },
    compareVersion: function (a, b) {
      var x = kuUtil.parseVersion(a), y = kuUtil.parseVersion(b);
      if (!x && !y) return 0;
      if (!x) return -1;
      if (!y) return 1;
      for (var i = 0; i < Math.max(x.length, y.length); ++i) {
        var p = x[i] || 0, q = y[i] || 0;
        if (p !== q) return p > q ? 1 : -1;
      }
      return 0;
    },
    // A listed version is fetched ahead only when it is newer than both the
    // client's version and the one already fetched ahead.
    isNewerPreDL: function (listed, current, fetched) {
      if (!kuUtil.parseVersion(listed)) return false;
      return kuUtil.compareVersion(listed, current) > 0 && kuUtil.compareVersion(listed, fetched) > 0;
    },
    // The day record: "yy-mm-dd-hh-mi[-ss]" in China time.
    parseDayRecord: function (text) {
      var m = /^\s*(\d{2})-(\d{1,2})-(\d{1,2})-(\d{1,2})-(\d{1,2})(?:-(\d{1,2}))?\s*$/.exec(String(text || ''));
      if (!m) return null;
      var t = Date.UTC(2000 + +m[1], +m[2] - 1, +m[3], +m[4], +m[5], +(m[6] || 0)) - CHINA;
      return isNaN(t) ? null : t;
    },
    // Wednesday 18:00 China time of the current week (weeks start on Monday).
    getDefaultVersionTime: function (now) {
      now = now === undefined ? clock().now() : now;
      var china = new Date(now + CHINA);
      var fromMonday = (china.getUTCDay() + 6) % 7;
      var monday = Date.UTC(china.getUTCFullYear(), china.getUTCMonth(), china.getUTCDate() - fromMonday);
      return monday + 2 * 24 * HOUR + 18 * HOUR - CHINA;
    },
    getRandomDelayTime: function () {
      var key = 'ku.predl-delay', v = sess().get(key);
      if (v === undefined || v === null || v === '') { v = Math.floor(Math.random() * 60 * 60000); sess().set(key, v); }
      return Number(v);
    },
    getPreDownloadedVersion: function () { return sess().get('ku.predl-version', '') || ''; },
    $pdlUrl: function (path, override) {
      return sess().get(override) || (kuUtil.PDL_BASE + path);
    },
    getVersionTime: function () {
      var d = $.Deferred(), now = clock().now();
      var cached = kuUtil.$versionTime;
      if (cached && now - cached.at < VERSION_CACHE) return d.resolve(cached.time).promise();
      getText(kuUtil.$pdlUrl('/pdlpatch/pdlpatch_day', 'pdlpatch_day_url')).then(function (text) {
        var t = kuUtil.parseDayRecord(text);
        return t !== null && t <= now && now - t < PREDL_WINDOW ? t : null;
      }, function () { return null; }).always(function (t) {
        var time = typeof t === 'number' ? t : kuUtil.getDefaultVersionTime(now);
        kuUtil.$versionTime = { at: now, time: time };
        d.resolve(time);
      });
      return d.promise();
    },
    checkAndPreDownload: function (code) {
      code = code || 'ku';
      var c = ctl(code), obj = top[code] || {};
      clock().clear(kuUtil.$predlTimer);
      kuUtil.$predlTimer = clock().set(function () { kuUtil.checkAndPreDownload(code); }, PREDL_EVERY);
      var d = $.Deferred();
      if (!c || !c.gamePath || c.flags.updating === 1 || !obj.RunPreDLPatch) return d.resolve('skip').promise();
      kuUtil.getVersionTime().then(function (vt) {
        var now = clock().now();
        if (now < vt || now - vt >= PREDL_WINDOW) return d.resolve('outside');
        getText(kuUtil.$pdlUrl('/pdlpatch_list', 'pdlpatch_list_url')).then(function (text) {
          var lines = String(text || '').split(/\r?\n/).filter(function (l) { return /\S/.test(l); });
          var last = lines.length ? lines[lines.length - 1].trim() : '';
          var listed = (last.split('_')[2] || '').split('.')[0];
          var current = c.versions.local || cfg().getGameKV(code, 'LocalVersion');
          if (!kuUtil.isNewerPreDL(listed, current, kuUtil.getPreDownloadedVersion()) || c.flags.updating === 1)
            return d.resolve('none');
          sess().set('ku.predl-version', listed);
          clock().set(function () {
            if (cfg().getGameKV(code, 'PredownloadNew') === '0' || c.flags.updating === 1) return d.resolve('off');
            obj.RunPreDLPatch().always(function () {
              gather('ApplyPreDL=' + code + '[' + current + ']');
              d.resolve('run', listed);
            });
          }, kuUtil.getRandomDelayTime());
        }, function () { d.resolve('nolist'); });
      });
      return d.promise();
    },
    setPreDlStatus: function (code) {
      var on = cfg().getGameKV(code || 'ku', 'PredownloadNew') !== '0';
      $('.predl-toggle').toggleClass('active', on).attr('title', (on ? '关闭' : '开启') + '周更新预下载');
      return on;
    },

    // ---- too many patches ----
    onTooMuchPatch: function (c, report) {
      var code = c.code, m = /^\s*(\d+)\s*,\s*(\d+(?:\.\d+)?)\s*$/.exec(String(report && report.info || ''));
      if (!m) { gather('TooMuchPatchParseFail=' + code); return; }
      var gb = Math.round(Number(m[2]));
      var html = '<p>当前累计未更新补丁大小约<em>' + gb + '</em>GB</p>';
      kuUtil.parseTorrent('ku').always(function (full) {
        kuUtil.parseTorrent('kumini').always(function (lite) {
          var size = function (t) { return t && t.size ? (t.size / 1048576).toFixed(1) + 'GB' : '--'; };
          html += '<p' + (code === 'kumini' ? ' class="current"' : '') + '>极速版: ' + size(lite) + '</p>' +
                  '<p' + (code !== 'kumini' ? ' class="current"' : '') + '>标准版: ' + size(full) + '</p>';
          M().prompt(html, null, function () {
            var url = httpsOnly(gameInfo(code).download);
            if (url) util.shellExecute('open', url, '', '');
            if (c.obj.killUpdater) c.obj.killUpdater();
            c.onPatchDone('complete');
            if (top.uiEvents && top.uiEvents.close) $('[data-action=close]').trigger('click', { silent: true });
          }, { okText: '继续更新', cancelText: '全新下载' });
        });
      });
    },

    // ---- slimming ----
    checkDefrag: function () {
      var last = Number(cfg().get('vrb.lastDefragTime', 0)), now = Date.now();
      if (!last) { cfg().set('vrb.lastDefragTime', now); return false; }
      if (now - last < DEFRAG_AFTER) return false;
      var show = function () {
        var busy = top.Game && top.Game.checkGameState ? top.Game.checkGameState() : null;
        var shown = top.Game && ctl(top.Game.getCurrent());
        if (busy || !shown || !shown.gamePath) { clock().set(show, 10000); return; }
        cfg().set('vrb.lastDefragTime', Date.now());
        M().prompt('检测到您有半年左右时间没有进行过“碎片整理”，如果游戏过程发现存在游戏过图变慢等问题，建议您做一次碎片整理，从而减少硬盘占用，并对效率有一定程度提升。',
          function () { kuUtil.defrag(); }, null, { okText: '碎片整理' });
      };
      show();
      return true;
    },
    // The choice between full and quick slimming of the main game's client.
    defrag: function () {
      var code = top.Game ? top.Game.getIsMiniClient() : 'ku', c = ctl(code) || ctl('ku');
      if (!c) return;
      var name = (gameInfo(c.code).name || '');
      var f = c.flags, op = f.installing || f.repairing ? '安装或修复' : f.updating === 1 ? '更新' : f.defragging ? '加速优化' : '';
      var busy = function (what) { M().alert(name + '正在' + what + '，请等这些操作完成重试，谢谢！'); };
      if (op) return busy(op);
      var ku = top[c.code];
      $.when(ku.isGameRunning ? ku.isGameRunning() : false, ku.IsMapEditorRunning ? ku.IsMapEditorRunning() : false).then(function (g, e) {
        if (g === true || e === true) return busy('运行');
        var start = function (type) {
          cfg().set('vrb.lastDefragTime', Date.now());
          c.defragKeepUpdating = c.flags.updating;
          c.reset();
          c.flags.defragging = 1;
          c.flags.updating = 1;        // the updater runs the slimming: its pong gets the start order
          c.tip = '正在启动，请稍候...';
          c.setStatus('defragging');
          gather('defragStart=' + c.code + '[' + type + ']');
          ku.RunDefrag(type).then(function (ok, msg) {
            if (ok === false) c.onDefragEnd(false, msg); else c.pingUntilAnswer();
          }, function () { c.onDefragEnd(false); });
        };
        M().prompt('<p><b>全面瘦身</b>：整理全部游戏文件，耗时约5到40分钟。</p><p><b>智能瘦身</b>：只整理常用文件，耗时较短，效果较小。</p>',
          function () { start(1); }, null, { okText: '全面瘦身', cancelText: '取 消', buttons: [['smart', '智能瘦身']],
                                              onsmart: function () { start(0); } });
      });
    },
    // Package slimming ("lossWeight") and its undo ("restoreWeight").
    lossWeight: function () {
      var c = ctl('ku'), home = c && c.gamePath;
      var installFirst = '请先安装游戏或者选择已经安装的游戏目录哦';
      var ku = top.ku || {};
      $.when(ku.IsMapEditorRunning ? ku.IsMapEditorRunning() : false, ku.isGameRunning ? ku.isGameRunning() : false).then(function (editor, game) {
        if (editor === true) return M().alert('编辑器正在运行，无法进行游戏瘦身，请您关闭编辑器后再进行瘦身！');
        if (game === true) return M().alert('游戏正在运行！');
        if (!home) return M().alert(installFirst);
        util.GetEstimateSlimSize(home).then(function (size) {
          size = Number(size);
          if (size === -1) return M().alert(installFirst);
          if (!(size > 1024)) return M().alert('您目前的游戏大小已经压缩到极致，无需继续瘦身。');
          M().prompt('瘦身将精简文件，释放存储空间，预计可释放存储' + size + 'M空间, 过程将持续几分钟，瘦身完成后可随时还原。', function () {
            util.GetSlimAdvice(home).then(function (advice) {
              advice = Number(advice);
              if (advice === 0) return kuUtil.startSlim(c);
              if (advice === 1) return M().alert(installFirst);
              var why = { 2: '您的画面设置为中配及以上，暂不推荐瘦身', 3: '您的硬盘剩余空间超过200GB，暂不推荐瘦身',
                          4: '估计瘦身大小小于1GB，暂不推荐瘦身' }[advice] || '您已安装镜庭绘卷，瘦身后将无法使用镜庭绘卷功能，暂不推荐瘦身';
              M().prompt(why + ' ，是否继续瘦身？', function () { kuUtil.startSlim(c); });
            });
          });
        });
      });
    },
    startSlim: function (c) {
      if (top.Installer && top.Installer.startSlim) return top.Installer.startSlim(c.code);
      var account = cfg().getSignInAccount(), uid = account ? account.split(':')[0] : '';
      c.flags.installing = 1;
      c.setStatus('installing');
      util.RunVrelSlim(c.gamePath, uid === 'ANONYMOUS' ? '' : uid).then(function (ok, msg) {
        if (ok === false) { c.flags.installing = 0; c.setStatus('reset'); M().alert(util.escape(msg || '瘦身启动失败')); }
      });
    },
    restoreWeight: function () {
      var c = ctl('ku'), home = c && c.gamePath;
      M().prompt('使用该功能，将恢复客户端完整功能，请确保磁盘空间足够, 确定还原瘦身？', function () {
        if (!home) return M().alert('请先安装游戏或者选择已经安装的游戏目录哦');
        util.RunSlimRevert(home).then(function (r) {
          r = Number(r);
          if (r === 0) c.repair();
          else if (r === 1) M().alert('请先安装游戏或者选择已经安装的游戏目录哦');
          else M().alert(r === 2 ? '修复失败，请稍后再试。' : '清除瘦身文件失败，请稍后再试。');
        });
      });
    },

    // ---- optional modules ----
    detectMods: function (code, init, cb, done) {
      var obj = top[code] || {};
      done = done || function () {};
      if (!obj.GetAllMods) return done();
      obj.GetAllMods().then(function (text) {
        text = typeof text === 'string' ? text : '';
        if (text.indexOf('[error]') === 0) { M().alert('获取Mods资源失败，请检查网络后重试！'); return done(); }
        var mods = kuUtil.parseMods(text);
        var has = function (type) { return mods.some(function (m) { return m.type === type; }); };
        $('[data-action=meshShader]').toggleClass('has-mod', has('meshshader'));
        $('[data-action=pathtracing],[data-action=pathTracing]').toggleClass('has-mod', has('pathtracing'));
        if (code === 'ku') $('#screen-ku [data-action=resources]').toggleClass('has-mod', mods.length > 0);
        if (cb) cb(mods);
        obj.SetMods('').always(function () { done(mods); });
      }, function () { done(); });
    },
    parseMods: function (text) {
      return String(text || '').split(';').filter(Boolean).map(function (item) {
        var f = item.split(',');
        var m = /^([a-z]+)_?(\d*)$/i.exec(f[0] || '');
        return { name: f[0], type: m ? m[1].toLowerCase() : '', show: f[1] || '', enabled: f[2] === '1',
                 sizeKB: Number(f[3]) || 0, missing: f[4] === '1' };
      }).filter(function (m) { return m.name; });
    },
    modsText: function (mods) {
      return (mods || []).map(function (m) { return String(m.name).replace(/[,;]/g, '') + ',' + (m.enabled ? 1 : 0) + ';'; }).join('');
    },
    setMods: function (code, mods, cb) {
      var obj = top[code] || {};
      if (!obj.SetMods) return cb && cb();
      obj.SetMods(kuUtil.modsText(mods)).always(function () { if (cb) cb(); });
    },

    // ---- download line ----
    // A radio list of the download lines; the current one checked. Type 0
    // is a download, 1 an update.
    generateSelectPanel: function (type, channel, onselected, oncancel, game) {
      game = game || (top.Game && top.Game.getCurrent()) || 'ku';
      var map = top.DOWNLOAD_CHANNEL_MAP || {}, editor = game === 'kutev';
      var keys = Object.keys(map).filter(function (k) {
        if (k === 'r2uvadirod' && (game === 'kup' || editor)) return false;
        if (k === 'cdn' && !editor) return false;
        return true;
      });
      var current = keys.indexOf(channel) >= 0 ? channel : keys[0];
      var site = game === 'kup' ? gameInfo('kup').download || gameInfo('ku').download : gameInfo('ku').download;
      var html = '<p>您当前的下载路线是<b class="current-line"></b>，您可以在下方切换其他线路，切换后需要较长的文件校验时间' +
                 '<a class="btn btn-text site-download">去官网下载</a></p>';
      M().prompt(html, null, oncancel, {
        inputType: 'radio', inputName: 'download-line', okText: '确 定',
        inputs: keys.map(function (k) { return { value: k, text: map[k], checked: k === current }; }),
        onshow: function ($d, dialog) {
          $d.find('.current-line').text(map[current] || current || '');
          $d.find('.site-download').on('click', function () { if (httpsOnly(site)) util.shellExecute('open', site, '', ''); });
          dialog.onok = function () {
            var choice = dialog.choice() || current;
            if (current === 'alipcdn') {
              var c = ctl(game), obj = top[game] || {};
              var dir = type === 0 ? (top.Installer && top.Installer.getConfig && (top.Installer.getConfig(game) || {}).path) : c && c.gamePath;
              if (obj.KillPCDN && dir) obj.KillPCDN(dir);
            }
            if (choice !== current && onselected) onselected(choice);
          };
        }
      });
    },

    // Season resources of the mini client ("miniDownload").
    miniDownload: function () {
      var c = ctl('kumini'), obj = top.kumini || {};
      if (!c || !c.gamePath) return;
      util.CheckMods('mef;', c.gamePath).then(function (room) {
        if (room !== true) return M().alert('您的磁盘空间不足，</br>请先清理或更换游戏目录后再试。<p class="muted">赛季服专属高清资源约22G。</p>');
        util.AlreadyDownloadMicroendMod(c.gamePath, 'mef').then(function (have) {
          if (have === true) return;
          M().prompt('赛季服专属高清资源 (' + '22G' + ')<p class="muted">下载后可在赛季服中体验高清画面。</p>', function () {
            if (c.flags.updating === 1) return M().alert('更新完毕才能下载赛季服专属高清资源！');
            obj.SetMods('mef,1;').always(function () { c.rePatch(); });
          });
        });
      });
    },

    // ---- download links ----
    updateDownloadLink: function () {
      return getText(kuUtil.LINK_PAGE).then(function (html) {
        var doc = inertDocument(html);
        var links = function (sel) {
          return [].slice.call(doc.querySelectorAll(sel + ' a')).map(function (a) { return httpsOnly(a.getAttribute('href')); });
        };
        var yj = links('.yujian'), xz = links('.xiazhong');
        ['kup', 'kuob'].forEach(function (code) {
          var l = code === 'kup' ? yj : xz;
          $('#screen-' + code + ' .link-ios').attr('data-href', l[0] || '');
          $('#screen-' + code + ' .link-android').attr('data-href', l[1] || '');
        });
        return { kup: yj, kuob: xz };
      });
    }
  };
  // The publisher's pre-download records and link page live on the site host.
  kuUtil.PDL_BASE = 'https://www.quill-marsh.example';
  kuUtil.LINK_PAGE = 'https://www.quill-marsh.example/vrb/ku_download_link.html';
  kuUtil.tooManyPatches = kuUtil.onTooMuchPatch;
  window.kuUtil = kuUtil;
})(window);

/*
 * News, notices and user messages of the page services (`util.dom.news`,
 * `util.dom.expandNews`, `util.dom.loadMsg2`), the folder scan and choice
 * (`getScanHome`, `chooseHome`), the first-use guide (`showGuide`) and the
 * local game scan (`getLocalGame`).
 *
 * Everything that comes from the publisher's servers is untrusted: HTML is
 * parsed in an inert document, sanitised by DOMPurify and scrubbed (only
 * http(s) links, pictures and videos only from the publisher's service hosts,
 * no inline style) before a node of it is adopted into a page; remote script
 * never runs; the advertisement list is read as text and only the JSON inside
 * its callback wrapper is parsed; texts are inserted as text.
 */
(function (window) {
  'use strict';
  var util = window.util;
  var $ = window.jQuery;
  var top = (function () { try { return window.top.util ? window.top : window; } catch (e) { return window; } })();
  var dom = util.dom = util.dom || {};

  var SITE = 'https://www.quill-marsh.example';
  var FZ = 'https://fz.quill-marsh.example';
  var TIMEOUT = 30000;
  var NEWS_RETRIES = 3;

  util.MSG_NUM = util.MSG_NUM || 5;
  util.NEWS_UPDATE_RATE = util.NEWS_UPDATE_RATE || 1800;

  var kit = dom.$kit, cfg = kit.cfg, sess = kit.sess, gather = kit.gather, M = kit.M;
  var gameInfo = kit.gameInfo, ctl = kit.ctl, apiUrl = kit.apiUrl;
  function later(fn, ms) { return window.setTimeout(fn, ms); }

  // ---- remote text made safe ------------------------------------------------
  // One allow-list for every remote text (`util.remote`, above): links http(s)
  // only, pictures only from the service hosts, no data-*, id or style.
  var webLink = dom.outsideAddress;
  var mediaLink = util.remote.media;
  var cleanFragment = util.remote.fragment, cleanHtml = util.remote.html, cleanDoc = util.remote.doc;
  // A clean fragment (or part of one) as nodes of this page.
  function adopt(node) { return document.importNode(node, true); }
  // JSONP text read as data: "name(" + JSON + ")" with an optional ";".
  // Anything else around the JSON (more statements) makes it unreadable.
  function parseJsonp(text) {
    var m = /^\s*(?:\/\*\*\/\s*)?[A-Za-z_$][\w$.]*\s*\(([\s\S]*)\)\s*;?\s*$/.exec(String(text || ''));
    if (!m) return null;
    try { return JSON.parse(m[1]); } catch (e) { return null; }
  }
  dom.$safe = { webLink: webLink, mediaLink: mediaLink, cleanFragment: cleanFragment, cleanHtml: cleanHtml,
                parseJsonp: parseJsonp };

  function getText(url, type, data) {
    return $.ajax({ url: url, type: type || 'GET', dataType: 'text', timeout: TIMEOUT, data: data,
                    cache: type === 'POST' ? undefined : false });
  }
  // Opens an address in the system browser (http and https only).
  var openLink = dom.openOutside;

  // ---- news texts ----------------------------------------------------------
  var news = dom.news = dom.news || {};
  // The width of a text: 1 for a character with a code up to 255, else 2.
  news.getStrLen = function (text) {
    text = String(text === undefined || text === null ? '' : text);
    var n = 0;
    for (var i = 0; i < text.length; ++i) n += text.charCodeAt(i) > 255 ? 2 : 1;
    return n;
  };
  // Cuts a text into at most `lines` lines of `len` wide characters (2 x len
  // in width); each line in bold. The result is markup, its text escaped.
  news.cutLine = function (text, len, lines) {
    text = String(text === undefined || text === null ? '' : text);
    lines = lines || 1;
    var max = 2 * (Number(len) || 0), out = [], at = 0;
    for (var l = 0; l < lines && at < text.length; ++l) {
      var w = 0, start = at;
      while (at < text.length) {
        var cw = text.charCodeAt(at) > 255 ? 2 : 1;
        if (w + cw > max) break;
        w += cw;
        ++at;
      }
      if (at === start) break;
      out.push('<b>' + util.escape(text.slice(start, at)) + '</b>');
    }
    return out.join('');
  };

  // The advertisement list: {succ: true, data: {position: [banner...]}}.
  function adPositions(url) {
    var m = /[?&]pos=([^&#]*)/.exec(url || '');
    return m ? decodeURIComponent(m[1]).split(',').filter(Boolean) : [];
  }
  function loadAds(url) {
    var d = $.Deferred();
    if (!url) return d.resolve(null).promise();
    var address = url + (url.indexOf('?') >= 0 ? '&' : '?') + 'callback=qmNewsList';
    getText(address).then(function (text) {
      var answer = parseJsonp(text);
      if (!answer || answer.succ !== true || typeof answer.data !== 'object' || !answer.data) d.reject('LOAD_FZ_LIST_FAIL');
      else d.resolve(answer.data);
    }, function (xhr, status) { d.reject('LOAD_FZ_LIST_FAIL', status); });
    return d.promise();
  }
  function banners(data, position) {
    var list = data && data[position];
    return $.isArray(list) ? list.filter(function (b) { return b && typeof b === 'object'; }) : [];
  }
  news.RESERVE_BANNER = SITE + '/vrb/reserve/index.html';
  news.LIVE_HOST = /^https?:\/\/live\.quill-marsh\.example(\/|$)/i;
  news.TICKET_URL = SITE + '/vrb/live/ticket';
  news.LIVE_LOGIN = 'https://live.quill-marsh.example/login/redirect';
  // One banner: a picture link (the picture only from the service hosts,
  // the link http(s) only), its title as text.
  function bannerItem(b, position, kind) {
    var $a = $('<a class="slide-item"></a>');
    var link = webLink(b.url || b.link);
    if (link) $a.attr('href', link).attr('data-gather', 'URI:' + link + '[' + position + ',' + kind + ']');
    var img = mediaLink(b.img || b.pic || b.image);
    if (img) $('<img alt="">').attr('src', img).appendTo($a);
    $('<span class="slide-title"></span>').text(String(b.title || b.name || '')).appendTo($a);
    return $a;
  }
  // A click on a banner or news link of a carousel.
  function onNewsLink(e) {
    e.preventDefault();
    if (e.originalEvent) e.originalEvent.qmLinkHandled = true;
    var href = $(this).attr('href');
    if (!href) return;
    if (href === news.RESERVE_BANNER) {
      var game = $(this).closest('[data-game]').attr('data-game') || (top.Game && top.Game.getCurrent());
      if (top.uiEvents && top.uiEvents.server) top.uiEvents.server(null, game);
      return;
    }
    if (news.LIVE_HOST.test(href)) return news.openLive(href);
    openLink(href);
  }
  // The live-stream site: a ticket from the publisher's site, then its login
  // redirect with the ticket, the user id and the fixed game and source.
  news.openLive = function (href) {
    return getText(news.TICKET_URL).then(function (text) {
      var answer = null;
      try { answer = JSON.parse(text); } catch (e) { answer = null; }
      var ticket = answer && Number(answer.code) === 0 && answer.data && answer.data.ticket;
      if (!ticket || typeof ticket !== 'string') { openLink(href); return; }
      cfg().set('ticket', ticket);
      var account = cfg().getSignInAccount() || '', uid = account.split(':')[0];
      if (uid === 'ANONYMOUS') uid = '';
      openLink(news.LIVE_LOGIN + '?ticket=' + encodeURIComponent(ticket) + '&uid=' + encodeURIComponent(uid) +
               '&gameId=9051&source=6857&target=' + encodeURIComponent(href));
    }, function () { openLink(href); });
  };

  // ---- the carousel of a game screen ----------------------------------------
  function wrapGame($wrap) { return $wrap.attr('data-game') || $wrap.closest('[data-game]').attr('data-game') || ''; }
  function failNews(game, state, key) { gather((key || 'loadNewsFail=') + game, String(state || 'error')); }

  // The values of a news fragment that live in its data attributes (the
  // news position of each link, the videos, the version date), read from the
  // raw inert parse: the cleaned markup carries no data attributes.
  function newsFacts(raw) {
    var pos = {}, get = function (sel, attr) { var n = raw.querySelector(sel); return n ? n.getAttribute(attr) : ''; };
    [].forEach.call(raw.querySelectorAll('[data-pos] a[href]'), function (a) {
      var href = webLink(a.getAttribute('href')), p = a.closest('[data-pos]').getAttribute('data-pos');
      if (href && !pos[href] && /^[\w.-]{1,40}$/.test(p || '')) pos[href] = p;
    });
    return { pos: pos, video: mediaLink(get('.video-box', 'data-src')),
             mainVideo: mediaLink(get('#video .video-box', 'data-src')),
             preview: mediaLink(get('#video_preview .video-box', 'data-src')),
             date: String(get('.version-date', 'data-date') || '').slice(0, 20) };
  }
  // A fragment as a cleaned inert document, with the facts of its raw parse.
  function newsDoc(html) {
    var doc = cleanDoc(html);
    doc.qmFacts = newsFacts(util.remote.raw(html));
    return doc;
  }

  // Builds the carousel from a cleaned fragment document and the banners.
  function fillCarousel($wrap, game, doc, ads, positions) {
    var facts = (doc && doc.qmFacts) || { pos: {} };
    var $box = $wrap.find('.news-content').empty();
    var $imgs = $('<div class="img-box"></div>');
    if (ads) {
      banners(ads, positions[0]).forEach(function (b) { bannerItem(b, positions[0], 'hotlink').appendTo($imgs); });
      banners(ads, positions[1]).forEach(function (b) { bannerItem(b, positions[1], 'hotlink').appendTo($imgs); });
    }
    var text = doc && doc.querySelector('.text-box');
    var video = doc && doc.querySelector('.video-box');
    if (!$imgs.children().length && !text) return false;
    if ($imgs.children().length) {
      $imgs.appendTo($box);
      var $dots = $('<ul class="slide-dots"></ul>').appendTo($box);
      $imgs.children().each(function (i) { $('<li></li>').attr('data-i', i).appendTo($dots); });
    }
    if (text) {
      var $text = util.remote.mark($(adopt(text))).appendTo($box);
      $text.find('a[href]').each(function () {
        var pos = facts.pos[$(this).attr('href')] || 'text';
        $(this).attr('data-gather', 'URI:' + $(this).attr('href') + '[' + pos + ',news]');
      });
    }
    var src = video ? facts.video : '';
    $wrap.attr('data-video', src || null);
    if (src) $wrap.closest('.game-screen').attr('data-news-video', src);
    news.initNews($wrap, { game: game, len: game === 'zq' ? 19 : 22 });
    return true;
  }

  // Starts (or restarts) the rotation of a carousel's pictures.
  news.initNews = function ($wrap, opt) {
    opt = opt || {};
    $wrap = $($wrap);
    var game = opt.game || wrapGame($wrap);
    $wrap.find('.text-box .title, .text-box .headline').each(function () {
      $(this).toggleClass('long', news.getStrLen($(this).text()) > 32);
    });
    $wrap.find('.text-box .sub, .text-box .subtitle').each(function () {
      var $s = $(this);
      if ($s.attr('data-cut')) return;
      $s.attr('data-cut', 1).attr('title', $s.text()).html(news.cutLine($s.text(), opt.len || 22, 1));
    });
    var old = $wrap.data('runner');
    if (old) { old.stop(); $wrap.off('mouseenter mouseleave'); $wrap.find('.slide-dots').off(); }
    var $items = $wrap.find('.img-box .slide-item');
    $items.removeClass('active').first().addClass('active');
    var R = top.Runner || window.Runner;
    if (!R || $items.length < 2) { $wrap.removeData('runner'); return null; }
    var runner = new R();
    var paused = !news.shouldRun(game);
    runner.init($wrap.find('.slide-dots'), 'li', function ($dot, index) {
      $items.removeClass('active').eq(index).addClass('active');
      $wrap.find('.slide-dots li').removeClass('active').eq(index).addClass('active');
    }, { event: 'mouseenter', rate: opt.rate || 5000, paused: paused });
    $wrap.data('runner', runner);
    return runner;
  };
  news.shouldRun = function (game) {
    var MM = top.MediaManager;
    var off = MM && MM.isOff ? MM.isOff(0, 2) : false;
    var shown = !game || !top.Game || !top.Game.getCurrent || top.Game.getCurrent() === game;
    return !off && shown;
  };

  // Fragment mode: the fragment and the advertisement list.
  function loadFragment($wrap, game, url, fz) {
    var d = $.Deferred(), positions = adPositions(fz);
    var frag = getText(url).then(function (html) { return newsDoc(html); },
      function (xhr, status) { return $.Deferred().reject(status || 'error'); });
    var ads = fz ? loadAds(fz) : $.Deferred().resolve(null).promise();
    frag.then(function (doc) {
      ads.then(function (data) {
        if (fillCarousel($wrap, game, doc, data, positions)) d.resolve(); else d.reject('BAD_RESPONSE');
      }, function (why) {
        failNews(game, why);              // the pictures failed: the text news still show
        if (fillCarousel($wrap, game, doc, null, positions)) d.resolve(); else d.reject(why);
      });
    }, function (why) { d.reject(why); });
    return d.promise();
  }

  // Remote main mode: a page with "#vrb-remote-css" and "#vrb-remote-js".
  // Its script is never run (dropped and logged); its style sheet is read by
  // the engine's parser and kept only for the remote part of this screen's
  // carousel (`util.remote.css`); its body's cleaned markup becomes the
  // carousel, in a box that clips whatever it positions.
  news.remoteScope = function (game) {
    return '#screen-' + window.CSS.escape(String(game || '')) + ' .news-carousel .remote-main';
  };
  // The box itself (the page's own rule, first) clips and contains whatever
  // the remote rules position inside it; they reach only its descendants.
  news.cleanCss = function (css, game) {
    var scope = news.remoteScope(game);
    return scope + '{position:relative;overflow:hidden;contain:paint}\n' + util.remote.css(css, scope);
  };
  function loadMain($wrap, game, url) {
    var d = $.Deferred();
    getText(url).then(function (html) {
      var raw = util.remote.raw(html);
      var js = raw.getElementById('vrb-remote-js'), css = raw.getElementById('vrb-remote-css');
      if (!js || !css) return d.reject('BAD_RESPONSE');
      util.log('remote news script of ' + game + ' not run (' + (js.textContent || '').length + ' characters)', 1);
      var $box = $wrap.find('.news-content').empty();
      $('<style class="vrb-remote-css"></style>').text(news.cleanCss(css.textContent, game)).appendTo($box);
      [].slice.call(raw.querySelectorAll('script, style, link')).forEach(function (n) { n.parentNode.removeChild(n); });
      var doc = cleanDoc(raw.body ? raw.body.innerHTML : '');
      var $content = util.remote.mark($('<div class="remote-main"></div>')).appendTo($box);
      [].slice.call(doc.body.childNodes).forEach(function (n) { $content.append(adopt(n)); });
      $content.find('a[href]').each(function () { $(this).attr('data-gather', 'URI:' + $(this).attr('href') + '[main,news]'); });
      news.initNews($wrap, { game: game });
      d.resolve();
    }, function (xhr, status) { d.reject(status || 'error'); });
    return d.promise();
  }

  // The screen's news: retried up to 3 times after a failure; each attempt
  // stores the time in the session (code + ".newsRefresh").
  news.load1 = function ($wrap, opt) {
    opt = opt || {};
    $wrap = $($wrap);
    var game = opt.game || wrapGame($wrap);
    var main = $wrap.attr('url-main'), url = $wrap.attr('url'), fz = $wrap.attr('url-fz');
    var d = $.Deferred(), tries = 0, seq = ($wrap.data('newsSeq') || 0) + 1;
    $wrap.data('newsSeq', seq);
    if (!$wrap.find('.news-content').length) $('<div class="news-content"></div>').appendTo($wrap);
    if (!$wrap.data('newsLinks')) {
      $wrap.data('newsLinks', 1).on('click', 'a', onNewsLink);
    }
    function attempt() {
      ++tries;
      sess().set(game + '.newsRefresh', Date.now());
      $wrap.addClass('loading');
      var p = main ? loadMain($wrap, game, main) : url ? loadFragment($wrap, game, url, fz) : $.Deferred().reject('NO_ADDRESS');
      p.then(function () {
        if ($wrap.data('newsSeq') !== seq) return;
        $wrap.removeClass('loading failed').addClass('loaded');
        $wrap.closest('.news-panel').addClass('has-news');
        d.resolve(tries);
      }, function (state) {
        if ($wrap.data('newsSeq') !== seq) return;
        failNews(game, state);
        if (tries <= NEWS_RETRIES && state !== 'NO_ADDRESS') return later(attempt, (opt.retryDelay === undefined ? 1000 : opt.retryDelay) * tries);
        $wrap.removeClass('loading').addClass('failed');
        d.reject(state, tries);
      });
    }
    attempt();
    return d.promise();
  };

  // Prompt pages: the second position's banners and the fragment's
  // ".view-box" parts, as a cleaned fragment appended to $box.
  news.load2 = function ($box, opt) {
    opt = opt || {};
    $box = $($box);
    var game = opt.game || $box.attr('data-game') || window.game || (top.Game && top.Game.getCurrent()) || '';
    var url = $box.attr('url'), fz = $box.attr('url-fz'), positions = adPositions(fz);
    var d = $.Deferred();
    var frag = url ? getText(url) : $.Deferred().reject('NO_ADDRESS').promise();
    var ads = fz ? loadAds(fz) : $.Deferred().resolve(null).promise();
    $.when(frag, ads).then(function (f, data) {
      var doc = newsDoc($.isArray(f) ? f[0] : f);
      var $content = $('<div class="news2"></div>');
      var $imgs = $('<div class="img-box"></div>').appendTo($content);
      banners(data, positions[1]).forEach(function (b) { bannerItem(b, positions[1], 'hotlink').appendTo($imgs); });
      [].slice.call(doc.querySelectorAll('.view-box')).forEach(function (v) { $content.append(util.remote.mark(adopt(v))); });
      $box.append($content);
      if (!$box.data('newsLinks')) $box.data('newsLinks', 1).on('click', 'a', onNewsLink);
      // The fragment's videos and version date (data attributes of the raw
      // fragment, checked) come apart from the cleaned markup.
      d.resolve($content, doc.qmFacts);
    }, function (xhr, status) {
      var why = typeof xhr === 'string' ? xhr : (status || 'error');
      gather('loadNews2Fail=' + game, why);
      d.reject(why);
    });
    return d.promise();
  };

  // The date of the newest notice: the screen's version address answers a
  // script "(" + JSON + ");" whose "launcher_news" names the notice.
  news.VERSION_URL = { ku: SITE + '/vrb/wcx/launcher_version.js', kumini: SITE + '/vrb/wcx/launcher_version.js',
                       kudno: SITE + '/vrb/wcx/launcher_version.js' };
  news.getBulletinDate = function (game, cb) {
    var d = $.Deferred();
    var $w = $('#screen-' + game + ' .news-carousel');
    var url = $w.attr('url-version') || news.VERSION_URL[game];
    function fail(type) {
      util.log('getBulletinDate failed: ' + game + ' (' + type + ')', 2);
      gather('getBulletinDateFail=' + game, type);
      d.reject(type);
    }
    if (!url) { fail('DATA_NOT_FOUND'); return d.promise(); }
    $.ajax({ url: url, type: 'POST', dataType: 'text', timeout: TIMEOUT }).then(function (text) {
      var data = null;
      text = String(text || '');
      try { data = JSON.parse(text.slice(1, -2)); } catch (e) { data = null; }
      if (!data || typeof data !== 'object') return fail('BAD_RESPONSE');
      if (typeof data.launcher_news !== 'string' || !data.launcher_news) return fail('DATA_NOT_FOUND');
      var date = data.launcher_news.split('quill-marsh.example').join('').replace(/\D/g, '');
      if (!date) return fail('DATA_NOT_FOUND');
      if (cb) cb(date);
      d.resolve(date);
    }, function (xhr, status) { fail(status || 'error'); });
    return d.promise();
  };

  // ---- news of the main page's screens -------------------------------------
  news.ADDRESS = {
    ku: { url: SITE + '/vrb/news/ku.html', fz: FZ + '/api/ad/list?pos=1001,1002' },
    kumini: { url: SITE + '/vrb/news/ku.html', fz: FZ + '/api/ad/list?pos=1001,1002' },
    kudno: { url: SITE + '/vrb/news/ku.html', fz: FZ + '/api/ad/list?pos=1001,1002' },
    kup: { url: SITE + '/vrb/news/kup.html', fz: FZ + '/api/ad/list?pos=2001,2002' },
    kutev: { url: SITE + '/vrb/news/kutev.html' },
    kuob: { main: SITE + '/vrb/news/main-kuob.html' }
  };
  // The carousel of a screen, made once, loaded at once.
  news.attach = function ($screen) {
    $screen = $($screen);
    var game = $screen.attr('data-game');
    if (!game || $screen.find('.news-carousel').length) return null;
    var a = news.ADDRESS[game] || {};
    var $wrap = $('<div class="news-carousel"></div>').attr('data-game', game)
      .attr('url-main', a.main || null).attr('url', a.url || null).attr('url-fz', a.fz || null);
    if (news.VERSION_URL[game]) $wrap.attr('url-version', news.VERSION_URL[game]);
    // "更多" only where the edition's news page is served.
    var $more = $('<a class="news-more btn btn-text audio-btn hidden" data-action="prompt">更多</a>').appendTo($wrap);
    news.hasPrompt(game).done(function (yes) { $more.toggleClass('hidden', !yes); });
    var $panel = $screen.find('.news-panel');
    var $versions = $panel.find('.versions');
    if ($versions.length) $wrap.insertBefore($versions); else $wrap.appendTo($panel.length ? $panel : $screen);
    news.load1($wrap, { game: game }).fail(function () { /* recorded; the empty state stays */ });
    return $wrap;
  };
  function carousel(game) { return $('#screen-' + game + ' .news-carousel'); }
  function runnerOf(game) { return carousel(game).data('runner'); }
  // On a switch or an activation: the previous game's carousel pauses; the
  // current one reloads when its news are older than NEWS_UPDATE_RATE, else
  // moves on.
  news.onShow = function (game, last) {
    if (last && last !== game && runnerOf(last)) runnerOf(last).pause();
    var $w = carousel(game);
    if (!$w.length || $w.hasClass('expanded')) return;
    var at = Number(sess().get(game + '.newsRefresh', 0)) || 0;
    if (!$w.hasClass('loading') && Date.now() - at > (Number(util.NEWS_UPDATE_RATE) || 1800) * 1000) {
      news.load1($w, { game: game });
      return;
    }
    var r = runnerOf(game);
    if (r && news.shouldRun(game)) r.start();
  };
  news.stopAll = function () {
    $('.news-carousel').each(function () { var r = $(this).data('runner'); if (r) r.stop(); });
    promptRunner(null);
  };
  // The news pages open inside screens: only the shown game's moves ("setRunner").
  function promptRunner(current) {
    var LM = top.LayerManager;
    if (!LM || !LM.find || !LM.sendMsg) return;
    Object.keys(top.VRB_GAME_MAP || {}).forEach(function (code) {
      var layer = LM.find(code + 'prompt');
      if (layer) LM.sendMsg(layer, 'setRunner', { off: code !== current });
    });
  }
  news.promptRunner = promptRunner;

  // Whether the game's edition serves its news page (an edition carries
  // none of its own; a loose file or the archive may supply one). Asked once
  // per game and window; resolves true or false.
  var promptKnown = {};
  function promptPage(game) { return '../' + game + 'html/prompt.html'; }
  news.hasPrompt = function (game) {
    if (promptKnown[game]) return promptKnown[game];
    var d = $.Deferred();
    promptKnown[game] = d.promise();
    // Asked of the resource store, not by fetching the page: a missing page
    // is an answer here, not a failed load.
    window.util.$exec('util.HasResource', window.lua.MAIN_THREAD, ['ui/' + game + 'html/prompt.html'])
      .then(function (yes) { d.resolve(yes === true); }, function () { d.resolve(false); });
    return promptKnown[game];
  };

  // Opens the game's news page inside its screen; the carousel hides and
  // stops while it is open. Without a news page nothing opens (the promise
  // is rejected with "NO_PROMPT_PAGE").
  dom.expandNews = function (game, opt) {
    opt = opt || {};
    var d = $.Deferred();
    var known = news.hasPrompt(game);
    if (known.state() === 'pending') {
      known.done(function (yes) {
        if (yes) dom.expandNews(game, opt).then(d.resolve, d.reject); else d.reject('NO_PROMPT_PAGE');
      });
      return d.promise();
    }
    var served = false;
    known.done(function (yes) { served = yes; });
    if (!served) return d.reject('NO_PROMPT_PAGE').promise();
    var G = top.Game;
    if (G && G.getCurrent && G.getCurrent() !== game) {
      var ns = 'slideToGame.expand' + game;
      $(top).off(ns).on(ns, function (e, info) {
        if (!info || info.game !== game) return;
        $(top).off(ns);
        dom.expandNews(game, opt).then(d.resolve, d.reject);
      });
      return d.promise();
    }
    var LM = top.LayerManager, $screen = top.jQuery('#screen-' + game);
    if (!LM || !$screen.length) return d.reject().promise();
    var $w = $screen.find('.news-carousel');
    var $local = $screen.find('.screen-local');
    if (!$local.length) $local = $('<div class="screen-local"></div>').appendTo($screen);
    var src = promptPage(game) + (opt.tab ? '?tab=' + encodeURIComponent(opt.tab) : '');
    var r = $w.data('runner');
    if (r) r.stop();
    $w.addClass('expanded hidden');
    var layer = LM.show(src, {
      wrap: $local, layerId: game + 'prompt', cls: 'prompt-frame',
      onhide: function () {
        $w.removeClass('expanded hidden');
        var rr = $w.data('runner');
        if (rr && news.shouldRun(game)) rr.start();
      }
    });
    return d.resolve(layer).promise();
  };

  // ---- user messages ---------------------------------------------------------
  var READ_KEY = 'vrb.userMsg';
  function readIds() { return String(cfg().get(READ_KEY, '') || '').split(',').filter(Boolean); }
  // The time (seconds) of the first message check in this session.
  function msgTimeStamp() {
    var ts = Number(sess().get('npg.msgTimeStamp', 0));
    if (!ts) { ts = Math.floor(Date.now() / 1000); sess().set('npg.msgTimeStamp', ts); }
    return ts;
  }
  // A new launcher user: this is the launcher's first start on this machine
  // (no earlier start recorded when this window began).
  dom.isNewUser = function () {
    if (dom.$newUser === undefined) dom.$newUser = !cfg().get('vrb.msgFirstStart');
    if (!cfg().get('vrb.msgFirstStart')) cfg().set('vrb.msgFirstStart', Date.now());
    return dom.$newUser;
  };
  // The game folder the launcher runs inside, if any.
  dom.runsInside = function () { return (top.Launcher && top.Launcher.vrbRunInGame) || ''; };
  // Whether a message shows, with ctx {read: ids, newUser, inside: game code
  // or '', ts: seconds}.
  dom.msgVisible = function (m, ctx) {
    if (!m || typeof m !== 'object') return false;
    var id = String(m.id === undefined || m.id === null ? '' : m.id);
    var type = Number(m.msgType || m.type || 0), player = Number(m.playerType || 0), show = Number(m.showType || 0);
    if (type === 1 && ctx.read.indexOf(id) >= 0) return false;
    if (player === 2 && !ctx.newUser) return false;
    if (player === 3 && ctx.newUser) return false;
    if (show === 2 && ctx.inside) return false;
    if ((show === 3 || show === 4) && ['zq', 'bq'].indexOf(ctx.inside) < 0) return false;
    var s = Number(m.stime), e = Number(m.etime);
    if (m.stime !== undefined && m.stime !== null && m.stime !== '' && isFinite(s) && ctx.ts < s) return false;
    if (m.etime !== undefined && m.etime !== null && m.etime !== '' && isFinite(e) && e > 0 && ctx.ts > e) return false;
    return true;
  };
  // Picks the visible messages (at most util.MSG_NUM) of an answer's list.
  dom.pickMessages = function (list, ctx) {
    var out = [];
    (list || []).forEach(function (m) {
      if (out.length >= util.MSG_NUM || !dom.msgVisible(m, ctx)) return;
      var id = String(m.id === undefined || m.id === null ? '' : m.id);
      out.push({ id: id, title: String(m.title === undefined || m.title === null ? '' : m.title),
                 content: cleanHtml(m.content || m.contents || ''), url: webLink(m.url),
                 isNew: ctx.read.indexOf(id) < 0 });
    });
    return out;
  };
  dom.loadMsg2 = function (onsuccess, onfail) {
    var d = $.Deferred();
    var account = cfg().getSignInAccount() || '', uid = account.split(':')[0];
    var ctx = { read: readIds(), newUser: dom.isNewUser(), inside: dom.runsInside(), ts: msgTimeStamp() };
    function fail(type) { if (onfail) onfail(type); d.reject(type); }
    $.ajax({ url: apiUrl('msg'), type: 'POST', dataType: 'text', timeout: TIMEOUT,
             data: { uid: uid === 'ANONYMOUS' ? '' : uid, appVersion: sess().get('vrb.APP_VERSION', '') } })
      .then(function (text) {
        var answer = null;
        try { answer = JSON.parse(text); } catch (e) { answer = null; }
        var list = answer && (Number(answer.code) === 0 || answer.succ === true) ? answer.data : null;
        if (list && !$.isArray(list)) list = list.list;
        if (!$.isArray(list)) return fail('BAD_RESPONSE');
        var msgs = dom.pickMessages(list, ctx);
        var fresh = msgs.filter(function (m) { return m.isNew; }).length;
        dom.$messages = msgs;
        dom.showMsgCount(fresh);
        if (onsuccess) onsuccess(msgs, fresh);
        d.resolve(msgs, fresh);
      }, function (xhr, status) { fail(status || 'error'); });
    return d.promise();
  };
  // The header's count of new messages.
  dom.showMsgCount = function (n) {
    var $btn = top.jQuery ? top.jQuery('#top-bar [data-action=msg]') : $();
    if (!$btn.length) return;
    var $c = $btn.find('.msg-count');
    if (!$c.length) $c = top.jQuery('<span class="msg-count"></span>').appendTo($btn);
    n = Number(n) || 0;
    $c.text(n > 9 ? '9+' : String(n)).toggleClass('hidden', n <= 0);
    $btn.toggleClass('new', n > 0);
  };
  function recountMessages() {
    var read = readIds();
    dom.showMsgCount((dom.$messages || []).filter(function (m) { return read.indexOf(m.id) < 0; }).length);
  }

  // ---- folder scan and choice -------------------------------------------------
  var scan = null;          // the one scan of this window: a promise of the result
  dom.getScanHome = function (game, cb) {
    var c = ctl(game), $screen = $('#screen-' + game);
    $screen.addClass('scanning');
    if (c && c.flags) c.flags.scanning = 1;
    var done = function (dirs) {
      $screen.removeClass('scanning');
      if (c && c.flags) c.flags.scanning = 0;
      if (dirs && dirs.length) dom.chooseHome(game, dirs, cb);
      else {
        if (cb) cb(false);
        dom.showGuide(c, 'none');
      }
    };
    if (!scan) {
      var d = $.Deferred(), dialog = null, over = false;
      scan = d.promise();
      dom.$scanning = true;
      var end = function (result) {
        if (over) return;
        over = true;
        dom.$scanning = false;
        if (dialog && dialog.destroy) dialog.destroy();
        d.resolve(result || {});
        $(top).trigger('vrb.scanDone');
      };
      if (M()) {
        dialog = M().scan('正在扫描您的本机游戏，请稍候...', {
          id: 'scan-home', okText: '取 消', noClose: true,
          onshow: function ($d, dlg) { dlg.onok = function () { end({}); }; }
        });
      }
      var ask = util.scanVRBGame ? util.scanVRBGame() : $.Deferred().resolve({}).promise();
      $.when(ask).then(function (r) { end(r); }, function () { end({}); });
    }
    scan.then(function (result) {
      var found = result && result[game];
      var dirs = found && $.isArray(found.dirs) ? found.dirs.filter(function (x) { return typeof x === 'string' && x; }) : [];
      done(dirs);
    });
    return scan;
  };
  var choosing = {};
  dom.chooseHome = function (game, dirs, cb, opt) {
    opt = opt || {};
    dirs = (dirs || []).filter(function (x, i, all) { return typeof x === 'string' && x && all.indexOf(x) === i; });
    var c = ctl(game), name = gameInfo(game).name || game;
    var set = function (dir) {
      if (c && c.setPath) c.setPath(dir, 1, function (valid) { if (valid && c.patch) c.patch(); if (cb) cb(valid, dir); });
      else if (cb) cb(false, dir);
    };
    if (dirs.length === 1) { set(dirs[0]); return; }
    if (!dirs.length || choosing[game] || !M()) return;
    choosing[game] = true;
    M().prompt('检测到您的本地目录中有多个' + util.escape(name) + '客户端，请选择您启动游戏使用的目录。或' +
               '<a class="btn-text choose-other" href="#">选择其它目录</a>', null, null, {
      inputType: 'radio', inputName: 'home-' + game, width: opt.width,
      inputs: dirs.map(function (dir, i) { return { value: dir, text: dir, checked: i === 0 }; }),
      onfinal: function () { choosing[game] = false; },
      onshow: function ($d, dialog) {
        $d.find('.choose-other').on('click', function (e) {
          e.preventDefault();
          dialog.destroy();
          choosing[game] = false;
          if (c && c.chooseDir) c.chooseDir(); else if (util.browseForFolder) util.browseForFolder('请选择您启动游戏时使用的目录');
        });
        dialog.onok = function (choice) { set(choice || dirs[0]); };
      }
    });
  };

  // ---- first-use guide ----------------------------------------------------------
  var GUIDE_KEY = 'vrb.showUserGuide';
  function guideFields() {
    var f = String(cfg().get(GUIDE_KEY, '') || '').split(',');
    return [f[0] === '1' ? '1' : '', f[1] === '1' ? '1' : ''];
  }
  var guideWaiting = false;
  // type 'has' (the game has a folder) or 'none'; each shown once.
  dom.showGuide = function (controller, type) {
    var c = controller || ctl(top.Game && top.Game.getCurrent && top.Game.getCurrent());
    if (!type) type = c && c.gamePath ? 'has' : 'none';
    var at = type === 'has' ? 0 : 1, fields = guideFields();
    if (fields[at]) return false;
    // The guide speaks of the shown game: another game's scan shows none.
    var shown = top.Game && top.Game.getCurrent ? top.Game.getCurrent() : null;
    if (c && shown && c.code !== shown) return false;
    var onMain = top === window && $(document.body).hasClass('main');
    var busy = dom.$scanning || (top.LayerManager && top.LayerManager.hasLayer && top.LayerManager.hasLayer()) ||
               (M() && M().count && M().count() > 0);
    if (!onMain || busy) {
      if (onMain && !guideWaiting) {
        guideWaiting = true;
        $(window).one('slideToGame.guide patchEvent.getHome.guide patchEvent.loseHome.guide vrb.scanDone.guide hide.layer.guide', function () {
          $(window).off('.guide');
          later(function () { guideWaiting = false; dom.showGuide(controller, type); }, 600);
        });
      }
      return false;
    }
    fields[at] = '1';
    cfg().set(GUIDE_KEY, fields.join(','));
    var game = c ? c.code : (top.Game && top.Game.getCurrent());
    top.LayerManager.show('../html/guide.html?game=' + encodeURIComponent(game || ''), {
      onhide: function (layer, data) {
        if (!data || !c) return;
        if (data.click === 'choose' && c.chooseDir) c.chooseDir();
        if (data.click === 'install' && top.uiEvents && top.uiEvents.install) top.uiEvents.install(null, c.code);
      }
    });
    return true;
  };

  // ---- local games ------------------------------------------------------------
  var WEEK = 7 * 24 * 3600 * 1000;
  dom.getLocalGame = function () {
    var d = $.Deferred();
    var m = /^\[(\d+)\]/.exec(String(cfg().get('vrb.scannedGame', '') || ''));
    var last = m ? Number(m[1]) : 0, now = Date.now();
    if (last && now - last < WEEK && now >= last) return d.resolve(null).promise();
    cfg().set('vrb.scannedGame', '[' + now + ']');
    if (!util.scanGame) return d.resolve(null).promise();
    util.scanGame().then(function (result) {
      var codes = Object.keys(result || {}).filter(function (k) { return /^[A-Za-z0-9_-]+$/.test(k); });
      cfg().set('vrb.scannedGame', '[' + now + ']' + codes.join('|'));
      gather('scannedGames=' + codes.join('|'));
      d.resolve(codes);
    }, function () { d.resolve(null); });
    return d.promise();
  };

  // ---- wiring on the main page ----------------------------------------------------
  if (top !== window || !window.document) return;
  $(function () {
    if (!$(document.body).hasClass('main')) return;
    if (window.uiEvents && !window.uiEvents.prompt) {
      window.uiEvents.prompt = function (e) {
        var $s = e && e.currentTarget ? $(e.currentTarget).closest('.game-screen') : $();
        dom.expandNews($s.length ? $s.attr('data-game') : top.Game.getCurrent());
      };
    }
    var attachAll = function () { $('#game-screens .game-screen').each(function () { news.attach($(this)); }); };
    $(window).on('vrb.ready', function () {
      attachAll();
      dom.loadMsg2(null, function (type) { gather('loadMsgFail=1', String(type || '')); });
      var after = dom.doOnPatch ? function (fn) { dom.doOnPatch(fn, 20); } : function (fn) { later(fn, 0); };
      after(function () { dom.getLocalGame(); });
    }).on('addNewGame', function () { later(attachAll, 0); })
      .on('slideToGame', function (e, info) {
        if (info && info.game) { news.onShow(info.game, info.last); promptRunner(info.game); }
      })
      .on('cb_MSG_CB_ACTIVATE_WIN', function () {
        if (top.Game) { news.onShow(top.Game.getCurrent()); promptRunner(top.Game.getCurrent()); }
      })
      .on('cb_MSG_CB_DEACTIVATE_WIN', function () { news.stopAll(); })
      .on('hide.layer', function (e, info) { if (info && info.id === 'msg') recountMessages(); });
  });
})(window);
