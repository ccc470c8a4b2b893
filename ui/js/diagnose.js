/*
 * The network diagnosis page: the player picks a game server, then three
 * steps run one after the other, each a titled section of result lines: the
 * local network (adapter, gateway, DNS), the outside network (the server list
 * can be fetched) and the game service (patch host and the server's port).
 * The checks run in Lua on the gather worker (util.diagnoseInner,
 * util.diagnosePublic, util.checkTcp).
 */
(function (window, $) {
  'use strict';
  var HELP = { '#dns': 1, '#gateway': 1, '#http': 1 };
  var query = {};
  window.location.search.replace(/^\?/, '').split('&').forEach(function (kv) {
    var at = kv.indexOf('=');
    if (at > 0) {
      try { query[decodeURIComponent(kv.slice(0, at))] = decodeURIComponent(kv.slice(at + 1)); } catch (e) { /* skip */ }
    }
  });
  var game = query.game || '';
  var ownAddress = '../html/diagnose.html?game=' + game;
  var groupMap = {};
  var groupOrder = [];

  function gameEntry() {
    var map = window.VRB_GAME_MAP || {};
    return Object.prototype.hasOwnProperty.call(map, game) ? map[game] : null;
  }
  // The game's page object, only for a known game code.
  function gameObject() {
    var obj = gameEntry() ? window[game] : null;
    return obj && typeof obj.getServer2 === 'function' ? obj : null;
  }
  function unifyName(name) {
    var u = window.util || {};
    if (u.dom && u.dom.server && u.dom.server.unifyName) return u.dom.server.unifyName(name);
    if (u.unifyServerName) return u.unifyServerName(name);
    return String(name);
  }
  function asList(v) {
    if ($.isArray(v)) return v;
    if (v && typeof v === 'object') return Object.keys(v).map(function (k) { return v[k]; });
    return [];
  }
  // The server list, or an empty one when it cannot be had.
  function fetchServers() {
    var d = $.Deferred(), obj = gameObject();
    if (!obj) return d.resolve([]).promise();
    obj.getServer2(null, null, 10000).then(function (list) { d.resolve(asList(list)); },
                                           function () { d.resolve([]); });
    return d.promise();
  }

  function fillServers(group) {
    var $s = $('#server').empty();
    (groupMap[group] || []).forEach(function (item) {
      var cut = item.indexOf(';');
      $s.append($('<option>').val(item.slice(0, cut)).text(item.slice(cut + 1)));
    });
  }

  function renderServer(servers) {
    var $g = $('#group');
    servers = asList(servers);
    if ($g.data('initialized') || !servers.length) return;
    var counted = servers.filter(function (s) {
      if (!s || !s.ip || !s.name) return false;
      return game !== 'kudno' || Number(s.isClassic) === 3;
    });
    if (game === 'kudno' && !counted.length) $('#start').addClass('disabled');
    counted.forEach(function (s) {
      var group = String(s.group || '');
      if (!groupMap[group]) {
        groupMap[group] = [];
        groupOrder.push(group);
      }
      groupMap[group].push(String(s.ip) + ';' + unifyName(s.name));
    });
    $g.empty();
    groupOrder.forEach(function (name) { $g.append($('<option>').val(name).text(name)); });
    fillServers(groupOrder[0]);
    $g.data('initialized', true);
  }

  // ---- result box ---------------------------------------------------------
  var $section = null;
  var firstError = null;

  function section(title) {
    $section = $('<dl>').append($('<dt>').text(title)).appendTo('#info');
    $section.data('title', title);
  }
  function line(cls, content, help) {
    var $dd = $('<dd>');
    if (cls) $dd.addClass(cls);
    $dd.append(content);
    if (help) $dd.append($('<a class="audio-btn" href="javascript:;">').text('解决方案').attr('target', help));
    $section.append($dd);
    if (cls === 'e' && firstError === null) firstError = $section.data('title');
    $dd[0].scrollIntoView(false);
    return $dd;
  }
  function text(t) { return document.createTextNode(t); }
  function brief(t) { $('#brief').text(t); }

  // ---- the run --------------------------------------------------------------
  function finish() {
    $('#start').removeClass('disabled');
    var $b = $('#brief').removeClass('loading');
    brief('检测完毕，' + (firstError !== null ? firstError + '错误' : '结果正常') + '。');
    if (firstError !== null) $b.addClass('RED');
  }

  function stepInner() {
    brief('正在检查第一项 内部网络');
    section('内部网络');
    var d = $.Deferred();
    util.diagnoseInner().then(function (r) { d.resolve(r); }, function () { d.resolve(null); });
    return d.then(function (r) {
      if (!r || typeof r !== 'object') {
        var $bin = $('<b class="recycle-bin">').text('磁盘C已满').on('click', function () { util.openRecycleBin(); });
        line('e', [text('1. '), $bin, text('，导致无法获取网络适配器信息。')]);
        line('e', text('2. 未知错误，导致无法获取网络适配器信息'));
        return false;
      }
      if (r.ip) line('i', text('IP设置：' + r.ip));
      if (r.gateway) line('i', text('网关（路由器）设置：' + r.gateway));
      if (r.dns) line('i', text('域名解析（DNS）设置：' + r.dns));
      if (!r.dnsCanReach || !r.gatewayCanReach) {
        if (!r.dnsCanReach && r.dns) line('e', text('域名解析（DNS）无法正常工作。'), '#dns');
        line('e', text('没有正确设置本地网络。'), r.gatewayCanReach ? null : '#gateway');
        return false;
      }
      line('', text('到网关（路由器）的网络通畅。'));
      line('', text('域名解析（DNS）可以正常工作。'));
      line('', text('本地网络设置正确。'));
      return !!r.ip;
    });
  }

  function stepPublic() {
    brief('正在检查第二项 外部网络');
    section('外部网络');
    return fetchServers().then(function (servers) {
      if (!servers.length) {
        line('e', text('外网网站（HTTP）访问不正常。'), '#http');
        return false;
      }
      renderServer(servers);
      line('', text('外网网站（HTTP）访问正常。'));
      return true;
    });
  }

  function stepGame() {
    brief('正在检查第三项 游戏服务');
    var $opt = $('#server option:selected');
    var value = String($opt.val() || ''), name = $opt.text();
    var cut = value.lastIndexOf(':');
    var address = cut > 0 ? value.slice(0, cut) : value;
    var port = cut > 0 ? parseInt(value.slice(cut + 1), 10) : NaN;
    section('游戏服务');
    line('i', text('选择的游戏服务器：' + name));
    line('i', text('游戏服务器IP：' + address));
    var entry = gameEntry() || {};
    var patch = $.Deferred(), tcp = $.Deferred();
    if (entry.noPatch) patch.resolve('noPatch');
    else {
      util.diagnosePublic(entry.alias || game).then(function (r) {
        if (r && r.canReachPatch) patch.resolve('patch'); else patch.reject('patch');
      }, function () { patch.reject('patch'); });
    }
    if (address && port > 0 && port < 65536) {
      util.checkTcp(address, port).then(function (ok) {
        if (ok === true) tcp.resolve(); else tcp.reject('tcp');
      }, function () { tcp.reject('tcp'); });
    } else tcp.reject('tcp');
    // Both answers are awaited; the port's failure names the error first.
    var d = $.Deferred();
    var results = {};
    var left = 2;
    function settle(key, okay, how) {
      results[key] = { ok: okay, how: how };
      if (--left) return;
      if (results.patch.ok && results.tcp.ok) {
        line('', text('到游戏服务器的网络通畅。'));
        line('', text('可以连接到游戏服务器的端口。'));
        if (results.patch.how !== 'noPatch') line('', text('下载补丁正常。'));
      } else {
        line('e', text(!results.tcp.ok ? '无法连接游戏服务器。' : '无法连接到patch服务器。'));
      }
      d.resolve();
    }
    patch.then(function (how) { settle('patch', true, how); }, function () { settle('patch', false); });
    tcp.then(function () { settle('tcp', true); }, function () { settle('tcp', false); });
    return d.promise();
  }

  function run() {
    var $start = $('#start');
    if ($start.hasClass('disabled')) return;
    $start.addClass('disabled');
    $('#brief').removeClass('RED').addClass('loading');
    $('#info').empty();
    firstError = null;
    stepInner().then(function (go) {
      if (!go) return false;
      return stepPublic();
    }).then(function (go) {
      if (!go) return null;
      return stepGame();
    }).always(finish);
  }

  $(function () {
    // The hide waits for the click's other handlers (the click sound), which
    // need this frame still in place.
    $('#close-win').on('click', function () {
      var top = window.top;
      if (!top || top === window || !top.LayerManager) return;
      window.setTimeout(function () { top.LayerManager.hide(ownAddress); }, 0);
    });
    $(document.body).on('click', function (e) {
      if (e.target !== document.body) return;
      var $c = $('#close-win').removeClass('vrb-close-animate');
      void $c[0].offsetWidth;
      $c.addClass('vrb-close-animate');
    });
    $('#close-win').on('animationend', function () { $(this).removeClass('vrb-close-animate'); });
    $('#group').on('change', function () { fillServers($(this).val()); });
    $('#start').on('click', run);
    $('#info').on('click', 'a.audio-btn', function (e) {
      e.preventDefault();
      var target = $(this).attr('target');
      if (HELP[target]) $(target).addClass('shown');
    });
    $('.help-close').on('click', function () { $(this).closest('.help-panel').removeClass('shown'); });
    var obj = gameObject();
    if (obj) obj.getServer2(renderServer, undefined, 10000);
  });
})(window, window.jQuery);
