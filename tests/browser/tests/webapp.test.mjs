// The installable app: a manifest with icons, and a service worker that keeps only the
// client's own files, never media or listings.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { useBrowser, waitForListing, closeDialog } from './helpers.mjs';

const { page } = useBrowser();

test('the manifest names the app and its icons, which are there', async () => {
  await page.goto('/');
  const href = await page.locator('link[rel="manifest"]').getAttribute('href');
  const manifest = await (await page.request.get(href)).json();
  assert.equal(manifest.name, 'Tarvelin');
  assert.equal(manifest.display, 'standalone');
  const sizes = manifest.icons.map((icon) => icon.sizes);
  assert.ok(sizes.includes('192x192') && sizes.includes('512x512'));
  for (const icon of manifest.icons) {
    const reply = await page.request.get(icon.src);
    assert.equal(reply.status(), 200, icon.src);
    assert.equal(reply.headers()['content-type'], icon.type);
  }
  // The app starts inside the service worker's scope.
  assert.ok(manifest.start_url.startsWith(manifest.scope));
});

test('the service worker keeps the client’s files and no media or listing', async () => {
  await page.goto('/static/index.html#/photos');
  await page.evaluate(() => navigator.serviceWorker.ready);
  // A second visit goes through the now-active worker.
  await page.reload();
  await waitForListing(page, ['first.png']);
  await page.locator('#listing [data-name="first.png"]').click();
  await page.waitForFunction(() => document.querySelector('#image-view').dataset.stage === 'original');
  await closeDialog(page);
  const kept = await page.evaluate(async () => {
    const urls = [];
    for (const name of await caches.keys()) {
      const cache = await caches.open(name);
      for (const request of await cache.keys()) urls.push(new URL(request.url).pathname);
    }
    return urls;
  });
  assert.ok(kept.includes('/static/js/main.js'), kept.join(' '));
  assert.ok(kept.includes('/static/css/app.css'));
  assert.deepEqual(kept.filter((path) => !path.startsWith('/static/')), []);
});
