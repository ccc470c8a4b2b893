/*
 * The account module every page loads (frames share the top window's): the
 * account check against the social site, the signed-in account's session
 * data, sign-in on demand and the account a game start passes to the client.
 *
 * Signed-in account (util.config.getSignInAccount, kept in the top window
 * only, never in session storage, which the engine writes to disk): uid + ":" + the lower-case
 * hex MD5 of the password, "ANONYMOUS" without sign-in, empty before a choice.
 */
(function (window, $) {
  'use strict';
  if (window.top !== window && window.top.Auth) {
    window.Auth = window.top.Auth;
    return;
  }
  var COMMON = '网络不稳定。您可以选择进游戏后登录';
  var ERR = {
    COMMON: COMMON,
    YD_INIT_FAIL: '网络异常，请稍后重试',
    YD_CHECK_FAIL: '请休息下，稍后再试~',
    401: '请求参数错误',
    410: '非法IP',
    412: '当前登录存在风险，请',
    414: '您的IP登录错误次数过多，请稍候再试',
    415: '您今天登录错误次数已经太多,请明天再试',
    416: '您的IP今天登录过于频繁，请稍后再试',
    417: '您的IP今天登录次数过多，请明天再试',
    418: '您今天登录次数过多,请明天再试',
    419: '您的登录操作过于频繁，请稍候再试',
    420: '用户名不存在',
    422: '您的账号已被锁定，请联系客服解决',
    423: 'VIP或188用户被冻结',
    433: 'Referer受限',
    460: '密码错误，请重新输入',
    500: '服务器出错啦，您可以选择进游戏后登录',
    503: '服务器维护中，您可以选择进游戏后登录',
    '-1': '服务器返回出错，您可以选择进游戏后登录',
    '-2': '服务器未响应，您可以选择进游戏后登录',
    '-3': '服务器内部错误，您可以选择进游戏后登录'
  };
  // The account centre's security check, linked from the 412 text.
  var SECURITY_CHECK = 'https://aq.quill-marsh.example/security/check?user=';
  // Session data of the signed-in account, cleared at every account change.
  var SESSION_KEYS = ['glpRiskInfo', 'glpOtp', 'xqData', 'xq.noUser', 'xq.recentLogin', 'xq.secInfo', 'xq.verify',
                      'xq.userMainRole', 'zq.serverRended'];

  // Page timers go through this clock so page tests can move time on.
  var clock = {
    set: function (fn, ms) { return window.setTimeout(fn, ms); },
    clear: function (t) { window.clearTimeout(t); },
    now: function () { return Date.now(); }
  };
  // The captcha provider runs in its own frame (another origin, so no
  // bridge); it talks to the page only by messages checked for its origin.
  var CAPTCHA_ORIGIN = 'https://captcha.quill-marsh.example';
  var CAPTCHA_FRAME = CAPTCHA_ORIGIN + '/captcha/frame.html';
  var CAPTCHA_INIT_TIMEOUT = 20000;
  var CAPTCHA_VERIFY_DELAY = 300;

  function topWindow() { try { return window.top.jQuery ? window.top : window; } catch (e) { return window; } }

  var Auth = {
    LOGIN_TIMEOUT: 20000,
    LOGIN_SLOW_TIMEOUT: 5000,
    AUTO_LOGIN_TIMEOUT: 20000,
    GLP_ERR_MSG: ERR,
    clock: clock,

    // The signed-in account is at risk: the sign-in's risk level is one of
    // the levels the service names.
    isRisky: function () {
      var levels = window.GLP_RISK || top.GLP_RISK || [];
      return levels.indexOf(String(util.session.get('glpRiskInfo', ''))) >= 0;
    },

    // The error of a failed check: its code, the text (plain, inserted as
    // text) and, for 412, the security-check link put after it.
    error: function (code, uid, answerText) {
      var text = Object.prototype.hasOwnProperty.call(ERR, String(code)) ? ERR[code] : (answerText || COMMON);
      if (code === 'YD_CANCELED') text = '';
      var err = { code: code, text: String(text).replace(/#\{glp\}/g, uid || '') };
      if (String(code) === '412') err.link = { text: '进行安全验证', href: SECURITY_CHECK + encodeURIComponent(uid || '') };
      return err;
    },

    // Fails the check with -2 when no answer came in time; answers the timer.
    setLoginTimer: function (onFailure, uid, timeout) {
      return clock.set(function () { onFailure(Auth.error(-2, uid, ERR.COMMON)); }, timeout || Auth.LOGIN_TIMEOUT);
    },

    // The account check. opt: glpChange (a sign-in: the account becomes the
    // window's), timeout, onSlow (called when the answer takes 5 s).
    glpLogin: function (uid, digest, onSuccess, onFailure, opt) {
      opt = opt || {};
      var done = false;
      function finish(fn, arg) {
        if (done) return;
        done = true;
        clock.clear(timer);
        clock.clear(slow);
        if (fn) fn(arg);
      }
      var timer = Auth.setLoginTimer(function (err) { finish(onFailure, $.extend(err, { text: ERR.COMMON })); }, uid,
                                     opt.timeout || Auth.LOGIN_TIMEOUT);
      var slow = clock.set(function () { if (!done && opt.onSlow) opt.onSlow('正在发送登录请求，请稍后...'); },
                           Auth.LOGIN_SLOW_TIMEOUT);
      var data = { username: uid, password: digest };
      if (!opt.glpChange) data.nologin = 1;
      // The captcha step of the page that asks (opt.fillToken), else the
      // login page's; without either the service asks for it.
      var filler = opt.fillToken || Auth.fillToken;
      var ready = filler ? filler(data) : $.Deferred().resolve(data).promise();
      ready.then(function (filled) {
        if (done) return;
        $.ajax({
          url: window.API_LIST.xqHost[0] + '/xq/users/login', type: 'POST', dataType: 'json', data: filled || data,
          timeout: opt.timeout || Auth.LOGIN_TIMEOUT, xhrFields: { withCredentials: true }
        }).done(function (answer) {
          answer = answer || {};
          var message = String(answer.msg || answer.message || '');
          if (Number(answer.code) === 0 && answer.code !== null && answer.code !== '') {
            if (opt.glpChange) Auth.onGlpChange(answer.data);
            return finish(onSuccess, answer);
          }
          if (/internal error/i.test(message)) return finish(onFailure, Auth.error(-3, uid));
          finish(onFailure, Auth.error(answer.code === undefined ? -1 : answer.code, uid, message));
        }).fail(function () { finish(onFailure, Auth.error(-2, uid)); });
      }, function (code) { finish(onFailure, Auth.error(code || 'YD_INIT_FAIL', uid)); });
    },

    // The account changed: the old account's session data goes; the new
    // one's comes from the check's answer.
    onGlpChange: function (data) {
      SESSION_KEYS.forEach(function (k) { util.session.remove(k); });
      util.session.remove('vrb.userWarn');
      var top = topWindow();
      // The reservation status belongs to the account: ask again once the
      // sign-in has stored the new account (right after this change).
      top.user_reserve_info = null;
      clock.set(function () {
        if (top.kuUtil && top.kuUtil.getUserReserveStatus) top.kuUtil.getUserReserveStatus();
      }, 0);
      top.jQuery(top).trigger('userWarn', { text: '' });
      if (data) {
        var risk = data.GlpInfo && (data.GlpInfo.account_risk || data.GlpInfo.env_risk);
        if (risk) util.session.set('glpRiskInfo', risk);
        if (data.MBInfo && data.MBInfo.otp !== undefined) util.session.set('glpOtp', data.MBInfo.otp);
        var md = $.isArray(data.MdInfo) ? data.MdInfo[0] : data.MdInfo;
        if (md) {
          util.session.set('xqData', JSON.stringify(md));
          util.session.set('xq.noUser', !md.NickName);
        }
      }
      top.jQuery(top).trigger('glpChange');
      // An open server picker loads again for the new account.
      var LM = top.LayerManager, picker = LM && LM.find && LM.find('server');
      if (picker) LM.sendMsg(picker, 'glpChange');
    },

    // The captcha's signature fields: time (ms), product and skey, the SHA-1
    // of the user name, the captcha account's key (hex text, decoded to
    // characters) and the time.
    getSKey: function (data, time) {
      var conf = window.KOVA_CAPTCHA || (window.top && window.top.KOVA_CAPTCHA) || {};
      var hex = String(conf.key || ''), key = '';
      for (var i = 0; i + 1 < hex.length; i += 2) key += String.fromCharCode(parseInt(hex.substr(i, 2), 16));
      time = time || clock.now();
      data.time = time;
      data.product = conf.product || '';
      var sha1 = window.sha1 || (window.top && window.top.sha1);
      data.skey = sha1 ? sha1(String(data.username || '') + key + time) : '';
      return data;
    },

    // Puts the captcha provider's frame into $box of the page window `win`
    // and answers the filler that glpLogin calls (Auth.fillToken). The frame
    // must say it is ready within 20000 ms ("YD_INIT_FAIL", gathered as
    // "wmInitFail"); a verification is a refresh, then the verify 300 ms
    // later; closing the challenge rejects "YD_CANCELED".
    bindCaptcha: function (win, $box) {
      var conf = window.KOVA_CAPTCHA || {};
      var $ = win.jQuery, frame = null, ready = $.Deferred(), pending = null, initTimer = null;
      function post(msg) { if (frame && frame.contentWindow) frame.contentWindow.postMessage(msg, CAPTCHA_ORIGIN); }
      function onMessage(e) {
        if (e.origin !== CAPTCHA_ORIGIN || !frame || e.source !== frame.contentWindow) return;
        var m = e.data;
        if (!m || typeof m !== 'object' || m.source !== 'qm-captcha') return;
        if (m.type === 'ready') {
          clock.clear(initTimer);
          binding.probe = m.probe || null;
          ready.resolve();
        } else if (!pending) {
          return;
        } else if (m.type === 'challenge') {
          $box.removeClass('hidden').addClass('challenge');
        } else if (m.type === 'token' && typeof m.token === 'string' && m.token) {
          var p = pending; pending = null;
          $box.addClass('hidden').removeClass('challenge');
          p.resolve(m.token);
        } else if (m.type === 'close' || m.type === 'error') {
          var q = pending; pending = null;
          $box.addClass('hidden').removeClass('challenge');
          q.reject(m.type === 'close' ? 'YD_CANCELED' : 'YD_INIT_FAIL');
        }
      }
      win.addEventListener('message', onMessage);
      frame = win.document.createElement('iframe');
      frame.className = 'captcha-frame';
      frame.setAttribute('sandbox', 'allow-scripts allow-same-origin allow-forms');
      frame.style.width = '350px';
      frame.src = CAPTCHA_FRAME + '?id=' + encodeURIComponent(conf.captchaId || '') + '&mode=bind&width=350px' +
        '&origin=' + encodeURIComponent(win.location.origin);
      $box.addClass('hidden').empty().append(frame);
      initTimer = clock.set(function () {
        if (ready.state() !== 'pending') return;
        ready.reject('YD_INIT_FAIL');
        var G = win.Gather || (win.top && win.top.Gather);
        if (G) G.addOne('wmInitFail');
      }, CAPTCHA_INIT_TIMEOUT);
      var binding = {
        frame: frame,
        probe: null,
        ready: ready.promise(),
        fillToken: function (data) {
          var d = $.Deferred();
          ready.then(function () {
            if (pending) pending.reject('YD_CANCELED');
            pending = d;
            post({ type: 'refresh' });
            clock.set(function () { if (pending === d) post({ type: 'verify', user: String(data.username || '') }); },
                      CAPTCHA_VERIFY_DELAY);
          }, function () { d.reject('YD_INIT_FAIL'); });
          return d.promise().then(function (token) {
            data.validate = token;
            return Auth.getSKey(data);
          });
        },
        destroy: function () {
          clock.clear(initTimer);
          win.removeEventListener('message', onMessage);
          if (pending) { pending.reject('YD_CANCELED'); pending = null; }
          if (Auth.fillToken === binding.fillToken) Auth.fillToken = null;
        }
      };
      return binding;
    },

    getValidUid: function (game, account) {
      account = account || util.config.getSignInAccount();
      if (!account || account === 'ANONYMOUS') return null;
      return account.split(':')[0];
    },

    // The account the client is started with: uid, a colon and the sealed
    // digest, or null to sign in inside the game.
    // An explicit account is used as it is; QR-login games with the QR box
    // ticked get none; otherwise the signed-in account (the reserved account
    // of a user with reservation information), except that a game shown as
    // launched with the same account and server as its last start gets none.
    getLaunchAccount: function (game, server, account) {
      var d = $.Deferred(), top = topWindow();
      if (!account) {
        var map = top.VRB_GAME_MAP && top.VRB_GAME_MAP[game];
        // The game screen's QR switch (the picker mirrors it): ticked, the
        // player signs in by QR code inside the game.
        var $screen = map && map.qrEnabled && top.Game && top.Game.getScreen ? top.Game.getScreen(game) : null;
        if ($screen && $screen.find('.qr-switch').prop('checked') === true) return d.resolve(null).promise();
        var signed = util.config.getSignInAccount();
        if (!signed || signed === 'ANONYMOUS') return d.resolve(null).promise();
        var reserve = top.user_reserve_info;
        var reserved = reserve && (reserve.account || reserve.glp);
        account = reserved ? String(reserved).toLowerCase() + signed.slice(signed.indexOf(':')) : signed.toLowerCase();
        var c = top.Launcher && top.Launcher.get && top.Launcher.get(game);
        var last = util.session.get(game + '.lastLaunch', '');
        if (c && c.flags && (c.flags.gameRunning || c.flags.launching) && last === account.split(':')[0] + '/' + (server || '')) {
          return d.resolve(null).promise();
        }
        util.session.set(game + '.lastLaunch', account.split(':')[0] + '/' + (server || ''));
      }
      if (account === 'ANONYMOUS' || account.indexOf(':') < 0) return d.resolve(account === 'ANONYMOUS' ? null : account).promise();
      var uid = account.split(':')[0], digest = account.slice(uid.length + 1);
      if (!digest || !util.encryptString) return d.resolve(uid).promise();
      util.encryptString(digest).done(function (sealed) { d.resolve(uid + ':' + sealed); })
        .fail(function () { d.resolve(null); });
      return d.promise();
    },

    // Resolves with the user id, asking for a sign-in (the embedded login
    // page) when there is none; rejects "no_account" when it closes without.
    loginHook: function (game, account) {
      var uid = Auth.getValidUid(game, account), d = $.Deferred();
      if (uid) return d.resolve(uid).promise();
      var top = topWindow();
      top.jQuery(top).one('loginPageHide', function () {
        var now = Auth.getValidUid(game);
        if (now) d.resolve(now); else d.reject('no_account');
      }).trigger('cb_MSG_CB_LAUNCH_AGAIN', { subscriber: window.name || 'main' });
      return d.promise();
    },
    xqLoginHook: function (game, account) { return Auth.loginHook(game, account); },

    // The personal area of the main page from the session data; missing
    // data leaves it as it is. Every value goes in as text.
    initPersonal: function () {
      var top = topWindow(), $area = top.jQuery('.personal');
      var uid = Auth.getValidUid();
      $area.toggleClass('hidden', !uid);
      if (!$area.length || !uid) return;
      var md = {};
      try { md = JSON.parse(util.session.get('xqData', '{}')) || {}; } catch (e) { md = {}; }
      if (!md || typeof md !== 'object') md = {};
      var avatar = String(md.Avatar || '');
      if (/^https:\/\//i.test(avatar)) $area.find('.personal-avatar').attr('src', avatar);
      $area.find('.personal-name').text(md.NickName || uid);
      var recent = null;
      try { recent = JSON.parse(util.session.get('xq.recentLogin', 'null')); } catch (e) { recent = null; }
      if (recent && typeof recent === 'object' && recent.time) {
        var t = new Date(Number(recent.time) || String(recent.time));
        var pad = function (n) { return (n < 10 ? '0' : '') + n; };
        var date = isNaN(t.getTime()) ? String(recent.time)
          : t.getFullYear() + '-' + pad(t.getMonth() + 1) + '-' + pad(t.getDate()) + ' ' + pad(t.getHours()) + ':' + pad(t.getMinutes());
        // The fixed parts are ours; the date and the place go in as text.
        var $last = $area.find('.personal-last').empty();
        $last.append(top.document.createTextNode('上次登录\u00a0\u00a0' + date + '\u00a0\u00a0' +
          String(recent.province || '') + String(recent.city || '')));
      }
      var sec = null;
      try { sec = JSON.parse(util.session.get('xq.secInfo', 'null')); } catch (e) { sec = null; }
      var verify = null;
      try { verify = JSON.parse(util.session.get('xq.verify', 'null')); } catch (e) { verify = null; }
      var mark = 'ok';
      if (Auth.isRisky()) mark = 'risk';
      else if (sec && !(sec.mobile && sec.question && sec.otp)) mark = 'weak';
      else if (verify && String(verify.realName) === '0') mark = 'realname';
      $area.attr('data-risk', mark);
    }
  };
  window.Auth = Auth;
})(window, window.jQuery);
