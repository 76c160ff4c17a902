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

// One browser for a test file: opened before its tests, closed after them (failing on any
// uncaught error in the page). `onOpen` receives it once open, to keep its page.
export function useBrowser(onOpen, options = {}) {
  let browser;
  before(async () => {
    browser = await openBrowser(options);
    onOpen(browser);
  });
  after(async () => {
    await browser?.close();
  });
}

export async function screenshot(page, name) {
  if (!SCREENSHOTS) return;
  await page.screenshot({ path: path.join(SCREENSHOTS, `${name}.png`) });
}

// Waits until the listing shows the given names (cards or rows carry data-name).
export async function listedNames(page) {
  return page.locator('#listing [data-name]').evaluateAll((els) => els.map((el) => el.dataset.name));
}

export async function waitForListing(page, names) {
  await page.waitForFunction(
    (wanted) => {
      const shown = [...document.querySelectorAll('#listing [data-name]')].map((el) => el.dataset.name);
      return wanted.every((name) => shown.includes(name));
    },
    names,
    { timeout: 10_000 },
  );
}
