/*
 * Page side of the bridge to the Lua workers: the `lua` object (call texts,
 * queries, the listening query) and `util.$exec`.
 *
 * A call runs on a worker as Lua source. Every page value becomes a Lua
 * literal that cannot end early: strings are written between long brackets
 * of a level they do not contain, or as escaped quoted strings when long
 * brackets would change them. Lua code passes only when the page marks it
 * with lua.code(text).
 */
(function (window) {
  'use strict';

  var lt = window.lt || {};

  function log(text, level) {
    if (window.console && window.console.log) window.console.log('[' + (level || 1) + '] ' + text);
  }

  // Lua code given on purpose (a callback), not data.
  function LuaCode(text) { this.text = String(text); }

  // A Lua string literal whose content is exactly text.
  function luaS(text) {
    text = String(text);
    // Long brackets drop a leading newline and turn CR into LF; such texts
    // are written as escaped quoted strings instead.
    if (!/[\r\x00]/.test(text) && text.charAt(0) !== '\n') {
      for (var level = 2; level < 16; ++level) {
        var eq = new Array(level + 1).join('=');
        if (text.indexOf(']' + eq + ']') < 0 && !endsWithCloser(text, eq))
          return '[' + eq + '[' + text + ']' + eq + ']';
      }
    }
    return '"' + text.replace(/[\\"\x00-\x1f\x7f]/g, function (c) {
      switch (c) {
        case '\\': return '\\\\';
        case '"': return '\\"';
        case '\n': return '\\n';
        case '\r': return '\\r';
        case '\t': return '\\t';
        default: return '\\' + ('00' + c.charCodeAt(0)).slice(-3);
      }
    }) + '"';
  }

  // A text ending in "]" + eq would join with the closing bracket.
  function endsWithCloser(text, eq) {
    var tail = ']' + eq;
    return text.length >= tail.length && text.slice(-tail.length) === tail;
  }

  function luaArg(value) {
    if (value === undefined || value === null) return 'nil';
    if (value instanceof LuaCode) return value.text;
    switch (typeof value) {
      case 'boolean':
        return value ? 'true' : 'false';
      case 'number':
        if (value !== value) return '(0/0)';
        if (value === Infinity) return '(1/0)';
        if (value === -Infinity) return '(-1/0)';
        return String(value);
      case 'string':
        return luaS(value);
      case 'object': {
        var parts = [];
        for (var key in value) {
          if (Object.prototype.hasOwnProperty.call(value, key))
            parts.push('[ ' + luaS(key) + ' ] = ' + luaArg(value[key]));
        }
        return '{' + parts.join(', ') + '}';
      }
      default:
        log("can't support type: " + typeof value, 2);
        return 'undefined';
    }
  }

  // A global or dotted function name.
  var FUNCTION_NAME = /^[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*$/;

  var lua = {
    MAIN_THREAD: lt.MAIN_THREAD !== undefined ? lt.MAIN_THREAD : 0,
    PATCH_THREAD: lt.PATCH_THREAD !== undefined ? lt.PATCH_THREAD : 1,
    EXEC_THREAD: lt.EXEC_THREAD !== undefined ? lt.EXEC_THREAD : 2,
    P2P_THREAD: lt.P2P_THREAD !== undefined ? lt.P2P_THREAD : 3,
    CALLBACK_THREAD: lt.CALLBACK_THREAD !== undefined ? lt.CALLBACK_THREAD : 4,
    GATHER_THREAD: lt.GATHER_THREAD !== undefined ? lt.GATHER_THREAD : 5,

    code: function (text) { return new LuaCode(text); },
    luaS: luaS,
    luaArg: luaArg,

    genLuaCall: function (fn) {
      if (!FUNCTION_NAME.test(String(fn))) throw new Error('not a function name: ' + fn);
      var text = 'local s, ret1, ret2, ret3 = stp.pcall(' + fn;
      for (var i = 1; i < arguments.length; ++i) text += ',' + luaArg(arguments[i]);
      text += ') ';
      text += ' JsCallback(JsonValue{msg = "MSG_' + fn + '_DONE", success = s, param1 = ret1, ' +
              'param2 = ret2, param3 = ret3}) ';
      return text;
    },

    runLuaCode: function (thread, code, onSuccess, onFailure) {
      return window.cefQuery({
        request: '--lua thread index:' + thread + '\n' + code,
        persistent: true,
        onSuccess: function (response) { if (onSuccess) onSuccess(response); },
        onFailure: function (code, message) {
          if (code === 0) return;
          log('onFailure called:' + message, 2);
          if (onFailure) onFailure(code, message);
        }
      });
    },

    startListening: function () {
      // This statement must not change by a single character: the browser
      // recognises the listening query by it.
      var source = ' StartListening ()';
      lua.runLuaCode(lua.CALLBACK_THREAD, source, function (text) {
        var event;
        try {
          event = JSON.parse(text);
        } catch (e) {
          log('JSON Error[' + text + ']', 2);
          log(String(e), 3);
          return;
        }
        if (event && typeof event.msg === 'string') $(window).trigger('cb_' + event.msg, event);
      });
    }
  };

  // The answer text of zq.GetPlayerInfo carries doubled escapes.
  function fixPlayerInfo(text) {
    var marker = 'dddddddddddd';
    text = text.replace('\\\\', marker);
    text = text.replace(/(?<=[^\\])\\(?=[^\\])/g, '');
    return text.split(marker).join('\\');
  }

  var util = window.util || {};

  util.$exec = function (cmd, thread, args, success, failure, timeout) {
    var deferred = $.Deferred();
    if (thread === undefined || thread === null) thread = lua.MAIN_THREAD;
    var done = 'MSG_' + cmd + '_DONE';
    var timer = null;
    var code;
    try {
      code = lua.genLuaCall.apply(null, [cmd].concat(args || []));
    } catch (e) {
      log('LuaCall Error[' + cmd + ']' + e.message, 2);
      deferred.reject(e);
      return deferred.promise();
    }
    if (timeout) {
      timer = window.setTimeout(function () {
        if (deferred.state() === 'pending') deferred.reject('timeout');
      }, timeout);
    }
    lua.runLuaCode(thread, code, function (text) {
      if (deferred.state() !== 'pending') return;
      var answer;
      try {
        answer = JSON.parse(cmd === 'zq.GetPlayerInfo' ? fixPlayerInfo(text) : text);
      } catch (e) {
        log(text, 1);
        log('LuaCall Error[' + cmd + ']' + e.message, 2);
        log(String(e), 3);
        if (timer) window.clearTimeout(timer);
        deferred.reject(e);
        return;
      }
      if (!answer || answer.msg !== done) return;
      var values = [answer.param1];
      if (answer.param2) {
        values.push(answer.param2);
        if (answer.param3) values.push(answer.param3);
      }
      if (timer) window.clearTimeout(timer);
      deferred.resolve.apply(deferred, values);
    }, function (code, message) {
      if (timer) window.clearTimeout(timer);
      if (deferred.state() === 'pending') deferred.reject(code, message);
    });
    if (success) deferred.done(success);
    if (failure) deferred.fail(failure);
    return deferred.promise();
  };

  // Sets a game home in every state that needs it (worker 4 never does).
  util.setGameHome = function (cmd, path, succ, fail) {
    var order = [lua.MAIN_THREAD, lua.EXEC_THREAD, lua.PATCH_THREAD, lua.P2P_THREAD, lua.GATHER_THREAD];
    var watched = [];
    for (var i = 0; i < order.length; ++i) {
      var call = util.$exec(cmd, order[i], [path]);
      if (order[i] === lua.MAIN_THREAD || order[i] === lua.EXEC_THREAD) watched.push(call);
    }
    $.when.apply($, watched).done(function () { if (succ) succ(); }).fail(function () { if (fail) fail(); });
  };

  window.lua = lua;
  window.util = util;
})(window);
