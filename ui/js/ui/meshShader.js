/* Carried in the resource set for the scene-resource page; it has nothing to do at start. */
(function ($) {
  'use strict';
  if ($) $(function () {});
})(window.jQuery);
