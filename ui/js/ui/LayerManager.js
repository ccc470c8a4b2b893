/*
 * Pages stacked over the main page: each layer is a frame holding one page.
 * Floating layers and fixed layers (inside a given element or named after a
 * page) are two stacks. Pages inside layers use the main window's manager
 * through `top`.
 */
(function (window, $) {
  'use strict';
  if (window.top !== window && window.top.LayerManager) {
    window.LayerManager = window.top.LayerManager;
    return;
  }
  var floating = [], fixed = [];
  // A layer whose page takes longer than this (ms) turns its spinner.
  var WAIT_SHOWN_AFTER = 150;
  // How long the frame takes to fade in over its placeholder (ms; the
  // layers' opening time of the look).
  var FADE_IN = 250;
  // The titles of the launcher's own pages (each page's layer bar), by file
  // name: a layer's placeholder shows its title before the page is there.
  var TITLES = {
    about: '关于我们', account: '游戏账号管理', bulletin: '更新公告', crash: '崩溃自检工具', feedback: '意见反馈',
    guide: '用户引导', install: '游戏安装', login: '登录', msg: '用户消息', player: '游戏CG', preference: '系统设置',
    server: '选择游戏服务器', skin: '换肤', agreement: '许可协议', faq: '常见问题', protocol: '合作协议',
    'protocol-person': '个人信息保护协议', patch: '手动更新', setting: '游戏设置'
  };
  var LOADING_TEXT = '正在加载…';

  function pathOf(src) {
    var a = document.createElement('a');
    a.href = src;
    return a.pathname;
  }

  var LM = {
    getId: function (path, option) {
      if (option && option.layerId) return option.layerId;
      var p = pathOf(path);
      var m = /\/([a-z]*)html\/([^\/?#]+?)(\.html)?$/i.exec(p);
      if (!m) return p.split('/').pop().replace(/\.html$/, '');
      return m[1] + m[2];
    },
    all: function () { return floating.concat(fixed); },
    // Whether an address is of the launcher's own origin.
    ownOrigin: function (src) {
      var a = document.createElement('a');
      a.href = src;
      return a.protocol + '//' + a.host === window.location.origin;
    },
    find: function (id) {
      var list = LM.all();
      for (var i = 0; i < list.length; ++i) if (list[i].id === id) return list[i];
      return null;
    },
    checkExist: function (src, option) { return !!LM.find(LM.getId(src, option)); },
    // The title a layer's placeholder shows: the caller's, else the
    // launcher's own page's; '' for a remote page or an unknown one.
    titleOf: function (src, option) {
      if (option && typeof option.title === 'string') return option.title;
      if (option && option.remote) return '';
      var m = /\/[a-z]*html\/([^\/?#]+?)\.html$/i.exec(pathOf(src));
      return m && Object.prototype.hasOwnProperty.call(TITLES, m[1]) ? TITLES[m[1]] : '';
    },
    hasLayer: function () { return floating.length + fixed.length > 0; },

    show: function (src, option) {
      option = $.extend({ existShake: true, selector: '.vrb-wrap' }, option || {});
      var id = LM.getId(src, option);
      var layer = LM.find(id);
      if (layer) {
        var stack = layer.fixed ? fixed : floating;
        if (stack[stack.length - 1] === layer) {
          if (option.existShake) LM.shake(layer, option.selector);
        } else {
          stack.splice(stack.indexOf(layer), 1);
          stack.push(layer);
          LM.moveTop(layer);
        }
        LM.focus(id);
        return layer;
      }
      var $frame = $('<iframe class="layer-frame" frameborder="0"></iframe>')
        .addClass(id + '-frame').addClass(option.cls || '')
        .toggleClass('fullScreen', !!option.fullScreen).toggleClass('blank', !!option.blank)
        .attr('data-layer', id);
      // A remote page runs its scripts and forms in its frame only: it can
      // neither lead the launcher's window elsewhere nor open windows. It
      // keeps its own origin (its storage, its own requests), never ours.
      if (option.remote) $frame.attr('sandbox', 'allow-scripts allow-forms' + (LM.ownOrigin(src) ? '' : ' allow-same-origin'));
      layer = { id: id, src: src, $frame: $frame, option: option, fixed: !!(option.wrap || option.page) };
      (layer.fixed ? fixed : floating).push(layer);
      LM.moveTop(layer);
      // Until its page has loaded, the frame is not shown: its placeholder
      // stands in at once, the layer's box with its title bar and the state
      // text, so that the player sees the layer open however long the page
      // takes. (Closing is the page's: some pages do more than hide.)
      var title = LM.titleOf(src, option);
      layer.$wait = $('<div class="layer-wait"><div class="layer-wait-box"><div class="layer-bar"><span class="layer-title"></span>' +
        '</div><div class="layer-body state loading"><div class="state-icon"></div>' +
        '<div class="state-text"></div></div></div></div>')
        .toggleClass('fullScreen', !!option.fullScreen).toggleClass('untitled', !title).css('z-index', $frame[0].style.zIndex);
      layer.$wait.find('.layer-title').text(title);
      layer.$wait.find('.state-text').text(option.loadingText || LOADING_TEXT);
      // Its spinner turns only once the wait lasts: a running animation
      // would have the engine draw every frame of a quick opening for
      // nothing.
      layer.waitTimer = setTimeout(function () { if (layer.$wait) layer.$wait.addClass('waiting'); }, WAIT_SHOWN_AFTER);
      $frame.on('load', function () {
        clearTimeout(layer.waitTimer);
        // The placeholder fades out as the frame fades in (their backdrops
        // never add up), and goes once the frame is there.
        var $wait = layer.$wait;
        if ($wait) {
          $wait.removeClass('waiting').addClass('leaving');
          layer.waitTimer = setTimeout(function () { if (layer.$wait === $wait) { $wait.remove(); layer.$wait = null; } }, FADE_IN);
        }
        var win = $frame[0].contentWindow, doc;
        try { doc = win.document; } catch (e) { doc = null; }
        if (doc && doc.body) {
          $(doc.body).attr('page', $(document.body).attr('page')).addClass('in-layer')
            .toggleClass('fullScreen', !!option.fullScreen).toggleClass('blank', !!option.blank);
          layer.clickHandler = function (e) { $(document.body).trigger('click', [{ fromLayerFrame: true, target: e.target }]); };
          $(doc).on('click.layer', layer.clickHandler);
          if (option.clickHide || option.clickShake) {
            $(doc.body).on('click.layer', function (e) {
              if ($(e.target).closest(option.selector).length) return;
              if (option.clickHide) LM.hide(src); else LM.shake(layer, option.selector);
            });
          }
          $(doc).find('.vrb-focus').first().focus();
        }
        if (option.onload) option.onload(layer);
        if (option.showHandler) option.showHandler(layer);
        else $frame.addClass('shown');
      });
      $frame.attr('src', src);
      (option.wrap ? $(option.wrap) : $(document.body)).append(layer.$wait, $frame);
      $(document.body).attr('page', option.page ? 'main-' + option.page : (option.pageItem || 'main'));
      $('.qm-tip').remove();
      $(window).trigger('show.layer', { id: id });
      return layer;
    },

    hide: function (src, option) {
      var id = typeof src === 'string' ? LM.getId(src, option) : src && src.id;
      var layer = LM.find(id);
      if (!layer) return false;
      var stack = layer.fixed ? fixed : floating;
      stack.splice(stack.indexOf(layer), 1);
      clearTimeout(layer.waitTimer);
      if (layer.$wait) { layer.$wait.remove(); layer.$wait = null; }
      try {
        var doc = layer.$frame[0].contentWindow.document;
        $(doc).off('click.layer');
        $(doc.body).off('click.layer');
      } catch (e) { /* the page is gone already */ }
      var next = floating[floating.length - 1] || fixed[fixed.length - 1];
      $(document.body).attr('page', next ? (next.option.page ? 'main-' + next.option.page : (next.option.pageItem || 'main')) : 'main');
      var data = option && option.data;
      if (layer.option.onhide) layer.option.onhide(layer, data);
      if (layer.option.hideHandler) layer.option.hideHandler(layer, data);
      else {
        layer.$frame.removeClass('shown');
        layer.$frame.remove();
      }
      $(window).trigger('hide.layer', { id: id, data: data });
      LM.focus();
      return true;
    },
    hideTop: function (option) {
      var top = floating[floating.length - 1] || fixed[fixed.length - 1];
      return top ? LM.hide(top, option) : false;
    },
    hideAll: function (option) {
      while (LM.hideTop(option)) { /* hide one by one */ }
    },
    focus: function (id) {
      var layer = id ? LM.find(id) : (floating[floating.length - 1] || fixed[fixed.length - 1]);
      if (!layer) return;
      try { layer.$frame[0].contentWindow.focus(); } catch (e) { /* */ }
    },
    moveTop: function (layer) {
      var z = 100 + LM.all().indexOf(layer);
      layer.$frame.css('z-index', z);
      if (layer.$wait) layer.$wait.css('z-index', z);
    },
    swap: function (a, b) {
      var i = floating.indexOf(a), j = floating.indexOf(b);
      if (i < 0 || j < 0) return;
      floating[i] = b; floating[j] = a;
      LM.all().forEach(LM.moveTop);
    },
    shake: function (layer, selector) {
      try {
        var $box = $(layer.$frame[0].contentWindow.document).find(selector || '.vrb-wrap').first();
        $box.removeClass('shake');
        void $box[0].offsetWidth;
        $box.addClass('shake');
        layer.shakes = (layer.shakes || 0) + 1;
      } catch (e) { /* */ }
    },
    sendMsg: function (target, msg, data) {
      var win = null;
      if (target && target.postMessage) win = target;
      else if (target && target.$frame) win = target.$frame[0].contentWindow;
      else {
        var layer = LM.find(LM.getId(String(target)));
        win = layer && layer.$frame[0].contentWindow;
      }
      if (win) win.postMessage($.extend({ msg: msg }, data || {}), window.location.origin);
    },
    loadRemote: function ($box, url, option) {
      return LM.show(url, $.extend({ wrap: $box, remote: true }, option || {}));
    }
  };
  window.LayerManager = LM;
})(window, window.jQuery);
