// More of the formats a family's films come in: HEVC in MP4 plays (made H.264 by the server
// when this browser has no HEVC decoder); Windows Media, Flash video and MPEG-2 play through
// the server and M4V as it is; a Matroska file cut short says so and stops at the end of what
// is there; a 2 GiB file downloads through the browser's download manager without the page
// holding it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';
import { useBrowser, waitForListing, closeDialog, playsAndSeeks } from './helpers.mjs';

const { page, context } = useBrowser();

const dialog = () => page.getByRole('dialog', { name: '视频播放器' });
const videoIn = () => dialog().locator('video');

async function open(folder, name) {
  await page.goto(`/#/${folder}`);
  await waitForListing(page, [name]);
  await page.locator(`#listing [data-name="${name}"]`).click();
  await dialog().waitFor();
}


test('an HEVC MP4 plays, made H.264 by the server where the browser has no HEVC, and seeks', async () => {
  await open('formats', 'hevc.mp4');
  const native = await page.evaluate(
    () =>
      MediaSource.isTypeSupported('video/mp4; codecs="hvc1.1.6.L60.90"') ||
      document.createElement('video').canPlayType('video/mp4; codecs="hvc1.1.6.L60.90"') === 'probably',
  );
  await playsAndSeeks(page);
  const mode = await videoIn().getAttribute('data-playback');
  if (native) assert.match(mode, /^(direct|hls:copy:)/);
  else assert.match(mode, /^hls:h264:/);
  await closeDialog(page);
});

test('a WMV plays through the server, pictures and sound made anew, and seeks', async () => {
  await open('formats', 'old.wmv');
  await playsAndSeeks(page);
  assert.equal(await videoIn().getAttribute('data-playback'), 'hls:h264:aac');
  const decoded = await videoIn().evaluate((v) => v.webkitAudioDecodedByteCount);
  assert.ok(decoded > 0, `audio bytes decoded: ${decoded}`);
  assert.equal(await dialog().locator('.player-note').count(), 0, 'a whole file is not called incomplete');
  await closeDialog(page);
});

// The rest of the video formats the server lists, each as a browser without their codecs
// must play them: the file itself where Chromium decodes it, else through the server's HLS.
for (const { name, mode } of [
  { name: 'old.flv', mode: /^hls:h264:/ },
  { name: 'tape.mpg', mode: /^hls:h264:aac$/ },
  { name: 'phone.m4v', mode: /^direct$/ },
]) {
  test(`${name} plays (${mode.source}) and seeks`, async () => {
    await open('formats', name);
    await playsAndSeeks(page);
    assert.match(await videoIn().getAttribute('data-playback'), mode);
    await closeDialog(page);
  });
}

test('a Matroska file cut short plays what it has, says so, and stops at its end', async () => {
  await open('formats', 'cut.mkv');
  const video = videoIn();
  await video.waitFor();
  // The file says 8 s; about 3 s of it are there.
  const note = dialog().locator('.player-note');
  await note.waitFor({ timeout: 30_000 });
  assert.match(await note.textContent(), /不完整.*0:08.*0:03/);
  await video.evaluate((v) => {
    v.muted = true;
    return v.play().catch(() => {});
  });
  await page.waitForFunction(() => document.querySelector('#video-body video')?.ended, null, { timeout: 30_000 });
  const end = await video.evaluate((v) => ({ at: v.currentTime, error: v.error?.code ?? null }));
  assert.ok(end.at > 2.5 && end.at < 4, `stopped at ${end.at} s`);
  assert.equal(end.error, null);
  await closeDialog(page);
});

test('a 2 GiB file downloads through the download manager; the page does not hold it', async () => {
  const cdp = await context.newCDPSession(page.unwrapped);
  await cdp.send('Performance.enable');
  const heap = async () => {
    const { metrics } = await cdp.send('Performance.getMetrics');
    return metrics.find((m) => m.name === 'JSHeapUsedSize').value;
  };
  await open('large', 'huge.wmv');
  const link = dialog().locator('.cannot-play a[download]');
  await link.waitFor({ timeout: 30_000 });
  const before = await heap();
  const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
  assert.equal(download.suggestedFilename(), 'huge.wmv');
  const file = await download.path();
  assert.equal(fs.statSync(file).size, 2 * 1024 * 1024 * 1024);
  const grown = (await heap()) - before;
  assert.ok(grown < 32 * 1024 * 1024, `the page's heap grew by ${grown} bytes`);
  await download.delete();
  await cdp.detach();
  await closeDialog(page);
});
