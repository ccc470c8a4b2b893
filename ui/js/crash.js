/*
 * Crash self-check: the game module reads the game's crash archives and
 * answers its advice; the page shows it as text.
 */
(function (window, $) {
  'use strict';
  var top = window.top;

  // Links leave for the system browser (http and https only); the frame never navigates.
  function openOutside(e) {
    e.preventDefault();
    var href = String($(this).attr('href') || '');
    if (/^https?:\/\//i.test(href)) util.shellExecute('open', href, '', '');
  }

  // The game module's own answer when there is no crash to advise on.
  var NOTHING = '暂无可以提供的崩溃建议';

  function line(text, cls) { return $('<p class="crash-line"></p>').addClass(cls || '').text(text); }

  var Crash = window.Crash = {
    running: false,
    run: function () {
      var game = util.getQueryStringByName('game') || (top.Game && top.Game.getCurrent()) || 'ku';
      var obj = window[game];
      var $box = $('.crash-result').empty();
      $('<h3 class="crash-head"></h3>').text('崩溃自检结果').appendTo($box);
      var $wait = line('正在检查请稍后...', 'muted').appendTo($box);
      var failed = false;
      Crash.running = true;
      $('#crash-start').prop('disabled', true);
      // A game without a folder has left no crash to analyse: that is its
      // answer, not a failure of the check.
      var c = top.Launcher && top.Launcher.get && top.Launcher.get(game);
      var dir = util.config.getGameDir(game) || (c && c.gamePath) || '';
      var call = !dir ? $.Deferred().resolve(true, NOTHING).promise()
        : obj && obj.crashDetection ? obj.crashDetection(dir) : $.Deferred().reject().promise();
      call.then(function (ok, text) {
        if (ok === true && typeof text === 'string') {
          try { var t = JSON.parse(text); if (typeof t === 'string') text = t; } catch (e) { /* a plain text */ }
        } else text = '';
        return text;
      }, function () { return ''; }).always(function (text) {
        $wait.remove();
        if (typeof text !== 'string' || !text) {
          failed = true;
          line('执行崩溃自检失败，请稍后重试', 'RED crash-error').appendTo($box);
        } else {
          line('崩溃自检检测结果：' + text, 'crash-advice').appendTo($box);
        }
        line('检测完毕', failed ? 'RED crash-end' : 'crash-end').appendTo($box);
        Crash.running = false;
        $('#crash-start').prop('disabled', false);
      });
    }
  };

  $(function () {
    $('#crash-start').on('click', function () { if (!Crash.running) Crash.run(); });
    $(document).on('click', 'a[href]', openOutside);
    // A click outside the box shakes its close button.
    $(document.body).on('click', function (e) {
      if ($(e.target).closest('.vrb-wrap').length) return;
      var $c = $('.layer-bar .layer-close').removeClass('shake');
      void $c[0].offsetWidth;
      $c.addClass('shake');
    });
  });
})(window, window.jQuery);
