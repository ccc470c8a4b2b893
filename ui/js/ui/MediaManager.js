/*
 * Background music, sounds and videos with a two-bit off switch: the store
 * key "vrb.disableMedia" holds video-off then audio-off ("00" default); the
 * session key of the same name is "1" while the window is inactive.
 */
(function (window, $) {
  'use strict';
  if (window.top !== window && window.top.MediaManager) {
    window.MediaManager = window.top.MediaManager;
    return;
  }
  var KEY = 'vrb.disableMedia';
  var bg = null, bgVolume = 0.6, lowered = 0, popVideo = false;
  var layersWithMedia = {};
  var blurTimer = null, focusTimer = null;

  function stored() {
    var v = util.config.get(KEY, '00');
    if (v === '1') return '11';
    if (v === '0' || !v) return '00';
    return (v + '00').slice(0, 2);
  }
  function inactive() { return util.session.get(KEY) === '1'; }

  // The engine sounds nothing before the player's first gesture on the page.
  // Until then no audio element is made (one would start the engine's audio
  // output, which a quiet page does not need): the music waits and starts
  // with the first gesture.
  var waitingBg = null, gestureArmed = false;
  var GESTURES = ['pointerdown', 'mousedown', 'keydown', 'touchstart'];
  function beforeGesture() {
    var u = window.navigator.userActivation;
    return !!u && !u.hasBeenActive;
  }
  function startWaiting() {
    if (!gestureArmed || beforeGesture()) return;
    gestureArmed = false;
    GESTURES.forEach(function (t) { window.removeEventListener(t, gestureSeen, true); });
    var src = waitingBg;
    waitingBg = null;
    if (src) MM.setBgMusic(src, { volume: bgVolume });
  }
  // The activation is given as the event is dispatched; the music starts
  // once the event is through.
  function gestureSeen() { window.setTimeout(startWaiting, 0); }
  function armGesture() {
    if (gestureArmed) return;
    gestureArmed = true;
    GESTURES.forEach(function (t) { window.addEventListener(t, gestureSeen, true); });
  }

  // Every layer that registered media of its own hears of a change.
  function tellLayers(off, mutable) {
    Object.keys(layersWithMedia).forEach(function (id) {
      var layer = window.LayerManager && LayerManager.find(id);
      if (layer) LayerManager.sendMsg(layer, 'setMediaOff', { off: !!off, mutable: !!mutable });
    });
  }

  function applyVolume() {
    if (!bg) return;
    bg.volume = popVideo ? 0 : (lowered > 0 ? Math.min(0.3, bgVolume) : bgVolume);
  }

  // The screens' looping videos cost the compositor and the media threads a
  // steady share of a core while they play: they play only while the window
  // can be seen (not hidden, minimised or in the tray; the engine marks the
  // document hidden then), is the active one (another window over it takes
  // the activation) and the player is at it (some input within IDLE_MS).
  var idle = false, lastInput = 0, idleTimer = null, idleDue = 0;
  var INPUTS = 'mousemove.media mousedown.media keydown.media wheel.media touchstart.media';
  function videosMayPlay() { return !idle && !document.hidden && !inactive() && !MM.isOff(1, 2); }
  function pauseVideos() { $('video.bg-video').each(function () { this.pause(); }); }
  function playVideos() {
    if (!videosMayPlay()) return;
    $('video.bg-video:visible').each(function () { var p = this.play(); if (p && p.catch) p.catch(function () {}); });
  }
  // One timer for the idle time, not one per input: when it comes early (an
  // input since), it waits for the rest.
  function watchIdle() {
    window.clearTimeout(idleTimer);
    var wait = Math.max(1000, lastInput + MM.IDLE_MS - Date.now());
    idleDue = Date.now() + wait;
    idleTimer = window.setTimeout(function () {
      idleTimer = null;
      if (lastInput + MM.IDLE_MS > Date.now()) { watchIdle(); return; }
      idle = true;
      pauseVideos();
    }, wait);
  }
  function onInput() {
    lastInput = Date.now();
    if (idle) {
      idle = false;
      playVideos();
    }
    if (!idleTimer || idleDue > lastInput + Math.max(1000, MM.IDLE_MS)) watchIdle();
  }

  var MM = {
    // No input for this long pauses the screens' videos until the next one.
    IDLE_MS: 5 * 60 * 1000,
    init: function () {
      MM.markBody();
      $(window).on('blur.media', function () {
        window.clearTimeout(focusTimer);
        blurTimer = window.setTimeout(function () { MM.setOff(true, 0, true); }, 250);
      }).on('focus.media', function () {
        window.clearTimeout(blurTimer);
        focusTimer = window.setTimeout(function () { MM.setOff(false, 0, true); }, 150);
      });
      // The window's own activation, told by the launcher: the page's focus
      // events do not come when the window is minimised or put in the tray.
      $(window).on('cb_MSG_CB_DEACTIVATE_WIN.media', function () {
        window.clearTimeout(focusTimer);
        MM.setOff(true, 0, true);
      }).on('cb_MSG_CB_ACTIVATE_WIN.media', function () {
        window.clearTimeout(blurTimer);
        MM.setOff(false, 0, true);
      });
      $(document).on('visibilitychange.media', function () {
        if (document.hidden) pauseVideos(); else playVideos();
      });
      $(window).on(INPUTS, onInput);
      lastInput = Date.now();
      watchIdle();
    },
    markBody: function () {
      var s = stored();
      $(document.body).toggleClass('vrb-media-off', s === '11').toggleClass('vrb-video-off', s === '10');
    },
    // scope 1 the stored switch, 2 the inactive window, other either; type 0 all, 1 audio, 2 video.
    isOff: function (scope, type) {
      var s = stored();
      var sw = type === 1 ? s.charAt(1) === '1' : type === 2 ? s.charAt(0) === '1' : s === '11';
      if (scope === 1) return sw;
      if (scope === 2) return inactive();
      return sw || inactive();
    },
    // mutable: the window's activation (off while it is inactive), which
    // leaves the stored switch as it is; otherwise the stored switch of the
    // given kind. Either way the layers with media of their own are told.
    setOff: function (off, type, mutable) {
      if (mutable) {
        if (off) util.session.set(KEY, '1'); else util.session.remove(KEY);
        $(document.body).toggleClass('vrb-blur', !!off);
        tellLayers(off, true);
        if (off) MM.pauseAll(); else MM.resumeAll();
        return;
      }
      var s = stored().split('');
      if (!type || type === 2) s[0] = off ? '1' : '0';
      if (!type || type === 1) s[1] = off ? '1' : '0';
      util.config.set(KEY, s.join(''));
      MM.markBody();
      if (window.Gather) Gather.addOne('mediaSwitch=' + (off ? 'off' : 'on'));
      tellLayers(off, false);
      if (MM.isOff(1, 1)) MM.pauseAll(); else MM.resumeAll();
    },
    // The switch button: all media on or off (stored, recorded, and told to
    // the page statistics and to every layer with media of its own).
    initSwitch: function ($switch) {
      var mark = function (off) { $switch.toggleClass('off', off).attr('title', (off ? '开启' : '关闭') + '声音与动画'); };
      mark(MM.isOff(1, 0));
      $switch.off('click.media').on('click.media', function () {
        var off = !MM.isOff(1, 0);
        MM.setOff(off, 0);
        mark(off);
        if (util.dom && util.dom.outer && util.dom.outer.onchange) util.dom.outer.onchange('media');
      });
      return $switch;
    },
    playAudio: function (src, option) {
      option = option || {};
      if (MM.isOff(0, 1) && !option.force) return null;
      if (beforeGesture()) return null;  // it could not sound yet
      var a = new Audio(src);
      a.volume = option.volume === undefined ? 1 : option.volume;
      a.loop = !!option.loop;
      if (option.bgVolumeDown) {
        lowered++;
        applyVolume();
        $(a).on('ended error', function () { lowered = Math.max(0, lowered - 1); applyVolume(); });
      }
      var p = a.play();
      if (p && p.catch) p.catch(function () { /* the engine refused autoplay: nothing to do */ });
      return a;
    },
    setBgMusic: function (src, option) {
      option = option || {};
      bgVolume = option.volume === undefined ? 0.6 : option.volume;
      if (bg && bg.getAttribute('src') === src) { applyVolume(); return bg; }
      if (beforeGesture()) {
        waitingBg = src;
        armGesture();
        return null;
      }
      waitingBg = null;
      if (bg) bg.pause();
      bg = new Audio(src);
      bg.loop = true;
      applyVolume();
      if (!MM.isOff(0, 1)) {
        var p = bg.play();
        if (p && p.catch) p.catch(function () {});
      }
      return bg;
    },
    getMedia: function (name) { return name === 'bgm' ? bg : null; },
    initVideos: function ($context, options) {
      $($context || document).find('video[data-src]').each(function () {
        var v = this;
        if (!v.getAttribute('src')) v.setAttribute('src', v.getAttribute('data-src'));
        v.muted = true;
        v.loop = true;
        if (videosMayPlay()) { var p = v.play(); if (p && p.catch) p.catch(function () {}); }
      });
    },
    playVideo: function (src, option) {
      option = option || {};
      var $v = $('<video class="pop-video"></video>').attr('src', src);
      popVideo = true;
      applyVolume();
      $v.on('ended error', function () { popVideo = false; applyVolume(); $v.remove(); if (option.onend) option.onend(); });
      (option.wrap ? $(option.wrap) : $(document.body)).append($v);
      var p = $v[0].play();
      if (p && p.catch) p.catch(function () { $v.trigger('ended'); });
      return $v;
    },
    switchBGV: function (game, last) {
      if (last) $('#screen-' + last + ' video.bg-video').each(function () { this.pause(); });
      $('#screen-' + game + ' video.bg-video').each(function () {
        // A screen's video loads the first time its screen shows.
        if (!this.getAttribute('src') && this.getAttribute('data-src')) { this.muted = true; this.setAttribute('src', this.getAttribute('data-src')); }
        if (videosMayPlay()) { var p = this.play(); if (p && p.catch) p.catch(function () {}); }
      });
    },
    onPopVideo: function (args) { popVideo = !!args; applyVolume(); },
    addMediaLayer: function (id) { layersWithMedia[id] = 1; },
    rmvMediaLayer: function (id) { delete layersWithMedia[id]; },
    pauseAll: function () {
      if (bg) bg.pause();
      $('video.bg-video').each(function () { this.pause(); });
    },
    resumeAll: function () {
      // A gesture in a layer's frame activates this page too, unseen here.
      if (waitingBg && !beforeGesture()) startWaiting();
      if (bg && !MM.isOff(0, 1)) { var p = bg.play(); if (p && p.catch) p.catch(function () {}); }
      playVideos();
    }
  };
  window.MediaManager = MM;
})(window, window.jQuery);
