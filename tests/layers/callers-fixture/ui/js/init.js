// Fixture of check_callers.py: page wrappers, one naming a script function
// no module defines.
(function (window) {
  var util = window.util;
  window.lua = { MAIN_THREAD: 0 };
  util.$exec = function () {};
  [['byPage', 'mod.ByPage'], ['noSuch', 'mod.NoSuchFunction'], ['madeLater', 'mod.MadeAtRunTime']].forEach(function (w) {
    util[w[0]] = function () { return util.$exec(w[1], 0, []); };
  });
  window.VRB_GAME_MAP = {};
})(window);
