// A page-test file's cases. A file registers its cases with `test` from here
// (in place of node:test's) and its start and end with `test.before` and
// `test.after`; the kit then runs them
//   - in the file's order (the default),
//   - in reverse (QM_CASES=reverse, or QM_CASES_REVERSE naming this file
//     among others, as "main_page_test.js,login_page_test.js"),
//   - one alone (QM_CASE=<the case's whole name>), or
//   - not at all, printing each case's name on a line (QM_CASES=list).
// Cases that only make sense in order are one case with steps (t.test).
//
// What the file hands to `test.keep` (the page store, the settings files,
// the doubles' steering, the open layers) is read before the first case as
// the baseline, and read again after every case once the case's own t.after
// steps have run: what differs is put back, so no case runs on what another
// left behind. A keeper of state the cases steer themselves (the doubles,
// the open layers) fails the case that left its state changed; the state the
// launcher writes as it goes (its page store, its settings files) is put
// back and named in the case's diagnostics.
'use strict';
const nodeTest = require('node:test');
const util = require('node:util');

const path = require('node:path');

const FILE = require.main ? path.basename(require.main.filename) : '';
const REVERSED = (process.env.QM_CASES_REVERSE || '').split(',').map((s) => s.trim()).includes(FILE);
const ORDER = process.env.QM_CASES || (REVERSED ? 'reverse' : '');
const ALONE = process.env.QM_CASE || '';
if (ORDER && !['reverse', 'list', 'forward'].includes(ORDER)) throw new Error('QM_CASES: forward, reverse or list, not ' + ORDER);

const cases = [];
const keepers = [];
let baseline = null;
let scheduled = false;

// Every case's name is its own: running one alone names it.
function test(name, opt, fn) {
  if (typeof opt === 'function') { fn = opt; opt = {}; }
  if (cases.some((c) => c.name === name)) throw new Error('two cases named ' + JSON.stringify(name));
  cases.push({ name, opt: opt || {}, fn });
  if (!scheduled) { scheduled = true; setImmediate(register); }
}
test.before = (fn) => { if (ORDER !== 'list') nodeTest.before(fn); };
test.after = (fn) => { if (ORDER !== 'list') nodeTest.after(fn); };

// A piece of state the cases share: read() gives a value that compares as
// JSON; restore(value) puts a value read before back; opt.quiet: the
// launcher's own writing, put back without failing the case. Keepers are read
// in the order given and put back in the reverse order. opt.accept(was, now):
// a change that leaves nothing behind (a dialog of the start closed by a
// case) becomes the baseline.
test.keep = (name, read, restore, opt) => {
  keepers.push({ name, read, restore, quiet: !!(opt && opt.quiet), accept: (opt && opt.accept) || null });
};

async function readAll() {
  const out = {};
  for (const k of keepers) out[k.name] = JSON.stringify(await k.read());
  return out;
}

// The keepers' differences from the baseline, put back; what differed, as
// "keeper: path: now (was before)" lines.
async function putBack() {
  const now = await readAll();
  for (const k of keepers) {
    if (k.accept && now[k.name] !== baseline[k.name] && k.accept(JSON.parse(baseline[k.name]), JSON.parse(now[k.name]))) baseline[k.name] = now[k.name];
  }
  const left = keepers.filter((k) => now[k.name] !== baseline[k.name]);
  for (const k of left.slice().reverse()) await k.restore(JSON.parse(baseline[k.name]));
  const lines = (k) => differences(JSON.parse(baseline[k.name]), JSON.parse(now[k.name]), '').slice(0, 12)
    .map((d) => k.name + ': ' + d);
  return { left: left.filter((k) => !k.quiet).flatMap(lines), written: left.filter((k) => k.quiet).flatMap(lines) };
}

// Where two JSON values differ: one line per differing path.
function differences(was, now, at) {
  const isObject = (v) => v !== null && typeof v === 'object';
  if (isObject(was) && isObject(now) && Array.isArray(was) === Array.isArray(now)) {
    const keys = [...new Set([...Object.keys(was), ...Object.keys(now)])];
    return keys.flatMap((k) => differences(was[k], now[k], at + '/' + k));
  }
  if (JSON.stringify(was) === JSON.stringify(now)) return [];
  return [(at || '/') + ': ' + short(now) + ' (was ' + short(was) + ')'];
}

function short(v) {
  if (v === undefined) return 'nothing';
  const text = JSON.stringify(v);
  return text.length > 160 ? text.slice(0, 160) + '…' : text;
}

// The case's context with its own t.after steps, run before the state is
// compared (node:test would run them after the case's function returns,
// which is after the comparison).
function context(t, afters) {
  return {
    name: t.name,
    signal: t.signal,
    after: (fn) => { afters.push(fn); },
    skip: (why) => t.skip(why),
    todo: (why) => t.todo(why),
    diagnostic: (text) => t.diagnostic(text),
    test: (...a) => t.test(...a),
    mock: t.mock
  };
}

function run(c) {
  return async (t) => {
    if (keepers.length && !baseline) baseline = await readAll();
    const afters = [];
    let failure = null;
    try {
      await c.fn(context(t, afters));
    } catch (e) { failure = e; }
    for (const fn of afters.reverse()) {
      try { await fn(); } catch (e) { if (!failure) failure = e; }
    }
    if (keepers.length) {
      let left = [];
      try {
        const back = await putBack();
        left = back.left;
        for (const line of back.written) t.diagnostic('put back: ' + line);
      } catch (e) { if (!failure) failure = e; }
      if (left.length && !failure) failure = new Error('the case left state behind:\n  ' + left.join('\n  '));
    }
    if (failure) throw failure;
  };
}

function register() {
  let list = cases.slice();
  if (ORDER === 'list') { for (const c of list) process.stdout.write(c.name + '\n'); return; }
  if (ALONE) {
    list = list.filter((c) => c.name === ALONE);
    if (!list.length) throw new Error('no case named ' + util.inspect(ALONE));
  }
  if (ORDER === 'reverse') { list.reverse(); process.stdout.write('# ' + FILE + ': the cases in reverse order\n'); }
  for (const c of list) nodeTest(c.name, c.opt, run(c));
}

module.exports = { test };
