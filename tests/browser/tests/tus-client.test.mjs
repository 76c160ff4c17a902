// An independent client, tus-js-client under Node, against the real server: through a proxy
// that cuts the connection three times mid-upload, the file still lands once, byte for byte,
// and the server's reply for it is the multipart route's.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';
import * as tus from 'tus-js-client';
import { BASE_URL, MEDIA_DIR } from './helpers.mjs';

// Forwards to the server; the first `cuts` connections are destroyed once the client has sent
// `after` bytes through them. Counts the bytes clients sent.
function cuttingProxy(target, cuts, after) {
  const stats = { sent: 0, cut: 0 };
  const server = net.createServer((client) => {
    const upstream = net.connect(Number(target.port), target.hostname);
    const cutThis = stats.cut < cuts;
    let through = 0;
    client.on('data', (data) => {
      stats.sent += data.length;
      through += data.length;
      upstream.write(data);
      if (cutThis && through > after && !client.destroyed) {
        stats.cut += 1;
        // The client loses its connection; the server gets what was sent, then the end.
        client.destroy();
        upstream.end();
      }
    });
    upstream.on('data', (data) => client.write(data));
    const end = () => {
      client.destroy();
      if (!upstream.writableEnded) upstream.destroy();
    };
    client.on('error', end);
    upstream.on('error', end);
    client.on('close', end);
    upstream.on('close', end);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, stats, port: server.address().port }));
  });
}

test('tus-js-client through a connection cut three times lands the file once, byte for byte', async (t) => {
  fs.mkdirSync(path.join(MEDIA_DIR, 'node-client'), { recursive: true });
  const data = crypto.randomBytes(6 * 1024 * 1024);
  const proxy = await cuttingProxy(new URL(BASE_URL), 3, 1536 * 1024);
  try {
    const url = await new Promise((resolve, reject) => {
      const upload = new tus.Upload(data, {
        endpoint: `http://127.0.0.1:${proxy.port}/api/uploads/`,
        chunkSize: 4 * 1024 * 1024,
        retryDelays: [0, 100, 200, 400, 800, 1000, 1000],
        metadata: { filename: 'node clip.mp4', target_dir: 'node-client' },
        onSuccess: () => resolve(upload.url),
        onError: reject,
      });
      upload.start();
    });
    assert.equal(proxy.stats.cut, 3);
    const reply = await (await fetch(new URL(new URL(url).pathname, BASE_URL))).json();
    assert.deepEqual(reply, {
      success: true,
      message: '视频文件 node clip.mp4 上传成功',
      filename: 'node clip.mp4',
      path: 'node-client',
      size: data.length,
    });
    const stored = fs.readFileSync(path.join(MEDIA_DIR, 'node-client', reply.filename));
    assert.ok(stored.equals(data), 'the stored file differs from what was sent');
    // What was sent after a cut starts from what the server kept, not from the chunk's start.
    t.diagnostic(`sent ${proxy.stats.sent} bytes through the proxy for a file of ${data.length}`);
    assert.ok(proxy.stats.sent < data.length * 1.05 + 64 * 1024, `sent ${proxy.stats.sent} bytes`);
  } finally {
    proxy.server.close();
  }
});
