/*
 * Update notices of the main game: a list of dated notices in a drop-down;
 * the chosen notice is fetched as HTML and passes the page layer's
 * allow-list for remote markup (`util.remote`: no image maps, pictures only
 * from the service hosts, links only through the outside-address rule)
 * before any of it is shown, with a table of contents of its h2 and h3
 * headings.
 */
(function (window, $) {
  'use strict';
  var top = window.top;
  var GAME = 'ku';
  var TIMEOUT = 30000;

  function gather(text, detail) { if (top.Gather) top.Gather.addOne(text, detail); }

  var dateParts = util.dateParts;

  // The notice's markup made safe: a detached fragment of allowed markup.
  function cleanNotice(html) { return util.remote.fragment(html); }

  // Entries of the table of contents in the notice's order. Each heading's
  // anchor numbers the h2 headings first, then the h3 headings on from them;
  // the number shown is the entry's place in the outline read from the top:
  // "1", "2" for the h2 headings, "1.1", "1.2" for the h3 headings below
  // the first (h3 headings before any h2 count from "0.1").
  function headings($content) {
    var list = [], major = 0, minor = 0;
    var h2 = $content.find('h2').get(), h3 = $content.find('h3').get();
    h2.concat(h3).forEach(function (h, i) { $(h).attr('data-toc', i); });
    $content.find('h2, h3').each(function () {
      var tag = this.tagName.toLowerCase();
      if (tag === 'h2') { major += 1; minor = 0; } else minor += 1;
      list.push({ n: Number($(this).attr('data-toc')), tag: tag, text: $(this).text(),
                  label: tag === 'h2' ? String(major) : major + '.' + minor });
    });
    return list;
  }

  var B = window.Bulletin = {
    list: [],
    dateParts: dateParts,
    cleanNotice: cleanNotice,

    state: function (text, retry) {
      var $s = $('.bulletin-state').removeClass('hidden loading').empty();
      $('<div class="state-icon"></div>').appendTo($s);
      $('<p></p>').text(text).appendTo($s);
      if (retry) $('<button class="btn btn-secondary">重新加载</button>').on('click', retry).appendTo($s);
    },
    loading: function () {
      $('.bulletin-state').removeClass('hidden').addClass('loading').empty()
        .append('<div class="state-icon"></div>').append($('<p></p>').text('正在加载更新公告…'));
    },

    loadList: function () {
      var info = (window.VRB_GAME_MAP || {})[GAME] || {};
      B.loading();
      $('.bulletin-main').addClass('hidden');
      $.ajax({ url: util.getUrlWithTimeCache(info.bulletin), dataType: 'text', timeout: TIMEOUT })
        .done(function (text) {
          var list = null;
          try { list = JSON.parse(text); } catch (e) { list = null; }
          list = $.isArray(list) ? list.filter(function (x) { return x && typeof x.url === 'string' && dateParts(x.date); }) : [];
          if (!list.length) {
            gather('loadBulletinFail=' + GAME, 'BAD_VERSION_LIST');
            return B.state('加载失败！', B.loadList);
          }
          B.list = list;
          var $sel = $('.bulletin-select').empty().prop('hidden', false);
          list.forEach(function (x, i) {
            $('<option></option>').val(i).text(util.format('#{year}年#{month}月#{date}日更新公告', dateParts(x.date))).appendTo($sel);
          });
          $sel.off('change').on('change', function () { B.show(Number(this.value)); });
          B.show(0);
        }).fail(function () {
          gather('loadBulletinFail=' + GAME, 'LOAD_LIST_FAIL');
          B.state('加载失败！', B.loadList);
        });
    },

    show: function (index) {
      var item = B.list[index];
      if (!item) return;
      B.loading();
      B.current = index;
      $.ajax({ url: util.getUrlWithTimeCache(item.url), dataType: 'text', timeout: TIMEOUT })
        .done(function (html) {
          if (B.current !== index) return;
          var frag = cleanNotice(html);
          var first = null;
          for (var n = frag.firstChild; n; n = n.nextSibling) {
            if (n.nodeType === 1 && n.tagName === 'DIV') { first = n; break; }
          }
          var $notice = $('.bulletin-notice').empty();
          if (first) util.remote.mark(document.importNode(first, true)).appendTo($notice);
          var more = util.dom.outsideAddress(item.moreurl);
          if (more) $('<a class="bulletin-more"></a>').attr('href', more).text('点击查看完整版本公告').appendTo($notice);
          var $content = $notice.find('.content').first();
          var $toc = $('.bulletin-toc').empty();
          headings($content).forEach(function (h) {
            $('<li></li>').addClass(h.tag).attr('data-toc', h.n).text(h.label + ' ' + h.text).appendTo($toc);
          });
          $('.bulletin-state').addClass('hidden');
          $('.bulletin-main').removeClass('hidden');
          $notice.scrollTop(0);
        }).fail(function (xhr) {
          if (B.current !== index) return;
          gather('loadBulletinFail=' + GAME, String(xhr && xhr.status));
          B.state('加载失败！', function () { B.show(index); });
        });
    },

    jump: function (n) {
      var $notice = $('.bulletin-notice');
      var $h = $notice.find('.content [data-toc="' + n + '"]').first();
      $('.bulletin-toc li').removeClass('selected').filter('[data-toc="' + n + '"]').addClass('selected');
      if (!$h.length) return;
      var to = $notice.scrollTop() + $h.offset().top - $notice.offset().top - 60;
      $notice.stop().animate({ scrollTop: to }, 500);
    },

    init: function () {
      try { top.$('[data-action=bulletin]').removeClass('new'); } catch (e) { /* no main page */ }
      util.config.set('kuHasNewPatch', 0);
      $(document).on('mousedown auxclick', function (e) { if (e.which === 2 || e.button === 1) e.preventDefault(); });
      $(document).on('click', '.bulletin-toc li', function () { B.jump($(this).attr('data-toc')); });
      // Links in a notice open in the system browser, only through the
      // outside-address rule; the page itself never navigates.
      $(document).on('click', 'a', function (e) {
        e.preventDefault();
        if (e.originalEvent) e.originalEvent.qmLinkHandled = true;
        util.dom.openOutside($(this).attr('href'));
      });
      B.loadList();
    }
  };

  $(function () { if (window.cefQuery) B.init(); });
})(window, window.jQuery);
