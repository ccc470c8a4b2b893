/*
 * The main game's own page logic (`kuUtil`): merged server and reservation
 * lists, the server on the start button and its refresh, graphics presets,
 * the manual patch lists, the weekly pre-download, slimming, optional modules
 * and the whole-client record. Every server name, merge text and reservation
 * message is put in as text (or escaped before it goes into a dialog); remote
 * pages are parsed inertly with DOMParser and only their texts and http(s)
 * links are kept. It builds on the server items (`util.dom.server`).
 */
(function (window) {
  'use strict';
  var util = window.util;
  var $ = window.jQuery;
  var top = (function () { try { return window.top.util ? window.top : window; } catch (e) { return window; } })();
  util.dom = util.dom || {};
  var server = util.dom.server;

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
      // Every edition of the main game lists both reservations.
      list = kuUtil.getAllServerDNO(kuUtil.getAllServer(list));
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
        .always(function () {
          // The marks follow each answer, whichever of the lists and the
          // kudno windows comes last.
          if (top.dno_vrb_times) kuUtil.markDnoScreens(); else kuUtil.markReserveLinks();
          d.resolve();
        });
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
    // shown as ended; then the reservation marks of all screens.
    markDnoScreens: function () {
      var q = top.jQuery || $;
      var closed = kuUtil.dnoWindow('rePackageClose'), tide = !closed && kuUtil.dnoWindow('rePackageTidewakeReserve');
      var $dno = q('#screen-kudno');
      $dno.toggleClass('enddno', closed);
      $dno.find('.server-select').toggleClass('dnoreserving', tide);
      $dno.find('.btn-upgrade').toggleClass('hidden', !closed && !kuUtil.dnoWindow('rePackageUpgrade')).toggleClass('end', closed);
      $dno.toggleClass('gold-reserving', !closed && !!top.ku_reserve_info_dno && kuUtil.dnoWindow('rePackageGoldReserve'));
      kuUtil.markReserveLinks();
    },
    // The reservation links of the main screens: each while its reservation
    // is open; "dnoreserving-notdno" on the ku and kumini screens while the
    // tidewake reservation is open and the main edition's is not.
    markReserveLinks: function () {
      var q = top.jQuery || $, closed = kuUtil.dnoWindow('rePackageClose');
      var tide = !closed && kuUtil.dnoWindow('rePackageTidewakeReserve');
      q('#screen-ku, #screen-kumini').find('.reserve-link').toggleClass('hidden', !top.ku_reserve_info);
      q('#screen-ku, #screen-kumini').find('.server-select').toggleClass('dnoreserving-notdno', tide && !top.ku_reserve_info);
      var $dno = q('#screen-kudno');
      $dno.find('.reserve-link').toggleClass('hidden', !top.ku_reserve_info_dno);
      $dno.find('.reserve-tide').toggleClass('hidden', closed || !kuUtil.dnoWindow('rePackageTidewakeReserve'));
      $dno.find('.reserve-gold').toggleClass('hidden', !$dno.hasClass('gold-reserving'));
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
            // The kept choice stays chosen, but with what the new list says
            // of it (a server goes into or out of maintenance between two
            // refreshes); a choice the list no longer has stays as it was.
            var keep = c.getPickerState && c.getPickerState();
            var item = keep && keep.server ? kuUtil.$freshItem(list, keep.server) : server.getItem(state.server, state.server.persist);
            c.savePickerState($.extend({}, keep || {}, { groupIndex: keep && keep.server ? keep.groupIndex || 0 : 0, server: item }));
            c.$section.find('.btn-action').toggleClass('unavailable', server.isUnavailable(item));
          }
          kuUtil.resetSeverRefresher(c);
          c.$section.find('.server-select').toggleClass('reserving', list.some(server.isReserving))
            .toggleClass('testing', server.getTestingServers(list, code).length > 0);
        }, function () { gather('loadServerFail=' + code); });
      });
    },
    // The list's entry of a kept server (by id, else by address and name),
    // as a new item that keeps the choice's origin; the kept item itself
    // when the list lacks it.
    $freshItem: function (list, kept) {
      var id = kept.id === undefined || kept.id === null ? '' : String(kept.id), info = String(kept.info || '');
      var byId = null, byInfo = null;
      (list || []).forEach(function (s) {
        if (byId || !s) return;
        if (id !== '' && String(s.id) === id) byId = s;
        else if (!byInfo && info && String(s.ip || '') + ';' + String(s.name || '') === info) byInfo = s;
      });
      var found = byId || byInfo;
      return found ? $.extend({}, kept, server.getItem(found, kept.persist)) : kept;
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
        if (game === 'kutev' && ch === 'r2uvadirod') ch = 'cdn';
        d.resolve(ch);
      });
      return d.promise();
    },
    updateFailOnKuRunning: function (game, productId) {
      var d = $.Deferred(), main = ctl('ku');
      var fail = function (text) {
        var c = ctl(game);
        // The companion's reports carry their text bare; the others as the
        // updater's JSON text.
        var info = game === 'kup' ? text : JSON.stringify({ text: text });
        if (c) c.onReport({ productId: productId, errorCode: -3, download: 0, apply: 0, info: info });
        d.reject(text);
      };
      if (main && (main.flags.updating === 1 || main.flags.updating === -1)) {
        fail('您的游戏客户端不是最新版本，请先更新游戏后再进行编辑器更新！');
        return d.promise();
      }
      // The companion asks about its own editor; the editor about the main game's.
      var ku = top.ku || {}, editorOf = (game === 'kup' ? top.kup : ku) || {};
      $.when(ku.isGameRunning ? ku.isGameRunning() : false, editorOf.IsMapEditorRunning ? editorOf.IsMapEditorRunning() : false)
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
            kuUtil.getPreDl(code).then(function (on) {
              if (!on || c.flags.updating === 1) return d.resolve('off');
              obj.RunPreDLPatch().always(function () {
                gather('ApplyPreDL=' + code + '[' + current + ']');
                d.resolve('run', listed);
              });
            });
          }, kuUtil.getRandomDelayTime());
        }, function () { d.resolve('nolist'); });
      });
      return d.promise();
    },
    // The weekly pre-download switch is the setting PredownloadNew in the
    // section quorvconfig of the game's settings file ("0" off; absent on).
    // The page store keeps the value last read, for the list menu's mark.
    getPreDl: function (code) {
      code = code || 'ku';
      var obj = top[code] || {}, d = $.Deferred();
      var stored = function () { return cfg().getGameKV(code, 'PredownloadNew') !== '0'; };
      if (!obj.loadIni) return d.resolve(stored()).promise();
      obj.loadIni().then(function (t) {
        if (!t || typeof t !== 'object') return d.resolve(stored());
        var v = t.quorvconfig && typeof t.quorvconfig === 'object' ? t.quorvconfig.PredownloadNew : undefined;
        var on = v === undefined || v === null || String(v) !== '0';
        cfg().setGameKV(code, 'PredownloadNew', on ? 1 : 0);
        kuUtil.setPreDlStatus(code);
        d.resolve(on);
      }, function () { d.resolve(stored()); });
      return d.promise();
    },
    setPreDl: function (code, on) {
      code = code || 'ku';
      var obj = top[code] || {}, d = $.Deferred();
      if (!obj.loadIni || !obj.saveIni) return d.reject().promise();
      obj.loadIni().then(function (t) {
        if (!t || typeof t !== 'object') return d.reject();
        var rec = {};
        Object.keys(t).forEach(function (section) {
          if (t[section] && typeof t[section] === 'object') rec[section] = $.extend({}, t[section]);
        });
        rec.quorvconfig = rec.quorvconfig || {};
        rec.quorvconfig.PredownloadNew = on ? 1 : 0;
        obj.saveIni(rec).then(function (ok) {
          if (ok !== true) return d.reject();
          cfg().setGameKV(code, 'PredownloadNew', on ? 1 : 0);
          kuUtil.setPreDlStatus(code);
          d.resolve(on);
        }, function () { d.reject(); });
      }, function () { d.reject(); });
      return d.promise();
    },
    // The header's toggle, while it shows this game: active unless the
    // setting is off; its tip names what a click does.
    setPreDlStatus: function (code) {
      code = code || 'ku';
      var on = cfg().getGameKV(code, 'PredownloadNew') !== '0';
      top.jQuery('#top-bar .predl-toggle').filter(function () { var g = top.jQuery(this).attr('data-game'); return !g || g === code; })
        .toggleClass('active', on).attr('title', (on ? '关闭' : '开启') + '周更新预下载');
      return on;
    },

    // ---- too many patches ----
    onTooMuchPatch: function (c, report) {
      // The info is the report's text, bare or as the updater's JSON ({"text": …}).
      var info = String(report && report.info || '');
      if (/^\s*\{/.test(info)) { try { info = String((JSON.parse(info) || {}).text || ''); } catch (e) { info = ''; } }
      var code = c.code, m = /^\s*(\d+)\s*,\s*(\d+(?:\.\d+)?)\s*$/.exec(info);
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
        // Busy includes an update that is due and not yet started (the start-up
        // one): the reminder's button would only be refused then.
        var busy = util.dom.holdVrbUpdate ? util.dom.holdVrbUpdate() :
          top.Game && top.Game.checkGameState ? top.Game.checkGameState() : null;
        // It waits for the shown game to have a folder.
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
      // An update in progress is left first (the exit guard asks).
      if (util.checkUpdating('ku', { revert: kuUtil.restoreWeight })) return;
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
        $('[data-action=pathtracing]').toggleClass('has-mod', has('pathtracing'));
        if (code === 'ku') $('#screen-ku [data-action=resdownload]').toggleClass('has-mod', mods.length > 0);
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
      // The line in use may be one this list does not offer (an installation on
      // the launcher's own P2P line): it stays the current line, none is ticked,
      // and any offered line is a change.
      var current = channel || keys[0];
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
