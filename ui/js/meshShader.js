/*
 * Scene resources of the main game (mesh-shader or path-tracing scenes):
 * one row per resource with enable, disable and delete; the choice goes to
 * the game module and the controller's update downloads or removes them.
 */
(function (window, $) {
  'use strict';
  var top = window.top;
  var TEXTS = {
    meshShader: { title: '无矩渲染技术设置！', text: '抢先体验前沿技术无矩渲染技术场景！', busy: '更新完毕才能下载无矩渲染技术场景资源', key: 'meshshader' },
    pathtracing: { title: '微光渲染技术设置！', text: '抢先体验前沿技术微光渲染技术场景！', busy: '更新完毕才能下载微光渲染技术场景资源', key: 'pathtracing' }
  };

  function close() { top.LayerManager.hide(window.location.href); }

  // "name,showname,enabled,sizeKB,new;..." -> items
  function parseMods(text) {
    return String(text || '').split(';').filter(Boolean).map(function (entry) {
      var f = entry.split(',');
      return { name: f[0] || '', show: f[1] || f[0] || '', enabled: f[2] || '0', size: Number(f[3]) || 0 };
    });
  }

  var Mesh = window.MeshShader = {
    parseMods: parseMods,
    mode: null,
    game: null,

    controller: function () { return top.Launcher && top.Launcher.get && top.Launcher.get(Mesh.game); },
    busy: function () {
      var c = Mesh.controller();
      if (c && c.flags && c.flags.updating === 1) { top.Model.alert(Mesh.mode.busy); return true; }
      return false;
    },
    send: function (text) {
      var obj = window[Mesh.game];
      return (obj.setMods || obj.SetMods)(text).always(function () {
        var c = Mesh.controller();
        if (c && c.reset) c.reset();
        if (c && c.startUpdate) c.startUpdate();
      });
    },
    selection: function () {
      var text = '';
      $('.mods .mod-row').each(function () {
        var $on = $(this).find('input:radio:checked');
        if ($on.length) text += $(this).attr('data-name') + ',' + $on.val() + ';';
      });
      return text;
    },
    show: function (items) {
      var $list = $('.mods').empty();
      items.filter(function (m) { return m.name.toLowerCase().indexOf(Mesh.mode.key) >= 0; }).forEach(function (m, i) {
        var $row = $('<li class="list-row mod-row"></li>').attr('data-name', m.name).appendTo($list);
        $('<span class="mod-name"></span>').text(m.show + '（' + util.changeConversion(m.size) + '）').appendTo($row);
        [['1', '启用'], ['0', '关闭']].forEach(function (c) {
          var $l = $('<label class="check"></label>').appendTo($row);
          $('<input type="radio">').attr('name', 'mod-' + i).val(c[0]).prop('checked', m.enabled === c[0]).appendTo($l);
          $l.append(document.createTextNode(' ' + c[1]));
        });
        $('<button class="btn btn-text mod-delete">删除</button>').appendTo($row);
      });
      $('.mesh-state').addClass('hidden');
      Mesh.ready = true;
    },
    init: function () {
      var type = util.config.get('xrType', 'meshShader');
      Mesh.mode = TEXTS[type === 'meshShader' ? 'meshShader' : 'pathtracing'];
      $('.mesh-title').text(Mesh.mode.title);
      $('.mesh-text').text(Mesh.mode.text);
      Mesh.game = util.getQueryStringByName('game') || (top.Game ? top.Game.getIsMiniClient() : 'ku');
      var obj = window[Mesh.game];
      var getAll = obj && (obj.getAllMods || obj.GetAllMods);
      if (!getAll) return close();
      getAll().done(function (text) {
        if (/^\[error\]/.test(String(text || ''))) {
          top.Model.alert('获取Mods资源失败，请检查网络后重试！');
          return close();
        }
        Mesh.show(parseMods(text));
      }).fail(function () { top.Model.alert('获取Mods资源失败，请检查网络后重试！'); close(); });
      $(document).on('click', '.mod-delete', function () {
        if (Mesh.busy()) return;
        var $row = $(this).closest('.mod-row'), name = $row.attr('data-name');
        top.Model.prompt(util.escape('确定要删除' + $row.find('.mod-name').text().replace(/（.*$/, '') + '场景资源么？'), function () {
          Mesh.send(name + ',2;');
          $row.find('input:radio[value=0]').prop('checked', true);
        });
      });
      $('#ok').on('click', function () {
        if (Mesh.busy()) return;
        Mesh.send(Mesh.selection());
        close();
      });
    }
  };

  $(function () { if (window.cefQuery) Mesh.init(); });
})(window, window.jQuery);
