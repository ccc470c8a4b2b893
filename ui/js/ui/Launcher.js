/*
 * Launcher controllers, one per game screen, registered under the product
 * ids of their game-map entry. The screen's controls follow its status.
 */
(function (window, $) {
  'use strict';
  var byId = {};
  function Launcher(code, $section) {
    this.code = code;
    this.obj = window[code];
    this.gameInfo = window.VRB_GAME_MAP[code] || {};
    this.$section = $section;
    this.gamePath = null;
    this.flags = { running: 0, updating: 0, nextRound: 0, patchInfo: {}, installing: 0 };
    this.progress = { pps: new Progress($section.find('.screen-progress'), { step: 0.01 }) };
    var info = this.gameInfo;
    [info.id, info.id2, info.id3].forEach(function (id) { if (id !== undefined) byId[id] = this; }, this);
    byId['code:' + code] = this;
  }
  Launcher.prototype.setStatus = function (name, text) {
    var $area = this.$section.find('.screen-band');
    if (name === 'done' || name === 'complete') $area.removeClass('repairing installing defragging pre-downloading checking ongoing failed show-detail');
    $area.attr('data-status', name).addClass(name);
    if (text !== undefined) this.$section.find('.screen-state').text(text);
  };
  Launcher.get = function (code) {
    if (code === undefined) return byId;
    return byId['code:' + code] || null;
  };
  Launcher.byProduct = function (id) { return byId[id] || null; };
  window.Launcher = Launcher;
})(window, window.jQuery);
