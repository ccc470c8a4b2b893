/* The shared loader: the page modules, then the bridge and the developer
   hook, in this order (the bridge extends the `util` object of Utility.js). */
(function () {
  'use strict';
  var list = ['Model', 'Runner', 'DragSort', 'LayerManager', 'MediaManager', 'Gather', 'Keyboard', 'Utility',
              'Progress', 'Installer', 'Auth'];
  var html = '';
  for (var i = 0; i < list.length; ++i) html += '<script src="/ui/js/ui/' + list[i] + '.js"><\/script>';
  html += '<script src="/ui/js/init.js"><\/script><script src="/ui/js/init-fe.js"><\/script>';
  document.write(html);
})();
