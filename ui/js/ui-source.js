/* The shared loader: the page modules, then the bridge and the developer
   hook, in this order (the bridge extends the `util` object of Utility.js). */
(function () {
  'use strict';
  // A picture that fails to load is marked (errors do not bubble: caught on
  // the way down) and the style sheet hides it, so no broken-image mark shows.
  document.addEventListener('error', function (e) {
    var el = e.target;
    if (el && el.tagName === 'IMG') el.classList.add('img-failed');
  }, true);
  document.addEventListener('load', function (e) {
    var el = e.target;
    if (el && el.tagName === 'IMG') el.classList.remove('img-failed');
  }, true);
  var list = ['Model', 'Runner', 'DragSort', 'LayerManager', 'MediaManager', 'Gather', 'Keyboard', 'Utility',
              'RemoteContent', 'PageServices', 'ServerItems', 'KuUtil', 'News', 'GameFolders', 'Progress',
              'Installer', 'Auth'];
  // Modules whose instance a page inside a frame takes from the top window
  // (their scripts do only that there): such a frame gets the top window's
  // instance at the module's place in the order, without fetching the script.
  var shared = { LayerManager: 1, MediaManager: 1, Gather: 1, Auth: 1 };
  function fromTop(name) {
    try { return window.top !== window && !!window.top[name]; } catch (e) { return false; }
  }
  // A page that needs only some of the modules names them on its own tag
  // (data-modules="Model Utility ..."): a layer's frame then neither fetches
  // nor runs the main page's game, server, news and installer logic, which it
  // never calls. The order stays the one above.
  var self = document.currentScript, only = self && self.getAttribute('data-modules');
  if (only) {
    var wanted = {};
    only.split(/\s+/).forEach(function (name) { if (name) wanted[name] = 1; });
    list = list.filter(function (name) { return wanted[name]; });
  }
  var html = '';
  for (var i = 0; i < list.length; ++i) {
    if (shared[list[i]] && fromTop(list[i])) html += '<script>window.' + list[i] + ' = window.top.' + list[i] + ';<\/script>';
    else html += '<script src="/ui/js/ui/' + list[i] + '.js"><\/script>';
  }
  html += '<script src="/ui/js/init.js"><\/script><script src="/ui/js/init-fe.js"><\/script>';
  document.write(html);
})();
