// The header's search box: "/" focuses it, results come as you type, grouped by kind, and a
// result opens its folder (and the file itself).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { MEDIA_DIR, useBrowser, screenshot } from './helpers.mjs';

const { page } = useBrowser();

test('"/" then a two-character Chinese word finds the file and opens it in its folder', async () => {
  await page.goto('/#/');
  await page.locator('#tree').waitFor();
  await page.locator('body').click();
  await page.keyboard.press('/');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'search-input');
  await page.keyboard.type('电影');
  const result = page.locator('.search-result', { hasText: '50%41 电影.webm' });
  await result.waitFor();
  assert.match(await page.locator('.search-results h3').first().innerText(), /视频 \(1\)/);
  await screenshot(page, 'search-results');
  await result.click();
  await page.waitForFunction(() => decodeURIComponent(location.hash) === '#/odd');
  await page.locator('#video-dialog[open]').waitFor();
});

test('a folder made by another program is found, and opening it shows the folder', async () => {
  const made = path.join(MEDIA_DIR, 'scans', '旅行 Trip');
  fs.mkdirSync(made, { recursive: true });
  await page.goto('/#/');
  const input = page.locator('#search-input');
  const result = page.locator('.search-result', { hasText: '旅行 Trip' });
  // The index follows the change within a second; type again until it shows.
  for (let attempt = 0; attempt < 10 && !(await result.isVisible()); attempt += 1) {
    await input.fill('');
    await input.fill('trip');
    await page.waitForTimeout(300);
  }
  await result.click();
  await page.waitForFunction(() => decodeURIComponent(location.hash) === '#/scans/旅行 Trip');
  await input.fill('no-such-name-anywhere');
  await page.locator('.search-note', { hasText: '没有找到' }).waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#search-results').isHidden(), true);
  fs.rmSync(made, { recursive: true });
});
