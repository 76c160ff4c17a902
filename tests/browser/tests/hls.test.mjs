// Films the browser can't play as files play through the server's HLS: the Matroska film with
// AC-3 sound gets its sound made AAC (and the sound is decoded), the AVI with MPEG-4 Part 2
// pictures gets them made H.264; both seek. A GBK .srt beside a film shows its Chinese cue.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { useBrowser, waitForListing, closeDialog } from './helpers.mjs';

const { page } = useBrowser();

const dialog = () => page.getByRole('dialog', { name: '视频播放器' });
const videoIn = () => dialog().locator('video');

async function open(name) {
  await page.goto('/#/films');
  await waitForListing(page, [name]);
  await page.locator(`#listing [data-name="${name}"]`).click();
  await dialog().waitFor();
  await videoIn().waitFor();
}

async function playsAndSeeks() {
  const video = videoIn();
  await video.evaluate((v) => {
    v.muted = true;
    return v.play().catch(() => {});
  });
  await page.waitForFunction(() => document.querySelector('#video-body video')?.currentTime > 0.5, null, {
    timeout: 30_000,
  });
  assert.ok((await video.evaluate((v) => v.videoWidth)) > 0, 'a picture');
  const duration = await video.evaluate((v) => v.duration);
  assert.ok(duration > 7 && duration < 9, `duration ${duration}`);
  await video.evaluate(
    (v) =>
      new Promise((resolve) => {
        v.addEventListener('seeked', resolve, { once: true });
        v.currentTime = 6;
      }),
  );
  await page.waitForFunction(() => document.querySelector('#video-body video').currentTime > 6.2, null, {
    timeout: 30_000,
  });
}

test('an MKV with H.264 and AC-3 plays through HLS with its sound decoded, and seeks', async () => {
  await open('ac3.mkv');
  const audioOk = await page.evaluate(() => MediaSource.isTypeSupported('audio/mp4; codecs="ac-3"'));
  await playsAndSeeks();
  const mode = await videoIn().getAttribute('data-playback');
  assert.equal(mode, audioOk ? 'hls:copy:copy' : 'hls:copy:aac');
  // The element decoded sound, not only pictures.
  const decoded = await videoIn().evaluate((v) => v.webkitAudioDecodedByteCount);
  assert.ok(decoded > 0, `audio bytes decoded: ${decoded}`);
  await closeDialog(page);
});

test('an AVI with MPEG-4 Part 2 pictures plays as H.264 made by the server, and seeks', async () => {
  await open('old.avi');
  await playsAndSeeks();
  assert.match(await videoIn().getAttribute('data-playback'), /^hls:h264:/);
  await closeDialog(page);
});

test('a GBK .srt beside a film shows its Chinese cue at its time', async () => {
  await open('ac3.mkv');
  const menu = dialog().getByRole('combobox', { name: '字幕' });
  await menu.waitFor();
  await menu.selectOption({ label: 'ac3.srt' });
  const video = videoIn();
  await video.evaluate((v) => {
    v.muted = true;
    return v.play().catch(() => {});
  });
  await page.waitForFunction(() => document.querySelector('#video-body video')?.readyState >= 1, null, {
    timeout: 30_000,
  });
  await video.evaluate((v) => {
    v.pause();
    v.currentTime = 2;
  });
  const cue = await page.waitForFunction(
    () => {
      const track = [...document.querySelector('#video-body video').textTracks].find((t) => t.mode === 'showing');
      const cues = track?.activeCues;
      return cues && cues.length ? cues[0].text : null;
    },
    null,
    { timeout: 15_000 },
  );
  assert.equal(await cue.jsonValue(), '我们走吧，天快黑了。');
  await closeDialog(page);
});
