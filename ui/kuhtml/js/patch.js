/*
 * Manual patches of the main game: the patches between the installed and the
 * latest version ("update") or the pre-download patches ("download"), from
 * the main page's patch lists; the game's patch folder and the update start.
 */
(function (window, $) {
  'use strict';
  var top = window.top;

  function cell(row) { return String(row && (row.name || row[0]) || ''); }

  var Patch = window.PatchPage = {
    game: function () { return util.getQueryStringByName('game') || 'ku'; },
    controller: function () { return top.Launcher && top.Launcher.get && top.Launcher.get(Patch.game()); },
    failed: function () {
      $('.patch-state').removeClass('loading hidden').find('p').text('获取补丁列表失败，请重试');
      $('.patch-state .retry').removeClass('hidden');
    },
    // One patch: date, name (linked to its direct download), size.
    row: function (row) {
      var $li = $('<li class="list-row"></li>');
      $('<span class="patch-date"></span>').text(String(row.date || '')).appendTo($li);
      var url = String(row.url || '');
      if (/^https?:\/\//.test(url)) $('<a class="patch-link" href="#"></a>').attr('data-url', url).text(cell(row)).appendTo($li);
      else $('<span class="patch-name"></span>').text(cell(row)).appendTo($li);
      $('<span class="patch-size"></span>').text(String(row.size || '')).appendTo($li);
      return $li;
    },
    load: function () {
      var game = Patch.game(), type = util.getQueryStringByName('type') || 'update';
      var k = top.kuUtil, fn = k && (type === 'download' ? k.getDownloadList : k.getPatchList);
      $('.patch-state').removeClass('hidden').addClass('loading').find('.retry').addClass('hidden');
      $('.patch-state p').text('正在获取补丁列表…');
      if (!fn) return Patch.failed();
      fn.call(k, game).done(function (list) {
        list = $.isArray(list) ? list : [];
        $('.patch-state').addClass('hidden');
        var $l = $('.patch-list').empty();
        list.forEach(function (row) { Patch.row(row).appendTo($l); });
        if (type !== 'update') return;
        if (!list.length) {
          top.Model.prompt('您的版本较旧，无法手动更新，您可以重新安装游戏，或通过vrb游戏平台等待更新完成。', function () {
            var info = (window.VRB_GAME_MAP || {})[game] || {};
            if (/^https?:\/\//.test(String(info.download || ''))) util.shellExecute('open', info.download, '', '');
          }, null, { okText: '重新安装', cancelText: '取 消' });
          return;
        }
        var latest = cell(list[0]).split('_').slice(1).join('_'), current = cell(list[list.length - 1]).split('_')[0];
        $('.patch-versions').text('当前的客户端版本 ' + current + '，最新版本 ' + latest);
      }).fail(Patch.failed);
    },
    start: function () {
      var c = Patch.controller(), mini = top.Launcher && top.Launcher.get && top.Launcher.get(top.Game ? top.Game.getIsMiniClient() : 'ku');
      var state = mini && mini.flags ? mini.flags.updating : null;
      top.LayerManager.hide(window.location.href);
      if (state === -1 && c && c.rePatch) c.rePatch();
      else if (state === 2) top.Model.alert('游戏更新已完成，赶紧启动游戏吧！');
    }
  };

  $(function () {
    if (!window.cefQuery) return;
    var c = Patch.controller();
    var dir = c && c.gamePath ? util.unifyPath(c.gamePath) + 'patch\\' : '';
    $('.patch-path').text(dir);
    $('#patch-open').on('click', function () { if (dir) util.shellExecute('open', dir, '', ''); });
    $('.patch-state .retry').on('click', Patch.load);
    $('.patch-list').on('click', '.patch-link', function (e) {
      e.preventDefault();
      util.shellExecute('open', $(this).attr('data-url'), '', '');
    });
    $('#patch-start').on('click', Patch.start);
    $(window).on('message', function (e) {
      var d = e.originalEvent.data || {};
      if (e.originalEvent.origin === window.location.origin && d.msg === 'restart') { top.LayerManager.hide(window.location.href); if (c && c.rePatch) c.rePatch(); }
    });
    Patch.load();
  });
})(window, window.jQuery);
