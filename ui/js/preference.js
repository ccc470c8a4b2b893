/*
 * Launcher preferences: the record "vrb.preference" (name<value> items in
 * page order), the interface sound switch, the installer's speed limits and
 * two of the main game's own settings (network protocol, threaded
 * rendering). Nothing is applied before "确 定", except the game's proxy
 * switch, which is turned off as soon as the page opens.
 */
(function (window, $) {
  'use strict';
  var top = window.top;
  var KEY = 'vrb.preference';

  function gather(text, detail) { if (top.Gather) top.Gather.addOne(text, detail); }

  // The record's items, older bracket form included.
  function parseRecord(text) {
    text = String(text || '').replace(/\[/g, '<').replace(/\]/g, '>').replace(/;/g, '');
    var items = [], re = /([^<>]*)<([^<>]*)>/g, m;
    while ((m = re.exec(text))) items.push({ name: m[1], value: m[2] });
    return items;
  }

  // name<value> for every named control with a value, in page order; check
  // boxes always give "1" or "0".
  function buildRecord($form) {
    var out = '';
    $form.find('input[name]').each(function () {
      var value;
      if (this.type === 'checkbox') value = this.checked ? '1' : '0';
      else if (this.type === 'radio') { if (!this.checked) return; value = this.value; }
      else value = $.trim(this.value);
      if (value !== '') out += this.name + '<' + value + '>';
    });
    return out;
  }

  function choice($form, name) {
    var $c = $form.find('input[name="' + name + '"]');
    if ($c.is(':checkbox')) return $c.prop('checked') ? '1' : '0';
    return $c.filter(':checked').val() || '';
  }

  function applyRecord($form, items) {
    items.forEach(function (it) {
      if (!it.name || !it.value) return;
      var $c = $form.find('input[name="' + it.name + '"]');
      if (!$c.length) return;
      if ($c.is(':checkbox')) $c.prop('checked', it.value === '1');
      else $c.filter(function () { return this.value === it.value; }).prop('checked', true);
    });
  }

  function downLimit(v) { var n = parseInt(v, 10); return isNaN(n) || n < 10 ? 10 : n; }
  function upLimit(v) { var n = parseInt(v, 10); return isNaN(n) || n < 0 ? 0 : n; }

  var Pref = window.Preference = {
    parseRecord: parseRecord,
    buildRecord: buildRecord,
    downLimit: downLimit,
    upLimit: upLimit,
    ready: false,
    game: null,      // { code, obj, settings } when the main game has a folder
    before: {},

    init: function () {
      var $form = $('.pref-form');
      var items = parseRecord(util.config.get(KEY, ''));
      applyRecord($form, items);
      var hasScheme = items.some(function (it) { return it.name === 'loginScheme' && it.value; });
      if (!hasScheme && top.Launcher && ['zq', 'ku', 'kumini', 'kudno'].indexOf(top.Launcher.vrbRunInGame) >= 0)
        $form.find('input[name=loginScheme][value=1]').prop('checked', true);

      var MM = top.MediaManager;
      $('#sound').prop('checked', !(MM && MM.isOff(1, 1)));
      $('#animation').prop('checked', !(MM && MM.isOff(1, 2)));
      if (util.session.get('vrb.selfUpdated') && util.session.get('showSwitchToHires')) $('#row-hires').removeClass('hidden');

      $('#speed-down').on('blur', function () { this.value = downLimit(this.value); });
      $('#speed-up').on('blur', function () { this.value = upLimit(this.value); });

      Pref.before = { closePanel: choice($form, 'closePanel'), loginScheme: choice($form, 'loginScheme'),
                      exitOnLaunch: choice($form, 'exitOnLaunch'), sound: $('#sound').prop('checked') };
      var waits = [Pref.loadSpeed(), Pref.loadGame($form)];
      $.when.apply($, waits).always(function () { Pref.ready = true; });
      $('#ok').on('click', function () { Pref.save($form); });
    },

    loadSpeed: function () {
      var d = $.Deferred();
      util.getInstallerSpeed().done(function (down, up) {
        $('#speed-down').val(down === undefined || down === null ? '' : down);
        $('#speed-up').val(up === undefined || up === null ? '' : up);
        Pref.before.down = $('#speed-down').val();
        Pref.before.up = $('#speed-up').val();
      }).always(function () { d.resolve(); });
      return d.promise();
    },

    // The main game's settings: protocol and threaded rendering; the proxy
    // switch goes off at once.
    loadGame: function ($form) {
      var d = $.Deferred();
      var code = top.Game ? top.Game.getIsMiniClient() : 'ku';
      var c = top.Launcher && top.Launcher.get && top.Launcher.get(code);
      var obj = window[code];
      function none() {
        $form.find('.game-row').addClass('disabled').find('input').prop('disabled', true);
        d.resolve();
      }
      if (!c || !c.gamePath || !obj || !obj.loadIni) { none(); return d.promise(); }
      obj.loadIni().done(function (t) {
        if (!t || typeof t !== 'object') return none();
        t.Network = t.Network || {};
        t.Graphics = t.Graphics || {};
        var tcp = t.Network.UseTCP === undefined || t.Network.UseTCP === '' ? '1' : String(t.Network.UseTCP);
        var render = t.Graphics.EnableJobRenderDx11 === undefined || t.Graphics.EnableJobRenderDx11 === '' ? '1' : String(t.Graphics.EnableJobRenderDx11);
        $form.find('input[name=useTCP]').prop('checked', false).filter('[value="' + (tcp === '0' ? '0' : '1') + '"]').prop('checked', true);
        $form.find('input[name=openRender]').prop('checked', false).filter('[value="' + (render === '0' ? '0' : '1') + '"]').prop('checked', true);
        Pref.game = { code: code, obj: obj, settings: t, tcp: choice($form, 'useTCP'), render: choice($form, 'openRender') };
        if (String(t.Network.UseProxy) === '1') {
          t.Network.UseProxy = '0';
          gather('useProxy=0', code);
          obj.saveIni(t).always(function () { d.resolve(); });
        } else d.resolve();
      }).fail(none);
      return d.promise();
    },

    save: function ($form) {
      var record = buildRecord($form);
      util.config.set(KEY, record);
      var b = Pref.before, saves = [];
      var sound = $('#sound').prop('checked');
      if (sound !== b.sound && top.MediaManager) top.MediaManager.setOff(!sound, 1);
      var down = downLimit($('#speed-down').val()), up = upLimit($('#speed-up').val());
      if (String(down) !== String(b.down) || String(up) !== String(b.up)) saves.push(util.setInstallerSpeed(down, up));
      var g = Pref.game;
      if (g) {
        var tcp = choice($form, 'useTCP'), render = choice($form, 'openRender');
        if (tcp !== g.tcp) {
          g.settings.Network.UseTCP = tcp;
          gather('useTCP=' + tcp, g.code);
          saves.push(g.obj.saveIni(g.settings));
        }
        if (render !== g.render) {
          g.settings.Graphics.EnableJobRenderDx11 = render;
          gather('openRender=' + render, g.code);
          saves.push(g.obj.saveIni(g.settings));
        }
      }
      var close = choice($form, 'closePanel'), scheme = choice($form, 'loginScheme'), exit = choice($form, 'exitOnLaunch');
      if (close !== b.closePanel) gather('closeSwitch=' + close);
      if (scheme !== b.loginScheme) gather('loginScheme=' + scheme);
      if (exit !== b.exitOnLaunch) gather('exitOnLaunch=' + (exit === '1' ? 'on' : 'off'));
      if (choice($form, 'switchToHires') === '1' && !$('#row-hires').hasClass('hidden') &&
          top.uiEvents && top.uiEvents.switchToHiRes) top.uiEvents.switchToHiRes();
      $.when.apply($, saves).always(function () { top.LayerManager.hide(window.location.href); });
    }
  };

  $(function () { if (window.cefQuery) Pref.init(); });
})(window, window.jQuery);
