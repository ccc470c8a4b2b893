// Nothing the launcher's processes send leaves this machine. The real
// launcher (offscreen, test mode, the harness's environment as every page
// test has it) runs under strace with the main page on the services double
// and a name lookup through the scripts' own resolver; every connect, sendto
// and sendmsg of its process tree must name a loopback address.
//   node --experimental-websocket loopback_page_test.js <source dir> <launcher>
'use strict';
const { test } = require('../kit/cases');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { Root, startServices, addressesBeyondLoopback } = require('../kit/launcher');

const [source, launcher] = process.argv.slice(2);
const BASE = 'http://quill-marsh/ui/';

if (!fs.existsSync(launcher)) {
  test('launcher built', { skip: 'launcher not built' }, () => {});
  return;
}

test('every address the launcher and its children reach is on loopback', async () => {
  assert.strictEqual(spawnSync('strace', ['-V']).status, 0, 'strace (tools/setup.sh installs it)');
  const root = new Root(launcher);
  let services;
  try {
    services = await startServices(source, path.join(root.dir, 'services'));
    root.writeSettings('[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\n');
    const trace = path.join(root.dir, 'network.trace');
    root.traceNetwork(trace);
    const cdp = await root.start(['--url=' + BASE + 'html/main.html'],
      { QM_SERVICE_HOSTS: services.address, QM_SERVICE_CA_FILE: services.ca });
    await cdp.startupDone(120000, 'the main page ready');
    // A name no service routes, through the scripts' resolver (its server table).
    const answer = await cdp.eval(`new Promise(function (r) {
      util.$exec('util.ResolveIp', 0, ['www.example.com']).then(function () { r(['done'].concat([].slice.call(arguments))); },
        function (e) { r(['failed', String(e)]); }); })`, true);
    assert.strictEqual(answer[0], 'done', JSON.stringify(answer));
    await root.stop();
    const text = fs.readFileSync(trace, 'utf8');
    assert.deepStrictEqual(addressesBeyondLoopback(text), []);
    // The trace did see the launcher's traffic: the services double, and the
    // lookup sent to the closed resolver port.
    const port = services.address.split(':')[1];
    assert.match(text, new RegExp(`htons\\(${port}\\), sin_addr=inet_addr\\("127\\.0\\.0\\.1"\\)`));
    assert.match(text, /htons\(1\), sin_addr=inet_addr\("127\.0\.0\.1"\)/);
  } finally {
    if (root.child) await root.stop();
    if (services) services.child.kill('SIGTERM');
    root.remove();
  }
});
