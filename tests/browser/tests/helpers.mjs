// Shared set-up for the browser tests: one chromium per test file with a fresh profile, and a
// page that fails the test on any uncaught script error.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

export const BASE_URL = process.env.TARVELIN_URL ?? 'http://127.0.0.1:8800';
export const MEDIA_DIR = process.env.TARVELIN_MEDIA_DIR ?? '';
const SCREENSHOTS = process.env.TARVELIN_SCREENSHOTS ?? '';

const ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--autoplay-policy=no-user-gesture-required',
];

export async function openBrowser(options = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvelin-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium',
    headless: true,
    args: ARGS,
    viewport: { width: 1280, height: 800 },
    baseURL: BASE_URL,
    ...options,
  });
  const errors = [];
  const page = context.pages()[0] ?? (await context.newPage());
  page.on('pageerror', (error) => errors.push(error.message));
  // Requests under way, for a failure's report of what the page was still waiting for.
  const pending = new Map();
  page.on('request', (request) => pending.set(request, Date.now()));
  page.on('requestfinished', (request) => pending.delete(request));
  page.on('requestfailed', (request) => pending.delete(request));
  page.pendingRequests = () =>
    [...pending].map(([request, since]) => `${request.method()} ${request.url()} (${Date.now() - since} ms)`);
  return {
    context,
    page,
    errors,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
      assert.deepEqual(errors, [], 'uncaught errors in the page');
    },
  };
}

// One browser for the test file, opened before its first test and closed (checking for page
// errors) after its last. The page and context it returns stand for the open ones.
export function useBrowser(options = {}) {
  let session = null;
  before(async () => {
    session = await openBrowser(options);
  });
  after(async () => {
    await session?.close();
  });
  const forward = (pick) =>
    new Proxy(
      {},
      {
        get(_target, property) {
          const object = pick(session);
          // Playwright calls that take a page want the page itself.
          if (property === 'unwrapped') return object;
          const value = object[property];
          return typeof value === 'function' ? value.bind(object) : value;
        },
      },
    );
  return {
    page: forward((s) => s.page),
    context: forward((s) => s.context),
    errors: () => session.errors,
  };
}

export async function screenshot(page, name) {
  if (!SCREENSHOTS) return;
  await page.screenshot({ path: path.join(SCREENSHOTS, `${name}.png`) });
}

// Waits until the listing shows the given names (cards or rows carry data-name).
export async function listedNames(page) {
  return page.locator('#listing [data-name]').evaluateAll((els) => els.map((el) => el.dataset.name));
}

// Escape (or `close`, a dialog's own button say) closes the open dialog, whose history entry goes
// back off asynchronously: wait for both, or a navigation made right after would land before that
// Back and be undone by it. The page sees the Back before the browser has finished it, so the
// browser's own history is asked too.
export async function closeDialog(page, close = () => page.keyboard.press('Escape')) {
  const cdp = await page.context().newCDPSession(page.unwrapped ?? page);
  try {
    const before = (await cdp.send('Page.getNavigationHistory')).currentIndex;
    await close();
    await page.waitForFunction(
      () => !document.querySelector('dialog[open]') && !(history.state && history.state.dialogDepth > 0),
      null,
      { timeout: 5_000 },
    );
    for (let waited = 0; ; waited += 50) {
      const { currentIndex } = await cdp.send('Page.getNavigationHistory');
      if (currentIndex < before) break;
      assert.ok(waited < 5_000, `the dialog's history entry is still current (${currentIndex})`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  } finally {
    await cdp.detach();
  }
}

export async function waitForListing(page, names) {
  try {
    await page.waitForFunction(
      (wanted) => {
        const shown = [...document.querySelectorAll('#listing [data-name]')].map((el) => el.dataset.name);
        return wanted.every((name) => shown.includes(name));
      },
      names,
      { timeout: 10_000 },
    );
  } catch (error) {
    // Say what the page showed instead: the folder, its status line and the names listed.
    const seen = await page
      .evaluate(() => ({
        hash: location.hash,
        status: document.querySelector('#status')?.textContent,
        names: [...document.querySelectorAll('#listing [data-name]')].map((el) => el.dataset.name).slice(0, 20),
      }))
      .catch((why) => ({ unavailable: String(why) }));
    const waiting = page.pendingRequests?.() ?? [];
    error.message += `\nwanted ${JSON.stringify(names)}; the page showed ${JSON.stringify(seen)}`;
    error.message += `; requests under way: ${JSON.stringify(waiting)}`;
    throw error;
  }
}

// Characters of another script than the interface's: CJK ideographs and full-width forms.
export const CJK = /[\u3000-\u303f\u3400-\u9fff\uff00-\uffef]/u;
// Emoji and the symbol characters that used to stand in for icons (arrows, media symbols,
// dingbats): each needs a font that not every system has.
export const SYMBOLS = /[\u2190-\u21ff\u2300-\u23ff\u25a0-\u27bf\u2b00-\u2bff\u{1f000}-\u{1faff}]/u;

// A finger gesture through the DevTools protocol: each step lists the touch points' places.
export async function touchGesture(page, steps, { stepDelay = 16 } = {}) {
  const cdp = await page.context().newCDPSession(page.unwrapped ?? page);
  const points = (step) => step.map(([x, y], id) => ({ x, y, id, radiusX: 2, radiusY: 2, force: 1 }));
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: points(steps[0]) });
  for (const step of steps.slice(1)) {
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: points(step) });
    await new Promise((resolve) => setTimeout(resolve, stepDelay));
  }
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  await cdp.detach();
}

// Interactive elements on screen smaller than a fingertip (44 CSS px either way).
export async function smallTapTargets(page) {
  return page.evaluate(() => {
    const small = [];
    const selector = 'a[href], button, input:not([type="hidden"]), select, label.button, label.pick, [role="button"]';
    for (const el of document.querySelectorAll(selector)) {
      const box = el.getBoundingClientRect();
      if (box.width === 0 || box.height === 0) continue;
      const style = getComputedStyle(el);
      if (style.visibility === 'hidden' || el.closest('.visually-hidden, [hidden], .skip-link')) continue;
      if (box.bottom < 0 || box.top > innerHeight || box.right < 0 || box.left > innerWidth) continue;
      // A checkbox counts by the label around it, which takes the tap.
      if (el.matches('input[type="checkbox"]') && el.closest('label')) continue;
      if (box.width < 44 - 0.5 || box.height < 44 - 0.5) {
        small.push(`${el.tagName.toLowerCase()}#${el.id}.${el.className} "${(el.textContent || el.getAttribute('aria-label') || '').trim().slice(0, 20)}" ${Math.round(box.width)}x${Math.round(box.height)}`);
      }
    }
    return small;
  });
}

// Plays the video in the open player (muted, so that autoplay is never in question) until a
// picture shows, checks it lasts about `seconds` (the 8 s fixture film unless told), then seeks
// to `seekTo` and waits for playback to go on from there (which needs the file's later bytes).
export async function playsAndSeeks(page, { seconds = 8, seekTo = 6, timeout = 30_000 } = {}) {
  const video = page.locator('#video-body video');
  await video.waitFor();
  await video.evaluate((v) => {
    v.muted = true;
    return v.play().catch(() => {});
  });
  await page.waitForFunction(() => document.querySelector('#video-body video')?.currentTime > 0.5, null, {
    timeout,
  });
  assert.ok((await video.evaluate((v) => v.videoWidth)) > 0, 'a picture');
  const duration = await video.evaluate((v) => v.duration);
  assert.ok(Math.abs(duration - seconds) < 1, `duration ${duration}`);
  await video.evaluate(
    (v, to) =>
      new Promise((resolve) => {
        v.addEventListener('seeked', resolve, { once: true });
        v.currentTime = to;
      }),
    seekTo,
  );
  const afterSeek = await video.evaluate((v) => v.currentTime);
  assert.ok(afterSeek >= seekTo - 0.1, `currentTime after seek ${afterSeek}`);
  await page.waitForFunction(
    (to) => document.querySelector('#video-body video').currentTime > to + 0.2,
    seekTo,
    { timeout },
  );
}
