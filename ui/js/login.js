/*
 * The sign-in page: full screen at start or after sign-out, or embedded
 * ("embed=1") to switch accounts. A typed password leaves the page only as
 * its MD5 digest; saved digests live only in the sealed store.
 */
(function (window, $) {
  'use strict';
  var MAIL = /^[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+$/;
  var params = {};
  window.location.search.replace(/^\?/, '').split('&').forEach(function (kv) {
    if (!kv) return;
    var i = kv.indexOf('=');
    params[decodeURIComponent(i < 0 ? kv : kv.slice(0, i))] = i < 0 ? '' : decodeURIComponent(kv.slice(i + 1));
  });
  var embed = params.embed === '1';
  var inLayer = window.top !== window && !!(window.top.LayerManager);
  var game = params.game || '';

  var Login = window.Login = { busy: false, savedDigest: '', closed: null };

  // Mail suggestions: the publisher's own mail domain first, then common
  // public mail providers (39 in all).
  var MAIL_DOMAINS = Login.MAIL_DOMAINS = [
    'quill-marsh.example', '163.com', '126.com', 'qq.com', 'sina.com', 'sina.cn', 'sohu.com', 'yeah.net', '139.com',
    '189.cn', 'foxmail.com', 'gmail.com', 'hotmail.com', 'outlook.com', 'live.com', 'live.cn', 'msn.com', 'yahoo.com',
    'yahoo.com.cn', 'aliyun.com', 'tom.com', '21cn.com', 'vip.163.com', 'vip.126.com', 'vip.qq.com', 'vip.sina.com',
    '188.com', 'sina.com.cn', 'icloud.com', 'me.com', 'aol.com', 'yandex.com', 'mail.com', 'gmx.com', 'zoho.com',
    '263.net', 'wo.cn', 'protonmail.com', 'googlemail.com'
  ];
  // The suggestions for what is typed: name + "@" + every domain whose start
  // matches the typed domain part.
  Login.mailSuggestions = function (typed) {
    typed = String(typed || '');
    var at = typed.indexOf('@'), name = at < 0 ? typed : typed.slice(0, at);
    var part = at < 0 ? '' : typed.slice(at + 1).toLowerCase();
    if (!name || /\s/.test(typed)) return [];
    return MAIL_DOMAINS.filter(function (d) { return d.indexOf(part) === 0; }).map(function (d) { return name + '@' + d; });
  };

  // The soft keyboard: 47 keys, lower and upper case at the same places.
  var KEYS_LOWER = 'abcdefghijklmnopqrstuvwxyz0123456789`-=[]\\;\',./'.split('');
  var KEYS_UPPER = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ)!@#$%^&*(~_+{}|:"<>?'.split('');
  Login.keyboard = { order: [], upper: false };

  function $err() { return $('#login-error'); }
  // Shows an error: the text goes in as text; the 412 link is ours.
  function showError(err) {
    var $e = $err().empty();
    if (!err) return;
    if (typeof err === 'string') err = { text: err };
    var text = err.text || '';
    if (embed || game === 'zy') text = text.replace(/您可以选择进游戏后登录$/, '请稍后重试');
    $e.text(text);
    if (err.link) {
      $('<a href="#"></a>').text(err.link.text).on('click', function (e) {
        e.preventDefault();
        if (/^https?:\/\//i.test(err.link.href)) util.shellExecute('open', err.link.href, '', '');
      }).appendTo($e);
    }
  }

  function options() { return util.config.setLoginType({}); }

  // Closes the page with the account chosen (or none when only closed).
  function close(account) {
    Login.closed = account || '';
    var top = window.top;
    if (inLayer) {
      top.setTimeout(function () {
        top.LayerManager.hide('../html/login.html');
        top.LayerManager.hide('../html/account.html');
        top.LayerManager.hide('../html/msg.html');
        top.jQuery(top).trigger('loginPageHide', { account: account || '' });
      }, embed ? 400 : 500);
    } else {
      window.setTimeout(function () { window.location.replace('main.html'); }, 500);
    }
  }

  function continueWithout() {
    if (!embed) {
      util.config.setSignInAccount('ANONYMOUS');
      close('ANONYMOUS');
    } else close('');
  }

  function fill(item) {
    var uid = item.split(':')[0], digest = item.slice(uid.length + 1);
    $('#username').val(uid);
    Login.savedDigest = digest;
    $('#password').val(digest);
  }

  function renderHistory() {
    var $list = $('#login-history').empty();
    var list = util.config.getAccountRecord();
    if (!list.length) $list.append($('<li class="state"></li>').text('暂无记录'));
    list.forEach(function (item) {
      var uid = item.split(':')[0];
      var $row = $('<li class="list-row history-row"></li>').attr('data-uid', uid);
      $('<span class="history-uid"></span>').text(uid).appendTo($row);
      $('<button class="btn btn-text history-remove" title="删除">×</button>').appendTo($row);
      $row.data('item', item).appendTo($list);
    });
  }

  // The check and what follows it. auto: an automatic sign-in ("auto" or
  // "recover"), whose network failures continue without signing in.
  function submit(auto) {
    if (Login.busy) return;
    var uid = $.trim($('#username').val()), pw = $('#password').val();
    var opt = options();
    showError('');
    if (!uid || !pw) return showError('账号、密码不能为空');
    if (!opt.agree && !auto) return showError('请阅读确认后，勾选上方《禾川游戏隐私政策》《禾川游戏儿童个人信息保护规则及监护人须知》');
    if (!MAIL.test(uid)) return showError('请输入正确的通行证账号');
    var digest = Login.savedDigest && pw === Login.savedDigest ? pw : md5(pw);
    Login.busy = true;
    $('.login-box').addClass('busy');
    Auth.glpLogin(uid, digest, function () {
      var o = options();
      if (o.save) config().addAccountRecord(uid + ':' + digest);
      else { config().rmvAccountRecord(uid); config().addAccountRecord(uid + ':'); }
      config().setAutoLoginAccount(o.auto ? uid + ':' + digest : null);
      config().setSignInAccount(uid + ':' + digest);
      Gather.addOne((auto ? auto + '-' : '') + 'loginSuccess=' + uid);
      config().set('isLogin', 'true');
      $('#login-slow').text('');
      close(uid + ':' + digest);
    }, function (err) {
      Login.busy = false;
      $('.login-box').removeClass('busy');
      $('#login-slow').text('');
      Gather.addOne('loginFail=' + uid, String(err.code));
      var code = Number(err.code);
      if (auto && (!(code >= 1) || (code > 499 && code !== 503))) {
        // The service could not be asked or failed inside: continue without
        // signing in and mark the user. A busy service (503) shows the form.
        util.session.set('vrb.userWarn', '账号登录校验失败，请重新登录');
        var top = window.top;
        if (top.jQuery) top.jQuery(top).trigger('userWarn', { text: '账号登录校验失败，请重新登录' });
        return continueWithout();
      }
      // A refused password is asked again; when the service could not be
      // reached (or failed inside) the typed one stays for the next try.
      if (code >= 1) {
        $('#password').val('');
        Login.savedDigest = '';
      }
      $('.login-box').removeClass('hidden');
      showError(err);
      if (String(err.code) === '420') $('#username').focus();
    }, { glpChange: 1, timeout: auto ? Auth.AUTO_LOGIN_TIMEOUT : Auth.LOGIN_TIMEOUT,
         fillToken: Login.captcha ? Login.captcha.fillToken : null,
         onSlow: function (text) { $('#login-slow').text(text); } });
  }
  function config() { return util.config; }
  Login.submit = submit;

  // ---- mail suggestions ----
  var suggest = { list: [], index: -1, hideTimer: null };
  function renderSuggestions() {
    // New text in the field outlives a hide still pending from a blur.
    window.clearTimeout(suggest.hideTimer);
    var $list = $('#mail-suggest').empty();
    var typed = $('#username').val();
    suggest.list = Login.mailSuggestions(typed);
    if (suggest.list.length === 1 && suggest.list[0] === typed) suggest.list = [];
    suggest.index = -1;
    suggest.list.forEach(function (text, i) {
      $('<li class="list-row mail-row"></li>').text(text).attr('data-i', i).appendTo($list);
    });
    $list.toggleClass('hidden', !suggest.list.length);
    if (suggest.list.length) $('#login-history').addClass('hidden');
  }
  function moveSuggestion(step) {
    var n = suggest.list.length;
    if (!n) return;
    suggest.index = ((suggest.index + step) % n + n) % n;
    $('#mail-suggest .mail-row').removeClass('selected').eq(suggest.index).addClass('selected');
  }
  function takeSuggestion(i) {
    var text = suggest.list[i >= 0 ? i : 0];
    hideSuggestions();
    if (text === undefined) return false;
    $('#username').val(text);
    Login.savedDigest = '';
    $('#password').val('').focus();
    return true;
  }
  function hideSuggestions() {
    suggest.list = [];
    suggest.index = -1;
    $('#mail-suggest').empty().addClass('hidden');
  }

  // ---- soft keyboard ----
  function shuffled(n) {
    var order = [], i, r = new Uint32Array(n);
    for (i = 0; i < n; ++i) order.push(i);
    if (window.crypto && window.crypto.getRandomValues) window.crypto.getRandomValues(r);
    else for (i = 0; i < n; ++i) r[i] = Math.floor(Math.random() * 4294967296);
    for (i = n - 1; i > 0; --i) {
      var j = r[i] % (i + 1), t = order[i];
      order[i] = order[j];
      order[j] = t;
    }
    return order;
  }
  function labelKeys() {
    var keys = Login.keyboard.upper ? KEYS_UPPER : KEYS_LOWER;
    $('#soft-keyboard .sk-key').each(function () { $(this).text(keys[Number($(this).attr('data-k'))]); });
  }
  function openKeyboard() {
    var $keys = $('#soft-keyboard .sk-keys').empty();
    Login.keyboard.order = shuffled(KEYS_LOWER.length);
    Login.keyboard.order.forEach(function (k) {
      $('<button type="button" class="btn sk-key"></button>').attr('data-k', k).appendTo($keys);
    });
    labelKeys();
    $('#soft-keyboard').removeClass('hidden');
  }
  function typeKey(ch) {
    var el = document.getElementById('password');
    var v = el.value, a = el.selectionStart === null ? v.length : el.selectionStart;
    var b = el.selectionEnd === null ? a : el.selectionEnd;
    el.value = v.slice(0, a) + ch + v.slice(b);
    el.setSelectionRange(a + ch.length, a + ch.length);
    $(el).trigger('input');
  }

  // ---- the zq game's old accounts, merged once into the history ----
  function mergeZqAccounts() {
    var c = util.config, dir = c.getGameDir('zq');
    if (!dir || c.get('zq.addOldAccounts') || !util.$exec || !window.lua) return;
    var M = window.lua.MAIN_THREAD;
    util.$exec('zq.SetHome', M, [dir]).then(function () { return util.$exec('zq.LoadIni', M, []); }).done(function (ini) {
      var found = [];
      $.each(ini && typeof ini === 'object' ? ini : {}, function (section, values) {
        $.each(values && typeof values === 'object' ? values : {}, function (key, value) {
          var m = /^LoginUser(\d+)$/.exec(key);
          if (m && typeof value === 'string' && value) found.push({ n: Number(m[1]), user: value });
        });
      });
      found.sort(function (a, b) { return a.n - b.n; });
      c.set('zq.addOldAccounts', '1');
      if (!found.length) return;
      c.addOldAccounts(found.map(function (f) { return f.user; }));
      renderHistory();
    });
  }

  // Games that take a QR scan at the game's own sign-in say so on the
  // button that leaves signing in to the game.
  var QR_TIP = '启动游戏后再登录，支持二维码扫描';
  function qrTip() {
    var T = window.top, code = game || (T.Game && T.Game.getCurrent ? T.Game.getCurrent() : '');
    var info = (T.VRB_GAME_MAP || window.VRB_GAME_MAP || {})[code] || {};
    if (info.qrEnabled) $('#skip-login').attr('data-tip-text', QR_TIP).attr('data-tip-pos', 'top');
    else $('#skip-login').removeAttr('data-tip-text');
  }

  function start() {
    var c = util.config;
    qrTip();
    Login.captcha = Auth.bindCaptcha(window, $('#captcha'));
    Auth.fillToken = Login.captcha.fillToken;
    mergeZqAccounts();
    if (params.logout === '1') {
      c.remove('isLogin');
      c.setSignInAccount('');
      c.setAutoLoginAccount(null);
      c.remove('zq.rolesData');
      Auth.onGlpChange();
    }
    var opt = options();
    $('#auto-login').prop('checked', opt.auto);
    $('#save-password').prop('checked', opt.save || opt.auto);
    $('#agree').prop('checked', opt.agree);
    renderHistory();
    if (embed) {
      $(document.body).addClass('embed');
      var first = c.getAccountRecord()[0];
      if (c.getSignInAccount() === 'ANONYMOUS' && first) fill(first);
      Login.ready = true;
      return;
    }
    var auto = '', kind = '';
    var recover = c.get('RECOVERY_ACCOUNT', '');
    if (recover) { c.remove('RECOVERY_ACCOUNT'); auto = recover; kind = 'recover'; }
    else if (params.skip !== 'qudao_skip') { auto = c.getAutoLoginAccount(); kind = 'auto'; }
    Login.ready = true;
    if (auto && auto.indexOf(':') > 0) {
      fill(auto);
      return submit(kind);
    }
    if (params.skip) {
      Gather.addOne('skipLogin=' + params.skip);
      continueWithout();
    }
  }

  $(function () {
    $('#login-submit').on('click', function () { submit(''); });
    $('#password').on('keydown', function (e) { if (e.keyCode === 13) submit(''); });
    $('#username').on('keydown', function (e) {
      var open = suggest.list.length > 0;
      if (open && e.keyCode === 40) { e.preventDefault(); moveSuggestion(1); return; }
      if (open && e.keyCode === 38) { e.preventDefault(); moveSuggestion(-1); return; }
      if (open && (e.keyCode === 9 || e.keyCode === 13)) { e.preventDefault(); takeSuggestion(suggest.index); return; }
      if (e.keyCode === 13) submit('');
    });
    $('#mail-suggest').on('mousedown', '.mail-row', function (e) {
      e.preventDefault();
      takeSuggestion(Number($(this).attr('data-i')));
    });
    $('#password').on('input', function () { Login.savedDigest = ''; });
    $('#username').on('input', function () { Login.savedDigest = ''; $('#password').val(''); renderSuggestions(); })
      .on('focus', function () { if (!suggest.list.length) $('#login-history').removeClass('hidden'); })
      .on('blur', function () {
        // The suggestions and the account history go with the field's focus.
        window.clearTimeout(suggest.hideTimer);
        suggest.hideTimer = window.setTimeout(function () { hideSuggestions(); $('#login-history').addClass('hidden'); }, 150);
      });
    $('#soft-keyboard-toggle').on('click', function () {
      if ($('#soft-keyboard').hasClass('hidden')) openKeyboard(); else $('#soft-keyboard').addClass('hidden');
    });
    $('#soft-keyboard').on('mousedown', 'button', function (e) { e.preventDefault(); })
      .on('click', '.sk-key', function () { typeKey($(this).text()); })
      .on('click', '.sk-case', function () { Login.keyboard.upper = !Login.keyboard.upper; labelKeys(); })
      .on('click', '.sk-close', function () { $('#soft-keyboard').addClass('hidden'); });
    $(window).on('unload', function () { if (Login.captcha) Login.captcha.destroy(); });
    $('#skip-login').on('click', continueWithout);
    $('.layer-close').on('click', function () { close(''); });
    // Automatic sign-in implies saving the password; unsaving unticks it.
    $('#auto-login').on('change', function () {
      var on = this.checked;
      if (on) $('#save-password').prop('checked', true);
      util.config.setLoginType({ auto: on, save: on ? true : undefined });
    });
    $('#save-password').on('change', function () {
      var on = this.checked;
      if (!on) $('#auto-login').prop('checked', false);
      util.config.setLoginType({ save: on, auto: on ? undefined : false });
    });
    $('#agree').on('change', function () { util.config.setLoginType({ agree: this.checked }); });
    // A row taken keeps the field's focus (its blur would close the list).
    $('#login-history').on('mousedown', '.history-row', function (e) { e.preventDefault(); })
      .on('click', '.history-row', function (e) {
      var $row = $(this);
      if ($(e.target).closest('.history-remove').length) {
        Model.prompt('您确定要删除该账户记录吗？', function () {
          util.config.rmvAccountRecord(String($row.attr('data-uid')));
          renderHistory();
        });
        return;
      }
      fill(String($row.data('item')));
      $('#login-history').addClass('hidden');
    });
    util.config.ready().always(start);
  });
})(window, window.jQuery);
