// Bytes the web client's grid fetches for a folder of photos (see run).
//   node grid.mjs measure BASE FOLDER PHOTO_DIR CACHE_DIR OUT.json   one round, fresh profile
//   node grid.mjs report RESULTS.md BINARY ROUND.json...            the section in RESULTS.md
// Bytes are the DevTools protocol's Network.loadingFinished encodedDataLength of each request
// of the page (headers and body as they came over the wire), from the navigation on.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(path.join(process.cwd(), 'package.json'));

const LAPTOP = { width: 1366, height: 768 };
const ARGS = ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];
const SCALE = Number(process.env.SCALE ?? 1); // device pixels per CSS pixel: srcset's 1x or 2x
const IDLE_MS = 500;
const GOAL_PERCENT = 2;

// Records, for the whole life of the page, which cards' pictures loaded or failed: the grid
// builds only the cards near the viewport, so a card scrolled past is gone from the page.
const WATCH_PICTURES = () => {
  window.__pictures = { loaded: new Set(), failed: new Set() };
  const note = (set) => (event) => {
    const img = event.target;
    if (!(img instanceof HTMLImageElement) || !img.parentElement?.classList.contains('thumb')) return;
    const card = img.closest('[data-name]');
    if (card) set.add(card.dataset.name);
  };
  document.addEventListener('load', note(window.__pictures.loaded), true);
  document.addEventListener('error', note(window.__pictures.failed), true);
};

function kindOf(url) {
  const { pathname } = new URL(url);
  if (pathname.startsWith('/api/thumbnail/')) return 'thumbnails';
  if (pathname.startsWith('/api/media/')) return 'originals';
  return 'other';
}

// Every request of the page through the DevTools protocol: what is in flight, and the bytes
// and count of each kind once finished.
async function watchNetwork(page) {
  const cdp = await page.context().newCDPSession(page);
  const inFlight = new Map();
  const finished = [];
  const failed = [];
  let lastChange = Date.now();
  cdp.on('Network.requestWillBeSent', (e) => {
    if (e.request.url.startsWith('data:')) return;
    inFlight.set(e.requestId, e.request.url);
    lastChange = Date.now();
  });
  cdp.on('Network.responseReceived', (e) => {
    if (inFlight.has(e.requestId)) inFlight.set(e.requestId, { url: e.response.url, status: e.response.status,
      fromCache: e.response.fromDiskCache || e.response.fromServiceWorker, thumbSize: e.response.url.match(/[?&]size=(\d+)/)?.[1] });
  });
  cdp.on('Network.loadingFinished', (e) => {
    const entry = inFlight.get(e.requestId);
    if (entry === undefined) return;
    inFlight.delete(e.requestId);
    const info = typeof entry === 'string' ? { url: entry } : entry;
    finished.push({ ...info, bytes: e.encodedDataLength, kind: kindOf(info.url) });
    lastChange = Date.now();
  });
  cdp.on('Network.loadingFailed', (e) => {
    const entry = inFlight.get(e.requestId);
    if (entry === undefined) return;
    inFlight.delete(e.requestId);
    failed.push({ url: typeof entry === 'string' ? entry : entry.url, error: e.errorText, canceled: e.canceled });
    lastChange = Date.now();
  });
  await cdp.send('Network.enable');
  return {
    idleFor: () => (inFlight.size === 0 ? Date.now() - lastChange : 0),
    snapshot: () => ({ finished: [...finished], failed: [...failed] }),
  };
}

function tally({ finished, failed }) {
  const out = { all: { bytes: 0, requests: 0 }, thumbnails: { bytes: 0, requests: 0 },
    originals: { bytes: 0, requests: 0 }, other: { bytes: 0, requests: 0 }, failed: failed.length,
    thumbnailSizes: {}, statuses: {} };
  for (const r of finished) {
    for (const key of ['all', r.kind]) {
      out[key].bytes += r.bytes;
      out[key].requests += 1;
    }
    if (r.kind === 'thumbnails') out.thumbnailSizes[r.thumbSize] = (out.thumbnailSizes[r.thumbSize] ?? 0) + 1;
    out.statuses[r.status] = (out.statuses[r.status] ?? 0) + 1;
  }
  return out;
}

// The cards on screen now, and whether each one's picture has come (or failed).
const screenState = () => {
  const cards = [...document.querySelectorAll('#listing [data-name]')].filter((card) => {
    const rect = card.getBoundingClientRect();
    return rect.bottom > 0 && rect.top < innerHeight && rect.right > 0 && rect.left < innerWidth;
  });
  const waiting = cards.filter((card) => card.querySelector('.thumb')?.classList.contains('loading'));
  return {
    visible: cards.length,
    waiting: waiting.length,
    loaded: window.__pictures.loaded.size,
    failed: window.__pictures.failed.size,
    atBottom: scrollY + innerHeight >= document.documentElement.scrollHeight - 1,
  };
};

// Until the network has been quiet for IDLE_MS and every card on screen shows its picture.
async function settle(page, network, timeoutMs = 120_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const state = await page.evaluate(screenState);
    if (state.visible > 0 && state.waiting === 0 && network.idleFor() >= IDLE_MS) return state;
    if (Date.now() > deadline) throw new Error(`no settling within ${timeoutMs} ms: ${JSON.stringify(state)}`);
    await page.waitForTimeout(100);
  }
}

function countEntries(dir) {
  if (!fs.existsSync(dir)) return 0;
  let n = 0;
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    if (entry.isDirectory()) n += countEntries(path.join(dir, entry.name));
    else if (entry.name !== 'search-index.bin') n += 1;
  }
  return n;
}

async function measure(base, folder, photoDir, cacheDir, out) {
  const { chromium } = require('playwright-core');
  const photos = fs.readdirSync(photoDir).filter((name) => name.endsWith('.jpg'));
  const originals = photos.reduce((sum, name) => sum + fs.statSync(path.join(photoDir, name)).size, 0);
  const cacheBefore = countEntries(cacheDir);

  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvelin-photos-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium', headless: true, args: ARGS,
    viewport: LAPTOP, deviceScaleFactor: SCALE,
  });
  try {
    const page = context.pages()[0] ?? (await context.newPage());
    await page.addInitScript(WATCH_PICTURES);
    const network = await watchNetwork(page);
    const started = Date.now();
    await page.goto(`${base}/#/${folder}`);
    await page.waitForSelector('#listing [data-name]', { timeout: 60_000 });
    const first = await settle(page, network);
    const firstScreen = { ...tally(network.snapshot()), ms: Date.now() - started, cards: first.visible, pictures: first.loaded };

    // Down the grid two thirds of a screen at a time, each step settled, until the bottom is
    // reached and every card's picture has come.
    let steps = 0;
    let state = first;
    while (!(state.atBottom && state.loaded + state.failed >= photos.length)) {
      if (steps > 200) throw new Error(`the grid never showed every picture: ${JSON.stringify(state)}`);
      await page.evaluate(() => window.scrollBy(0, Math.round(innerHeight * 0.66)));
      steps += 1;
      state = await settle(page, network);
    }
    const whole = { ...tally(network.snapshot()), ms: Date.now() - started, steps, pictures: state.loaded, failedPictures: state.failed };
    const srcs = await page.evaluate(() => [...document.querySelectorAll('#listing .thumb img')].map((img) => img.currentSrc));
    const result = {
      photos: photos.length, originals, firstScreen, whole, currentSrcSample: srcs.slice(0, 2),
      cacheBefore, cacheAfter: countEntries(cacheDir), failedRequests: network.snapshot().failed,
      serviceWorkers: context.serviceWorkers().map((worker) => new URL(worker.url()).pathname),
      requests: network.snapshot().finished.map((r) => ({ path: new URL(r.url).pathname.slice(0, 60), bytes: r.bytes, status: r.status })),
    };
    fs.writeFileSync(out, JSON.stringify(result, null, 1));
    console.error(`round: first screen ${firstScreen.all.bytes} B, whole folder ${whole.all.bytes} B, originals ${originals} B`);
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

const kb = (bytes) => `${(bytes / 1024).toFixed(1)} KiB`;
const mb = (bytes) => `${(bytes / 1024 / 1024).toFixed(1)} MiB`;

function report(resultsFile, binary, files) {
  const rounds = files.map((f) => JSON.parse(fs.readFileSync(f, 'utf8')));
  const cols = rounds.map((_, i) => `round ${i + 1}`);
  const row = (name, goal, cells) => `| ${name} | ${goal} | ${cells.join(' | ')} |`;
  const split = (t) => `${kb(t.all.bytes)} (${t.all.requests} req): thumbnails ${kb(t.thumbnails.bytes)} (${t.thumbnails.requests}), originals ${kb(t.originals.bytes)} (${t.originals.requests}), other ${kb(t.other.bytes)} (${t.other.requests})`;
  const ratio = (r) => (100 * r.whole.all.bytes) / r.originals;
  const sizes = (t) => Object.entries(t.thumbnailSizes).map(([s, n]) => `${n}× ${s} px`).join(', ');
  const made = (r) => (r.cacheBefore === 0 && r.cacheAfter > 0
    ? `yes: cache empty before, ${r.cacheAfter} entries after`
    : `cache ${r.cacheBefore} entries before, ${r.cacheAfter} after`);
  const originalsFetched = rounds.some((r) => r.whole.originals.requests > 0);
  const workers = rounds.every((r) => r.serviceWorkers.length > 0);
  const load = os.loadavg().map((x) => x.toFixed(2)).join(' ');
  const when = new Date().toISOString().slice(0, 16).replace('T', ' ');
  const lines = [
    '### Photo grid (`bench/photos/run`)',
    '',
    `Written by \`bench/photos/run\` on ${when} UTC with \`${binary}\`; load average at the end ${load}`,
    '(bytes don\'t move with the load; times do). A folder of 60 JPEGs of 4000×3000 made by Debian\'s',
    `\`ffmpeg\` (moving test pattern, hue turned, coarse noise scaled up and fine grain; ${mb(rounds[0].originals / rounds[0].photos)} each)`,
    'opened at `/#/photos` in headless',
    `Chromium, laptop viewport ${LAPTOP.width}×${LAPTOP.height} at device scale ${SCALE}, fresh profile (empty cache) and a fresh`,
    'app dir per round (empty thumbnail cache). Bytes are the DevTools protocol\'s',
    '`Network.loadingFinished` `encodedDataLength` (headers and body on the wire) of every request of',
    'the page. First screen: from the navigation until the network has been quiet for 500 ms and every',
    'card on screen has its picture (its `.thumb` lost `loading`). Whole folder: then the window scrolled',
    'two thirds of a screen at a time, each step settled the same way, until the bottom and every',
    `card's picture. The service worker (${workers ? 'registered in every round' : 'not registered in every round'}) fetches its five client files`,
    'in its own target; those requests are not in these figures.',
    '',
    `| figure | goal | ${cols.join(' | ')} |`,
    `|---|---|${cols.map(() => '---').join('|')}|`,
    row(`originals (${rounds[0].photos} photos)`, '', rounds.map((r) => `${mb(r.originals)} (${r.originals} B)`)),
    row('first screen: all requests', '', rounds.map((r) => split(r.firstScreen))),
    row('first screen: cards on screen / pictures loaded', '', rounds.map((r) => `${r.firstScreen.cards} / ${r.firstScreen.pictures}`)),
    row('whole folder: all requests', '', rounds.map((r) => split(r.whole))),
    row('whole folder: scroll steps / pictures loaded', '', rounds.map((r) => `${r.whole.steps} / ${r.whole.pictures}`)),
    row('whole folder / originals', `≤ ${GOAL_PERCENT} %`, rounds.map((r) => `${ratio(r).toFixed(2)} % (${ratio(r) <= GOAL_PERCENT ? 'met' : 'missed'})`)),
    row('thumbnail sizes requested', '', rounds.map((r) => sizes(r.whole))),
    row('originals requested by the grid', '0', rounds.map((r) => String(r.whole.originals.requests))),
    row('failed or cancelled requests', '', rounds.map((r) => String(r.failedRequests.length))),
    row('thumbnails made during the run', '', rounds.map(made)),
    row('time to first screen / whole folder (load-dependent)', '', rounds.map((r) => `${(r.firstScreen.ms / 1000).toFixed(1)} s / ${(r.whole.ms / 1000).toFixed(1)} s`)),
    '',
    originalsFetched
      ? '**The grid fetched originals** (`/api/media/`): see the counts above.'
      : 'The grid asked for thumbnails only: no `/api/media/` request in any round.',
    '',
  ];
  const section = lines.join('\n');
  console.log(section);

  // The section sits between its markers; the first run puts it after "Web client"'s opening.
  const begin = '<!-- bench/photos/run: begin -->';
  const end = '<!-- bench/photos/run: end -->';
  const block = `${begin}\n${section}${end}\n`;
  let text = fs.readFileSync(resultsFile, 'utf8');
  if (text.includes(begin) && text.includes(end)) {
    text = text.slice(0, text.indexOf(begin)) + block + text.slice(text.indexOf(end) + end.length + 1);
  } else {
    const anchor = text.indexOf('### Playback (`bench/playback/run`');
    text = anchor >= 0 ? text.slice(0, anchor) + block + '\n' + text.slice(anchor) : `${text}\n${block}`;
  }
  fs.writeFileSync(resultsFile, text);
}

const [mode, ...rest] = process.argv.slice(2);
if (mode === 'measure') await measure(...rest);
else if (mode === 'report') report(rest[0], rest[1], rest.slice(2));
else {
  console.error('usage: grid.mjs measure BASE FOLDER PHOTO_DIR CACHE_DIR OUT | report RESULTS.md BINARY ROUND...');
  process.exit(2);
}
