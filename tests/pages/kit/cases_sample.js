// A page-test file in miniature for the kit's own test: three cases that
// write their names to the file given, one piece of steered state and one of
// the launcher's own writing, both held in this program's memory.
'use strict';
const fs = require('fs');
const { test } = require('./cases');

const out = process.argv[2];
const state = { steered: 'calm', written: 'first', open: 1 };
const note = (line) => fs.appendFileSync(out, line + '\n');

test.keep('the steered value', () => state.steered, (v) => { state.steered = v; });
test.keep('the written value', () => state.written, (v) => { state.written = v; }, { quiet: true });
// Closing what was open at the start leaves nothing behind.
test.keep('the open count', () => state.open, (v) => { state.open = v; }, { accept: (was, now) => now <= was });

test('one', async () => {
  note('one ' + state.steered + ' ' + state.written + ' ' + state.open);
  state.written = 'by one';
  state.open = 0;
});
test('two leaves its steering', async () => {
  note('two ' + state.steered + ' ' + state.written + ' ' + state.open);
  state.steered = 'stormy';
});
test('three puts its steering back', async (t) => {
  note('three ' + state.steered + ' ' + state.written + ' ' + state.open);
  state.steered = 'windy';
  t.after(() => { state.steered = 'calm'; note('three after'); });
});
