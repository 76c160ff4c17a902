// A phone-sized screen: the tree folds into a drawer opened from the top bar, and the grid
// still fits the width.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { screenshot, waitForListing, useBrowser } from './helpers.mjs';

let page;
useBrowser((browser) => {
  page = browser.page;
}, { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });

test('the folder drawer opens from the top bar and closes after choosing a folder', async () => {
  await page.goto('/');
  const toggle = page.getByRole('button', { name: '文件夹', exact: true });
  const treeLink = page.locator('#tree a[data-path="photos"]');
  await treeLink.waitFor({ state: 'attached' });
  assert.equal(await treeLink.isVisible(), false);

  await toggle.click();
  assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
  await treeLink.waitFor({ state: 'visible' });
  await screenshot(page, 'phone-drawer');
  await treeLink.click();
  await waitForListing(page, ['first.png', 'second.png']);
  assert.equal(await toggle.getAttribute('aria-expanded'), 'false');

  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `page is ${overflow}px wider than the screen`);
  await screenshot(page, 'phone-listing');
});
