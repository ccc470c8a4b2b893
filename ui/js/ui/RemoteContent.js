/*
 * The one allow-list of remote content (`util.remote`) and the cleaning of
 * outside HTML (`util.sanitize`), on the page object `util` (Utility.js).
 */
(function (window) {
  'use strict';
  var util = window.util = window.util || {};
  var $ = window.jQuery;

  // Everything the publisher's servers send as markup or style (news
  // fragments, notices, messages, patch lists, the remote main page) passes
  // this one allow-list before any of it reaches a page:
  // - markup is parsed inertly and only the elements and attributes below
  //   are kept: no data-* (the pages' own handlers bind data attributes), no
  //   id or name, no inline style, no forms, frames, image maps or media
  //   besides pictures; links only http(s) (the outside-address rule of the
  //   page services), pictures only from the service hosts the launcher
  //   routes itself (any other name would be looked up and fetched);
  // - style sheets are read by the engine's own parser and only style rules
  //   (also inside @media and @supports) survive, each selector placed under
  //   the element the sheet is for, each declaration without custom
  //   properties and with only known functions, url()s on the service hosts.
  // Inserted remote content sits inside an element marked "data-remote";
  // the pages' delegated handlers ignore events from inside it
  // (`util.remote.inside`).
  var remote = util.remote = (function () {
    var MEDIA_HOST = /^https:\/\/(www|cdn|fz)\.quill-marsh\.example(\/|$)/i;
    var TAGS = ['a', 'abbr', 'b', 'big', 'blockquote', 'br', 'caption', 'center', 'cite', 'code', 'col', 'colgroup',
                'dd', 'del', 'dfn', 'div', 'dl', 'dt', 'em', 'figcaption', 'figure', 'font', 'h1', 'h2', 'h3', 'h4',
                'h5', 'h6', 'hr', 'i', 'img', 'ins', 'kbd', 'li', 'mark', 'ol', 'p', 'pre', 'q', 's', 'small', 'span',
                'strike', 'strong', 'sub', 'sup', 'table', 'tbody', 'td', 'tfoot', 'th', 'thead', 'time', 'tr', 'tt',
                'u', 'ul'];
    var ATTRS = ['href', 'src', 'alt', 'title', 'class', 'width', 'height', 'colspan', 'rowspan', 'align', 'valign',
                 'dir', 'lang', 'start', 'reversed', 'scope', 'color', 'size'];
    // A link the system browser may open (http or https; "//" gets "http:").
    function link(href) {
      var a = $.trim(String(href === undefined || href === null ? '' : href));
      if (a.indexOf('//') === 0) a = 'http:' + a;
      return /^https?:\/\/[^\s\/"'<>\\][^\s"'<>\\]*$/i.test(a) && !/[\x00-\x1f]/.test(a) ? a : '';
    }
    // A picture the page may load: https on the service hosts only.
    function media(url) {
      url = link(url);
      return MEDIA_HOST.test(url) ? url : '';
    }
    var purifier = null;
    function purify() {
      if (purifier || !window.DOMPurify) return purifier;
      purifier = window.DOMPurify(window);      // an instance of our own: its hooks touch no one else's
      purifier.addHook('uponSanitizeAttribute', function (node, data) {
        if (data.attrName === 'href') {
          data.attrValue = node.nodeName === 'A' ? link(data.attrValue) : '';
          data.keepAttr = !!data.attrValue;
        } else if (data.attrName === 'src') {
          data.attrValue = node.nodeName === 'IMG' ? media(data.attrValue) : '';
          data.keepAttr = !!data.attrValue;
        }
        data.forceKeepAttr = undefined;
      });
      purifier.addHook('afterSanitizeAttributes', function (node) {
        // A picture whose source was refused is no picture at all.
        if (node.nodeName === 'IMG' && !node.getAttribute('src')) node.setAttribute('data-qm-drop', '');
      });
      return purifier;
    }
    var CONFIG = { ALLOWED_TAGS: TAGS, ALLOWED_ATTR: ATTRS, ALLOW_DATA_ATTR: false, ALLOW_ARIA_ATTR: false,
                   ALLOW_UNKNOWN_PROTOCOLS: false, ALLOW_SELF_CLOSE_IN_ATTR: false, SAFE_FOR_TEMPLATES: false,
                   WHOLE_DOCUMENT: false, RETURN_DOM_FRAGMENT: true, KEEP_CONTENT: true };
    // Remote markup -> a detached fragment of an inert document holding only
    // allowed markup. "<script" becomes "<template" first (the publisher's
    // pages always came so), and a template's content is dropped whole.
    function fragment(html) {
      html = String(html === undefined || html === null ? '' : html)
        .replace(/<script/gi, '<template').replace(/<\/script/gi, '</template');
      var p = purify(), frag;
      if (p) {
        frag = p.sanitize(html, CONFIG);
        [].forEach.call(frag.querySelectorAll('[data-qm-drop]'), function (n) { n.parentNode.removeChild(n); });
        return frag;
      }
      // Without the sanitiser only the text is kept.
      var doc = new window.DOMParser().parseFromString(html, 'text/html');
      frag = doc.createDocumentFragment();
      frag.appendChild(doc.createTextNode(doc.body ? doc.body.textContent : ''));
      return frag;
    }
    // The same as markup (for a page that cleans it again).
    function html(text) {
      var frag = fragment(text);
      var box = frag.ownerDocument.createElement('div');
      box.appendChild(frag);
      return box.innerHTML;
    }
    // An inert document of cleaned markup, to look things up in.
    function doc(text) {
      var d = new window.DOMParser().parseFromString('<!DOCTYPE html><body></body>', 'text/html');
      d.body.appendChild(d.importNode(fragment(text), true));
      return d;
    }
    // An inert document of the raw markup: for reading values only (never
    // inserted).
    function raw(text) { return new window.DOMParser().parseFromString(String(text || ''), 'text/html'); }
    // Marks a page element as the holder of remote content and returns it.
    function mark($box) { return $($box).attr('data-remote', ''); }
    function inside(el) { return !!(el && el.nodeType === 1 && el.closest && el.closest('[data-remote]')); }
    // Adds cleaned remote markup (text or a clean fragment) to a marked box.
    function put($box, content) {
      $box = mark($box);
      var frag = typeof content === 'string' ? fragment(content) : content;
      $box.append(document.importNode(frag, true));
      return $box;
    }

    // ---- style ----
    // Functions a kept value may use; anything else (var(), image-set(),
    // element(), paint(), attr() ...) drops the declaration.
    var FUNCS = ['url', 'rgb', 'rgba', 'hsl', 'hsla', 'hwb', 'calc', 'min', 'max', 'clamp', 'linear-gradient',
                 'radial-gradient', 'conic-gradient', 'repeating-linear-gradient', 'repeating-radial-gradient',
                 'repeating-conic-gradient', 'translate', 'translatex', 'translatey', 'translate3d', 'rotate',
                 'rotatex', 'rotatey', 'rotatez', 'rotate3d', 'scale', 'scalex', 'scaley', 'scale3d', 'skew', 'skewx',
                 'skewy', 'matrix', 'matrix3d', 'perspective', 'cubic-bezier', 'steps', 'blur', 'brightness',
                 'contrast', 'drop-shadow', 'grayscale', 'hue-rotate', 'invert', 'opacity', 'saturate', 'sepia',
                 'counter', 'counters', 'rect', 'inset', 'circle', 'ellipse', 'polygon'];
    function goodValue(value) {
      var re = /([a-z-]+)\(/gi, m;
      while ((m = re.exec(value))) if (FUNCS.indexOf(m[1].toLowerCase()) < 0) return false;
      // Every url() names a picture on the service hosts.
      var urls = /url\(\s*("(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|[^)]*)\s*\)/gi, u;
      while ((u = urls.exec(value))) {
        var a = u[1];
        if (/^["']/.test(a)) a = a.slice(1, -1).replace(/\\(.)/g, '$1');
        if (!media(a)) return false;
      }
      // A bare string outside url() could name a resource in some values.
      return value.replace(urls, '').indexOf('\\') < 0;
    }
    // The selectors of a list, split at the commas outside brackets and strings.
    function selectors(text) {
      var out = [], depth = 0, quote = '', start = 0;
      for (var i = 0; i < text.length; ++i) {
        var c = text.charAt(i);
        if (quote) { if (c === '\\') ++i; else if (c === quote) quote = ''; continue; }
        if (c === '\\') { ++i; continue; }
        if (c === '"' || c === "'") quote = c;
        else if (c === '(' || c === '[') ++depth;
        else if (c === ')' || c === ']') --depth;
        else if (c === ',' && depth === 0) { out.push(text.slice(start, i)); start = i + 1; }
      }
      out.push(text.slice(start));
      return out.map($.trim).filter(Boolean);
    }
    function styleRule(rule, scope) {
      var body = [];
      for (var i = 0; i < rule.style.length; ++i) {
        var name = rule.style[i];
        if (name.indexOf('--') === 0) continue;
        var value = rule.style.getPropertyValue(name);
        if (!goodValue(value)) continue;
        body.push(name + ':' + value + (rule.style.getPropertyPriority(name) ? ' !important' : ''));
      }
      if (!body.length) return '';
      var sel = selectors(rule.selectorText).map(function (s) { return scope + ' ' + s; }).join(', ');
      return sel + '{' + body.join(';') + '}';
    }
    // The kept rules of a list, each as text.
    function rules(list, scope) {
      var out = [];
      [].forEach.call(list, function (rule) {
        var t = '', inner;
        if (rule.type === 1) t = styleRule(rule, scope);                                     // style
        else if (rule.type === 4 && rule.media) {                                           // @media
          inner = rules(rule.cssRules, scope);
          if (inner.length) t = '@media ' + rule.media.mediaText + '{' + inner.join(' ') + '}';
        } else if (rule.type === 12 && rule.conditionText !== undefined) {                  // @supports
          inner = rules(rule.cssRules, scope);
          if (inner.length) t = '@supports ' + rule.conditionText + '{' + inner.join(' ') + '}';
        }
        // @import, @font-face, @keyframes, @property, @layer, @page ... are dropped:
        // they fetch, or reach beyond the element the sheet is for.
        if (t) out.push(t);
      });
      return out;
    }
    // A remote style sheet made safe for the element `scope` (a selector of
    // the page's own markup) and what it holds: the text of the kept rules.
    // Every kept rule is checked again by the engine; one it cannot read, or
    // one that is no longer under the scope, is dropped.
    function css(text, scope) {
      if (!scope || typeof window.CSSStyleSheet !== 'function') return '';
      var sheet = new window.CSSStyleSheet();
      try { sheet.replaceSync(String(text || '')); } catch (e) { return ''; }
      var kept = new window.CSSStyleSheet(), out = [];
      rules(sheet.cssRules, scope).forEach(function (r) {
        try { kept.insertRule(r, kept.cssRules.length); out.push(r); } catch (e) { /* dropped */ }
      });
      return out.join('\n');
    }
    return { link: link, media: media, fragment: fragment, html: html, doc: doc, raw: raw, mark: mark,
             inside: inside, put: put, css: css, MEDIA_HOST: MEDIA_HOST, TAGS: TAGS, ATTRS: ATTRS };
  })();
  // Outside HTML (notices, messages) goes through the allow-list above.
  util.sanitize = function (html) { return remote.html(html); };
})(window);
