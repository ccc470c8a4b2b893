/*
 * The server picker page over the main page, for one game (query "game"):
 * loads the game's servers with both reservation lists, remembers the choice
 * in the game's launcher controller, starts the game (or its multi-client
 * host), searches merged servers and takes reservations by phone.
 */
(function (window, $) {
  'use strict';
  var REFRESH = 60000, STATE_EVERY = 1000, CODE_WAIT = 60, SUBMIT_PAUSE = 30000;
  var FAIL_HTML = '<h2>加载失败！</h2><p>游戏平台可能离线，无法加载页面，请检查网络连接和防火墙。</p><p>并检查您的C盘是否已满，若已满，请尝试<b class="recycle-bin">清理回收站</b>。</p>';
  var T = window.top;
  var game = util.getQueryStringByName('game') || 'ku';
  var picker = null, refreshTimer = null, stateTimer = null, runnerOff = false;

  function controller() { return T.Launcher && T.Launcher.get(game); }
  // The list's refresh runs on the main page's clock, which tests can drive.
  function clock() {
    return (T.Launcher && T.Launcher.clock) || { set: window.setTimeout.bind(window), clear: window.clearTimeout.bind(window) };
  }
  // Closed after the click that asks for it has been handled everywhere (the
  // frame's document is gone once the layer is hidden).
  function close() { window.setTimeout(function () { T.LayerManager.hide(window.location.href); }, 0); }
  function gather(line) { if (T.Gather) T.Gather.addOne(line); }
  function srv() { return util.dom.server; }

  // ---- loading ----------------------------------------------------------
  function loading(on) { $('.server-state').toggleClass('hidden', !on).removeClass('failed'); }
  function failed() {
    var $s = $('.server-state').removeClass('hidden loading').addClass('failed').html(FAIL_HTML);
    $('<p><a class="btn btn-text reload"></a></p>').find('a').text('重新加载').end().appendTo($s);
    gather('loadServerFail=' + game);
  }

  function renderServers() {
    var c = controller(), obj = T[game];
    $('.server-state').addClass('loading');
    loading(true);
    if (!c || !obj || !obj.getServer) { failed(); return $.Deferred().reject().promise(); }
    var d = $.Deferred();
    T.kuUtil.getReserveLists().always(function () {
      T.kuUtil.getUserReserveStatus().always(function () {
        obj.getServer(null, null, 60000).then(function (servers) {
          // The game's own list decides; reservation servers alone are no list.
          var own = $.isArray(servers) ? servers : $.map(servers || {}, function (v) { return v; });
          if (!own.length) { failed(); d.reject(); return; }
          var list = T.kuUtil.prepareServers(game, own);
          var players = picker.loadPlayers ? picker.loadPlayers() : $.Deferred().resolve().promise();
          players.always(function () {
            loading(false);
            picker.render(list, c.getPickerState(), function () {
              if (util.config.getSignInAccount() && util.config.getSignInAccount() !== 'ANONYMOUS') {
                // At once for an account with a token or without risk.
                if (hasToken() || !T.Auth.isRisky()) showRoles(true);
                util.session.set('zq.serverRended', 1);
              }
              window.setTimeout(function () {
                c.$section.find('.server-select').toggleClass('reserving', list.some(srv().isReserving))
                  .toggleClass('testing', srv().getTestingServers(list, game).length > 0);
              }, 100);
              picker.initSearchList(null, list);
              util.session.set('vrb.serverRefresh', Date.now());
              restartRefresh();
              d.resolve(list);
            });
          });
        }, function () { failed(); d.reject(); });
      });
    });
    return d.promise();
  }

  function restartRefresh() {
    clock().clear(refreshTimer);
    refreshTimer = null;
    if (runnerOff) return;
    refreshTimer = clock().set(function () {
      refreshTimer = null;
      if ($('.reserve-form:not(.hidden)').length) { restartRefresh(); return; }
      renderServers();
    }, REFRESH);
  }

  // ---- selection and start ----------------------------------------------
  function onselect(item, args) {
    var c = controller();
    var reserving = !!item && srv().isReserving(item);
    $('.start-line').attr('data-line', !item ? 'blank' : reserving ? 'reserve' : 'start');
    $('.selected-name').text(item ? srv().unifyName(item.name) : '');
    if (item && !args.silent && c) {
      c.savePickerState($.extend({}, c.getPickerState() || {}, { server: cleanItem(item) }));
      restartRefresh();
    }
    updateButtons();
  }
  function cleanItem(item) {
    var out = $.extend({}, item);
    delete out.raw;
    return out;
  }

  function updateButtons() {
    var c = controller(), item = picker && picker.getServer();
    var f = c ? c.flags : {};
    var done = c && f.updating === 2;
    var launched = c && c.$section.find('.btn-action').is('.launching,.holding') || (f && (f.launching || f.gameRunning));
    var off = !item || !done || !!launched || !!window.reserveChecking;
    $('.btn-start').prop('disabled', off).toggleClass('disabled', off).toggleClass('launched', !!launched)
      .text(item && srv().isReserving(item) ? '预约' : '开始游戏');
    var multiLaunched = !!c && (c.$section.find('.btn-multi').is('.launching,.launched,.holding') || !!f.multiLaunching);
    var multiOff = !item || !done || !c.obj.launchMultiGame;
    $('.btn-multi-start').prop('disabled', multiOff).toggleClass('disabled', multiOff).toggleClass('launched', multiLaunched);
    $('.restart-mirror').toggleClass('hidden', !c || c.$section.find('.restart-line').hasClass('hidden'));
    mirrorQr();
  }

  // The QR box mirrors the game screen's switch: it shows the screen's
  // state, and a change here is the screen's change.
  function screenQr() {
    var $s = T.Game && T.Game.getScreen ? T.Game.getScreen(game) : null;
    return $s ? $s.find('.qr-switch') : T.jQuery();
  }
  function mirrorQr() {
    var $sw = screenQr();
    $('.qr-box').toggleClass('hidden', !$sw.length);
    $('.qr-switch').prop('checked', $sw.prop('checked') === true).prop('disabled', !$sw.length || $sw.prop('disabled') === true);
  }

  function start(multi) {
    var c = controller(), item = picker.getServer();
    if (!c || !item) return;
    if (srv().isReserving(item)) { openReserve(item); return; }
    var go = function () {
      srv().checkUsable(game, item, { launch: true }).then(function () {
        var started = multi ? c.multiLaunch(cleanItem(item), item.id, { asked: true }) : c.launch(cleanItem(item), item.id, { asked: true });
        if (started !== false) close();
      });
    };
    if (Number(item.extraText) === 9 && !window.localStorage.getItem('hasClassicTip')) {
      Model.prompt('当前服务器 <span style="color: red;">已暂停新角色注册</span>，只有在该服务器已有角色的玩家才能进入游戏', go, null, {
        okText: '仍要进入', cancelText: '返回', remember: 'checked',
        onremember: function (choice, type) { if (type === 'ok') window.localStorage.setItem('hasClassicTip', 1); }
      });
      return;
    }
    go();
  }

  // ---- roles ------------------------------------------------------------
  function showRoles(silent) {
    var account = util.config.getSignInAccount(), uid = account ? account.split(':')[0] : '';
    if (!uid || uid === 'ANONYMOUS') {
      if (!silent && T.Auth && T.Auth.xqLoginHook) T.Auth.xqLoginHook(game);
      return;
    }
    var url = T.API_LIST.queryrole[T.DUMP_FE_LOG ? 1 : 0] + '?glp=' + encodeURIComponent(uid);
    $.ajax({ url: url, type: 'POST', dataType: 'text', timeout: 5000 }).done(function (text) {
      text = String(text || '');
      if (/^\s*\[\]/.test(text)) { if (!silent) Model.alert('您的账号下暂时查不到角色信息。'); return; }
      var answer;
      try { answer = JSON.parse(text); } catch (e) { return; }
      var roles = $.isArray(answer) ? answer : (answer && answer.roles) || [];
      // The account's security token and risk, as the sign-in stored them.
      var otp = hasToken(), risky = T.Auth.isRisky();
      var $b = $('[data-act=showRole]');
      if (otp) {
        util.session.set('zq.rolesData', JSON.stringify(roles));
        $b.prop('disabled', true).attr('title', '已为您显示全服角色');
      } else if (roles.some(function (r) { return Number(r.grade || r.level) > 59; })) {
        util.session.remove('zq.rolesData');
        if (!silent) Model.prompt('账号安全等级低建议您绑定云锁牌', guide, null, { okText: '绑定' });
      } else if (risky) {
        if (!silent) Model.prompt('账号安全存在风险，建议修改密码！', guide, null, { okText: '绑定' });
      } else util.session.set('zq.rolesData', JSON.stringify(roles));
      if (picker.activeTab) picker.showTab(picker.activeTab, picker.activeGroup);
    });
  }
  function hasToken() { return String(util.session.get('glpOtp', '')) === '1'; }
  function guide() { util.shellExecute('open', 'https://www.quill-marsh.example/vrb/guide/security.html', '', ''); }

  // ---- search -----------------------------------------------------------
  function bindSearch() {
    var $in = $('.search-input'), $sug = $('.search-suggest'), at = -1;
    var show = function () {
      var list = picker.suggest($in.val()).slice(0, 10);
      $sug.empty().toggleClass('hidden', !list.length);
      list.forEach(function (n) { $('<li class="suggest-item"></li>').text(n).appendTo($sug); });
      at = -1;
    };
    var run = function (name) {
      $sug.addClass('hidden');
      if (!name) return;
      $in.val(name);
      $('.search-box').removeClass('hidden');
      picker.search(name, $('.search-out'));
    };
    $in.on('input', show).on('keydown', function (e) {
      var $items = $sug.find('.suggest-item');
      if (e.which === 40 || e.which === 38) {
        at = Math.max(0, Math.min($items.length - 1, at + (e.which === 40 ? 1 : -1)));
        $items.removeClass('active').eq(at).addClass('active');
        e.preventDefault();
      } else if (e.which === 13) {
        run(at >= 0 ? $items.eq(at).text() : ($items.first().text() || $.trim($in.val())));
      }
    });
    $sug.on('click', '.suggest-item', function () { run($(this).text()); });
    // The result box's "×" closes it.
    $('.search-close').on('click', function () { $('.search-box').addClass('hidden'); });
    $('.search-out').on('click', '.search-item', function () {
      var s = $(this).data('server').raw;
      picker.showTab(picker.tabOf(s), picker.tabOf(s) === 'normal' ? s.group : null);
      var $row = $('.server-list .server-item').filter(function () { return $(this).data('server').raw === s; }).first();
      if ($row.length) picker.selectServer($row.data('server'), $row);
      $('.search-box').addClass('hidden');
    });
  }

  // ---- reservation ------------------------------------------------------
  var codeTimer = null, codeLeft = 0, submitBlockedUntil = 0;
  function openReserve(item) {
    var c = controller(), url = c ? c.reserveAddress(item) : '';
    var $f = $('.reserve-form').removeClass('hidden').data('server', item);
    $f.find('.reserve-server').text(srv().unifyName(item.name));
    $f.find('.reserve-msg').empty();
    if (url && !$f.find('.reserve-link').length) $('<a class="reserve-link btn btn-text"></a>').text('查看预约详情').appendTo($f);
    $f.find('.reserve-link').attr('data-href', url || '');
  }
  function phoneOf(text) {
    var m = /^\s*(?:[(（]?\+(\d{1,4})[)）]?)?\s*(\d*)\s*$/.exec(String(text || ''));
    if (!m) return { error: '手机号码格式不正确' };
    if (!m[2]) return { error: '手机号码不能为空' };
    if (/^17[01]/.test(m[2])) return { error: '170/171开头的手机号会受到服务限制，无法收到验证短信，请少侠更换手机号' };
    return { phone: m[2], code: m[1] || '86' };
  }
  function reserveMessage(text) { $('.reserve-form .reserve-msg').text(text); }
  function sendCode() {
    if (codeLeft > 0) { reserveMessage('您发送的频率过快，请稍后再试！'); return; }
    var p = phoneOf($('.reserve-phone').val());
    if (!String($('.reserve-phone').val() || '').trim()) p = { error: '手机号码不能为空' };
    if (p.error) { reserveMessage(p.error); return; }
    codeLeft = CODE_WAIT;
    var $b = $('.reserve-send').prop('disabled', true);
    var tick = function () {
      $b.text(codeLeft + 's');
      if (CODE_WAIT - codeLeft >= 11) $('.reserve-help').removeClass('hidden');
      if (--codeLeft < 0) { codeLeft = 0; $b.prop('disabled', false).text('发送短信'); return; }
      codeTimer = window.setTimeout(tick, 1000);
    };
    tick();
    var url = 'https://api.quill-marsh.example/file_mg/public/share/api/getcheckcode/wcx/wcx_serveryuyue/' +
              encodeURIComponent(p.phone) + '?ctcode=' + encodeURIComponent(p.code);
    $.ajax({ url: url, dataType: 'json', timeout: 30000 }).done(function (a) {
      reserveMessage(String((a && a.msg) || ''));
    }).fail(function () { reserveMessage('当前服务器正忙！'); });
  }
  function submitReserve() {
    var item = $('.reserve-form').data('server');
    var p = phoneOf($('.reserve-phone').val());
    if (!String($('.reserve-phone').val() || '').trim()) p = { error: '手机号码不能为空' };
    if (p.error) { reserveMessage(p.error); return; }
    var check = $.trim($('.reserve-code').val());
    if (!check) { reserveMessage('验证码不能为空'); return; }
    if (Date.now() < submitBlockedUntil) { reserveMessage('请稍后再试！'); return; }
    submitBlockedUntil = Date.now() + SUBMIT_PAUSE;
    $.ajax({ url: T.API_LIST.submitReserve[0], type: 'POST', dataType: 'json', timeout: 30000,
             data: { phone: p.phone, ctcode: p.code, serverid: item && item.id, checkcode: check } })
      .done(function (a) {
        var code = Number(a && a.code), msg = String((a && a.msg) || '');
        var $m = $('.reserve-form .reserve-msg').empty();
        if (code === 1) {
          T.user_reserve_info = $.extend({}, T.user_reserve_info || {}, { serverId: item && item.id, giftCode: a.giftCode });
          $('.server-item').removeClass('status-reserved').filter(function () {
            return String($(this).attr('data-id')) === String(item && item.id);
          }).addClass('status-reserved');
          $('.btn-start').addClass('reserved');
          $m.append(document.createTextNode('您已成功预约！')).append('<br>');
          if (a.giftCode) {
            $('<span class="gift-code"></span>').text(String(a.giftCode)).appendTo($m);
            $('<a class="btn btn-text copy-gift"></a>').text('复制').appendTo($m);
            $m.append('<br>');
          }
          highlightDate($m, msg);
        } else if (code === -300) {
          $m.append(document.createTextNode(msg)).append('<br>')
            .append(document.createTextNode('未使用的预约挂饰礼包码可在同期任意新服兑换永久挂饰'));
        } else $m.text(msg);
      }).fail(function () { reserveMessage('当前服务器正忙！'); });
  }
  // The message as text, its date (a "M月D日" or "YYYY-MM-DD" part) highlighted.
  function highlightDate($m, msg) {
    var m = /(\d{4}-\d{1,2}-\d{1,2}|\d{1,2}月\d{1,2}日)/.exec(msg);
    if (!m) { $m.append(document.createTextNode(msg)); return; }
    $m.append(document.createTextNode(msg.slice(0, m.index)))
      .append($('<em class="date"></em>').text(m[1]))
      .append(document.createTextNode(msg.slice(m.index + m[1].length)));
  }

  // ---- kudno upgrade ----------------------------------------------------
  function showUpgrade() {
    var k = T.kuUtil;
    if (game !== 'kudno' || !k) return;
    // Under Wine an edition upgrade is not offered.
    var wine = util.IsInWineEnv ? util.IsInWineEnv() : $.Deferred().resolve(false).promise();
    $.when(wine, k.getDnoVRBTimeInfos()).always(function (inWine) {
      var ended = k.dnoWindow('rePackageClose');
      $('.btn-upgrade').toggleClass('hidden', inWine === true || (!ended && !k.dnoWindow('rePackageUpgrade'))).toggleClass('end', ended)
        .prop('disabled', ended);
    });
  }

  // ---- page -------------------------------------------------------------
  $(function () {
    if (!T.kuUtil) T.kuUtil = window.kuUtil;
    picker = window.kuPicker = ServerPicker.create($('.server-picker'), game);
    picker.onselect = onselect;
    picker.ondblclick = function () { start(false); };
    window.renderServers = renderServers;
    $('.btn-start').on('click', function () { if (!$(this).prop('disabled')) start(false); });
    $('.btn-multi-start').on('click', function () { if (!$(this).prop('disabled')) start(true); });
    $('[data-act=showRole]').on('click', function () { showRoles(false); });
    $('.restart-mirror a').on('click', function () { var c = controller(); if (c) c.rePatch(); close(); });
    $('.reserve-send').on('click', sendCode);
    $('.reserve-submit').on('click', submitReserve);
    $('.reserve-cancel').on('click', function () { $('.reserve-form').addClass('hidden'); });
    $(document).on('click', '.reserve-link', function () {
      var u = $(this).attr('data-href');
      if (/^https?:\/\//.test(u || '')) util.shellExecute('open', u, '', '');
    });
    $(document).on('click', '.copy-gift', function () {
      var t = $('.gift-code').text(), ta = $('<textarea class="clip"></textarea>').val(t).appendTo(document.body);
      ta[0].select();
      try { document.execCommand('copy'); } catch (e) { /* the tip still shows */ }
      ta.remove();
      Model.tip('复制成功！');
    });
    $(document).on('click', '.server-state .reload', function () { renderServers(); });
    $(document).on('click', '.recycle-bin', function () { if (util.openRecycleBin) util.openRecycleBin(); });
    $('.btn-upgrade').on('click', function () {
      if (T.uiEvents && T.uiEvents.upgrade) T.uiEvents.upgrade(null, 'ku');
      window.setTimeout(close, 100);
    });
    $(window).on('message', function (e) {
      var m = e.originalEvent && e.originalEvent.origin === window.location.origin && e.originalEvent.data;
      if (!m || typeof m !== 'object') return;
      var type = m.msg || m.type;
      if (type === 'glpChange') window.location.reload();
      if (type === 'setRunner' && !$('.reserve-form:not(.hidden)').length) {
        runnerOff = !!m.off;
        if (runnerOff) { clock().clear(refreshTimer); refreshTimer = null; } else restartRefresh();
      }
      if (m.game === game && /^(gamePatching|gameLaunching|gameMultiLaunching|reserveCheck)$/.test(type)) {
        if (type === 'reserveCheck') window.reserveChecking = !(m.info && m.info.done);
        updateButtons();
      }
    });
    $('.qr-switch').on('change', function () {
      var $sw = screenQr();
      if (!$sw.length) return;
      $sw.prop('checked', this.checked).trigger('change');
      mirrorQr();
    });
    stateTimer = window.setInterval(updateButtons, STATE_EVERY);
    bindSearch();
    showUpgrade();
    renderServers();
    updateButtons();
    window.serverPage = { ready: true };
  });
  $(window).on('unload', function () { clock().clear(refreshTimer); window.clearInterval(stateTimer); window.clearTimeout(codeTimer); });
})(window, window.jQuery);
