/*
 * The server picker of one game: tabs of server groups, the servers last
 * used on this machine with the player's recent character, the search that
 * explains merged and renamed servers, and the reservation form. Every
 * server name, merge text and service message is put in as text.
 */
(function (window, $) {
  'use strict';
  var SHOW_HIS_NUM = 4;
  var SERVER_LIST_IMG = { '蝶恋花': 'img-dlh', '将进酒': 'img-qjj', '风敲竹': 'img-fqz' };
  var HIDDEN_GROUPS = ['新服', '推荐新区'];
  var GOLD = '黄金服', SEASON = '赛季服', TIDE = '潮汐服', RECOMMEND = '推荐';

  function top() { return window.top; }
  function S() { return window.util.dom.server; }
  function unify(name) { return window.util.unifyServerName(name); }
  function host(item) { return String(item && item.ip || '').split(':')[0]; }

  function ServerPicker($dom, game) {
    this.$dom = $dom;
    this.game = game;
    this.servers = [];
    this.players = {};
    this.current = null;
    this.onselect = null;
    this.ondblclick = null;
    this.bind();
  }

  ServerPicker.create = function ($dom, game) {
    var Cls = { ku: KUServerPicker, kumini: KUMINIServerPicker, kudno: KUDNOServerPicker }[game] || ServerPicker;
    return new Cls($dom, game);
  };

  // Groups: tabs "tide", "gold", "normal" (with its groups), "season".
  ServerPicker.prototype.processList = function (servers) {
    var self = this, out = { tide: [], gold: [], season: [], recommend: [], groups: {}, order: [] };
    var byHost = {};
    (servers || []).forEach(function (s) { if (s && s.ip && s.group) byHost[host(s)] = byHost[host(s)] || s.group; });
    var add = function (name, s) {
      if (HIDDEN_GROUPS.indexOf(name) >= 0) return;
      if (!out.groups[name]) { out.groups[name] = []; out.order.push(name); }
      out.groups[name].push(s);
    };
    (servers || []).forEach(function (s, i) {
      if (!s) { window.util.log('BAD_SERVER_ITEM ' + i, 2); return; }
      if (!s.ip) return;
      if (self.game === 'kudno' && Number(s.isClassic) !== 3) return;
      var classic = Number(s.isClassic) || 0;
      if (classic === 1) { out.season.push(s); return; }
      if (classic === 2) { out.gold.push(s); return; }
      if (classic === 3) { out.tide.push(s); return; }
      if (Number(s.recommendOrNew) === 2) {
        out.recommend.push($.extend(s, { group: byHost[host(s)] || s.group }));
        return;
      }
      if (!Number(s.isHf)) add(RECOMMEND, s);
      add(String(s.group || ''), s);
    });
    if (out.groups[RECOMMEND]) {
      out.groups[RECOMMEND].sort(function (a, b) { return (Number(b.recommendOrNew) === 3) - (Number(a.recommendOrNew) === 3); });
      out.order.splice(out.order.indexOf(RECOMMEND), 1);
      out.order.unshift(RECOMMEND);
    }
    return out;
  };

  ServerPicker.prototype.bind = function () {
    var self = this, $d = this.$dom;
    $d.on('click', '.server-tab', function () { self.showTab($(this).attr('data-tab'), $(this).attr('data-group')); });
    $d.on('click', '.server-item', function () { self.selectServer($(this).data('server'), $(this)); });
    $d.on('dblclick', '.server-item', function () {
      self.selectServer($(this).data('server'), $(this));
      if (self.ondblclick) self.ondblclick(self.current);
    });
  };

  // One row: name, state (with queue), marks; every text as text.
  ServerPicker.prototype.$item = function (s, persist) {
    var srv = S(), $li = $('<li class="server-item list-row audio-btn"></li>');
    $li.addClass(srv.getStatusSkin(s)).attr('data-id', String(s.id)).attr('data-host', host(s));
    $('<span class="server-name"></span>').text(srv.unifyName(s.name)).appendTo($li);
    $('<span class="server-state"></span>').text(srv.statusText(s)).appendTo($li);
    if (Number(s.recommendOrNew) === 2) $('<span class="mark new"></span>').text('新服').appendTo($li);
    var rs = Number(s.reserveStatus);
    if (rs === 1) $('<span class="mark reserve"></span>').text('新服预约').appendTo($li);
    else if (rs === 2) $('<span class="mark reserve-full"></span>').text('预约已满').appendTo($li);
    var open = window.kuUtil ? (this.game === 'kudno' ? window.kuUtil.getOpenTimeDNO(s) : window.kuUtil.getOpenTime(s)) : '';
    if (open) $('<span class="open-time"></span>').text(open).appendTo($li);
    var reserved = top().user_reserve_info && top().user_reserve_info.serverId;
    if (reserved !== undefined && reserved !== null && String(reserved) === String(s.id)) $li.addClass('status-reserved');
    var player = this.playerOf(s);
    if (player) {
      $('<span class="player"></span>').text('本服最近登录：' + player.name + ' [' + player.grade + '级]')
        .addClass('avatar-' + String(player.gender).replace(/\W/g, '') + '-' + String(player['class']).replace(/\W/g, ''))
        .appendTo($li);
    }
    this.rolesOf(s).forEach(function (r) {
      $('<span class="role"></span>').text(String(r.name || '') + ' ' + String(r.grade || r.level || '') + '级').appendTo($li);
    });
    var item = S().getItem(s, persist || 0);
    item.reserveStatus = s.reserveStatus;
    item.raw = s;
    $li.data('server', item);
    return $li;
  };
  ServerPicker.prototype.playerOf = function () { return null; };
  // The account's characters on a server (stored by the role query).
  ServerPicker.prototype.rolesOf = function (s) {
    var roles;
    try { roles = JSON.parse(window.util.session.get('zq.rolesData', '[]')); } catch (e) { roles = []; }
    if (!$.isArray(roles)) return [];
    return roles.filter(function (r) { return r && unify(r.serverName) === unify(s.name); });
  };

  ServerPicker.prototype.render = function (servers, state, done) {
    var self = this, $d = this.$dom.empty();
    this.servers = servers || [];
    var p = this.parts = this.processList(this.servers);
    // History: up to four servers used on this machine, matched by host and name.
    this.history = [];
    window.util.config.getServerRecord(this.game).some(function (h) {
      var hh = h.split(',')[0], name = h.split(',').slice(1).join(',');
      var found = null;
      self.servers.forEach(function (s) { if (!found && s.ip && host(s) === hh && unify(s.name) === name) found = s; });
      if (found) self.history.push(found);
      return self.history.length >= SHOW_HIS_NUM;
    });
    if (p.tide.length) {
      $('<div class="tide-tip"></div>').text('潮汐服全新开启，独立成长，十日一季').appendTo($d);
    }
    if (p.gold.length) $('<div class="gold-buttons"></div>').appendTo($d)
      .append($('<button class="btn btn-secondary server-tab" data-tab="gold"></button>').text(GOLD));
    var $his = $('<section class="server-history"><h4>上次登录</h4><ul class="list"></ul></section>').appendTo($d);
    if (this.history.length) this.history.forEach(function (s) { self.$item(s, 2).appendTo($his.find('ul')); });
    else $('<p class="muted empty-history"></p>').text('没有在本机检测到您的最近登录记录').appendTo($his);
    var $main = $('<div class="server-main"></div>').appendTo($d);
    var $tabs = $('<ul class="server-tabs list"></ul>').appendTo($main);
    if (p.tide.length) $('<li class="server-tab" data-tab="tide"></li>').text(TIDE).appendTo($tabs);
    // The gold and season tabs answer a click even while they list nothing;
    // only the default choice passes over an empty one.
    $('<li class="server-tab" data-tab="gold"></li>').text(GOLD).toggleClass('empty', !p.gold.length).appendTo($tabs);
    var $normal = $('<li class="server-tab" data-tab="normal"></li>').text('正式服').appendTo($tabs);
    var $groups = $('<ul class="server-groups"></ul>').insertAfter($normal);
    var reserveGroups = p.order.filter(function (g) { return p.groups[g].some(S().isReservingNew) || /测试/.test(g); });
    var order = p.order.filter(function (g) { return g === RECOMMEND; }).concat(reserveGroups.filter(function (g) { return g !== RECOMMEND; }),
      p.order.filter(function (g) { return g !== RECOMMEND && reserveGroups.indexOf(g) < 0; }));
    order.forEach(function (g) {
      $('<li class="server-tab server-group" data-tab="normal"></li>').attr('data-group', g).text(g).appendTo($groups);
    });
    $('<li class="server-tab" data-tab="season"></li>').text(SEASON).toggleClass('empty', !p.season.length).appendTo($tabs);
    if (this.game !== 'kudno') $tabs.find('[data-tab=tide]').addClass('disabled');
    var $right = $('<div class="server-right"></div>').appendTo($main);
    if (p.recommend.length) {
      var $rec = $('<section class="server-recommend"><h4>推荐</h4><ul class="list"></ul></section>').appendTo($right)
        .toggleClass('wide', p.recommend.length > 4);
      p.recommend.forEach(function (s) { self.$item(s, 1).appendTo($rec.find('ul')); });
    }
    $('<section class="server-listing"><h4>服务器</h4><ul class="list server-list"></ul></section>').appendTo($right);
    this.selectDefault(state);
    if (done) done();
  };

  ServerPicker.prototype.tabOf = function (s) {
    var c = Number(s.isClassic !== undefined ? s.isClassic : s.classic) || 0;
    return c === 1 ? 'season' : c === 2 ? 'gold' : c === 3 ? 'tide' : 'normal';
  };

  ServerPicker.prototype.selectDefault = function (state) {
    var want = state && state.server, found = null, $row = null;
    if (want && window.util.getQueryStringByName('click') !== 'reserving') {
      var info = String(want.info || '');
      this.servers.forEach(function (s) { if (!found && s.ip + ';' + s.name === info) found = s; });
    }
    if (window.util.getQueryStringByName('click') === 'reserving') {
      this.showTab(this.$dom.find('.server-tab:not(.disabled):not(.empty)').first().attr('data-tab'));
      return;
    }
    if (found) {
      var group = this.tabOf(found) === 'normal' ? (Number(found.isHf) ? found.group : RECOMMEND) : null;
      if (group && !(this.parts.groups[group] || []).some(function (s) { return s === found; })) group = found.group;
      this.showTab(this.tabOf(found), group);
      this.$dom.find('.server-list .server-item').each(function () { if ($(this).data('server').raw === found) $row = $(this); });
      if (!$row) this.$dom.find('.server-item').each(function () { if (!$row && $(this).data('server').raw === found) $row = $(this); });
    } else {
      this.showTab(this.$dom.find('.server-tab:not(.disabled):not(.empty)').first().attr('data-tab'));
      $row = this.$dom.find('.server-history .server-item').first();
      if (!$row.length) $row = this.$dom.find('.server-recommend .server-item').first();
      if (!$row.length) $row = this.$dom.find('.server-list .server-item').first();
    }
    if ($row && $row.length) this.selectServer($row.data('server'), $row, true);
    else this.selectServer(null, null, true);
  };

  ServerPicker.prototype.showTab = function (tab, group) {
    var p = this.parts;
    if (!tab) return;
    var $tabs = this.$dom.find('.server-tab').removeClass('active');
    if (tab === 'normal' && !group) group = (this.$dom.find('.server-group').first().attr('data-group')) || RECOMMEND;
    $tabs.filter('[data-tab="' + tab + '"]').not('.server-group').addClass('active');
    if (group) $tabs.filter('.server-group').filter(function () { return $(this).attr('data-group') === group; }).addClass('active');
    this.activeTab = tab;
    this.activeGroup = group || null;
    var list = tab === 'normal' ? (p.groups[group] || []) : (p[tab] || []);
    this.showServers(list);
    var img = SERVER_LIST_IMG[group] || (top().EXTEND_SERVER_LIST_IMG || {})[group];
    this.$dom.toggleClass('img-dlh img-qjj img-fqz', false);
    if (img && /^[\w-]+$/.test(img)) this.$dom.addClass(img);
  };

  // A list grouped by link group; the kudno edition's servers apart.
  ServerPicker.prototype.showServers = function (list) {
    var self = this, $ul = this.$dom.find('.server-list').empty();
    var link = function (s) { var l = String(s.linkServerGroup || ''); return !l || l.charAt(0) === '0' ? '' : l; };
    var sorted = list.slice().sort(function (a, b) {
      var ka = (Number(a.isClassic) === 3 ? '1' : '0') + link(a), kb = (Number(b.isClassic) === 3 ? '1' : '0') + link(b);
      return ka < kb ? -1 : ka > kb ? 1 : 0;
    });
    sorted.forEach(function (s) { self.$item(s, 0).appendTo($ul); });
    if (this.current) this.markCurrent();
  };

  ServerPicker.prototype.markCurrent = function () {
    var cur = this.current;
    this.$dom.find('.server-item').each(function () {
      var it = $(this).data('server');
      $(this).toggleClass('selected', !!cur && it && it.info === cur.info);
    });
  };

  ServerPicker.prototype.selectServer = function (item, $row, silent) {
    this.current = item || null;
    this.markCurrent();
    if (this.onselect) this.onselect(this.current, { silent: !!silent });
  };
  ServerPicker.prototype.getServer = function () { return this.current; };

  ServerPicker.prototype.initSearchList = function (reserve, servers) {
    var seen = {};
    this.names = [];
    (servers || this.servers).forEach(function (s) {
      var n = unify(s && s.name);
      if (n && !seen[n]) { seen[n] = 1; this.names.push(n); }
    }, this);
    return this.names;
  };
  ServerPicker.prototype.suggest = function (text) {
    text = String(text || '').toLowerCase();
    if (!text) return [];
    return (this.names || []).filter(function (n) { return n.toLowerCase().indexOf(text) >= 0; });
  };

  ServerPicker.prototype.regionOf = function (s) {
    var g = String(s && s.group || '');
    return Number(s && s.isClassic) === 1 || Number(s && s.isClassic) === 2 ? '《' + g + '》' : '《正式服-' + g + '》';
  };

  // The merge records of a name: servers of its final name, merge and rename
  // history and a summary, all as text.
  ServerPicker.prototype.search = function (name, $out) {
    var self = this, obj = top()[this.game === 'kudno' ? 'kudno' : this.game] || {};
    var d = $.Deferred();
    $out.empty();
    var ask = obj.GetHeFuResult ? obj.GetHeFuResult(name) : $.Deferred().resolve(0, name, []).promise();
    ask.then(function (id, newName, lines) {
      newName = typeof newName === 'string' && newName ? newName : name;
      lines = $.isArray(lines) ? lines : $.map(lines || {}, function (v) { return v; });
      var found = window.kuUtil ? window.kuUtil.getGroupServer(self.servers, newName) : [];
      var records = lines.map(function (l) { var f = String(l).split(' '); return { before: f[0], after: f[1], time: f.slice(2).join(' ') }; });
      var merges = records.filter(function (r) { return r.time !== 'unknown'; });
      var renames = records.filter(function (r) { return r.time === 'unknown'; });
      var $sum = $('<p class="search-summary"></p>').appendTo($out);
      var region = found.length ? self.regionOf(found[0]) : '';
      if (!found.length) $sum.text('【' + name + '】暂未开放，敬请期待！');
      else if (merges.length && newName !== name) $sum.text('【' + name + '】已合并至【' + newName + '】，所在大区' + region);
      else if (renames.length && newName !== name) $sum.text('【' + name + '】已重命名为【' + newName + '】，所在大区' + region);
      else $sum.text('服务器【' + name + '】所在大区' + region);
      if (records.length) {
        var $ul = $('<ul class="merge-history"></ul>').appendTo($out);
        merges.forEach(function (r) {
          $('<li></li>').append(document.createTextNode(r.time))
            .append($('<b></b>').text(r.before + '+' + r.after)).append(document.createTextNode('合并为'))
            .append($('<b></b>').text(r.after)).appendTo($ul);
        });
        var last = merges.length ? Date.parse(merges[merges.length - 1].time) : NaN;
        renames.forEach(function (r) {
          var when = isNaN(last) ? '' : new Date(last + 7 * 86400000).toISOString().slice(0, 10) + ' ';
          $('<li class="rename"></li>').text(when + r.before + '因合服比拼重命名为' + r.after).appendTo($ul);
        });
        if (renames.length) $('<p class="muted"></p>').text('为方便玩家登陆时选择服务器，VRB入口的服务器名称不变').appendTo($out);
      }
      var $list = $('<ul class="list search-result"></ul>').appendTo($out);
      found.forEach(function (s) { self.$item(s, 0).addClass('search-item').appendTo($list); });
      d.resolve(found);
    }, function () { $('<p class="search-summary"></p>').text('【' + name + '】暂未开放，敬请期待！').appendTo($out); d.resolve([]); });
    return d.promise();
  };

  ServerPicker.prototype.updateHistory = function (text) { window.util.config.addServerRecord(this.game, text); };
  ServerPicker.prototype.destroy = function () { this.$dom.off().empty(); };

  // The main game's editions add the player's recent characters.
  function KUServerPicker($dom, game) { ServerPicker.call(this, $dom, game || 'ku'); }
  KUServerPicker.prototype = Object.create(ServerPicker.prototype);
  KUServerPicker.prototype.constructor = KUServerPicker;
  KUServerPicker.prototype.loadPlayers = function () {
    var self = this, obj = top()[this.game] || {}, d = $.Deferred();
    if (!obj.GetPlayerInfo) return d.resolve().promise();
    obj.GetPlayerInfo().then(function (map) {
      self.players = {};
      $.each(map || {}, function (k, p) {
        if (p && p.serverName) self.players[unify(p.serverName) + '|' + String(p.serverIP || '').split(':')[0]] = p;
      });
    }).always(function () { d.resolve(); });
    return d.promise();
  };
  KUServerPicker.prototype.playerOf = function (s) {
    return this.players[unify(s.name) + '|' + host(s)] || null;
  };
  function KUMINIServerPicker($dom) { KUServerPicker.call(this, $dom, 'kumini'); }
  KUMINIServerPicker.prototype = Object.create(KUServerPicker.prototype);
  function KUDNOServerPicker($dom) { KUServerPicker.call(this, $dom, 'kudno'); }
  KUDNOServerPicker.prototype = Object.create(KUServerPicker.prototype);

  window.ServerPicker = ServerPicker;
  window.KUServerPicker = KUServerPicker;
  window.KUMINIServerPicker = KUMINIServerPicker;
  window.KUDNOServerPicker = KUDNOServerPicker;
})(window, window.jQuery);
