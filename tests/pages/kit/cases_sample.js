// A page-test file in miniature for the kit's own test: three cases that
// write their names to the file given, one piece of steered state and one of
// the launcher's own writing, both held in this program's memory.
'use strict';
const fs = require('fs');
const { test } = require('./cases');

const out = process.argv[2];
const state = { steered: 'calm', written: 'first' };
const note = (line) => fs.appendFileSync(out, line + '\n');

test.keep('the steered value', () => state.steered, (v) => { state.steered = v; });
test.keep('the written value', () => state.written, (v) => { state.written = v; }, { quiet: true });

test('one', async () => {
  note('one ' + state.steered + ' ' + state.written);
  state.written = 'by one';
});
test('two leaves its steering', async () => {
  note('two ' + state.steered + ' ' + state.written);
  state.steered = 'stormy';
});
test('three puts its steering back', async (t) => {
  note('three ' + state.steered + ' ' + state.written);
  state.steered = 'windy';
  t.after(() => { state.steered = 'calm'; note('three after'); });
});
