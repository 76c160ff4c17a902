// The image viewer: open from the listing, step with the arrow keys and the buttons.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { useBrowser, screenshot, waitForListing, closeDialog } from './helpers.mjs';

const { page } = useBrowser();

// The viewer shows the thumbnail first and the original once it has arrived.
async function shownImage() {
  await page.waitForFunction(() => {
    const img = document.querySelector('#image-view');
    return img.dataset.stage === 'original' && img.complete && img.naturalWidth > 0;
  });
  return {
    title: await page.locator('#image-title').innerText(),
    counter: await page.locator('#image-counter').innerText(),
    src: await page.locator('#image-view').getAttribute('src'),
  };
}

test('open an image and step through the folder with the arrow keys', async () => {
  await page.goto('/#/photos');
  await waitForListing(page, ['first.png', 'second.png']);
  await page.locator('#listing [data-name="first.png"]').click();
  const dialog = page.getByRole('dialog', { name: '图片查看器' });
  await dialog.waitFor();
  assert.deepEqual(await shownImage(), {
    title: 'first.png',
    counter: '1 / 2',
    src: '/api/media/photos/first.png',
  });
  await screenshot(page, 'image-viewer');

  await page.keyboard.press('ArrowRight');
  const second = await shownImage();
  assert.equal(second.title, 'second.png');
  assert.equal(second.counter, '2 / 2');
  assert.equal(await page.locator('#image-view').evaluate((img) => img.naturalWidth), 640);

  // Stepping wraps around, both ways.
  await page.keyboard.press('ArrowRight');
  assert.equal((await shownImage()).title, 'first.png');
  await page.keyboard.press('ArrowLeft');
  assert.equal((await shownImage()).title, 'second.png');
  await dialog.getByRole('button', { name: '上一张' }).click();
  assert.equal((await shownImage()).title, 'first.png');

  // + zooms in, − out, 0 back to the whole photo.
  const transform = () => page.locator('#image-view').evaluate((img) => img.style.transform);
  await page.keyboard.press('+');
  assert.match(await transform(), /scale\(1\.5\)/);
  await page.keyboard.press('+');
  await page.keyboard.press('-');
  assert.match(await transform(), /scale\(1\.5\)/);
  await page.keyboard.press('0');
  assert.equal(await transform(), '');

  await closeDialog(page);
  await dialog.waitFor({ state: 'hidden' });
  // Focus comes back to the page so the keyboard user can go on.
  assert.equal(await page.locator('#listing [data-name="first.png"]').evaluate((el) => el === document.activeElement), true);
});

test('an image format the browser cannot show offers a download instead', async () => {
  await page.goto('/#/scans');
  await waitForListing(page, ['scan.tiff']);
  await page.locator('#listing [data-name="scan.tiff"]').click();
  const dialog = page.getByRole('dialog', { name: '图片查看器' });
  const link = dialog.getByRole('link', { name: /scan\.tiff/ });
  await link.waitFor();
  // Through the download route: the browser's download manager saves it as an attachment.
  assert.equal(await link.getAttribute('href'), '/api/download/scans/scan.tiff');
  await closeDialog(page);
});
