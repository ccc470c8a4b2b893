// Page start: time from navigation to the main page's ready mark in the real
// launcher (offscreen), median of 20 loads.
//   node --experimental-websocket page_start_bench.js <source dir> <launcher>
'use strict';
const path = require('path');
const { Root } = require(path.join(__dirname, '../../tests/pages/kit/launcher'));
const { debuggingPort, cpus } = require(path.join(__dirname, '../common/bench_host'));
const launcher = process.argv[3];

(async () => {
  const root = new Root(launcher);
  root.writeSettings('[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\n');
  const url = 'http://quill-marsh/ui/html/main.html';
  try {
    const cdp = await root.start(['--url=' + url], { QM_REMOTE_DEBUGGING_PORT: String(await debuggingPort()), QM_TEST_NO_DEVTOOLS: '1' });
    await cdp.send('Page.enable');
    await cdp.waitEval('!!window.mainReady', 60000);
    const times = [];
    for (let i = 0; i < 20; ++i) {
      await cdp.send('Page.navigate', { url: url + '?n=' + i });
      // performance.now() counts from this navigation's start.
      times.push(await cdp.waitEval(`location.search === '?n=${i}' && window.mainReady && window.mainReady.at`, 30000));
    }
    times.sort((a, b) => a - b);
    const median = (times[9] + times[10]) / 2;
    console.log(`page start (navigation to main ready), 20 loads, on cpus ${cpus()}: median ${median.toFixed(1)} ms, ` +
                `min ${times[0].toFixed(1)} ms, max ${times[19].toFixed(1)} ms (goal < 150 ms)`);
  } finally {
    await root.stop();
    root.remove();
  }
})().catch((e) => { console.error(e); process.exit(1); });
