/* Developer hook: with a loose resource folder the page script errors stay
   on this machine. */
(function (window, $) {
  'use strict';
  if (!window.cefQuery || !window.util || !util.cefHasSwitch) return;
  util.cefHasSwitch('qm-resource-folder').done(function (has) {
    if (has !== true) return;
    util.config.set('fe.NO_DUMP_JS_ERR', 1);
    if (window.console) console.log('[init-fe] loose resource folder: script errors are not uploaded');
  });
})(window, window.jQuery);
