// Fixture of check_callers.py.
var Page = {
  shown: function () { return Page.helper(); },
  helper: function () { return call('mod', 'ByPage'); },
  unusedMethod: function () { return 1; },
  onnever: function () { return 2; }
};
Model.confirm('text', { buttons: ['ok', 'never'], onnever: Page.shown });
function strayFunction() { return "strayFunction is only named in this string"; }
window.chained = util.chained = function () { return 3; };
util.$exec('mod.Called', 0, []);
util.$exec('mod.NotThere', 0, []);
// util.$exec('mod.OnlyInACommentCall', 0, []);
