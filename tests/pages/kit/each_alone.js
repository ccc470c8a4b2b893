// Runs every case of a page-test file alone, each in a launcher of its own,
// and names those that fail:
//   node tests/pages/kit/each_alone.js <file> <the file's arguments...>
// (the arguments as `ctest -N -V -R pages.<name>` shows them).
// QM_CASE_MATCH=<text> runs only the cases whose names hold the text.
'use strict';
const { spawnSync } = require('node:child_process');

const [file, ...args] = process.argv.slice(2);
if (!file) { process.stderr.write('usage: each_alone.js <file> <arguments...>\n'); process.exit(2); }
const node = [process.execPath, '--experimental-websocket', '--no-warnings', file, ...args];
const listed = spawnSync(node[0], node.slice(1), { env: { ...process.env, QM_CASES: 'list' }, encoding: 'utf8' });
if (listed.status !== 0) { process.stderr.write(listed.stderr); process.exit(1); }
const names = listed.stdout.split('\n').filter((n) => n && !n.startsWith('#') && n.includes(process.env.QM_CASE_MATCH || ''));
const failed = [];
for (const name of names) {
  const env = { ...process.env, QM_CASE: name };
  delete env.QM_CASES;
  const started = Date.now();
  const r = spawnSync(node[0], node.slice(1), { env, encoding: 'utf8', timeout: 900000 });
  const ok = r.status === 0;
  process.stdout.write((ok ? 'ok     ' : 'FAILED ') + Math.round((Date.now() - started) / 1000) + ' s  ' + name + '\n');
  if (!ok) { failed.push(name); process.stdout.write(r.stdout.split('\n').filter((l) => /not ok|Error|error|expected|actual/.test(l)).slice(0, 20).join('\n') + '\n'); }
}
process.stdout.write(`${names.length - failed.length} of ${names.length} cases passed alone\n`);
process.exit(failed.length ? 1 : 0);
