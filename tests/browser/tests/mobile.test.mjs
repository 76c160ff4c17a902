// A phone-sized screen: the tree folds into a drawer opened from the top bar, the grid fits
// the width, every control takes a finger, and the viewer is a full-screen, touch-driven one.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { screenshot, smallTapTargets, touchGesture, useBrowser, waitForListing } from './helpers.mjs';

const { page } = useBrowser({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });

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
  // The cards' pictures are in before the picture of the page is taken.
  await page.waitForFunction(() =>
    [...document.querySelectorAll('#listing .thumb')].every((box) => !box.classList.contains('loading')),
  );
  await screenshot(page, 'phone-listing');
});

test('every control on the phone screen is at least 44 px each way', async () => {
  for (const where of ['/', '/#/photos', '/#/vault']) {
    await page.goto(where);
    await page.waitForFunction(() => document.querySelector('#status').textContent === '');
    await page.waitForTimeout(200);
    assert.deepEqual(await smallTapTargets(page), [], where);
  }
  await page.goto('/#/odd');
  await waitForListing(page, ['old.wmv']);
  await page.getByRole('button', { name: '列表' }).click();
  assert.deepEqual(await smallTapTargets(page), [], 'list view');
  await page.getByRole('button', { name: '网格' }).click();
  await page.getByRole('button', { name: '文件夹', exact: true }).click();
  await page.locator('#tree a[data-path="photos"]').waitFor({ state: 'visible' });
  await page.waitForTimeout(300);
  assert.deepEqual(await smallTapTargets(page), [], 'folder drawer');
  await page.locator('#tree a[data-path="photos"]').click();
  await waitForListing(page, ['first.png']);
  await page.locator('#listing [data-name="first.png"]').click();
  await page.getByRole('dialog', { name: '图片查看器' }).waitFor();
  assert.deepEqual(await smallTapTargets(page), [], 'viewer');
  await page.goBack();
});

async function viewerState() {
  return page.evaluate(() => {
    const img = document.querySelector('#image-view');
    return {
      title: document.querySelector('#image-title').textContent,
      scale: img.style.transform ? new DOMMatrix(getComputedStyle(img).transform).a : 1,
    };
  });
}

test('the viewer fills the phone screen: swipe, pinch, double-tap, and Back closes it', async () => {
  await page.goto('/#/photos');
  await waitForListing(page, ['first.png', 'second.png']);
  await page.locator('#listing [data-name="first.png"]').tap();
  const dialog = page.getByRole('dialog', { name: '图片查看器' });
  await dialog.waitFor();
  const box = await dialog.boundingBox();
  assert.deepEqual(
    [box.x, box.y, box.width, box.height].map(Math.round),
    [0, 0, 390, 844],
    'the viewer covers the screen',
  );
  await page.waitForFunction(() => document.querySelector('#image-view').dataset.stage === 'original');
  await screenshot(page, 'phone-viewer');

  // A swipe to the left shows the next photo, to the right the one before.
  const y = 420;
  await touchGesture(page, [[[320, y]], [[260, y]], [[180, y]], [[100, y]]]);
  await page.locator('#image-title', { hasText: 'second.png' }).waitFor();
  await touchGesture(page, [[[80, y]], [[160, y]], [[240, y]], [[320, y]]]);
  await page.locator('#image-title', { hasText: 'first.png' }).waitFor();

  // Two fingers apart zoom in; a swipe then pans instead of stepping.
  await touchGesture(page, [
    [[180, y], [210, y]],
    [[160, y], [230, y]],
    [[120, y], [270, y]],
    [[80, y], [310, y]],
  ]);
  const pinched = await viewerState();
  assert.ok(pinched.scale > 2, `scale ${pinched.scale}`);
  await touchGesture(page, [[[300, y]], [[250, y]], [[200, y]], [[150, y]]]);
  assert.equal((await viewerState()).title, 'first.png');

  // A double tap toggles the zoom back off, and on again.
  await page.touchscreen.tap(195, y);
  await page.touchscreen.tap(195, y);
  await page.waitForFunction(() => !document.querySelector('#image-view').style.transform);
  await page.touchscreen.tap(195, y);
  await page.touchscreen.tap(195, y);
  await page.waitForFunction(() => document.querySelector('#image-view').style.transform.includes('scale'));

  await page.goBack();
  await dialog.waitFor({ state: 'hidden' });
  assert.match(page.url(), /#\/photos$/);
  await waitForListing(page, ['first.png']);
});
