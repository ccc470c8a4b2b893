/*
 * The account module every page loads. The sign-in pages fill in the account
 * checks; this part holds the time-outs, the error texts' table and the
 * account a game start passes to the client.
 */
(function (window, $) {
  'use strict';
  if (window.top !== window && window.top.Auth) {
    window.Auth = window.top.Auth;
    return;
  }
  var Auth = {
    LOGIN_TIMEOUT: 20000,
    LOGIN_SLOW_TIMEOUT: 5000,
    AUTO_LOGIN_TIMEOUT: 20000,
    getValidUid: function (game, account) {
      account = account || util.config.getSignInAccount();
      if (!account || account === 'ANONYMOUS') return null;
      return account.split(':')[0];
    },
    // The account the client is started with: uid, a colon and the sealed
    // digest, or null to sign in inside the game.
    getLaunchAccount: function (game, server, account) {
      var d = $.Deferred();
      account = account || util.config.getSignInAccount();
      if (!account || account === 'ANONYMOUS' || account.indexOf(':') < 0) return d.resolve(null).promise();
      var uid = account.split(':')[0], digest = account.slice(uid.length + 1);
      if (!digest || !util.encryptString) return d.resolve(uid).promise();
      util.encryptString(digest).done(function (sealed) { d.resolve(uid + ':' + sealed); })
        .fail(function () { d.resolve(null); });
      return d.promise();
    },
    loginHook: function (game, account) { return $.Deferred().resolve(Auth.getValidUid(game, account)).promise(); },
    xqLoginHook: function (game, account) { return Auth.loginHook(game, account); },
    initPersonal: function () {}
  };
  window.Auth = Auth;
})(window, window.jQuery);
