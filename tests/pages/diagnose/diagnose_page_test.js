// The network diagnosis page as a layer over the main page in the real
// launcher (offscreen, test mode). The launcher's setting.ini points the
// services at the double and the adaptor list ("NetAdaptors") at loopback:
// gateway 127.0.0.1 (pinged for real) and a fake DNS server on
// 127.0.0.61/62 (asked for real). The double serves the game's server list;
// one server is the double's own port (open), one a closed port.
//   node --experimental-websocket diagnose_page_test.js <source dir> <launcher>
'use strict';
const { test } = require('../kit/cases');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const readline = require('readline');
const { spawn } = require('child_process');
const { Root, startServices, serviceControl, keepLauncherState } = require('../kit/launcher');

const [source, launcher] = process.argv.slice(2);
const MAIN = 'http://quill-marsh/ui/html/main.html';
const LAYER = '../html/diagnose.html?game=ku';

if (!fs.existsSync(launcher)) {
  test('launcher built', { skip: 'launcher not built' }, () => {});
  return;
}

const root = new Root(launcher);
let services, dns, dnsServers = {}, cdp;

const control = (method, route, body) => serviceControl(services, method, route, body);
keepLauncherState(test, root, { cdp: () => cdp, services: () => services });

// The fake DNS servers: 127.0.0.61 answers, 127.0.0.62 says NXDOMAIN.
function startFakeDns(log) {
  const python = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';
  return new Promise((resolve, reject) => {
    const child = spawn(python, [path.join(source, 'tests/services/fake_dns.py'), '--log', log,
      '127.0.0.61=answer', '127.0.0.62=nxdomain'], { stdio: ['ignore', 'pipe', 'inherit'] });
    const timer = setTimeout(() => reject(new Error('fake DNS did not start')), 30000);
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const m = /^([\d.]+)=(.*)$/.exec(line);
      if (m) dnsServers[m[1]] = m[2];
      if (line === 'ready') { clearTimeout(timer); resolve(child); }
    });
    child.on('exit', () => reject(new Error('fake DNS exited')));
  });
}

function settings(dnsServer) {
  root.writeSettings('[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\n' +
    `ServiceHosts=${services.address}\r\nServiceCAFile=${services.ca}\r\n` +
    `NetAdaptors=ip=127.0.0.1 gateway=127.0.0.1 dns=${dnsServer}\r\n`);
}

const FRAME = "Array.prototype.find.call(document.querySelectorAll('iframe'), function (f) { return /diagnose\\.html/.test(f.src); })";
const W = `(${FRAME}).contentWindow`;
const view = () => cdp.eval(`(function () { var $ = ${W}.jQuery;
  return { brief: $('#brief').text(), red: $('#brief').hasClass('RED'), busy: $('#start').hasClass('disabled'),
    groups: $('#group option').map(function () { return this.value; }).get(),
    servers: $('#server option').map(function () { return [[this.value, this.textContent]]; }).get(),
    sections: $('#info dl').map(function () {
      return [[$(this).children('dt').text(), $(this).children('dd').map(function () {
        return [[this.className || 'ok', $(this).clone().children('a').remove().end().text(), $(this).children('a').attr('target') || '']];
      }).get()]];
    }).get() }; })()`);
// The layer of a case, closed again when the case ends (by its close
// button, unless the case closed it itself).
async function openLayer(t, layer = LAYER) {
  t.after(() => closeLayer(layer));
  await cdp.eval(`LayerManager.show(${JSON.stringify(layer)}); true`);
  await cdp.waitEval(`(function () { var f = ${FRAME}; return !!(f && f.contentWindow.jQuery && f.contentWindow.jQuery('#group').data('initialized')); })()`,
    60000, 'the diagnosis page with its servers');
}
async function closeLayer(layer) {
  if (!(await cdp.eval(`LayerManager.checkExist(${JSON.stringify(layer)})`))) return;
  await cdp.eval(`(function () { var f = ${FRAME}; if (f && f.contentWindow.jQuery) f.contentWindow.jQuery('#close-win').click();
    else LayerManager.hide(${JSON.stringify(layer)}); return true; })()`);
  await cdp.waitEval(`!(${FRAME}) && !LayerManager.checkExist(${JSON.stringify(layer)})`, 30000, 'the layer closed');
}
async function runCheck(server) {
  await cdp.eval(`(function () { var $ = ${W}.jQuery; $('#group').val(${JSON.stringify(server[0])}).trigger('change');
    $('#server').val(${JSON.stringify(server[1])}); $('#start').click(); return true; })()`);
  await cdp.waitEval(`(function () { var $ = ${W}.jQuery; return /^检测完毕/.test($('#brief').text()) && !$('#start').hasClass('disabled'); })()`,
    90000, 'the verdict');
  return view();
}

test.before(async () => {
  services = await startServices(source, path.join(root.dir, 'services'));
  dns = await startFakeDns(path.join(root.dir, 'dns.log'));
  const port = services.address.split(':')[1];
  await control('POST', '/_put', { kind: 'cdn', path: '/wcx/vrblist.txt', text: [
    `0;0;0;0;0;127.0.0.1:${port};1;晨光【荐】;电信一区;1001`,
    '0;0;0;0;0;127.0.0.1:1;1;暮色;电信一区;1002',
    `0;0;0;0;0;127.0.0.1:${port};1;远山;网通一区;2001`,
    'a line that is no server'].join('\r\n') + '\r\n' });
  settings(dnsServers['127.0.0.61']);
  cdp = await root.start(['--url=' + MAIN]);
  await cdp.send('Runtime.enable');
  await cdp.startupDone(60000, 'the main page ready');
});
test.after(async () => {
  if (root.child) await root.stop();
  if (services) services.child.kill('SIGTERM');
  if (dns) dns.kill('SIGTERM');
  root.remove();
});

test('opens as a layer with the game\'s servers by group; a sound network and an open port: result normal', async (t) => {
  await openLayer(t);
  let v = await view();
  assert.deepStrictEqual(v.groups, ['电信一区', '网通一区']);
  const port = services.address.split(':')[1];
  assert.deepStrictEqual(v.servers, [[`127.0.0.1:${port}`, '晨光'], ['127.0.0.1:1', '暮色']]);
  assert.strictEqual(await cdp.eval(`${W}.jQuery('#info').text()`), '请选择您需要连接的游戏服务器，点击开始检测');
  v = await runCheck(['电信一区', `127.0.0.1:${port}`]);
  assert.strictEqual(v.brief, '检测完毕，结果正常。');
  assert.strictEqual(v.red, false);
  assert.deepStrictEqual(v.sections, [
    ['内部网络', [['i', 'IP设置：127.0.0.1', ''], ['i', '网关（路由器）设置：127.0.0.1', ''],
                  ['i', '域名解析（DNS）设置：' + dnsServers['127.0.0.61'], ''], ['ok', '到网关（路由器）的网络通畅。', ''],
                  ['ok', '域名解析（DNS）可以正常工作。', ''], ['ok', '本地网络设置正确。', '']]],
    ['外部网络', [['ok', '外网网站（HTTP）访问正常。', '']]],
    // The game has no patch check: only the port is tested.
    ['游戏服务', [['i', '选择的游戏服务器：晨光', ''], ['i', '游戏服务器IP：127.0.0.1', ''],
                  ['ok', '到游戏服务器的网络通畅。', ''], ['ok', '可以连接到游戏服务器的端口。', '']]]]);
  // The DNS check asked the fake server for the publisher's name.
  assert.match(fs.readFileSync(path.join(root.dir, 'dns.log'), 'utf8'), /^127\.0\.0\.61 update\.quill-marsh\.example$/m);
});

test('a closed port: the game service is the error', async (t) => {
  await openLayer(t);
  const v = await runCheck(['电信一区', '127.0.0.1:1']);
  assert.strictEqual(v.brief, '检测完毕，游戏服务错误。');
  assert.strictEqual(v.red, true);
  assert.deepStrictEqual(v.sections[2][1].slice(2), [['e', '无法连接游戏服务器。', '']]);
});

test('a DNS server that cannot resolve: DNS error with its help, local network not set up; help pages open and close', async (t) => {
  await openLayer(t);
  settings(dnsServers['127.0.0.62']);
  t.after(() => settings(dnsServers['127.0.0.61']));
  const port = services.address.split(':')[1];
  const v = await runCheck(['网通一区', `127.0.0.1:${port}`]);
  assert.strictEqual(v.brief, '检测完毕，内部网络错误。');
  assert.strictEqual(v.red, true);
  assert.strictEqual(v.sections.length, 1);
  assert.deepStrictEqual(v.sections[0][1].slice(3), [['e', '域名解析（DNS）无法正常工作。', '#dns'], ['e', '没有正确设置本地网络。', '']]);
  // The help link shows the DNS help page; its close button hides it.
  await cdp.eval(`${W}.jQuery('#info a[target="#dns"]').click(); true`);
  assert.strictEqual(await cdp.eval(`${W}.jQuery('#dns').is(':visible')`), true);
  await cdp.eval(`${W}.jQuery('#dns .help-close').click(); true`);
  assert.strictEqual(await cdp.eval(`${W}.jQuery('#dns').is(':visible')`), false);
  const help = await cdp.waitEval(`(function () { var $ = ${W}.jQuery, out = {};
    var ok = ['dns', 'gateway', 'http'].every(function (id) { var d = $('#' + id + ' iframe')[0].contentDocument;
      if (!d || d.readyState !== 'complete' || !d.querySelector('h1')) return false;
      out[id] = [d.title, d.querySelector('h1').textContent, d.scripts.length]; return true; });
    return ok && out; })()`, 30000, 'the help pages');
  assert.deepStrictEqual(help, {
    dns: ['域名解析异常', '域名解析（DNS）无法正常工作解决方案', 0],
    gateway: ['本地网关异常', '本地网关异常（无法连接到网关）解决方案', 0],
    http: ['外网HTTP异常', '外部HTTP访问异常解决方案', 0] });
});

test('the close button closes the layer', async (t) => {
  await openLayer(t);
  await cdp.eval(`${W}.jQuery('#close-win').click(); true`);
  await cdp.waitEval(`!(${FRAME}) && !LayerManager.checkExist(${JSON.stringify(LAYER)})`, 30000, 'the layer closed');
  assert.deepStrictEqual(cdp.errors, []);
});

test('the edition whose servers are all of another kind: the start button stays disabled', async (t) => {
  const layer = '../html/diagnose.html?game=kudno';
  await openLayer(t, layer);
  const v = await view();
  assert.strictEqual(v.busy, true);
  assert.deepStrictEqual(v.groups, []);
  await cdp.eval(`${W}.jQuery('#start').click(); true`);
  assert.strictEqual((await view()).sections.length, 0, 'a click on the disabled button runs nothing');
  await cdp.eval(`${W}.jQuery('#close-win').click(); true`);
  await cdp.waitEval(`!(${FRAME}) && !LayerManager.checkExist(${JSON.stringify(layer)})`, 30000, 'the layer closed');
});
