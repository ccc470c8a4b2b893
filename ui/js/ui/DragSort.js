/*
 * A list whose items can be dragged along one direction and that shows a
 * menu on right click (or the "op" action): move entries (when moving is
 * allowed) and the extra entries, each shown by visibility(item) and enabled
 * by usage(item).
 */
(function (window, $) {
  'use strict';
  function DragSort($list, option) {
    if (!(this instanceof DragSort)) return new DragSort($list, option);
    this.$list = $($list);
    this.opt = $.extend({ direction: 'y', draggable: true, moveMenu: true, extra: [] }, option || {});
    var self = this;
    this.$list.on('contextmenu', '> li', function (e) {
      e.preventDefault();
      self.showMenu($(this), e.clientX, e.clientY);
    });
    if (this.opt.draggable) this.$list.on('mousedown', '> li', function (e) { if (e.which === 1) self.drag($(this), e); });
  }
  DragSort.prototype.entries = function ($item) {
    var self = this, list = [];
    if (this.opt.moveMenu) {
      list.push({ text: '上移', usage: function ($i) { return $i.prev().length > 0; }, action: function ($i) { $i.insertBefore($i.prev()); self.sorted(); } });
      list.push({ text: '下移', usage: function ($i) { return $i.next().length > 0; }, action: function ($i) { $i.insertAfter($i.next()); self.sorted(); } });
    }
    return list.concat(this.opt.extra || []);
  };
  DragSort.prototype.showMenu = function ($item, x, y) {
    $('.qm-menu').remove();
    var $menu = $('<ul class="qm-menu"></ul>');
    this.entries($item).forEach(function (entry) {
      if (entry.visibility && !entry.visibility($item)) return;
      var text = typeof entry.text === 'function' ? entry.text($item) : entry.text;
      var $li = $('<li></li>').text(text).toggleClass('sep', !!entry.sep)
        .toggleClass('disabled', !!(entry.usage && !entry.usage($item)));
      $li.on('click', function () { $menu.remove(); if (entry.action) entry.action($item); });
      $menu.append($li);
    });
    $menu.appendTo(document.body);
    if (window.Keyboard) window.Keyboard.placeMenu($menu, { left: x, top: y });
    else $menu.css({ left: x, top: y });
    window.setTimeout(function () {
      $(document).one('click', function () { $menu.remove(); });
    }, 0);
    return $menu;
  };
  DragSort.prototype.sorted = function () { if (this.opt.onsort) this.opt.onsort(this.$list.children('li')); };
  DragSort.prototype.drag = function ($item, start) {
    var self = this, y = this.opt.direction === 'y';
    var origin = y ? start.pageY : start.pageX, moved = false;
    var $ph = null;
    $(document).on('mousemove.dragsort', function (e) {
      var d = (y ? e.pageY : e.pageX) - origin;
      if (!moved && Math.abs(d) < 4) return;
      if (!moved) {
        moved = true;
        $ph = $('<li class="drag-placeholder"></li>').css(y ? 'height' : 'width', y ? $item.outerHeight() : $item.outerWidth());
        $item.after($ph).css({ position: 'relative', zIndex: 10, opacity: 0.8 });
      }
      $item.css(y ? 'top' : 'left', d);
      var $over = $ph.siblings('li').not($item).filter(function () {
        var r = this.getBoundingClientRect(), p = y ? e.clientY : e.clientX;
        return y ? p > r.top && p < r.bottom : p > r.left && p < r.right;
      }).first();
      if ($over.length) { if ($over.index() < $ph.index()) $ph.insertBefore($over); else $ph.insertAfter($over); }
    }).on('mouseup.dragsort', function () {
      $(document).off('.dragsort');
      if (!moved) return;
      $item.css({ position: '', zIndex: '', opacity: '', top: '', left: '' });
      $ph.replaceWith($item);
      self.sorted();
    });
  };
  window.DragSort = DragSort;
})(window, window.jQuery);
