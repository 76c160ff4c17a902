// Measures time to first frame in the web client (see first-frame): each round opens the
// folder in a fresh page, clicks the film's card and waits for the first picture presented
// (requestVideoFrameCallback), then seeks to 80 % and waits for the first picture there.
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(path.join(process.cwd(), 'package.json'));
const { chromium } = require('playwright-core');

const [base, roundsText] = process.argv.slice(2);
const ROUNDS = Number(roundsText);
const ARGS = ['--no-sandbox', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'];

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const browser = await chromium.launch({ executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium', args: ARGS });
const rows = [];
try {
  for (let round = 0; round < ROUNDS; round += 1) {
    const context = await browser.newContext({ viewport: { width: 1366, height: 768 } });
    const page = await context.newPage();
    await page.goto(`${base}/#/films`);
    await page.waitForSelector('#listing [data-name="film.mkv"]');
    // The click and the clock start together, in the page.
    const open = await page.evaluate(
      () =>
        new Promise((resolve, reject) => {
          const start = performance.now();
          const watch = new MutationObserver(() => {
            const video = document.querySelector('#video-body video');
            if (!video) return;
            watch.disconnect();
            video.muted = true;
            video.requestVideoFrameCallback(() => resolve({ ms: performance.now() - start, mode: video.dataset.playback }));
          });
          watch.observe(document.querySelector('#video-body'), { childList: true, subtree: true });
          document.querySelector('#listing [data-name="film.mkv"]').click();
          setTimeout(() => reject(new Error('no first frame in 30 s')), 30_000);
        }),
    );
    await page.waitForFunction(() => document.querySelector('#video-body video')?.duration > 0);
    const seek = await page.evaluate(
      () =>
        new Promise((resolve, reject) => {
          const video = document.querySelector('#video-body video');
          const target = video.duration * 0.8;
          const start = performance.now();
          const onFrame = (_now, meta) => {
            if (meta.mediaTime >= target - 0.5) resolve({ ms: performance.now() - start, at: meta.mediaTime });
            else video.requestVideoFrameCallback(onFrame);
          };
          video.requestVideoFrameCallback(onFrame);
          video.currentTime = target;
          setTimeout(() => reject(new Error('no frame after the seek in 30 s')), 30_000);
        }),
    );
    rows.push({ round: round + 1, open: open.ms, seek: seek.ms, mode: open.mode });
    await context.close();
  }
} finally {
  await browser.close();
}

console.log('Time to first frame, 60 s 1080p H.264 + AC-3 5.1 Matroska, Chromium, loopback');
console.log('| round | playback | click to first frame, ms | seek to 80 % to its frame, ms |');
console.log('|---|---|---|---|');
for (const row of rows) {
  console.log(`| ${row.round} | ${row.mode} | ${row.open.toFixed(0)} | ${row.seek.toFixed(0)} |`);
}
const later = rows.length > 1 ? rows.slice(1) : rows;
console.log(`first frame: first round ${rows[0].open.toFixed(0)} ms, median of the others ${median(later.map((r) => r.open)).toFixed(0)} ms (goal <= 1500)`);
console.log(`seek to 80 %: median ${median(rows.map((r) => r.seek)).toFixed(0)} ms, worst ${Math.max(...rows.map((r) => r.seek)).toFixed(0)} ms (goal <= 1500)`);
