/*
 * Page statistics lines: key=value with an optional "[text]" (commas and
 * square brackets in it replaced by full-width ones) and optional
 * "[extra,extra]". Lines are sent through util.gather on the gather worker.
 */
(function (window, $) {
  'use strict';
  if (window.top !== window && window.top.Gather) {
    window.Gather = window.top.Gather;
    return;
  }
  var buffer = [], bufferSize = 1;
  function clean(text) { return String(text).replace(/,/g, '，').replace(/\[/g, '【').replace(/\]/g, '】'); }

  var G = {
    line: function (key, text, extras) {
      var line = String(key);
      if (text !== undefined && text !== null && text !== '') line += '[' + clean(text) + ']';
      if (extras && extras.length) line += '[' + extras.map(clean).join(',') + ']';
      return line;
    },
    init: function (option) {
      option = option || {};
      bufferSize = option.bufferSize || 1;
      if (util.getGatherId) util.getGatherId().done(function (id) { util.session.set('vrb.GATHER_ID', id); });
      if (util.getAppVersion) util.getAppVersion().done(function (v) { util.session.set('vrb.APP_VERSION', v); });
      $(document).on('click.gather', '[data-gather]', function (e, info) {
        if ((info && info.silent) || $(this).is('.disabled,[disabled]')) return;
        var spec = $(this).attr('data-gather'), cond = null;
        var bar = spec.indexOf('|');
        if (bar >= 0) { cond = spec.slice(bar + 1); spec = spec.slice(0, bar); }
        if (cond) {
          var c = cond.split('=');
          if (String($(this).prop(c[0])) !== c[1]) return;
        }
        var colon = spec.indexOf(':');
        var key = colon >= 0 ? spec.slice(0, colon) : spec;
        var value = colon >= 0 ? spec.slice(colon + 1) : '1';
        key = key || this.id || (this.className || '').split(' ')[0] || this.tagName.toLowerCase();
        var m = /^\{(\w+)(?:-(.*))?\}$/.exec(value);
        if (m && key !== 'URI' && key !== 'MSG') value = $(this)[m[1]](m[2]);
        G.addOne(key + '=' + value);
      });
      $(window).on('Gather', function (e, data) {
        if (typeof data === 'string') G.addOne(data);
        else if (data) G.addOne(data.str, data.text, data.extra);
      });
      G.initBuffer();
    },
    initBuffer: function () {
      var left = util.session.get('vrb.gatherBuffer');
      if (left) { buffer = left.split('\n').filter(Boolean); util.session.remove('vrb.gatherBuffer'); }
    },
    addOne: function (key, text, extras) {
      buffer.push(G.line(key, text, extras));
      if (buffer.length >= bufferSize) G.dump();
      else util.session.set('vrb.gatherBuffer', buffer.join('\n'));
    },
    dump: function () {
      if (!buffer.length) return;
      var text = buffer.join(',');
      buffer = [];
      util.session.remove('vrb.gatherBuffer');
      if (util.gather) util.gather(text);
    }
  };
  window.Gather = G;
})(window, window.jQuery);
