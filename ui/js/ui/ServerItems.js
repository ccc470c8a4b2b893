/*
 * Server items and their states (`util.dom.server`): the status table and
 * texts, the reservation marks, the item kept for a game's server and the
 * check before a server is used. Server names are put in as text.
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
})(window);
