// The screen the road is seen on: an Xvfb server of the road's own when
// Debian's xvfb (and ImageMagick's import) is there, so every step's picture
// is a real grab of the launcher's window; otherwise the launcher runs
// offscreen and the page draws its own picture over the DevTools protocol.
'use strict';
const fs = require('fs');
const path = require('path');
const { spawn, spawnSync, execFile } = require('child_process');
const { waitFor } = require('../pages/kit/launcher');

const has = (tool) => spawnSync('which', [tool]).status === 0;
// A tool's output, or null when it fails or takes longer than 5 s (a grab
// of a window that goes away meanwhile can wait for ever).
const run = (cmd, args, env) => new Promise((resolve) => {
  execFile(cmd, args, { encoding: 'buffer', maxBuffer: 64 << 20, timeout: 5000, killSignal: 'SIGKILL',
                        env: env ? { ...process.env, ...env } : process.env },
    (err, stdout) => resolve(err ? null : stdout));
});

class Screen {
  // A screen of the size players have (1920 x 1080 unless given). The
  // developer tools window that test mode opens at the top-left would cover
  // the frame (1024 x 620, centred): it is unmapped before every picture.
  constructor(outDir, workDir, size) {
    this.outDir = outDir;
    this.workDir = workDir;
    this.width = (size && size.width) || 1920;
    this.height = (size && size.height) || 1080;
    this.display = null;
    this.why = null;
  }

  async start() {
    if (process.env.QM_E2E_SCREEN === 'offscreen') { this.why = 'QM_E2E_SCREEN=offscreen: offscreen, pictures drawn by the page'; return; }
    const missing = ['Xvfb', 'import', 'convert', 'xwininfo', 'xdotool'].filter((t) => !has(t));
    if (missing.length) { this.why = 'no ' + missing.join(', ') + ': offscreen, pictures drawn by the page'; return; }
    const file = path.join(this.workDir, 'display');
    const fd = fs.openSync(file, 'w');
    this.xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${this.width}x${this.height}x24`, '-nolisten', 'tcp'],
      { stdio: ['ignore', 'ignore', 'ignore', fd] });
    const num = await waitFor(async () => fs.readFileSync(file, 'utf8').trim() || null, 20000, 'the Xvfb display');
    fs.closeSync(fd);
    // The server answers a client before the launcher is started on it.
    await waitFor(async () => (await run('xwininfo', ['-display', ':' + num, '-root'])) !== null, 20000, 'the Xvfb display answering');
    this.display = ':' + num;
  }

  stop() { if (this.xvfb) this.xvfb.kill('SIGTERM'); this.xvfb = null; }

  // The environment a launcher gets on this screen.
  env() { return this.display ? { DISPLAY: this.display, QT_QPA_PLATFORM: 'xcb' } : {}; }

  // The top-level windows: [{ id, name, cls, w, h, x, y }] (cls: the window's class).
  async windows() {
    if (!this.display) return [];
    const out = await run('xwininfo', ['-display', this.display, '-root', '-children']);
    if (!out) return [];
    const list = [];
    for (const line of out.toString().split('\n')) {
      const m = /^\s*(0x[0-9a-f]+) (?:"(.*)"|\(has no name\)): \((?:"(.*)" "(.*)")?\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)/.exec(line);
      if (m) list.push({ id: m[1], name: m[2] || '', cls: m[4] || '', w: +m[5], h: +m[6], x: +m[7], y: +m[8] });
    }
    return list;
  }

  // The launcher's frame on the screen (its main window, class "Quill Marsh",
  // at its size once shown).
  async frame() {
    return (await this.windows()).find((x) => x.cls === 'Quill Marsh' && x.w === 1024 && x.h === 620) || null;
  }

  // Takes the developer tools windows off the screen (they stay open).
  async hideDevTools() {
    if (!this.display) return;
    for (const w of (await this.windows()).filter((x) => x.name === 'DevTools' && x.w > 10)) {
      await run('xdotool', ['windowunmap', '--sync', w.id], { DISPLAY: this.display });
    }
  }

  // The frame lies inside the screen, centred.
  async frameOnScreen() {
    const f = await this.frame();
    if (!f) return null;
    return { ...f, inside: f.x >= 0 && f.y >= 0 && f.x + f.w <= this.width && f.y + f.h <= this.height,
             centred: Math.abs(f.x - (this.width - f.w) / 2) <= 1 && Math.abs(f.y - (this.height - f.h) / 2) <= 1 };
  }

  // Saves one picture as <out>/<name>.png and answers its path. The page
  // first settles: layers faded in, two frames drawn. Under Xvfb the window
  // `area` (default the launcher's frame) is grabbed from the screen until
  // two grabs in a row agree and it is drawn (not one flat colour): the
  // screen shows the page some frames after the page changed. Bounded; a
  // picture that keeps moving (a progress bar) is taken as last grabbed.
  // Offscreen: the page's own picture.
  async shot(name, cdp, area, minColours) {
    const target = path.join(this.outDir, name + '.png');
    if (cdp) {
      await cdp.eval(`new Promise(function (resolve) {
        var end = Date.now() + 3000;
        (function wait() {
          var moving = [].some.call(document.querySelectorAll('iframe'), function (f) { var o = +getComputedStyle(f).opacity; return o > 0 && o < 1; });
          if (moving && Date.now() < end) return setTimeout(wait, 30);
          // Two frames drawn; a hidden window draws none, so a timer bounds it.
          setTimeout(function () { resolve(false); }, 2000);
          requestAnimationFrame(function () { requestAnimationFrame(function () { resolve(true); }); });
        })();
      })`, true).catch(() => {});
    }
    if (!this.display) {
      const r = await cdp.send('Page.captureScreenshot', { format: 'png' });
      fs.writeFileSync(target, Buffer.from(r.data, 'base64'));
      return target;
    }
    await this.hideDevTools();
    const full = path.join(this.workDir, 'screen.png');
    let last = null;
    await waitFor(async () => {
      const a = area || await this.frame();
      if (!a) return false;
      if (!(await run('import', ['-display', this.display, '-window', a.id, full]))) return false;
      const info = await run('convert', [full, '-format', '%[fx:standard_deviation] %k %#', 'info:']);
      if (!info) return false;
      const [sd, colours, signature] = info.toString().split(' ');
      const same = signature === last;
      last = signature;
      return same && +sd > 0.02 && +colours > (minColours || 50);
    }, area ? 3000 : 6000, 'the window drawn for ' + name).catch(() => {});
    if (fs.existsSync(full)) fs.renameSync(full, target);
    return target;
  }
}

module.exports = { Screen };
