// Video and audio playback: a video plays and seeks (through byte ranges), names with "%"
// reach the right file, a format the browser can't play offers a download, and audio moves on
// to the next track of the folder.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { useBrowser, screenshot, waitForListing, closeDialog, playsAndSeeks } from './helpers.mjs';

const { page } = useBrowser();

const dialog = () => page.getByRole('dialog', { name: '视频播放器' });

async function playAndSeek(name) {
  await page.locator(`#listing [data-name="${name}"]`).click();
  await dialog().waitFor();
  // The clips last 6 s.
  await playsAndSeeks(page, { seconds: 6, seekTo: 4.5, timeout: 15_000 });
}

test('a WebM video plays, advances and seeks', async () => {
  await page.goto('/#/clips');
  await waitForListing(page, ['clip.webm', 'clip.mp4']);
  await playAndSeek('clip.webm');
  await screenshot(page, 'video-player');
  await closeDialog(page);
  await dialog().waitFor({ state: 'hidden' });
  assert.equal(await page.locator('#video-body video').count(), 0);
});

test('an MP4 video plays where the browser supports H.264, and offers a download otherwise', async () => {
  await page.goto('/#/clips');
  await waitForListing(page, ['clip.mp4']);
  const h264 = await page.evaluate(() => document.createElement('video').canPlayType('video/mp4'));
  if (h264) {
    await playAndSeek('clip.mp4');
  } else {
    await page.locator('#listing [data-name="clip.mp4"]').click();
    await dialog().getByRole('link', { name: /clip\.mp4/ }).waitFor();
  }
  await closeDialog(page);
});

test('a QuickTime file with H.264 inside plays where MP4 does', async () => {
  await page.goto('/#/clips');
  await waitForListing(page, ['phone.mov']);
  const h264 = await page.evaluate(() => document.createElement('video').canPlayType('video/mp4'));
  if (h264) {
    await playAndSeek('phone.mov');
  } else {
    await page.locator('#listing [data-name="phone.mov"]').click();
    await dialog().getByRole('link', { name: /phone\.mov/ }).waitFor();
  }
  await closeDialog(page);
});

test('names holding "%" play the right file', async () => {
  await page.goto('/#/odd');
  await waitForListing(page, ['100% a.webm', '50%41 电影.webm']);
  await playAndSeek('100% a.webm');
  await closeDialog(page);
  await playAndSeek('50%41 电影.webm');
  await closeDialog(page);
});

test('a format the browser cannot play offers a download link instead of a player', async () => {
  await page.goto('/#/odd');
  await waitForListing(page, ['old.wmv']);
  await page.locator('#listing [data-name="old.wmv"]').click();
  const link = dialog().getByRole('link', { name: /old\.wmv/ });
  await link.waitFor();
  assert.equal(await dialog().locator('video').count(), 0);
  assert.equal(await link.getAttribute('download'), 'old.wmv');
  await screenshot(page, 'cannot-play');

  const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
  assert.equal(download.suggestedFilename(), 'old.wmv');
  const path = await download.path();
  const { statSync } = await import('node:fs');
  assert.equal(statSync(path).size, 4096);
  await closeDialog(page);
});

test('audio plays in the bar and continues with the next track of the folder', async () => {
  await page.goto('/#/music');
  await waitForListing(page, ['01 one.wav', '02 two.wav']);
  await page.locator('#listing [data-name="01 one.wav"]').click();
  const bar = page.locator('#audio-bar');
  await bar.waitFor();
  assert.match(await page.locator('#audio-title').innerText(), /01 one\.wav \(1\/2\)/);
  await page.locator('#audio-player').evaluate((a) => {
    a.muted = true;
    return a.play();
  });
  await page.locator('#audio-title', { hasText: '02 two.wav (2/2)' }).waitFor({ timeout: 10_000 });
  await page.waitForFunction(() => {
    const audio = document.querySelector('#audio-player');
    return decodeURIComponent(audio.currentSrc).endsWith('/music/02 two.wav') && audio.currentTime > 0;
  });
  await screenshot(page, 'audio-bar');
  await bar.getByRole('button', { name: '关闭' }).click();
  await bar.waitFor({ state: 'hidden' });
});
