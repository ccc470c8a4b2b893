/*
 * A game's news page ("../" + game + "html/prompt.html", opened inside the
 * game screen by util.dom.expandNews when an edition supplies the page; the
 * page sets the variable `game`). Its content is the publisher's news
 * fragment as util.dom.news.load2 cleans it: pictures, headlines, the news
 * videos and the date of the newest version.
 */
(function (window, $) {
  'use strict';
  var top = window.top;

  var Prompt = window.PromptPage = {
    game: function () { return String(window.game || util.getQueryStringByName('game') || ''); },
    // "2024/5/1" -> "5.1"
    dateText: function (text) {
      var m = /^\s*(\d{4})[\/\-.](\d{1,2})[\/\-.](\d{1,2})/.exec(String(text || ''));
      return m ? Number(m[2]) + '.' + Number(m[3]) : '';
    },
    fill: function ($left, $content, facts) {
      facts = facts || {};
      $left.find('.slide-box').addClass('img-box').empty().append($content.find('.img-box').first().children());
      // The headlines' box takes the text box's class, as the pictures' box
      // the image box's: the carousel marks and cuts the headlines inside.
      util.remote.mark($left.find('.news-box')).addClass('text-box').empty().append($content.find('.text-box').first().children());
      var video = facts.mainVideo, preview = facts.preview;
      if (/^https?:\/\//.test(video || '')) $('.mute-video').attr('data-src', video).removeClass('hidden');
      if (/^https?:\/\//.test(preview || '')) $('.preview-video').attr('src', preview);
      var date = Prompt.dateText(facts.date);
      if (date) $('.text-gradient').text(date);
    },
    run: function ($left) {
      var runner = util.dom.news.initNews($left, { game: Prompt.game(), len: 64 });
      if (runner && top.MediaManager && top.MediaManager.isOff && top.MediaManager.isOff(2, 2)) runner.pause();
      Prompt.runner = runner;
      return runner;
    },
    // The main page's media switch: off pauses the pictures, on moves them on.
    setRunner: function (on) {
      if (!Prompt.runner) return;
      if (on) Prompt.runner.start(); else Prompt.runner.pause();
    }
  };
  window.setRunner = Prompt.setRunner;
  // The main page moves only the shown game's pictures: {msg: "setRunner", off}.
  window.addEventListener('message', function (e) {
    if (e.origin !== window.location.origin || !e.data || e.data.msg !== 'setRunner') return;
    Prompt.setRunner(!e.data.off);
  });

  $(function () {
    var game = Prompt.game();
    $('body').addClass(game).removeClass('beforeenter');
    $('.version-box').on('click', function () {
      if (top.uiEvents && top.uiEvents.bulletin) top.uiEvents.bulletin(null, game);
    });
    $('.mute-video').on('click', function () {
      var $v = $(this), url = $v.attr('data-src');
      if (!/^https?:\/\//.test(url || '')) return;
      $v.addClass('hidden');
      util.dom.playCG(url, { onhide: function () { $v.removeClass('hidden'); } });
    });
    $('.function-box a').each(function () {
      var href = $(this).attr('href');
      $(this).addClass('audio-btn');
      if (href && href !== '#') $(this).attr('data-gather', 'URI:' + href);
    });
    if (!window.cefQuery || !util.dom || !util.dom.news) return;
    var $left = $('.left-box');
    util.dom.news.load2($left, { game: game }).then(function ($content, facts) {
      $content.addClass('hidden');
      Prompt.fill($left, $content, facts);
      Prompt.run($left);
      Prompt.ready = true;
    }, function () { Prompt.ready = true; });
  });
})(window, jQuery);
