/*
 * Installation records and operation names; the install page drives the
 * rest through the game objects.
 */
(function (window, $) {
  'use strict';
  if (window.top !== window && window.top.Installer) {
    window.Installer = window.top.Installer;
    return;
  }
  var NAMES = { install: '安装', repair: '修复', uninstall: '卸装', vrelSlim: '瘦身' };
  var Installer = {
    TIMEOUT_SECONDS: 600000,
    MAX_SAME_PERCENT_TIMES: 600,
    $games: {},
    getConfig: function (code) {
      try { return JSON.parse(util.config.get(code + '.installConfig', '')) || null; } catch (e) { return null; }
    },
    setConfig: function (code, data, config) {
      var c = $.extend(config || Installer.getConfig(code) || {}, data || {});
      util.config.set(code + '.installConfig', JSON.stringify(c));
      return c;
    },
    clearUp: function (code) { util.config.remove(code + '.installConfig'); delete Installer.$games[code]; },
    getStatus: function (code) {
      var c = Installer.getConfig(code);
      return c ? NAMES[c.type] || '' : '';
    },
    getInstallCode: function (code) { return code; }
  };
  window.Installer = Installer;
})(window, window.jQuery);
