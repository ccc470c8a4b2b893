/*
 * A game settings page over the game module's settings file: the record is
 * read with the game object's loadIni, shown in the fields that name a key
 * (attribute "iniName", section in "section", an optional value list in
 * data-val, "required" to drop a key left empty) and written back with
 * saveIni. Presets (fastMap: name -> { section: { key: value } }, in tab
 * order) lay their values over the record; the tab after them is "custom".
 */
(function (window, $) {
  'use strict';
  var top = window.top;

  function Setting(code, fastMap, option) {
    this.code = code;
    this.obj = window[code];
    this.fastMap = fastMap || {};
    this.option = $.extend({ sections: ['Graphics', 'quorvconfig'], tabNum: 5, showFastCfg: true }, option || {});
    this.cfg = null;
    this.md5 = undefined;
    this.tab = 'custom';
  }

  Setting.prototype = {
    onInit: function () {}, onLoadDone: function () {}, onLoadFail: function () {},
    onSelectTab: function () {}, onSave: function () {},

    // The page's fields live in the body (or the element given as root).
    root: function () { return $(this.option.root || document.body); },
    fields: function () { return this.root().find('[iniName]'); },
    sectionOf: function (el) { return $(el).attr('section') || this.option.sections[0]; },
    valList: function (el) {
      var v = $(el).data('val');
      return v === undefined || v === null || v === '' ? null : String(v).split(',');
    },

    init: function () {
      var self = this, d = $.Deferred();
      self.onInit();
      if (!self.obj || !self.obj.loadIni) { self.fail(); return d.reject().promise(); }
      self.obj.loadIni().done(function (t, second) {
        if (!t || typeof t !== 'object' || second === '1') { self.fail(); d.reject(); return; }
        if (typeof second === 'string' && /^[0-9a-f]{32}$/i.test(second)) self.md5 = second;
        var cfg = {};
        Object.keys(t).forEach(function (section) {
          var s = t[section];
          if (!s || typeof s !== 'object') return;
          cfg[section] = {};
          // An empty key name would break the game's start: dropped.
          Object.keys(s).forEach(function (k) { if (k !== '') cfg[section][k] = s[k]; });
        });
        self.cfg = cfg;
        self.selectTab(self.getFastKey(), true);
        self.onLoadDone(cfg);
        self.ready = true;
        d.resolve(cfg);
      }).fail(function () { self.fail(); d.reject(); });
      return d.promise();
    },
    fail: function () {
      this.onLoadFail();
      if (top.Model) top.Model.alert('加载游戏配置失败，可能您的配置文件是否已经损坏或丢失。');
    },

    // The first preset every value of which the record holds, else "custom".
    // A preset section the record has no trace of (the game writes some only
    // once they differ from its defaults) is not compared; at least one is.
    getFastKey: function () {
      var cfg = this.cfg || {}, names = Object.keys(this.fastMap);
      for (var i = 0; i < names.length; ++i) {
        var preset = this.fastMap[names[i]], all = true, compared = 0;
        Object.keys(preset).forEach(function (section) {
          if (!cfg[section] && Object.keys(preset).length > 1) return;
          compared++;
          Object.keys(preset[section]).forEach(function (k) {
            var have = cfg[section] ? cfg[section][k] : undefined;
            if (have === undefined || String(have) !== String(preset[section][k])) all = false;
          });
        });
        if (all && compared) return names[i];
      }
      return 'custom';
    },

    selectTab: function (name, silent) {
      this.tab = this.fastMap[name] ? name : 'custom';
      this.root().find('.setting-tab').removeClass('selected').filter('[data-tab="' + this.tab + '"]').addClass('selected');
      this.showConfig(this.cfg);
      if (!silent) this.onSelectTab(this.tab);
    },

    // A field changed by hand: the custom tab, keeping what the fields show.
    markCustom: function () {
      if (this.tab === 'custom') return;
      this.tab = 'custom';
      this.root().find('.setting-tab').removeClass('selected').filter('[data-tab="custom"]').addClass('selected');
      this.onSelectTab('custom');
    },

    // The record with the selected preset laid over it, into the fields.
    showConfig: function (cfg) {
      var self = this, shown = $.extend(true, {}, cfg || {});
      var preset = this.fastMap[this.tab];
      if (preset) Object.keys(preset).forEach(function (s) { shown[s] = $.extend(shown[s] || {}, preset[s]); });
      this.fields().each(function () {
        var s = shown[self.sectionOf(this)] || {}, v = s[$(this).attr('iniName')];
        if (v !== undefined && v !== null) self.setValue(this, v);
      });
    },

    setValue: function (el, value) {
      var $el = $(el), list = this.valList(el);
      value = String(value);
      if ($el.is(':checkbox')) {
        $el.prop('checked', list ? list.indexOf(value) === 1 : value === '1');
      } else if ($el.is(':radio')) {
        var name = $el.attr('name');
        this.root().find('input:radio[name="' + name + '"]').each(function () {
          if (this.value === value) $(this).prop('checked', true);
        });
      } else if ($el.is('select')) {
        var want = list ? String(Math.max(0, list.indexOf(value))) : value;
        // A stored value the list does not offer stays choosable (and saved
        // as it was) rather than leaving the select empty.
        if (!list && !$el.find('option').filter(function () { return this.value === want; }).length) {
          $('<option></option>').val(want).text(want).appendTo($el);
        }
        if ($el.val() !== want) $el.val(want);
      } else {
        $el.val(value);
      }
    },
    getInputVal: function (el) {
      var $el = $(el);
      if ($el.is(':checkbox')) return $el.prop('checked') ? '1' : '0';
      if ($el.is(':radio')) {
        var $on = this.root().find('input:radio[name="' + $el.attr('name') + '"]:checked');
        return $on.length ? $on.val() : null;
      }
      return $.trim(String($el.val() === null || $el.val() === undefined ? '' : $el.val()));
    },
    // The value the record stores: through the value list when present.
    getOutputVal: function (el) {
      var v = this.getInputVal(el), list = this.valList(el);
      if (v === null || !list || $(el).is(':radio')) return v;
      var at = $(el).is(':checkbox') ? (v === '1' ? 1 : 0) : Number(v);
      return list[at] !== undefined ? list[at] : v;
    },

    getConfig: function () {
      var self = this, cfg = $.extend(true, {}, this.cfg || {});
      var preset = this.fastMap[this.tab];
      if (preset) {
        Object.keys(preset).forEach(function (s) { cfg[s] = $.extend(cfg[s] || {}, preset[s]); });
        return cfg;
      }
      var seen = {};
      this.fields().each(function () {
        var s = self.sectionOf(this), key = $(this).attr('iniName');
        if ($(this).is(':radio')) { if (seen[s + '.' + key]) return; seen[s + '.' + key] = 1; }
        var v = self.getOutputVal(this);
        cfg[s] = cfg[s] || {};
        if ((v === '' || v === null) && $(this).is('[required]')) delete cfg[s][key];
        else if (v !== null) cfg[s][key] = v;
      });
      return cfg;
    },
    validate: function () { return $.Deferred().resolve().promise(); },

    saveConfig: function () {
      var self = this;
      return self.validate().then(function () {
        var cfg = self.getConfig();
        var d = $.Deferred();
        function save(md5) {
          self.obj.saveIni(cfg, md5).done(function (ok, msg) {
            if (ok === true) {
              self.cfg = cfg;
              self.onSave(cfg);
              self.closeWin();
              d.resolve();
            } else if (String(msg || '').indexOf('md5 mismatched') >= 0) {
              top.Model.prompt('配置文件打开过程中已被其它程序修改，是否覆盖当前修改，直接保存？', function () { save(undefined); },
                function () { d.reject(); });
            } else {
              top.Model.alert(msg ? util.escape(msg) : '保存失败');
              d.reject();
            }
          }).fail(function () { top.Model.alert('保存失败'); d.reject(); });
        }
        save(self.md5);
        return d.promise();
      });
    },

    closeWin: function () {
      var $cg = this.root().find('#skip-cg');
      if ($cg.length && $cg.prop('checked') !== !!$cg.data('initial') && top.Gather)
        top.Gather.addOne('skipCG=' + ($cg.prop('checked') ? 'on' : 'off'));
      top.LayerManager.hide(window.location.href);
    }
  };

  window.Setting = Setting;
})(window, window.jQuery);
