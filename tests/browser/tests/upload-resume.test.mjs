// A reload in the middle of an upload: the page warns before leaving, offers the unfinished
// upload after the reload, and picking the same file again continues from the bytes the server
// kept, so the file lands once and byte for byte.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { BASE_URL, MEDIA_DIR, useBrowser, waitForListing } from './helpers.mjs';

const { page } = useBrowser();

// Forwards every request to the server. Of the first PATCH only `stallAfter` bytes of the body
// are passed on (the rest is swallowed, as if the network stalled there), and it stays open
// until the browser drops it. Records the offset each PATCH started at.
function stallingProxy(target, stallAfter) {
  const record = { patchOffsets: [], stalled: null };
  let reached;
  record.stalled = new Promise((resolve) => {
    reached = resolve;
  });
  let stallUsed = false;
  const server = http.createServer((req, res) => {
    const upstream = http.request({
      host: target.hostname,
      port: Number(target.port),
      method: req.method,
      path: req.url,
      headers: req.headers,
      agent: false,
    });
    upstream.on('response', (reply) => {
      res.writeHead(reply.statusCode, reply.headers);
      reply.pipe(res);
    });
    upstream.on('error', () => res.destroy());
    // The browser went away before the reply (a reload): the server sees the connection end.
    res.on('close', () => {
      if (!res.writableFinished) upstream.destroy();
    });
    const stall = req.method === 'PATCH' && !stallUsed;
    if (req.method === 'PATCH') record.patchOffsets.push(Number(req.headers['upload-offset']));
    if (!stall) {
      req.pipe(upstream);
      return;
    }
    stallUsed = true;
    let passed = 0;
    // Read on to the end, so the browser's close is noticed.
    req.on('data', (data) => {
      if (passed >= stallAfter) return;
      const part = data.subarray(0, stallAfter - passed);
      passed += part.length;
      upstream.write(part, () => {
        if (passed >= stallAfter) reached(req.url);
      });
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, record, url: `http://127.0.0.1:${server.address().port}` }));
  });
}

async function uploadOffset(uploadPath) {
  const reply = await fetch(new URL(uploadPath, BASE_URL), { method: 'HEAD', headers: { 'Tus-Resumable': '1.0.0' } });
  assert.equal(reply.status, 200);
  return Number(reply.headers.get('Upload-Offset'));
}

test('an upload cut by a reload resumes from what the server kept when the same file is picked again', async () => {
  const folder = 'resumed';
  const created = await page.request.post('/api/create-directory', { form: { target_path: '', new_dir: folder } });
  assert.equal(created.status(), 200);
  // A file on disk, so that picking it twice gives the same name, size and date.
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvelin-resume-'));
  const file = path.join(scratch, 'long walk.mp4');
  const data = crypto.randomBytes(3 * 1024 * 1024);
  fs.writeFileSync(file, data);
  const stallAfter = 1024 * 1024 + 123;
  const proxy = await stallingProxy(new URL(BASE_URL), stallAfter);
  try {
    await page.goto(`${proxy.url}/#/${folder}`);
    await page.locator('#listing .empty').waitFor();
    await page.locator('#upload-input').setInputFiles(file);
    const uploadPath = await proxy.record.stalled;
    const row = page.locator('#uploads .upload-item.active').filter({ hasText: 'long walk.mp4' });
    await row.getByRole('button', { name: '取消' }).waitFor();

    // Leaving now is warned about.
    const warned = await page.evaluate(() => {
      const event = new Event('beforeunload', { cancelable: true });
      window.dispatchEvent(event);
      return event.defaultPrevented;
    });
    assert.equal(warned, true, 'no leave-page warning while uploading');

    page.on('dialog', (dialog) => dialog.accept());
    await page.reload();
    // The server kept exactly the bytes that reached it.
    assert.equal(await uploadOffset(uploadPath), stallAfter);
    await page.locator('#uploads .upload-item.unfinished').filter({ hasText: 'long walk.mp4' }).waitFor();
    assert.equal(fs.existsSync(path.join(MEDIA_DIR, folder, 'long walk.mp4')), false);

    await page.locator('#upload-input').setInputFiles(file);
    await waitForListing(page, ['long walk.mp4']);
    await page.locator('#uploads .upload-item.ok').filter({ hasText: '视频文件 long walk.mp4 上传成功' }).waitFor();
    assert.equal(await page.locator('#uploads .upload-item.unfinished').count(), 0);
    assert.deepEqual(proxy.record.patchOffsets, [0, stallAfter], 'the second request continues where the first stopped');
    assert.ok(fs.readFileSync(path.join(MEDIA_DIR, folder, 'long walk.mp4')).equals(data), 'stored bytes differ');
    assert.deepEqual(fs.readdirSync(path.join(MEDIA_DIR, folder)), ['long walk.mp4']);
    // Nothing left to offer after a reload.
    await page.reload();
    await page.locator('#listing [data-name="long walk.mp4"]').waitFor();
    assert.equal(await page.locator('#uploads .upload-item.unfinished').count(), 0);
  } finally {
    proxy.server.close();
    proxy.server.closeAllConnections();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});

test('without tus-js-client the page still uploads, in one multipart request', async () => {
  const folder = 'fallback';
  const created = await page.request.post('/api/create-directory', { form: { target_path: '', new_dir: folder } });
  assert.equal(created.status(), 200);
  await page.route('**/static/vendor/tus.min.js', (route) => route.abort());
  const sent = [];
  const note = (request) => sent.push(new URL(request.url()).pathname);
  page.on('request', note);
  try {
    await page.goto(`/#/${folder}`);
    await page.locator('#listing .empty').waitFor();
    const png = fs.readFileSync(path.join(MEDIA_DIR, 'photos', 'first.png'));
    await page.locator('#upload-input').setInputFiles([{ name: 'plain.png', mimeType: 'image/png', buffer: png }]);
    await waitForListing(page, ['plain.png']);
    await page.locator('#uploads .upload-item.ok').filter({ hasText: '图片文件 plain.png 上传成功' }).waitFor();
    assert.ok(sent.includes('/api/upload-media'), 'the multipart route was not used');
    assert.ok(!sent.some((p) => p.startsWith('/api/uploads/') && p !== '/api/uploads/'), 'a resumable upload was made');
    assert.ok(png.equals(fs.readFileSync(path.join(MEDIA_DIR, folder, 'plain.png'))));
  } finally {
    page.off('request', note);
    await page.unroute('**/static/vendor/tus.min.js');
  }
});
