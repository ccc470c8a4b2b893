/*
 * The editor's settings page: graphics and display without presets; ray
 * tracing only with DirectX 12, off otherwise.
 */
(function (window, $) {
  'use strict';
  var page = window.SettingPage = new window.Setting('kutev', {}, { sections: ['Graphics', 'Display'] });
  function rtRow() {
    var dx12 = $('[iniName=RenderLevel]').val() === '2';
    if (!dx12) $('[iniName=RenderRt]').prop('checked', false);
    $('.rt-row').toggleClass('hidden', !dx12);
  }
  page.onLoadDone = function () { $('.setting-state').addClass('hidden'); rtRow(); };
  page.onLoadFail = function () { $('.setting-state').removeClass('loading').find('p').text('加载编辑器配置失败'); };
  $(function () {
    if (!window.cefQuery) return;
    $('[iniName=RenderLevel]').on('change', rtRow);
    $('#save').on('click', function () { page.saveConfig(); });
    page.init();
  });
})(window, window.jQuery);
