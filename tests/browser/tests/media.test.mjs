// One thing plays at a time, the system's media controls learn what plays, and the players
// answer the usual keys.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { useBrowser, waitForListing, closeDialog } from './helpers.mjs';

const { page } = useBrowser();

async function startMusic() {
  await page.goto('/#/music');
  await waitForListing(page, ['01 one.wav']);
  await page.locator('#listing [data-name="02 two.wav"]').click();
  await page.locator('#audio-bar').waitFor();
  await page.locator('#audio-player').evaluate((audio) => {
    audio.muted = true;
    audio.loop = true;
    return audio.play();
  });
}

test('a video pauses the music, and the music goes on when the video closes', async () => {
  await startMusic();
  await page.locator('#tree a[data-path="clips"]').click();
  await waitForListing(page, ['clip.webm']);
  await page.locator('#listing [data-name="clip.webm"]').click();
  const dialog = page.getByRole('dialog', { name: '视频播放器' });
  await dialog.waitFor();
  assert.equal(await page.locator('#audio-player').evaluate((audio) => audio.paused), true);

  await closeDialog(page);
  await dialog.waitFor({ state: 'hidden' });
  await page.waitForFunction(() => !document.querySelector('#audio-player').paused);
  await page.locator('#audio-close').click();
});

test('music that was paused stays paused after the video', async () => {
  await startMusic();
  await page.locator('#audio-player').evaluate((audio) => audio.pause());
  await page.locator('#tree a[data-path="clips"]').click();
  await page.locator('#listing [data-name="clip.webm"]').click();
  await page.getByRole('dialog', { name: '视频播放器' }).waitFor();
  await closeDialog(page);
  await page.waitForTimeout(300);
  assert.equal(await page.locator('#audio-player').evaluate((audio) => audio.paused), true);
  await page.locator('#audio-close').click();
});

test('the media session names the track, its folder and its cover, and steps tracks', async () => {
  await startMusic();
  const metadata = await page.evaluate(() => {
    const m = navigator.mediaSession.metadata;
    return { title: m.title, artist: m.artist, artwork: m.artwork.map((a) => a.src) };
  });
  assert.equal(metadata.title, '02 two.wav');
  assert.equal(metadata.artist, 'music');
  assert.ok(metadata.artwork.some((src) => src.endsWith('/api/thumbnail/music/02%20two.wav?size=320')), metadata.artwork);
  // The bar shows the same cover, or the audio icon where the server has none.
  await page.waitForFunction(() => {
    const cover = document.querySelector('#audio-cover');
    const img = cover.querySelector('img');
    return (img && img.complete && img.naturalWidth > 0) || cover.querySelector('svg.icon-audio');
  });
  await page.locator('#audio-prev').click();
  await page.locator('#audio-title', { hasText: '01 one.wav' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.mediaSession.metadata.title), '01 one.wav');
  await page.locator('#audio-close').click();
  assert.equal(await page.evaluate(() => navigator.mediaSession.metadata), null);
});

test('player keys: space pauses and plays, arrows seek five seconds, m mutes', async () => {
  await page.goto('/#/clips');
  await waitForListing(page, ['clip.webm']);
  await page.locator('#listing [data-name="clip.webm"]').click();
  const video = page.locator('#video-body video');
  await video.waitFor();
  await video.evaluate((v) => {
    v.muted = true;
    return v.play();
  });
  await page.waitForFunction(() => document.querySelector('#video-body video').currentTime > 0.2);
  await video.evaluate((v) => {
    v.muted = false;
    v.focus();
  });

  await page.keyboard.press('Space');
  assert.equal(await video.evaluate((v) => v.paused), true);
  const before = await video.evaluate((v) => v.currentTime);
  await page.keyboard.press('ArrowRight');
  const ahead = await video.evaluate((v) => v.currentTime);
  assert.ok(Math.abs(ahead - Math.min(before + 5, 6)) < 0.6, `${before} -> ${ahead}`);
  await page.keyboard.press('ArrowLeft');
  const back = await video.evaluate((v) => v.currentTime);
  assert.ok(Math.abs(back - Math.max(ahead - 5, 0)) < 0.6, `${ahead} -> ${back}`);
  await page.keyboard.press('m');
  assert.equal(await video.evaluate((v) => v.muted), true);
  await page.keyboard.press('m');
  assert.equal(await video.evaluate((v) => v.muted), false);
  await video.evaluate((v) => (v.muted = true));
  await page.keyboard.press('Space');
  assert.equal(await video.evaluate((v) => v.paused), false);
  await closeDialog(page);
});
