// Films the browser can't play as files play through the server's HLS: the Matroska film with
// AC-3 sound gets its sound made AAC (and the sound is decoded), the AVI with MPEG-4 Part 2
// pictures gets them made H.264; both seek. A GBK .srt beside a film shows its Chinese cue.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { useBrowser, waitForListing, closeDialog, playsAndSeeks } from './helpers.mjs';

const { page } = useBrowser();

const dialog = () => page.getByRole('dialog', { name: '视频播放器' });
const videoIn = () => dialog().locator('video');

async function open(name) {
  await page.goto('/#/theatre');
  await waitForListing(page, [name]);
  await page.locator(`#listing [data-name="${name}"]`).click();
  await dialog().waitFor();
  await videoIn().waitFor();
}


test('an MKV with H.264 and AC-3 plays through HLS with its sound decoded, and seeks', async () => {
  await open('ac3.mkv');
  const audioOk = await page.evaluate(() => MediaSource.isTypeSupported('audio/mp4; codecs="ac-3"'));
  await playsAndSeeks(page);
  const mode = await videoIn().getAttribute('data-playback');
  assert.equal(mode, audioOk ? 'hls:copy:copy' : 'hls:copy:aac');
  // The element decoded sound, not only pictures.
  const decoded = await videoIn().evaluate((v) => v.webkitAudioDecodedByteCount);
  assert.ok(decoded > 0, `audio bytes decoded: ${decoded}`);
  await closeDialog(page);
});

test('an AVI with MPEG-4 Part 2 pictures plays as H.264 made by the server, and seeks', async () => {
  await open('old.avi');
  await playsAndSeeks(page);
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

test('the player remembers where a video was left, and the home view offers to go on from there', async () => {
  await page.goto('/#/theatre');
  await page.evaluate(() => localStorage.removeItem('tarvelin.resume'));
  await open('ac3.mkv');
  const video = videoIn();
  await video.evaluate((v) => {
    v.muted = true;
    return v.play().catch(() => {});
  });
  await page.waitForFunction(() => document.querySelector('#video-body video')?.currentTime > 0.5, null, {
    timeout: 30_000,
  });
  await video.evaluate(
    (v) =>
      new Promise((resolve) => {
        v.addEventListener('seeked', resolve, { once: true });
        v.currentTime = 4;
      }),
  );
  await video.evaluate((v) => v.pause());
  await closeDialog(page);

  await page.goto('/#/');
  const row = page.locator('#resume-row');
  await row.getByRole('heading', { name: '继续观看' }).waitFor();
  await row.locator('[data-path="theatre/ac3.mkv"]').click();
  await dialog().waitFor();
  await dialog().getByRole('button', { name: /^从 0:0[45] 继续观看$/ }).click();
  await page.waitForFunction(() => document.querySelector('#video-body video')?.currentTime >= 3.9, null, {
    timeout: 30_000,
  });
  await closeDialog(page);
});
