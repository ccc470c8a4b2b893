/*
 * Keyboard navigation: elements with "tabindex" are renumbered in document
 * order ("enter" marks the main Enter target); Tab, Esc, Up/Down and Enter as
 * the launcher uses them. `locked` is set while games slide.
 */
(function (window, $) {
  'use strict';
  var K = {
    locked: false,
    held: false,
    items: function () {
      return $('[tabindex]').filter(function () {
        return $(this).is(':visible') && !$(this).is('.disabled,[disabled]');
      });
    },
    renumber: function () {
      $('[tabindex]').each(function (i) {
        var v = $(this).attr('tabindex');
        if (v === 'enter') $(this).attr('data-enter', 1);
        else if (!/^-?\d+$/.test(v)) $(this).attr('data-group', v);
        $(this).attr('tabindex', i + 1);
      });
    },
    menuOpen: function () { return $('.qm-menu:visible').length > 0; },
    // Places an open menu by its anchor (a box, or a point): below it where
    // it fits, else above it, else where most of it shows; always inside the
    // window, a menu taller than the window scrolling. Left at `shift` from
    // the anchor's left, moved in from the window's edges.
    placeMenu: function ($m, at, shift) {
      var pad = 4, gap = 4, w = window.innerWidth, h = window.innerHeight;
      var r = { left: at.left, right: at.right === undefined ? at.left : at.right, top: at.top, bottom: at.bottom === undefined ? at.top : at.bottom };
      $m.css({ left: 0, top: 0, maxHeight: h - 2 * pad });
      var mw = $m.outerWidth(), mh = $m.outerHeight();
      var below = h - pad - (r.bottom + gap), above = r.top - gap - pad, top;
      if (mh <= below) top = r.bottom + gap;
      else if (mh <= above) top = r.top - gap - mh;
      else top = Math.max(pad, h - pad - mh);
      var left = Math.min(Math.max(pad, r.left + (shift || 0)), Math.max(pad, w - pad - mw));
      $m.css({ left: left, top: top });
      return $m;
    },
    init: function () {
      K.renumber();
      if (K.inited) return;
      K.inited = true;
      $(document).on('keydown.kb', function (e) {
        var key = e.which;
        if (key === 9) {                    // Tab
          e.preventDefault();
          if (K.locked || K.menuOpen()) return;
          var $items = K.items();
          if (!$items.length) return;
          var at = $items.index(document.activeElement);
          $items.eq((at + 1) % $items.length).focus();
        } else if (key === 27) {            // Esc
          var $close = $('.model .model-close:visible').last();
          if ($close.length) return $close.click();
          if (K.menuOpen()) return $('.qm-menu').remove();
          var $c = $('#cancel:visible');
          if (window.top !== window && $c.length) return $c.click();
          $('.layer-close:visible').last().click();
        } else if (key === 38 || key === 40) {   // Up, Down
          var $menu = $('.qm-menu:visible li:not(.disabled)');
          var group = $(document.activeElement).attr('data-group');
          var $g = $menu.length ? $menu : group ? $('[data-group="' + group + '"]:visible') : $();
          if (!$g.length) return;
          e.preventDefault();
          var i = $g.index($g.filter('.focus, :focus').first());
          i = key === 40 ? i + 1 : i - 1;
          var $to = $g.removeClass('focus').eq((i + $g.length) % $g.length).addClass('focus').focus();
          if ($menu.length && $to[0].scrollIntoView) $to[0].scrollIntoView({ block: 'nearest' });
        } else if (key === 13) {            // Enter
          if (K.held) { e.preventDefault(); return; }
          K.held = true;
          var $chosen = $('.qm-menu:visible li.focus:not(.disabled)');
          if ($chosen.length) { e.preventDefault(); $chosen.first().click(); return; }
          var $f = $(document.activeElement);
          if ($f.is('input[type=text],input[type=password],textarea')) return;
          if ($f.length && $f[0] !== document.body) {
            var grp = $f.attr('data-group');
            var $target = grp ? $('[data-group-target="' + grp + '"]') : $();
            ($target.length ? $target : $f).click();
            e.preventDefault();
            return;
          }
          if ($('.model:visible').length || K.menuOpen() || (window.LayerManager && LayerManager.hasLayer())) return;
          $('[data-enter]:visible').first().click();
        }
      }).on('keyup.kb', function (e) { if (e.which === 13) K.held = false; })
        .on('mousedown.kb', function (e) {
          if (!$(e.target).is('input[type=text],input[type=password],textarea,select'))
            $(document.activeElement).filter(':not(body)').blur();
        });
    }
  };
  window.Keyboard = K;
})(window, window.jQuery);
