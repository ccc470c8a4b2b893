/* Timed carousels: each item gets its index; the event on an item runs the
   action and schedules the next item after `rate` ms. */
(function (window, $) {
  'use strict';
  function Runner() { this.timer = null; }
  Runner.prototype.init = function ($slide, selector, action, opt) {
    opt = $.extend({ event: 'click', rate: 3000, index: 0, paused: false, stopped: false }, opt || {});
    this.$slide = $($slide);
    this.selector = selector;
    this.action = action;
    this.opt = opt;
    this.$items = this.$slide.find(selector);
    if (this.$items.length < 2) return this;
    this.$items.each(function (i) { $(this).attr('data-index', i); });
    this.index = opt.index;
    this.paused = opt.paused;
    this.stopped = opt.stopped;
    var self = this;
    this.$slide.on(opt.event === 'click' ? 'click' : 'mouseenter', selector, function (e, silent) {
      self.slide(+$(this).attr('data-index'), silent);
    });
    if (opt.event !== 'click') {
      this.$slide.on('mouseenter', function () { self.pause(); }).on('mouseleave', function () { self.start(); });
    }
    this.slide(this.index, this.stopped);
    return this;
  };
  Runner.prototype.slide = function (index, silent) {
    this.index = index;
    if (this.action) this.action(this.$items.eq(index), index);
    window.clearTimeout(this.timer);
    if (!silent && !this.paused && !this.stopped) {
      var self = this;
      this.timer = window.setTimeout(function () { self.next(); }, this.opt.rate);
    }
  };
  Runner.prototype.next = function () { if (this.$items) this.slide((this.index + 1) % this.$items.length); };
  Runner.prototype.pause = function () { this.paused = true; window.clearTimeout(this.timer); };
  Runner.prototype.start = function () { this.paused = false; this.stopped = false; this.slide(this.index || 0); };
  Runner.prototype.stop = function () { this.stopped = true; window.clearTimeout(this.timer); };
  window.Runner = Runner;
})(window, window.jQuery);
