// Measures the web client on a folder of 10,000 files (see run). Each figure is the median
// of several rounds in a fresh page; the raw rounds go to the report as well.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(path.join(process.cwd(), 'package.json'));
const { chromium } = require('playwright-core');

const [report, ...targets] = process.argv.slice(2);
const ROUNDS = Number(process.env.ROUNDS ?? 3);
const LAPTOP = { width: 1366, height: 768 };
const ARGS = ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

// Watches long tasks from the start, so the page's work after the listing arrives is seen.
const OBSERVE = () => {
  // Room for every thumbnail's entry (the default keeps 250).
  performance.setResourceTimingBufferSize(100_000);
  window.__long = [];
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__long.push({ start: entry.startTime, end: entry.startTime + entry.duration });
  }).observe({ type: 'longtask', buffered: true });
};

async function openFolder(page, base) {
  await page.goto(`${base}/#/`);
  await page.waitForSelector('#folders a');
  await page.evaluate(() => performance.clearResourceTimings());
  await page.evaluate(() => (location.hash = '#/big'));
  await page.waitForSelector('#listing [data-name]', { timeout: 60_000 });
  // Quiet for a second: whatever the page still had to do is over.
  await page.waitForTimeout(1000);
  return page.evaluate(() => {
    const listing = performance.getEntriesByType('resource').find((e) => e.name.includes('/api/media?subdir=big'));
    const arrived = listing.responseEnd;
    const busyUntil = window.__long.filter((t) => t.end > arrived).reduce((end, t) => Math.max(end, t.end), arrived);
    const cards = document.querySelectorAll('#listing [data-name]').length;
    const elements = document.getElementsByTagName('*').length;
    return { interactive: busyUntil - arrived, cards, elements };
  });
}

// Scrolls the page down from `from` by `step` px a frame (120: a fling; 16: reading along),
// and records each frame's length from requestAnimationFrame's timestamps. Also counted: the
// thumbnails that arrived during the scroll, and the time from its stop until every card in
// view has its picture or its icon (no picture box still loading), up to 5 s.
async function scrollFrames(page, step, from = 0) {
  return page.evaluate(async ([by, start]) => {
    window.scrollTo(0, start);
    await new Promise((r) => setTimeout(r, 300));
    const deltas = [];
    let last = null;
    const end = document.documentElement.scrollHeight - innerHeight;
    const began = performance.now();
    await new Promise((resolve) => {
      function frame(now) {
        if (last !== null) deltas.push(now - last);
        last = now;
        if (scrollY >= end || deltas.length >= 600) return resolve();
        window.scrollBy(0, by);
        requestAnimationFrame(frame);
      }
      requestAnimationFrame(frame);
    });
    const stopped = performance.now();
    const pictures = performance.getEntriesByType('resource')
      .filter((e) => e.name.includes('/api/thumbnail/') && e.responseEnd > began && e.responseEnd <= stopped).length;
    const waiting = () => [...document.querySelectorAll('#listing .thumb.loading')].some((box) => {
      const rect = box.getBoundingClientRect();
      return rect.bottom > 0 && rect.top < innerHeight;
    });
    // A frame, or 50 ms when no frame comes.
    const tick = () => new Promise((r) => { requestAnimationFrame(r); setTimeout(r, 50); });
    while (waiting() && performance.now() - stopped < 5000) await tick();
    const inView = waiting() ? null : performance.now() - stopped;
    const slow = deltas.filter((d) => d > 20).length;
    return { frames: deltas.length, slowShare: (100 * slow) / deltas.length, worst: Math.max(...deltas), pictures, inView };
  }, [step, from]);
}

// From the control's change to the next frame that shows it.
async function timedChange(page, act) {
  return page.evaluate(async (action) => {
    window.scrollTo(0, 0);
    await new Promise((r) => setTimeout(r, 100));
    const start = performance.now();
    if (action.kind === 'sort') {
      const select = document.querySelector('#sort-select');
      select.value = action.value;
      select.dispatchEvent(new Event('change', { bubbles: true }));
    } else if (action.kind === 'direction') {
      document.querySelector('#sort-direction').click();
    } else if (action.kind === 'view') {
      document.querySelector(action.value).click();
    } else {
      const input = document.querySelector('#filter-input');
      input.value = action.value;
      input.dispatchEvent(new Event('input', { bubbles: true }));
    }
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    return performance.now() - start;
  }, act);
}

// One round in a fresh browser profile.
async function measureRound(base, round) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvelin-bench-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium', headless: true, args: ARGS, viewport: LAPTOP,
  });
  const page = context.pages()[0] ?? (await context.newPage());
  await page.addInitScript(OBSERVE);
  await page.addInitScript(() => localStorage.setItem('tarvelin.view', JSON.stringify({ view: 'grid', sort: 'name', desc: false })));
  const result = await openFolder(page, base);
  result.gridScroll = await scrollFrames(page, 120);
  // Reading along, through a part of the folder no round has seen yet: its thumbnails are made
  // as they are asked for, as on a first visit.
  result.gridBrowse = await scrollFrames(page, 16, 100_000 + round * 15_000);
  result.sortSize = await timedChange(page, { kind: 'sort', value: 'size' });
  result.sortDate = await timedChange(page, { kind: 'sort', value: 'date' });
  result.reverse = await timedChange(page, { kind: 'direction' });
  result.sortName = await timedChange(page, { kind: 'sort', value: 'name' });
  result.filter = await timedChange(page, { kind: 'filter', value: 'garden 0' });
  result.unfilter = await timedChange(page, { kind: 'filter', value: '' });
  result.toList = await timedChange(page, { kind: 'view', value: '#view-list' });
  result.listScroll = await scrollFrames(page, 120);
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
  return result;
}

function summary(rounds) {
  const pick = (f) => median(rounds.map(f));
  return {
    rounds,
    interactive: pick((r) => r.interactive),
    cards: pick((r) => r.cards),
    elements: pick((r) => r.elements),
    gridSlow: pick((r) => r.gridScroll.slowShare),
    gridWorst: pick((r) => r.gridScroll.worst),
    gridFrames: pick((r) => r.gridScroll.frames),
    gridPictures: pick((r) => r.gridScroll.pictures),
    gridInView: pick((r) => r.gridScroll.inView ?? Infinity),
    browseSlow: pick((r) => r.gridBrowse.slowShare),
    browseWorst: pick((r) => r.gridBrowse.worst),
    browsePictures: pick((r) => r.gridBrowse.pictures),
    browseInView: pick((r) => r.gridBrowse.inView ?? Infinity),
    listSlow: pick((r) => r.listScroll.slowShare),
    listWorst: pick((r) => r.listScroll.worst),
    sortWorst: pick((r) => Math.max(r.sortSize, r.sortDate, r.reverse, r.sortName)),
    filterWorst: pick((r) => Math.max(r.filter, r.unfilter)),
    toList: pick((r) => r.toList),
  };
}

const startLoad = os.loadavg().map((x) => x.toFixed(2)).join(' ');
// The clients take turns, round by round, so that a change in the machine's load falls on both.
const clients = targets.map((target) => {
  const at = target.indexOf('=');
  return { name: target.slice(0, at), base: target.slice(at + 1), rounds: [] };
});
for (let round = 0; round < ROUNDS; round += 1) {
  for (const client of clients) {
    console.error(`round ${round + 1}: ${client.name}...`);
    client.rounds.push(await measureRound(client.base, round));
  }
}
const results = clients.map(({ name, rounds }) => ({ name, ...summary(rounds) }));

const f = (x, digits = 0) => x.toFixed(digits);
const load = os.loadavg().map((x) => x.toFixed(2)).join(' ');
const lines = [
  '# Web client: a folder of 10,000 files',
  '',
  `Written by \`bench/client/run\` on ${new Date().toISOString().slice(0, 16).replace('T', ' ')} UTC; Chromium headless`,
  `(software rendering), laptop viewport ${LAPTOP.width}×${LAPTOP.height}, medians of ${ROUNDS} fresh pages each;`,
  `load average at the start ${startLoad}, at the end ${load} (the machine is shared: figures move with it).`,
  `The folder: ${process.env.FIXTURE_NOTE ?? 'see run'}.`,
  '',
  '- interactive: from the listing reply\'s last byte (resource timing) to the end of the last long task',
  '  (Long Tasks API) after it — the main thread is free to answer input from then on.',
  '- scroll: the page scrolled 120 px a frame (a fling, about 7,200 px/s at 60 frames a second) from the',
  '  top, or 16 px a frame (reading along, about 960 px/s) from 24,000 px down; 600 frames at most. A',
  '  frame\'s length is the distance between requestAnimationFrame timestamps. Thumbnails: those that',
  '  arrived during the scroll (resource timing); pictures in view: from the scroll\'s stop until no',
  '  card on screen is still waiting for its picture (it shows the picture, or its icon if none came).',
  '- sort/filter: from the control\'s change event to the next frame (rAF, then a task): the worst of',
  '  name/size/date/reverse, and of filtering and clearing the filter.',
  '',
  '| figure | goal | ' + results.map((r) => r.name).join(' | ') + ' |',
  '|---|---|' + results.map(() => '---').join('|') + '|',
  `| interactive after the listing arrives (ms) | ≤ 300 | ${results.map((r) => f(r.interactive)).join(' | ')} |`,
  `| cards built / elements in the page | | ${results.map((r) => `${r.cards} / ${r.elements}`).join(' | ')} |`,
  `| grid fling: frames over 20 ms (%) | ≤ 5 | ${results.map((r) => `${f(r.gridSlow, 1)} (worst ${f(r.gridWorst)} ms, ${r.gridFrames} frames)`).join(' | ')} |`,
  `| grid fling: thumbnails arrived during it / pictures in view after the stop (ms) | | ${results.map((r) => `${r.gridPictures} / ${f(r.gridInView)}`).join(' | ')} |`,
  `| grid read-along scroll: frames over 20 ms (%) | ≤ 5 | ${results.map((r) => `${f(r.browseSlow, 1)} (worst ${f(r.browseWorst)} ms)`).join(' | ')} |`,
  `| grid read-along: thumbnails arrived during it / pictures in view after the stop (ms) | | ${results.map((r) => `${r.browsePictures} / ${f(r.browseInView)}`).join(' | ')} |`,
  `| list fling: frames over 20 ms (%) | ≤ 5 | ${results.map((r) => `${f(r.listSlow, 1)} (worst ${f(r.listWorst)} ms)`).join(' | ')} |`,
  `| sort, worst of four (ms) | ≤ 100 | ${results.map((r) => f(r.sortWorst)).join(' | ')} |`,
  `| filter, worst of two (ms) | ≤ 100 | ${results.map((r) => f(r.filterWorst)).join(' | ')} |`,
  `| grid to list (ms) | | ${results.map((r) => f(r.toList)).join(' | ')} |`,
  '',
  '<details><summary>every round</summary>',
  '',
  '```json',
  JSON.stringify(results.map(({ name, rounds }) => ({ name, rounds })), null, 1),
  '```',
  '</details>',
  '',
];
fs.writeFileSync(report, lines.join('\n'));
