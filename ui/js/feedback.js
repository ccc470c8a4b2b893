/*
 * Feedback: a tab for the launcher (the form) and one link per installed
 * game to its feedback page. One picture goes to object storage first (a
 * signed request for the upload prefix, then the uploader); the form is
 * posted with the signed-in user id only, never the password digest.
 */
(function (window, $) {
  'use strict';
  var top = window.top;
  var MAX_PICTURE = 5 * 1024 * 1024;
  var TIMEOUT = 30000;
  // The signing key the feedback service shares; the setting "FeedbackSignKey"
  // replaces it. It is never written to a log.
  var SIGN_KEY_DEFAULT = '6b1d3f5a7c9e0b2d4f6a8c0e1b3d5f7a';
  var FAIL_TEXT = '图片上传失败，请稍后重试。';

  function gather(text, detail) { if (top.Gather) top.Gather.addOne(text, detail); }

  function base() {
    var list = (window.API_LIST || top.API_LIST).uploadImg;
    return list[(window.DUMP_FE_LOG || top.DUMP_FE_LOG) ? 1 : 0];
  }

  function nonce() {
    var letters = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ', out = '';
    var bytes = new Uint8Array(6);
    window.crypto.getRandomValues(bytes);
    for (var i = 0; i < 6; ++i) out += letters.charAt(bytes[i] % letters.length);
    return out;
  }

  var FB = window.Feedback = {
    key: SIGN_KEY_DEFAULT,
    picture: '',          // the uploaded picture's address
    uploading: false,
    noted: {},

    // The user id of the signed-in account ("ANONYMOUS" without one).
    userId: function () {
      var account = String(util.config.getSignInAccount() || '');
      var uid = account.split(':')[0];
      return uid || 'ANONYMOUS';
    },

    signed: function () {
      var ts = Math.floor(Date.now() / 1000) * 1000, n = nonce();
      return { project: 'ku', timestamp: ts, nonce: n, sign: window.md5(String(ts) + n + FB.key) };
    },

    // Tabs: the launcher's form and the installed games' feedback pages.
    initTabs: function () {
      var map = window.VRB_GAME_MAP || {}, installed = top.Game ? top.Game.getInstalled() : [], names = {};
      var current = top.Game ? top.Game.getCurrent() : '';
      var $tabs = $('.fb-tabs').empty();
      $('<button class="btn btn-secondary fb-tab selected" data-tab="vrb"></button>').text('VRB游戏平台').appendTo($tabs);
      var games = Object.keys(map).filter(function (code) {
        var info = map[code];
        if (!info.feedback || installed.indexOf(code) < 0) return false;
        if (current === 'kudno' ? code !== 'kudno' : false) return false;
        // Editions of one game (the mini client beside the full one) share a tab.
        var name = info.fullName || info.name;
        if (names[name]) return false;
        names[name] = true;
        return true;
      });
      games.forEach(function (code) {
        var info = map[code];
        $('<a class="btn btn-secondary fb-tab"></a>').attr('data-tab', code).attr('href', info.feedback)
          .text(info.fullName || info.name).appendTo($tabs);
      });
      $(document.body).toggleClass('narrow', games.length < 2);
      var query = util.getQueryStringByName('game');
      var at = games.indexOf(query) + 1;
      if (at > 2) $('.fb-tabs-wrap').scrollLeft(139 * (at - 2));
    },

    fail: function (text) {
      FB.uploading = false;
      $('.fb-preview').removeClass('loading');
      $('.fb-status').text(text || FAIL_TEXT);
      gather('sendPictureFail=1', 'BAD_RESPONSE');
    },

    // A chosen or pasted picture: checked, then uploaded.
    takePicture: function (file) {
      if (!file) return;
      var type = String(file.type || '').toLowerCase();
      if (type !== 'image/jpeg' && type !== 'image/png') return FB.fail('请上传图片。');
      if (file.size > MAX_PICTURE) return FB.fail('请上传小于5M的图片。');
      FB.upload(file);
    },

    upload: function (file) {
      FB.uploading = true;
      $('.fb-status').text('');
      $('.fb-preview').addClass('loading');
      $.ajax({ url: base() + 'upload/filename/prefix', type: 'GET', dataType: 'text', timeout: TIMEOUT, data: FB.signed() })
        .done(function (text) {
          var answer;
          try { answer = JSON.parse(text); } catch (e) { return FB.fail(); }
          var put = answer && answer.data && answer.data.put;
          if (!put || !put.Bucket || !put.Object || !answer.data.sign || !answer.data.prefix) return FB.fail();
          if (!window.Uploader) return FB.fail();
          var done = false;
          var up;
          try {
            up = new window.Uploader({ fileInputID: 'fileInput', onProgress: function () { /* the preview shows loading */ },
                                      onError: function () { if (!done) { done = true; FB.fail(); } } });
            up.addFile(file, function () {
              up.upload({ bucketName: put.Bucket, objectName: put.Object, token: 'UPLOAD ' + answer.data.sign,
                          trunkSize: 128 * 1024 }, function () {
                if (done) return;
                done = true;
                FB.uploading = false;
                FB.picture = answer.data.prefix + '/' + put.Object;
                var $img = $('<img alt="">').attr('src', URL.createObjectURL(file));
                $('.fb-preview').removeClass('loading').empty().append($img);
              });
            });
          } catch (e) {
            if (!done) { done = true; FB.fail(); }
          }
        }).fail(function () { FB.fail(); });
    },

    note: function ($field, text) {
      if (FB.noted[text]) return;
      FB.noted[text] = true;
      $('<span class="field-error"></span>').text(text).appendTo($field.closest('.field').children('span').first());
    },

    submit: function () {
      var title = $.trim($('#fb-title').val()), desc = $.trim($('#fb-desc').val());
      if (!title) FB.note($('#fb-title'), '亲，请先输入标题！');
      if (!desc) FB.note($('#fb-desc'), '亲，请输入问题描述，以方便我们技术处理！');
      if (!title || !desc) return;
      var $b = $('#fb-submit').prop('disabled', true);
      var uid = FB.userId();
      $.ajax({ url: base() + 'submit', type: 'POST', dataType: 'text', timeout: TIMEOUT, traditional: true,
               data: { project: 'ku', title: title, description: desc, pics: FB.picture ? [FB.picture] : '',
                       contact: $.trim($('#fb-contact').val()), account: uid === 'ANONYMOUS' ? '' : uid } })
        .then(function (text) {
          var answer = null;
          try { answer = JSON.parse(text); } catch (e) { /* not an answer */ }
          return answer && Number(answer.code) === 0 ? answer : $.Deferred().reject().promise();
        }).done(function () {
          if (top.Model) top.Model.tip('感谢您的反馈！您的支持是我们进步的最大动力！');
          gather('sendFeedback=' + uid, title);
          top.LayerManager.hide(window.location.href);
        }).fail(function () {
          $b.prop('disabled', false);
          $('.fb-status').text('提交失败，请稍后重试。');
          gather('sendFeedbackFail=1', desc.slice(0, 50));
        });
    },

    init: function () {
      FB.initTabs();
      util.getSetting('FeedbackSignKey').done(function (key) {
        if (typeof key === 'string' && /^[0-9a-f]{32}$/i.test(key)) FB.key = key;
      }).always(function () { FB.ready = true; });
      $(document).on('click', '.fb-tab[href]', function (e) {
        e.preventDefault();
        var href = String($(this).attr('href'));
        if (/^https?:\/\//i.test(href)) util.shellExecute('open', href, '', '');
      });
      $('#fileInput').on('change', function () {
        var f = this.files && this.files[0];
        this.value = '';
        FB.takePicture(f);
      });
      $(document).on('paste', function (e) {
        if (!$('.fb-form').is(':visible')) return;
        var items = (e.originalEvent.clipboardData || {}).items || [];
        for (var i = 0; i < items.length; ++i) {
          if (/^image\//.test(items[i].type)) {
            var blob = items[i].getAsFile();
            if (blob) { $('.fb-preview').addClass('loading'); FB.takePicture(new Blob([blob], { type: items[i].type })); }
            return;
          }
        }
      });
      $('#fb-submit').on('click', function () { if (!$(this).prop('disabled')) FB.submit(); });
      // A click outside the box shakes its close button.
      $(document.body).on('click', function (e) {
        if ($(e.target).closest('.vrb-wrap').length) return;
        var $c = $('.layer-bar .layer-close').removeClass('shake');
        void $c[0].offsetWidth;
        $c.addClass('shake');
      });
    }
  };

  $(function () { if (window.cefQuery) FB.init(); });
})(window, window.jQuery);
