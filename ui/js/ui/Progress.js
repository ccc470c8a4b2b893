/*
 * Bars and rings. Values outside 0..100 and changes smaller than the step are
 * ignored; a value that arrives while the ring animates is applied after.
 */
(function (window, $) {
  'use strict';
  function Progress($dom, option) {
    if (!(this instanceof Progress)) return new Progress($dom, option);
    option = option || {};
    this.$dom = $($dom);
    this.type = option.type || 'bar';
    this.step = option.step || 1;
    this.value = 0;
    this.busy = false;
    this.pending = null;
    if (this.type === 'pie') {
      if (!this.$dom.find('.half').length)
        this.$dom.addClass('progress-pie').append('<div class="half left"></div><div class="half right"></div><div class="pie-text">0%</div>');
    } else if (!this.$dom.find('.progress-track').length) {
      this.$dom.addClass('progress').append('<div class="progress-track"><div class="progress-fill"></div></div><span class="progress-text">0%</span>');
    }
  }
  Progress.prototype.getProgress = function () { return this.value; };
  Progress.prototype.setText = function (text) { this.$dom.find('.progress-text, .pie-text').first().text(text); return this; };
  Progress.prototype.setProgress = function (percent) {
    percent = Number(percent);
    if (!(percent >= 0 && percent <= 100)) return this;
    if (Math.abs(percent - this.value) < this.step && percent !== 100 && percent !== 0) return this;
    if (this.busy) { this.pending = percent; return this; }
    var self = this, from = this.value;
    this.value = percent;
    if (this.type === 'pie') {
      this.busy = true;
      var $l = this.$dom.find('.half.left'), $r = this.$dom.find('.half.right');
      $r.css('transform', 'rotate(' + Math.min(percent, 50) * 3.6 + 'deg)');
      $l.css('transform', 'rotate(' + Math.max(percent - 50, 0) * 3.6 + 'deg)');
      this.$dom.find('.pie-text').text(Math.floor(percent) + '%');
      var crosses = (from < 50) !== (percent < 50);
      window.setTimeout(function () {
        self.busy = false;
        if (self.pending !== null) { var p = self.pending; self.pending = null; self.setProgress(p); }
      }, crosses ? 300 : 150);
    } else {
      this.$dom.find('.progress-fill').css('width', Math.min(percent, 100) + '%');
      // A bar of hundredths writes them, as its faked steps between reports do:
      // one form of figure from start to end.
      var fine = this.step < 1 && percent > 0 && percent < 100;
      this.$dom.find('.progress-text').text((fine ? percent.toFixed(2) : Math.floor(percent)) + '%');
    }
    return this;
  };
  Progress.prototype.show = function () { this.$dom.removeClass('hidden').show(); return this; };
  Progress.prototype.hide = function (animate) {
    if (animate) this.$dom.fadeOut(200); else this.$dom.hide();
    return this;
  };
  window.Progress = Progress;
})(window, window.jQuery);
