// The object-storage uploader (ui/js/lib/quby-js-sdk.js) in the real launcher
// (offscreen, test mode) against the services double's two storage nodes:
// chunked uploads of pictures that the double then holds, resume after the
// page is reopened, two different pictures of the same name and size kept
// apart, a node down (the upload moves to the other node), both down.
//   node --experimental-websocket uploader_page_test.js <source dir> <launcher>
'use strict';
const { test } = require('../kit/cases');
const assert = require('node:assert');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { Root, startServices, serviceControl, keepLauncherState } = require('../kit/launcher');

const [source, launcher] = process.argv.slice(2);
const PAGE = 'http://quill-marsh/ui/html/uploader_test.html';
const BUCKET = 'feedback';
const KIB = 1024;

if (!fs.existsSync(launcher)) {
  test('launcher built', { skip: 'launcher not built' }, () => {});
  return;
}

const root = new Root(launcher);
let services, cdp;

const control = (method, route, body) => serviceControl(services, method, route, body);
keepLauncherState(test, root, { cdp: () => cdp, services: () => services });
const objects = async () => JSON.parse(await control('GET', '/_objects')).objects;
const held = async (name) => (await objects()).find((o) => o.bucket === BUCKET && o.object === name);
// Requests to the storage nodes since `since` (a log sequence number).
async function storageRequests(since) {
  const log = JSON.parse(await control('GET', '/_log?since=' + (since || 0)));
  return { last: log.last, requests: log.requests.filter((r) => /^oss[12]\./.test(r.host) && r.method !== 'OPTIONS') };
}
const lastSeq = async () => JSON.parse(await control('GET', '/_log')).last;

// A picture: a JPEG start of image, then seeded bytes.
function picture(size, seed) {
  const out = Buffer.alloc(size);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < size; i++) { x = (x * 1103515245 + 12345) >>> 0; out[i] = x >>> 24; }
  if (size >= 2) { out[0] = 0xff; out[1] = 0xd8; }
  return out;
}
const md5 = (b) => crypto.createHash('md5').update(b).digest('hex');
const fileExpr = (name, bytes, mtime) => `makeFile(${JSON.stringify(name)}, ${JSON.stringify(bytes.toString('base64'))}, ${mtime})`;
function upload(name, bytes, mtime, param, extra) {
  const p = JSON.stringify(Object.assign({ bucketName: BUCKET, token: 'demo-upload-token' }, param));
  const more = extra ? ', ' + extra : '';
  return cdp.eval(`runUpload({ file: ${fileExpr(name, bytes, mtime)}, param: ${p}${more} })`, true);
}
const storageKeys = () => cdp.eval('Object.keys(localStorage).sort()');

async function openPage() {
  await cdp.send('Page.navigate', { url: PAGE });
  await cdp.waitEval('!!window.uploaderReady && !!window.Uploader', 30000, 'the uploader test page');
}

test.before(async () => {
  services = await startServices(source, path.join(root.dir, 'services'));
  const res = path.join(root.dir, 'res');
  fs.mkdirSync(path.join(res, 'ui/js/lib'), { recursive: true });
  fs.copyFileSync(path.join(source, 'node_modules/jquery/dist/jquery.min.js'), path.join(res, 'ui/js/lib/jquery-2.1.0.min.js'));
  fs.cpSync(path.join(source, 'tests/pages/uploader/fixture'), res, { recursive: true });
  root.writeSettings('[Global]\r\nIsInInner=0\r\nNoDownloadPatcher=1\r\n');
  cdp = await root.start(['--qm-resource-folder=' + res, '--url=' + PAGE],
    { QM_SERVICE_HOSTS: services.address, QM_SERVICE_CA_FILE: services.ca });
  await cdp.send('Runtime.enable');
  await cdp.send('Page.enable');
  await cdp.waitEval('!!window.uploaderReady && !!window.Uploader', 60000, 'the uploader test page');
});
test.after(async () => {
  if (root.child) await root.stop();
  if (services) services.child.kill('SIGTERM');
  root.remove();
});

test('refusals before anything is sent (a table of cases)', async () => {
  const pic = picture(1000, 9);
  const cases = [
    [{ objectName: 'x.jpg', bucketName: '' }, '桶名不能为空'],
    [{ objectName: '' }, '对象名不能为空'],
    [{ objectName: 'x.jpg', token: '' }, '上传凭证不能为空']
  ];
  const since = await lastSeq();
  for (const [param, want] of cases) {
    const seen = await upload('x.jpg', pic, 1, param);
    assert.deepStrictEqual(seen.errors, [{ errMsg: want }], JSON.stringify(param));
  }
  const none = await cdp.eval(`runUpload({ param: { bucketName: 'b', objectName: 0, token: 't' } })`, true);
  assert.deepStrictEqual(none.errors, [{ errMsg: '未选择需上传的文件' }], 'object name 0 counts as given');
  assert.strictEqual((await storageRequests(since)).requests.length, 0);
  await cdp.eval('localStorage.clear(); true');
});

test('two pictures uploaded in chunks; the double holds both', async () => {
  const a = picture(300 * KIB, 1), b = picture(300 * KIB, 2);
  const since = await lastSeq();
  // An object name that needs encoding (space, '?', '#', '&', CJK).
  const nameA = 'shots/截图 1?#&.jpg';
  const seenA = await upload('shot.jpg', a, 1700000000000, { objectName: nameA });
  assert.deepStrictEqual(seenA.errors, []);
  assert.ok(seenA.done);
  assert.strictEqual(seenA.record.status, 2);
  assert.strictEqual(seenA.record.progress, '100.00');
  assert.ok(seenA.inputEnabled, 'the file input is enabled again');
  assert.ok(seenA.disabledWhileSending, 'the file input is disabled while a chunk is in flight');
  const posts = (await storageRequests(since)).requests.filter((r) => r.method === 'POST');
  assert.deepStrictEqual(posts.map((r) => [r.path, r.args.offset, r.args.complete]),
    [[`/${BUCKET}/${nameA}`, '0', 'false'], [`/${BUCKET}/${nameA}`, '131072', 'false'], [`/${BUCKET}/${nameA}`, '262144', 'true']]);
  assert.strictEqual(posts[0].args.context, '', 'a first chunk carries an empty context');
  assert.ok(posts[1].args.context && posts[1].args.context === posts[2].args.context, 'later chunks carry the stored context');
  assert.strictEqual(posts[0].headers['x-quby-token'], 'demo-upload-token');
  assert.strictEqual(posts[0].headers['Content-Type'], 'image/jpeg');
  assert.strictEqual(posts[0].args.version, '1.0');
  assert.deepStrictEqual(posts.map((r) => r.host), Array(3).fill('oss1.quill-marsh.example'));
  assert.strictEqual((await held(nameA)).md5, md5(a));

  // The second picture: same name and size, another file (another
  // modification time), so another key.
  const seenB = await upload('shot.jpg', b, 1700000005000, { objectName: 'shots/2.jpg', trunkSize: 100 * KIB });
  assert.deepStrictEqual(seenB.errors, []);
  assert.notStrictEqual(seenB.added.fileKey, seenA.added.fileKey);
  assert.match(seenB.added.fileKey, /^[0-9a-f]{32}$/);
  const heldB = await held('shots/2.jpg');
  assert.strictEqual(heldB.md5, md5(b));
  assert.strictEqual(fs.readFileSync(heldB.file).length, 300 * KIB);
  assert.deepStrictEqual(await storageKeys(), [], 'a completed upload leaves no resume state');

  // A picture of no bytes: one empty chunk with complete "true".
  const s0 = await lastSeq();
  const seenZ = await upload('empty.jpg', Buffer.alloc(0), 5, { objectName: 'shots/empty.jpg' });
  assert.deepStrictEqual(seenZ.errors, []);
  assert.strictEqual(seenZ.record.progress, '100.00');
  const z = (await storageRequests(s0)).requests.filter((r) => r.method === 'POST');
  assert.deepStrictEqual(z.map((r) => [r.args.offset, r.args.complete]), [['0', 'true']]);
  assert.strictEqual((await held('shots/empty.jpg')).size, 0);
});

test('an upload paused and the page reopened continues from the offset the service reports; a same-name file does not take over its state', async () => {
  const c = picture(400 * KIB, 3), d = picture(400 * KIB, 4);
  const seenC = await upload('same.jpg', c, 1700000010000, { objectName: 'resume/c.jpg', trunkSize: 64 * KIB }, 'pauseAt: 40');
  assert.ok(seenC.paused);
  assert.notStrictEqual(seenC.record.status, 2);
  const keyC = seenC.added.fileKey;
  assert.deepStrictEqual(await storageKeys(), [keyC + '_context', keyC + '_created', keyC + '_progress']);
  assert.strictEqual(await held('resume/c.jpg'), undefined);

  await openPage();
  // Same name and size, another modification time: starts afresh.
  let since = await lastSeq();
  const seenD = await upload('same.jpg', d, 1700000020000, { objectName: 'resume/d.jpg', trunkSize: 64 * KIB });
  assert.deepStrictEqual(seenD.errors, []);
  let reqs = (await storageRequests(since)).requests;
  assert.strictEqual(reqs.filter((r) => r.method === 'GET' && 'uploadContext' in r.args).length, 0);
  const firstD = reqs.find((r) => r.method === 'POST');
  assert.deepStrictEqual([firstD.args.offset, firstD.args.context], ['0', '']);
  assert.strictEqual((await held('resume/d.jpg')).md5, md5(d));

  // The same file again: an offset query with the stored context, then the
  // rest from the reported offset.
  since = await lastSeq();
  const again = await upload('same.jpg', c, 1700000010000, { objectName: 'resume/c.jpg', trunkSize: 64 * KIB });
  assert.deepStrictEqual(again.errors, []);
  assert.strictEqual(again.added.fileKey, keyC);
  reqs = (await storageRequests(since)).requests;
  const query = reqs.find((r) => r.method === 'GET' && 'uploadContext' in r.args);
  assert.ok(query, 'an offset query');
  assert.strictEqual(query.headers['x-quby-token'], 'demo-upload-token');
  const firstPost = reqs.find((r) => r.method === 'POST');
  assert.ok(Number(firstPost.args.offset) >= 64 * KIB, 'continues past the first chunk: ' + firstPost.args.offset);
  assert.strictEqual(firstPost.args.context, query.args.context);
  assert.strictEqual((await held('resume/c.jpg')).md5, md5(c));
  assert.deepStrictEqual(await storageKeys(), []);
});

test('a node down: the upload moves to the other node; both down: one error, resume state cleared', async (t) => {
  t.after(() => control('DELETE', '/_scenario'));
  await control('POST', '/_scenario', { host: 'oss1.quill-marsh.example', path: `/${BUCKET}/*`, mode: 'fail', status: 503 });
  const e = picture(200 * KIB, 5), f = picture(50 * KIB, 6);
  let since = await lastSeq();
  const seenE = await upload('e.jpg', e, 7, { objectName: 'down/e.jpg' });
  assert.deepStrictEqual(seenE.errors, []);
  let posts = (await storageRequests(since)).requests.filter((r) => r.method === 'POST');
  assert.deepStrictEqual(posts.map((r) => [r.host.split('.')[0], r.status]),
    [['oss1', 503], ['oss1', 503], ['oss1', 503], ['oss2', 200], ['oss2', 200]]);
  const heldE = await held('down/e.jpg');
  assert.strictEqual(heldE.md5, md5(e));
  assert.strictEqual(heldE.node, 'oss2');

  await control('POST', '/_scenario', { host: 'oss2.quill-marsh.example', path: `/${BUCKET}/*`, mode: 'fail', status: 502 });
  since = await lastSeq();
  const seenF = await upload('f.jpg', f, 8, { objectName: 'down/f.jpg' });
  assert.deepStrictEqual(seenF.errors, [{ errMsg: '未知错误' }]);
  posts = (await storageRequests(since)).requests.filter((r) => r.method === 'POST');
  assert.deepStrictEqual(posts.map((r) => r.host.split('.')[0]), ['oss1', 'oss1', 'oss1', 'oss2', 'oss2', 'oss2']);
  assert.strictEqual(await held('down/f.jpg'), undefined);
  assert.deepStrictEqual(await storageKeys(), [], 'a failed upload leaves no resume state');
});
