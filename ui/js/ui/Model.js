/*
 * Modal dialogs with one queue: alert, prompt, recommend, tip (auto-hiding,
 * not queued) and scan. Only the first queued dialog shows; closing it shows
 * the next. Masks are shared per group with a use count.
 */
(function (window, $) {
  'use strict';
  var queue = [];
  var masks = {};

  function textWidth(text) {
    var n = 0, plain = String(text).replace(/<[^>]*>/g, '');
    for (var i = 0; i < plain.length; ++i) n += plain.charCodeAt(i) > 0xff ? 2 : 1;
    return n;
  }

  function useMask(group, dialog) {
    var m = masks[group];
    if (!m) {
      m = masks[group] = { count: 0, $el: $('<div class="model-mask"></div>').appendTo(document.body) };
      m.$el.on('click', function () { if (m.current) shake(m.current.$el); });
    }
    m.count++;
    m.current = dialog;
    return m;
  }
  function dropMask(group) {
    var m = masks[group];
    if (!m) return;
    if (--m.count <= 0) { m.$el.remove(); delete masks[group]; }
  }
  function shake($el) {
    $el.removeClass('shake');
    void $el[0].offsetWidth;
    $el.addClass('shake');
  }

  function Dialog(kind, text, opt) {
    this.kind = kind;
    this.text = text;
    this.opt = opt || {};
  }

  Dialog.prototype.choice = function () {
    var values = [];
    this.$el.find('.model-inputs input').each(function () {
      if (this.type === 'text' || this.checked) values.push(this.value);
    });
    return values.join(',');
  };

  Dialog.prototype.render = function () {
    var self = this, opt = this.opt;
    var wide = opt.width || (opt.buttons && opt.buttons.length + (this.kind === 'alert' ? 1 : 2) > 2);
    var $el = this.$el = $('<div class="model" role="dialog"></div>')
      .addClass(this.kind).addClass(opt.cls || '').toggleClass('wide', !!wide);
    if (opt.width) $el.css('width', opt.width);
    if (opt.id) $el.attr('data-id', opt.id);
    if (this.kind !== 'tip') {
      var $head = $('<div class="model-head"></div>').appendTo($el);
      if (!opt.noClose) $('<button class="layer-close model-close" title="关闭">×</button>').appendTo($head)
        .on('click', function () { self.close(opt.onclose || opt.oncancel, 'close'); });
    }
    var $body = $('<div class="model-body"></div>').appendTo($el);
    $body.toggleClass('center', this.kind !== 'scan' && textWidth(this.text) < 46);
    // A scan says what it does beside a turning mark, both from the
    // dialog's first frame on.
    if (this.kind === 'scan') $body.append('<div class="scan-mark"></div>', $('<span class="scan-text"></span>').html(this.text));
    else $body.html(this.text);
    if (opt.inputs) this.renderList(opt.inputs);
    if (opt.remember) {
      $('<div class="model-remember"><label class="check"><input type="checkbox" class="remember"> <span></span></label></div>')
        .appendTo($el).find('span').text(opt.rememberText || '不再提示').end()
        .find('input').prop('checked', opt.remember === 'checked');
    }
    if (this.kind !== 'tip') this.setButtons();
    (opt.wrap ? $(opt.wrap) : $(document.body)).append($el);
    if (opt.onshow) opt.onshow($el, this);
    if (opt.closeTimer) this.countDown(opt.closeTimer);
    $el.find('.btn-primary').first().focus();
  };

  Dialog.prototype.renderList = function (inputs) {
    var opt = this.opt, type = opt.inputType || 'text', name = opt.inputName || 'model-input';
    var $list = this.$el.find('.model-inputs');
    if (!$list.length) $list = $('<div class="model-inputs"></div>').appendTo(this.$el.find('.model-body'));
    $list.empty();
    inputs.forEach(function (i) {
      var $i = $('<input>').attr({ type: type, name: name }).val(i.value === undefined ? '' : i.value)
        .addClass(i.className || '').prop('checked', !!i.checked);
      if (type === 'text') $list.append($i.addClass('input'));
      else $('<label class="check"></label>').append($i).append($('<span></span>').text(i.text || '')).appendTo($list);
    });
  };

  Dialog.prototype.setButtons = function (buttons) {
    var self = this, opt = this.opt;
    var list = [];
    if (this.kind === 'recommend') list.push(['recommend', opt.recommendText || '推荐', 'btn-primary']);
    list.push(['ok', opt.okText || '确 定', this.kind === 'recommend' ? 'btn-secondary' : 'btn-primary']);
    if (this.kind === 'prompt' || this.kind === 'recommend') list.push(['cancel', opt.cancelText || '取 消', 'btn-secondary']);
    (buttons || opt.buttons || []).forEach(function (b) { list.push([b[0], b[1], 'btn-secondary']); });
    var $line = this.$el.find('.model-buttons');
    if (!$line.length) $line = $('<div class="model-buttons"></div>').appendTo(this.$el);
    $line.empty();
    list.forEach(function (b) {
      $('<button class="btn"></button>').addClass(b[2]).attr('data-type', b[0]).text(b[1]).appendTo($line)
        .on('click', function () {
          var handler = b[0] === 'ok' ? self.onok : b[0] === 'cancel' ? opt.oncancel : opt['on' + b[0]];
          self.close(handler, b[0]);
        });
    });
  };

  Dialog.prototype.countDown = function (seconds) {
    var self = this, $buttons = this.$el.find('.model-buttons .btn');
    $buttons.each(function () { $(this).data('text', $(this).text()).prop('disabled', true); });
    var left = seconds;
    function tick() {
      if (!self.$el) return;
      if (left <= 0) {
        $buttons.each(function () { $(this).text($(this).data('text')).prop('disabled', false); });
        return;
      }
      $buttons.each(function () { $(this).text($(this).data('text') + '(' + left + ')'); });
      --left;
      self.timer = window.setTimeout(tick, 1000);
    }
    tick();
  };

  Dialog.prototype.close = function (handler, type) {
    var opt = this.opt;
    var remember = this.$el && this.$el.find('.remember');
    if (remember && remember.length && type !== 'close') {
      var cb = remember.prop('checked') ? opt.onremember : opt.unremember;
      if (cb) cb(this.choice(), type);
    }
    if (handler && handler.call(this, this.choice(), type) === true) return;
    if (opt.onfinal) opt.onfinal(type);
    this.destroy();
  };

  Dialog.prototype.destroy = function () {
    if (!this.$el) return;
    window.clearTimeout(this.timer);
    this.$el.remove();
    this.$el = null;
    if (this.kind === 'tip') return;
    if (!this.opt.noMask) dropMask(this.opt.maskGrp || 'common');
    var at = queue.indexOf(this);
    if (at >= 0) queue.splice(at, 1);
    if (at === 0 && queue.length) queue[0].show();
    else if (window.LayerManager && window.LayerManager.focus) window.LayerManager.focus();
  };

  Dialog.prototype.show = function () {
    if (!this.opt.noMask) useMask(this.opt.maskGrp || 'common', this);
    this.render();
    var self = this;
    if (this.opt.autoHide) this.timer = window.setTimeout(function () { self.destroy(); }, this.opt.autoHide);
  };

  function open(kind, text, onok, oncancel, opt) {
    opt = opt || {};
    if (opt.id) {
      for (var i = 0; i < queue.length; ++i) {
        if (queue[i].opt.id === opt.id && queue[i].$el) { shake(queue[i].$el); return queue[i]; }
      }
    }
    var d = new Dialog(kind, text, opt);
    d.onok = onok;
    if (oncancel) opt.oncancel = oncancel;
    if (kind === 'tip') {
      opt.noMask = true;
      d.show();
      d.timer = window.setTimeout(function () { d.destroy(); }, opt.autoHide || 2000);
      return d;
    }
    if (kind === 'scan') opt.noMask = opt.noMask !== false;
    queue.push(d);
    if (queue.length === 1) d.show();
    return d;
  }

  window.Model = {
    alert: function (text, onok, option) { return open('alert', text, onok, null, option); },
    prompt: function (text, onok, oncancel, option) { return open('prompt', text, onok, oncancel, option); },
    recommend: function (text, onok, oncancel, option) { return open('recommend', text, onok, oncancel, option); },
    tip: function (text, option) { return open('tip', text, null, null, option); },
    scan: function (text, option) { return open('scan', text, null, null, option); },
    count: function () { return queue.length; },
    current: function () { return queue[0] || null; }
  };
})(window, window.jQuery);
