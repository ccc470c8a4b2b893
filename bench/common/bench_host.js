// What the launcher benches need of the machine they run on: a debugging
// port that nothing else takes meanwhile, and the processors they run on.
//
// A port the kernel hands out for bind(0) comes from the ephemeral range, the
// same range every outgoing connection on the machine draws its local port
// from; on a busy machine one of them may take it between the probe and the
// launcher's own bind. The benches take theirs from a range below it
// (QM_BENCH_PORTS=first-last, default 29100-29899), starting at a place that
// differs between processes, each checked free by listening on it.
'use strict';
const fs = require('fs');
const net = require('net');

function portRange() {
  const m = /^(\d+)-(\d+)$/.exec(process.env.QM_BENCH_PORTS || '');
  if (m && Number(m[1]) > 0 && Number(m[2]) >= Number(m[1]) && Number(m[2]) < 65536) return [Number(m[1]), Number(m[2])];
  return [29100, 29899];
}

function listensFree(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen({ port, host: '127.0.0.1', exclusive: true }, () => s.close(() => resolve(true)));
  });
}

let nextOffset = null;

// A port of the range on 127.0.0.1 that nothing listens on now; the next
// call goes on from the one after it.
async function debuggingPort() {
  const [first, last] = portRange();
  const size = last - first + 1;
  if (nextOffset === null) nextOffset = (process.pid * 7919 + Date.now()) % size;
  for (let i = 0; i < size; ++i) {
    const port = first + (nextOffset + i) % size;
    if (await listensFree(port)) {
      nextOffset = (nextOffset + i + 1) % size;
      return port;
    }
  }
  throw new Error(`no free port in ${first}-${last} (QM_BENCH_PORTS)`);
}

// The processors this process may run on, as the kernel lists them ("0,1").
function cpus() {
  try {
    const m = /^Cpus_allowed_list:\s*(\S+)/m.exec(fs.readFileSync('/proc/self/status', 'utf8'));
    if (m) return m[1];
  } catch (e) { /* not Linux */ }
  return 'any';
}

// A process and all its descendants (pids), read from /proc.
function tree(pid) {
  const out = [pid];
  for (let i = 0; i < out.length; ++i) {
    let tasks = [];
    try { tasks = fs.readdirSync(`/proc/${out[i]}/task`); } catch (e) { continue; }
    for (const t of tasks) {
      let text = '';
      try { text = fs.readFileSync(`/proc/${out[i]}/task/${t}/children`, 'utf8'); } catch (e) { continue; }
      for (const c of text.split(/\s+/)) if (c) out.push(Number(c));
    }
  }
  return out;
}

module.exports = { debuggingPort, cpus, tree };
