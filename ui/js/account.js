/*
 * The multi-account page: further game accounts and servers of the shown
 * game for the signed-in user, started one after the other.
 *
 * Record (sealed store key code + ".gameAccounts@" + uid): items server name
 * + "/" + account uid + ":" + password digest (empty when not saved) + "/" +
 * selected (0 or 1) + optional "/" + remark, at most 20. A leading tag
 * "[nosave]" means the save-password switch is off (no digest is kept).
 */
(function (window, $) {
  'use strict';
  var MAX_NUM = 20;
  var LAUNCH_GAP = 3000;          // between two starts
  var BUTTON_BACK = 15000;        // after the last start
  var AFTER_LAUNCH = 1500;        // the after-launch step: 500 ms after the start, then its own 1000 ms
  var ORDER_SAVE_DELAY = 600;     // after the last up/down click
  var DAY = 86400000;
  var MAIL = /^[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+$/;
  var NO_SAVE_TAG = 'nosave';
  var MERGE_HELP = 'https://www.quill-marsh.example/help/merged-servers';
  var SAVE_ON = '已开启保存密码，登录时小号不需要输入密码<br/>密保卡和云锁牌每次仍需要验证';
  var SAVE_OFF = '未开启保存密码，每次启动小号需要重新输入密码';
  var LOST_TIP = '密码已失效，请重新输入';
  var T = window.top;

  function param(name) {
    var m = new RegExp('[?&]' + name + '=([^&]*)').exec(window.location.search);
    return m ? decodeURIComponent(m[1]) : '';
  }
  var game = param('game') || (T.Game && T.Game.getCurrent && T.Game.getCurrent()) || 'ku';
  var Auth = T.Auth || window.Auth;
  var clock = Auth.clock;
  var Page = window.AccountPage = { ready: false, records: [], servers: [], launching: false, starts: [] };

  function cfg() { return util.config; }
  function uid() { return Auth.getValidUid(game); }
  function key() { return game + '.gameAccounts@' + uid(); }
  function gather(text) { var G = T.Gather || window.Gather; if (G) G.addOne(text); }
  function model() { return T.Model || window.Model; }

  // ---- records ----
  function parse(item) {
    var parts = String(item).split('/');
    var acc = parts[1] || '', at = acc.indexOf(':');
    return { server: parts[0] || '', uid: at < 0 ? acc : acc.slice(0, at), digest: at < 0 ? '' : acc.slice(at + 1),
             selected: parts[2] === '1', remark: parts.slice(3).join('/') };
  }
  function format(r) {
    return r.server + '/' + r.uid + ':' + (saving() ? r.digest : '') + '/' + (r.selected ? 1 : 0) + (r.remark ? '/' + r.remark : '');
  }
  function saving() { return util.getHeadTag(cfg().get(key(), ''), true)[0] !== NO_SAVE_TAG; }
  function load() { Page.records = cfg().getGameAccount(uid(), game).map(parse); }
  function save() {
    var head = saving() ? '' : '[' + NO_SAVE_TAG + ']';
    var items = Page.records.slice(0, MAX_NUM).map(format);
    cfg().set(key(), items.length || head ? head + items.join('|') : null);
  }
  function setSaving(on) {
    var items = Page.records.map(function (r) { if (!on) r.digest = ''; return r; });
    var head = on ? '' : '[' + NO_SAVE_TAG + ']';
    cfg().set(key(), head + items.map(function (r) {
      return r.server + '/' + r.uid + ':' + (on ? r.digest : '') + '/' + (r.selected ? 1 : 0) + (r.remark ? '/' + r.remark : '');
    }).join('|'));
  }
  function timeKey(r) { return game + '.' + uid() + '/' + r.server + '/' + r.uid; }
  function lostKey() { return game + '.lostPwd@' + uid(); }
  function lostList() { try { return JSON.parse(util.session.get(lostKey(), '[]')) || []; } catch (e) { return []; } }

  // The old record (uid + "@" + code + ".gameAccounts") becomes the new one
  // once; sealed passwords that do not open to a digest are lost.
  function convertOld() {
    var d = $.Deferred(), oldKey = uid() + '@' + game + '.gameAccounts', text = cfg().get(oldKey, '');
    if (!text) return d.resolve().promise();
    var items = util.getHeadTag(text, true)[1].split('|').filter(Boolean);
    var lost = [];
    var jobs = items.map(function (item) {
      var r = parse(item), j = $.Deferred();
      if (r.digest.length > 40 && util.decryptString) {
        util.decryptString(r.digest).always(function (plain) {
          r.digest = typeof plain === 'string' && /^[0-9a-f]{32}$/.test(plain) ? plain : '';
          j.resolve(r);
        });
      } else {
        if (!/^[0-9a-f]{32}$/.test(r.digest)) r.digest = '';
        j.resolve(r);
      }
      return j.promise();
    });
    $.when.apply($, jobs).always(function () {
      var recs = Array.prototype.slice.call(arguments).filter(function (r) { return r && r.server !== undefined; });
      recs.forEach(function (r, i) { if (!r.digest && parse(items[i]).digest) lost.push(r.server + '/' + r.uid); });
      var now = cfg().getGameAccount(uid(), game).map(parse);
      Page.records = recs.concat(now).slice(0, MAX_NUM);
      save();
      cfg().remove(oldKey);
      if (lost.length) {
        util.session.set(lostKey(), JSON.stringify(lost));
        gather('messPwdNum=' + lost.length);
        model().alert('为了您的账号安全，新版本我们提高了密码的安全等级，您的部分多开账号需要重新输入密码！');
      }
      d.resolve();
    });
    return d.promise();
  }

  // ---- servers of the game ----
  function serverByName(name) {
    for (var i = 0; i < Page.servers.length; ++i) if (Page.servers[i].name === name) return Page.servers[i];
    return null;
  }
  function loadServers() {
    var d = $.Deferred(), obj = T[game];
    if (!obj || !obj.getServer) { gather('loadServerFail=' + game); return d.reject().promise(); }
    obj.getServer(null, null, 60000).then(function (servers) {
      var own = $.isArray(servers) ? servers : $.map(servers || {}, function (v) { return v; });
      if (!own.length) { gather('loadServerFail=' + game); d.reject(); return; }
      var list = T.kuUtil && T.kuUtil.prepareServers ? T.kuUtil.prepareServers(game, own) : own;
      Page.servers = list.filter(function (s) { return s && s.name && s.ip; });
      d.resolve(Page.servers);
    }, function () { gather('loadServerFail=' + game); d.reject(); });
    return d.promise();
  }
  // Groups for the add form: without groups that name a reservation and
  // without reserving servers.
  function formGroups() {
    var groups = [], byName = {};
    Page.servers.forEach(function (s) {
      var g = String(s.group || '');
      if (g.indexOf('预约') >= 0 || (s.reserveStatus !== undefined && s.reserveStatus !== null)) return;
      if (!byName[g]) { byName[g] = { name: g, list: [] }; groups.push(byName[g]); }
      byName[g].list.push(s);
    });
    return groups;
  }

  // ---- rendering ----
  function timeText(r) {
    var t = Number(util.session.get(timeKey(r), 0));
    if (!t) return '--';
    var now = clock.now(), at = new Date(t), today = new Date(now);
    var pad = function (n) { return (n < 10 ? '0' : '') + n; };
    if (now - t > DAY || at.toDateString() !== today.toDateString()) return '昨天以前';
    return pad(at.getHours()) + ':' + pad(at.getMinutes());
  }
  function render() {
    var $list = $('#account-list').empty(), lost = lostList();
    Page.records.forEach(function (r, i) {
      var $row = $('<li class="list-row account-row"></li>').attr('data-i', i).attr('data-server', r.server);
      $('<span class="ga-col-select"><input type="checkbox" class="ga-select"></span>').find('input')
        .prop('checked', r.selected).attr('title', '选中账号，点击“开始游戏”即可启动').end().appendTo($row);
      $('<span class="ga-col-server"></span>').text(r.server).appendTo($row);
      $('<span class="ga-col-account"></span>').text(r.uid).appendTo($row);
      $('<span class="ga-col-remark"></span>').text(r.remark).appendTo($row);
      $('<span class="ga-col-time"></span>').text(timeText(r)).appendTo($row);
      if (lost.indexOf(r.server + '/' + r.uid) >= 0 && !r.digest) $row.addClass('lost').attr('title', LOST_TIP);
      $row.appendTo($list);
    });
    if (Page.servers.length) {
      var hash = {};
      Page.servers.forEach(function (s) { hash[s.name] = s.ip; });
      cfg().mendAccountList(hash, $list.children());
    }
    $('#account-empty').toggleClass('hidden', Page.records.length > 0);
    $('#save-switch').prop('checked', saving());
    $('#save-tip').html(saving() ? SAVE_ON : SAVE_OFF);
    buttons();
  }
  function selected() { return Page.records.filter(function (r) { return r.selected; }); }
  function buttons() {
    var n = selected().length;
    $('#ga-remove').prop('disabled', n === 0);
    $('#ga-up, #ga-down, #ga-remark').prop('disabled', n !== 1);
    var c = T.Launcher && T.Launcher.get && T.Launcher.get(game);
    var $start = $('#ga-start');
    if (Page.launching) $start.text('启动中...').prop('disabled', true);
    else if (c && c.flags && c.flags.updating !== 2) $start.text('更新中...').prop('disabled', true);
    else $start.text('开始游戏').prop('disabled', n === 0);
  }

  // ---- the add form (also asks a missing password before a start) ----
  var form = { mode: 'add', record: null, done: null };
  function showForm(mode, record, done) {
    form = { mode: mode, record: record || null, done: done || null };
    $('#add-error').text('');
    $('#add-password').val('');
    var groups = formGroups();
    var $g = $('#add-group').empty();
    groups.forEach(function (g, i) { $('<option></option>').val(i).text(g.name || '默认').appendTo($g); });
    fillServers(groups);
    if (record) {
      $('#add-account-id').val(record.uid).prop('disabled', true);
      $('#add-remark').val(record.remark).prop('disabled', true);
      $('#add-group, #add-server').prop('disabled', true);
      $('<option></option>').val(record.server).text(record.server).appendTo($('#add-server').empty());
    } else {
      $('#add-account-id').val('').prop('disabled', false);
      $('#add-remark').val('').prop('disabled', false);
      $('#add-group, #add-server').prop('disabled', false);
    }
    $('#add-form').removeClass('hidden');
    (record ? $('#add-password') : $('#add-account-id')).focus();
  }
  function fillServers(groups) {
    var g = groups[Number($('#add-group').val()) || 0], $s = $('#add-server').empty();
    (g ? g.list : []).forEach(function (s) { $('<option></option>').val(s.name).text(s.name).appendTo($s); });
  }
  function hideForm(result) {
    var done = form.done;
    $('#add-form').addClass('hidden');
    form = { mode: 'add', record: null, done: null };
    if (done) done(result);
  }
  function formError(text) { $('#add-error').text(text); }
  function later(text) {
    return String(text || '').replace(/您可以选择进游戏后登录|您可以选择进入游戏后登录|请进游戏后登录|请进入游戏后登录|您可以进游戏后登录/, '请稍后重试');
  }
  function submitForm() {
    var editing = form.record;
    var server = editing ? editing.server : String($('#add-server').val() || '');
    var account = $.trim($('#add-account-id').val()), pw = $('#add-password').val();
    var remark = $.trim($('#add-remark').val()).replace(/[|\/]/g, ' ');
    var needPw = editing || saving();
    formError('');
    if (!server) return formError('服务器不能为空');
    if (!account) return formError('账号不能为空');
    if (needPw && !pw) return formError('密码不能为空');
    if (!MAIL.test(account)) return formError('请输入正确的通行证账号');
    if (!editing) {
      var dup = Page.records.some(function (r) { return r.server === server && r.uid.toLowerCase() === account.toLowerCase(); });
      if (dup) return formError('已经存在相同的记录了，不能重复添加！');
      if (Page.records.length >= MAX_NUM) return formError('最多只能添加' + MAX_NUM + '条记录。');
    }
    var finish = function (digest) {
      if (editing) {
        if (saving()) { editing.digest = digest; save(); }
        var lost = lostList().filter(function (x) { return x !== editing.server + '/' + editing.uid; });
        util.session.set(lostKey(), JSON.stringify(lost));
        var rec = $.extend({}, editing, { digest: digest });
        render();
        hideForm(rec);
        return;
      }
      Page.records.push({ server: server, uid: account, digest: saving() ? digest : '', selected: true, remark: remark });
      save();
      render();
      hideForm(null);
    };
    if (!pw) return finish('');
    var digest = md5(pw);
    $('#add-ok').prop('disabled', true);
    Auth.glpLogin(account, digest, function () {
      $('#add-ok').prop('disabled', false);
      finish(digest);
    }, function (err) {
      $('#add-ok').prop('disabled', false);
      if (Number(err.code) >= 1) $('#add-password').val('');
      formError(String(err.code) === '412' ? '密码错误次数过多' : later(err.text));
    }, { fillToken: Page.captcha ? Page.captcha.fillToken : null });
  }

  // ---- start in turn ----
  function mergedPrompt(r, onDelete, onKeep) {
    model().prompt('服务器“' + util.escape(r.server) + '”已经合服，请访问' + util.escape(MERGE_HELP) +
      '查询合并后的新服务器。<br/>是否需要删除该条记录？', function () {
      Page.records = Page.records.filter(function (x) { return x !== r; });
      save();
      render();
      onDelete();
    }, onKeep, { okText: '删 除', cancelText: '保 留' });
  }
  function isMerged(r) { return Page.servers.length > 0 && !serverByName(r.server); }

  function startAll() {
    if (Page.launching) return;
    var list = selected();
    if (!list.length) return;
    var go = function () { runQueue(list.slice()); };
    if (list.length > 1 && !cfg().get('rem.skipMultiLaunchWarn')) {
      model().prompt('<p class="RED">您在同时启动多个游戏客户端，启动过程会比较卡！</p>' +
        '<p style="font-weight:bold;">启动期间请不要关闭多开窗口或切换登陆账号，以免启动失败！</p>', go, null,
        { okText: '继续启动', remember: true, onremember: function (on) { if (on) cfg().set('rem.skipMultiLaunchWarn', '1'); } });
    } else go();
  }
  function runQueue(queue) {
    Page.launching = true;
    Page.starts = [];
    buttons();
    var last = 0, count = 0, lastStart = null;
    var next = function () {
      var r = queue.shift();
      if (!r) return end();
      if (isMerged(r)) return mergedPrompt(r, next, next);
      if (!r.digest) {
        return showForm('password', r, function (rec) { if (rec) launch(rec); else next(); });
      }
      launch(r);
    };
    var launch = function (r) {
      var wait = count === 0 ? 0 : Math.max(0, last + LAUNCH_GAP - clock.now());
      clock.set(function () {
        last = clock.now();
        count += 1;
        var s = serverByName(r.server) || {};
        var ip = String(s.ip || ''), colon = ip.lastIndexOf(':');
        var c = T.Launcher && T.Launcher.get && T.Launcher.get(game), obj = T[game];
        util.session.set(timeKey(r), String(last));
        Page.starts.push({ server: r.server, uid: r.uid, at: last });
        // The first start sounds the launch (the music lowered meanwhile).
        if (count === 1 && T.util && T.util.dom && T.util.dom.playLaunchMedia) T.util.dom.playLaunchMedia(game);
        if (obj && obj.launchGame) {
          lastStart = obj.launchGame(c ? c.gamePath : cfg().getGameDir(game), colon >= 0 ? ip.slice(0, colon) : ip,
                         colon >= 0 ? ip.slice(colon + 1) : '', r.server, r.uid + ':' + r.digest,
                         s.id === undefined ? '' : String(s.id), '', 1, 0);
        }
        render();
        next();
      }, wait);
    };
    var end = function () {
      if (count > 0) T.jQuery(T).trigger('patchEvent.multiLaunch', { game: game });
      // Once the last client has started, the launcher's own after-launch
      // step (exit, minimise or the offer to exit) follows, as after a start
      // from the game's screen.
      if (count > 0 && lastStart && T.util && T.util.dom && T.util.dom.onLaunch) {
        T.jQuery.when(lastStart).then(function (ok) {
          if (ok !== false) T.util.dom.onLaunch(AFTER_LAUNCH);
        });
      }
      clock.set(function () { Page.launching = false; buttons(); }, count > 0 ? BUTTON_BACK : 0);
    };
    next();
  }

  // ---- order ----
  var orderTimer = null;
  function move(step) {
    var list = selected();
    if (list.length !== 1) return;
    var i = Page.records.indexOf(list[0]), j = i + step;
    if (j < 0 || j >= Page.records.length) return;
    Page.records.splice(i, 1);
    Page.records.splice(j, 0, list[0]);
    render();
    clock.clear(orderTimer);
    orderTimer = clock.set(save, ORDER_SAVE_DELAY);
  }

  Page.reload = function () { load(); render(); };

  function start() {
    if (!uid()) {
      $('#account-empty').removeClass('hidden');
      Auth.loginHook(game).done(function () { start(); });
      return;
    }
    Page.captcha = Auth.bindCaptcha(window, $('#captcha'));
    convertOld().always(function () {
      load();
      render();
      loadServers().then(function () {
        if (!formGroups().length) {
          $('#account-error').text('（目前处于游戏预约阶段，请在游戏正式开服后再使用多开功能）');
          $('#add-account').prop('disabled', true);
        }
        render();
      }, function () { $('#account-error').text('加载服务器失败！请稍后重试。'); }).always(function () { Page.ready = true; });
    });
  }

  $(function () {
    $('#account-list').on('change', '.ga-select', function () {
      var r = Page.records[Number($(this).closest('.account-row').attr('data-i'))];
      if (!r) return;
      r.selected = this.checked;
      save();
      buttons();
    });
    $('#save-switch').on('change', function () { setSaving(this.checked); load(); render(); });
    $('#ga-remove').on('click', function () {
      var list = selected();
      if (!list.length) return;
      model().prompt('确定要删除选择的' + list.length + '条记录吗？', function () {
        Page.records = Page.records.filter(function (r) { return list.indexOf(r) < 0; });
        save();
        render();
      });
    });
    $('#ga-up').on('click', function () { move(-1); });
    $('#ga-down').on('click', function () { move(1); });
    $('#ga-remark').on('click', function () {
      var list = selected();
      if (list.length !== 1) return;
      model().prompt('备注', function (text) {
        list[0].remark = String(text || '').replace(/[|\/]/g, ' ').slice(0, 20);
        save();
        render();
      }, null, { inputs: [{ value: list[0].remark, text: '' }], inputType: 'text' });
    });
    $('#add-account').on('click', function () {
      if (!Page.servers.length) {
        loadServers().then(function () { showForm('add'); }, function () { $('#account-error').text('加载服务器失败！请稍后重试。'); });
        return;
      }
      showForm('add');
    });
    $('#add-group').on('change', function () { fillServers(formGroups()); });
    $('#add-ok').on('click', submitForm);
    $('#add-cancel').on('click', function () { hideForm(null); });
    $('#ga-start').on('click', startAll);
    // The main page tells the layers when the game's update state changes.
    window.addEventListener('message', function (e) {
      if (e.origin !== window.location.origin) return;
      var m = e.data || {};
      if (m.game === game && m.msg === 'gamePatching') buttons();
    });
    $(window).on('unload', function () { if (Page.captcha) Page.captcha.destroy(); });
    util.config.ready().always(start);
  });
})(window, window.jQuery);
