// Light and dark: the system's preference by default, and a switch that overrides it.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { useBrowser, waitForListing } from './helpers.mjs';

const { page } = useBrowser();

const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
const isDark = (rgb) => {
  const [r, g, b] = rgb.match(/\d+/g).map(Number);
  return r + g + b < 150;
};

test('the theme follows the system, and the switch steps through auto, light and dark', async () => {
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.goto('/#/photos');
  await waitForListing(page, ['first.png']);
  assert.ok(isDark(await background()), await background());
  await page.emulateMedia({ colorScheme: 'light' });
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
  assert.ok(!isDark(await background()));

  const toggle = page.locator('#theme-toggle');
  assert.match(await toggle.getAttribute('aria-label'), /跟随系统/);
  await toggle.click();
  assert.match(await toggle.getAttribute('aria-label'), /浅色/);
  await toggle.click();
  assert.match(await toggle.getAttribute('aria-label'), /深色/);
  assert.ok(isDark(await background()));
  // The choice outlasts a reload and overrules a light system.
  await page.reload();
  await waitForListing(page, ['first.png']);
  assert.ok(isDark(await background()));
  await toggle.click();
  assert.match(await toggle.getAttribute('aria-label'), /跟随系统/);
  assert.ok(!isDark(await background()));
});
