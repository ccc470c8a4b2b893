/*
 * The main game's settings page: quality presets (the main page's preset
 * table), the custom tab, resolution lists from the display, the DirectX 12
 * and ray-tracing options and their rules.
 */
(function (window, $) {
  'use strict';
  var top = window.top;
  var LEVELS = ['PERF_HIGHEST', 'PERF_HIGH', 'PERF_MIDDLE', 'PERF_LOW', 'PERF_LOWEST'];

  // The presets as the settings class takes them: name -> { section: values },
  // from the main page's preset list (each entry carries its name and level).
  function presets() {
    var list = top.kuUtil && top.kuUtil.fastConfigMap, out = {};
    if (!$.isArray(list)) return out;
    list.forEach(function (p) {
      if (!p || LEVELS.indexOf(p.name) < 0) return;
      var one = {};
      ['Graphics', 'MicroEnd'].forEach(function (s) { if (p[s]) one[s] = $.extend({}, p[s]); });
      out[p.name] = one;
    });
    // In tab order: the first preset the record holds names the tab.
    var ordered = {};
    LEVELS.forEach(function (name) { if (out[name]) ordered[name] = out[name]; });
    return ordered;
  }

  var code = window.top.Game ? top.Game.getIsMiniClient() : 'ku';
  var obj = window[code];
  var page = window.SettingPage = new window.Setting(code, presets(), { sections: ['Graphics', 'Display'] });

  // Fields the page has set (from the record or a preset) or the player
  // changed; the others stand for keys the file does not have, and saving
  // leaves those keys out instead of writing the fields' defaults.
  var setValue = page.setValue;
  page.setValue = function (el) { $(el).data('shown', 1); return setValue.apply(page, arguments); };
  function had(section, key) { return !!(page.cfg && page.cfg[section] && page.cfg[section][key] !== undefined); }

  // The lowest quality (the first preset level) has no high-definition
  // resources: its box is off and cannot be ticked.
  function hdRule() {
    var $open = $('.hd-row [iniName=Open]');
    if (!$open.length) return;
    var lowest = page.tab === 'custom' ? $('select[iniName=SceneDetail]').val() === '5' : page.tab === LEVELS[LEVELS.length - 1];
    if (lowest) $open.prop('checked', false).data('shown', 1);
    $open.prop('disabled', lowest).closest('.setting-row').toggleClass('disabled', lowest);
  }

  function dx12Rows(rtSupported, record) {
    var g = (record && record.Graphics) || {};
    var on = String(g.RenderLevel) === '2', rtOn = String(g.RenderRt) === '1';
    var showDx12 = code === 'kumini' ? on : (rtSupported || on);
    $('.dx12-row').toggleClass('hidden', !showDx12);
    $('.rt-row').toggleClass('hidden', !(showDx12 && $('[iniName=RenderLevel]').val() === '2') && !(code === 'kumini' && rtOn));
  }

  page.onLoadDone = function (cfg) {
    $('.setting-state').addClass('hidden');
    hdRule();
    if (!page.fastMap[page.tab] && !(cfg.Graphics && cfg.Graphics.SceneDetail) && obj.CalcSuitConfigure) {
      // The suitable level runs 0 (lowest) to 4 (highest); the tabs run
      // from the highest preset down.
      obj.CalcSuitConfigure().done(function (level) {
        level = Number(level);
        var name = level >= 0 && level <= 4 && Math.floor(level) === level ? LEVELS[LEVELS.length - 1 - level] : null;
        if (name && page.fastMap[name]) page.selectTab(name);
        $('[iniName=FullScreen]').prop('checked', false);
      });
    }
    var rt = obj.IsSupportRt ? obj.IsSupportRt() : $.Deferred().resolve(false).promise();
    rt.always(function (yes) { page.rtSupported = yes === true; dx12Rows(page.rtSupported, cfg); });
    if (obj.IsNVCard) obj.IsNVCard().done(function (nv) { $('.nv-only').toggleClass('hidden', nv !== true); });
  };
  page.onLoadFail = function () { $('.setting-state').removeClass('loading').find('p').text('加载游戏配置失败'); };
  page.onSelectTab = function (tab) {
    hdRule();
    if (tab === 'custom') return;
    var level = LEVELS.indexOf(tab) + 1;
    page.cfg.Graphics = page.cfg.Graphics || {};
    page.cfg.Graphics.SceneDetail = String(level);
    page.cfg.Graphics.SceneDetailOverwriteCustomize = '1';
    // The two highest presets leave the fluid effect to the machine's answer.
    if (level <= 2 && obj.GetRarIrPerf) {
      obj.GetRarIrPerf().done(function (v) {
        v = Number(v);
        if (page.tab !== tab || !(v >= 1 && v <= 3)) return;
        page.cfg.Graphics.RarirEffect = String(v);
        page.setValue($('[iniName=RarirEffect]')[0], String(v));
      });
    }
  };
  page.onSave = function () {
    if (top.$) top.$(top).trigger('predownloadChange', { game: code });
  };

  // The windowed sizes of the display, numbered from the largest, and "自定义".
  function fillResolutions() {
    var d = $.Deferred(), $sel = $('[iniName=resolutionIndex]').empty();
    (obj.GetSupportedScreenWH ? obj.GetSupportedScreenWH() : $.Deferred().resolve({}).promise()).always(function (map) {
      var sizes = Object.keys(map && typeof map === 'object' ? map : {}).map(function (k) { return { text: k.replace('X', 'x'), n: Number(map[k]) }; });
      sizes.sort(function (a, b) { return a.n - b.n; });
      sizes.forEach(function (s) { $('<option></option>').val(String(s.n)).text(s.text).appendTo($sel); });
      $('<option value="0">自定义</option>').appendTo($sel);
      d.resolve();
    });
    return d.promise();
  }

  // The full-screen sizes: "默认最佳分辨率" (0), then 16 sizes from the
  // display's own down by 5 % of it each (1 to 16).
  function fillFullScreenResolutions() {
    var $sel = $('[iniName=resolutionIndexFullScreen]').empty();
    var ratio = window.devicePixelRatio || 1;
    var w = Math.round(window.screen.width * ratio), h = Math.round(window.screen.height * ratio);
    $('<option value="0">默认最佳分辨率</option>').appendTo($sel);
    for (var i = 1; i <= 16; ++i) {
      var f = 1 - 0.05 * (i - 1);
      $('<option></option>').val(String(i)).text(Math.round(w * f) + 'x' + Math.round(h * f)).appendTo($sel);
    }
  }

  // What the record stores beyond the fields: the windowed size 6 means full
  // screen, and in full screen the size is the full-screen list's choice.
  var fieldsConfig = page.getConfig;
  page.getConfig = function () {
    var cfg = fieldsConfig.apply(page, arguments);
    if (!page.fastMap[page.tab]) {
      page.fields().each(function () {
        var s = page.sectionOf(this), key = $(this).attr('iniName');
        if ($(this).data('shown') || had(s, key) || !cfg[s]) return;
        delete cfg[s][key];
        if (!Object.keys(cfg[s]).length && !(page.cfg && page.cfg[s])) delete cfg[s];
      });
    }
    var display = cfg.Display = cfg.Display || {};
    if ($('[iniName=resolutionIndex]').val() === '6') {
      display.FullScreen = '1';
      $('[iniName=FullScreen]').prop('checked', true);
    }
    if ($('[iniName=FullScreen]').prop('checked')) {
      display.FullScreen = '1';
      display.resolutionIndexFullScreen = String($('[iniName=resolutionIndexFullScreen]').val() || '0');
      display.resolutionIndex = display.resolutionIndexFullScreen;
    }
    return cfg;
  };

  $(function () {
    if (!window.cefQuery) return;
    fillFullScreenResolutions();
    var rarir = null;
    $('.setting-tab').on('click', function () { page.selectTab($(this).attr('data-tab')); });
    // The high-definition line belongs to the mini client's page only.
    if (code !== 'kumini') $('.hd-row').remove();
    $(document).on('change', '[iniName]', function () {
      $(this).data('shown', 1);
      if ($(this).attr('section') === 'Graphics') page.markCustom();
      if ($(this).attr('iniName') === 'SceneDetail') hdRule();
    });
    $('[iniName=RenderLevel]').on('change', function () {
      if (this.value !== '2') $('[iniName=RenderRt]').prop('checked', false);
      $('.rt-row').toggleClass('hidden', this.value !== '2');
    });
    $('[iniName=RarirEffect]').on('focus', function () { rarir = this.value; }).on('change', function () {
      if (rarir === '3' && this.value !== '3') top.Model.alert('注意：此修改将强制开启流体效果显示，如果场景中有流体表现会导致画面卡顿。');
      rarir = this.value;
    });
    $('[iniName=PredownloadNew]').on('change', function () {
      var box = this;
      if (box.checked) return;
      top.Model.prompt('当前操作会关闭游戏补丁预下载功能，<br/>将会无法体验更加快捷的游戏更新体验。<br/>您确定关闭吗？', null,
        function () { box.checked = true; });
    });
    $('#save').on('click', function () { page.saveConfig(); });
    fillResolutions().always(function () { page.init(); });
  });
})(window, window.jQuery);
