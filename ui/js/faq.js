/*
 * FAQ page of a main-game edition (the page defines `game`): tabs, links to
 * the game's manual-update and feedback pages, the network check and repair.
 */
(function (window, $) {
  'use strict';
  var top = window.top;

  function openOutside(url) { if (/^https?:\/\//i.test(String(url || ''))) util.shellExecute('open', url, '', ''); }

  var Faq = window.Faq = {
    code: function () { return window.game || 'ku'; },
    select: function (name) {
      $('.faq-tab').removeClass('btn-secondary selected').addClass('btn-text')
        .filter('[data-tab="' + name + '"]').removeClass('btn-text').addClass('btn-secondary selected');
      $('.faq-panel').addClass('hidden').filter('[data-panel="' + name + '"]').removeClass('hidden');
    },
    act: function (what) {
      var code = Faq.code(), info = (window.VRB_GAME_MAP || {})[code] || {};
      var dom = top.util && top.util.dom;
      if (what === 'update' || what === 'feedback') return openOutside(info[what]);
      if (what === 'diagnose') {
        if (dom && dom.netDiagnose) return dom.netDiagnose(code);
        return top.LayerManager.show('../html/diagnose.html?game=' + encodeURIComponent(code));
      }
      if (what === 'repair') {
        var c = top.Launcher && top.Launcher.get && top.Launcher.get(code);
        if (c && c.flags && c.flags.updating === 1) return top.Model.alert('游戏正在更新，请稍候。');
        if (dom && dom.repair) return dom.repair(code);
        var $screen = top.Game && top.Game.getScreen(code);
        if (top.uiEvents && top.uiEvents.repair && $screen) top.uiEvents.repair({ currentTarget: $screen[0] });
      }
    }
  };

  $(function () {
    $('.faq-box').hide().fadeIn(200);
    Faq.select($('.faq-tab').first().attr('data-tab'));
    $('.faq-tab').on('click', function () { Faq.select($(this).attr('data-tab')); });
    $(document).on('click', 'a', function (e) {
      e.preventDefault();
      var what = $(this).attr('data-faq');
      if (what) Faq.act(what);
    });
    Faq.ready = true;
  });
})(window, window.jQuery);
