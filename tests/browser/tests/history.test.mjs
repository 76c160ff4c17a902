// Back closes what is open on top of the folder (the video player, the image viewer, the
// new-folder dialog) and leaves the folder where it was; folder steps work as before.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { useBrowser, waitForListing } from './helpers.mjs';

const { page } = useBrowser();

test('Back closes a playing video and stays in the folder', async () => {
  await page.goto('/#/photos');
  await waitForListing(page, ['first.png']);
  await page.locator('#tree a[data-path="clips"]').click();
  await waitForListing(page, ['clip.webm']);
  await page.locator('#listing [data-name="clip.webm"]').click();
  const dialog = page.getByRole('dialog', { name: '视频播放器' });
  await dialog.waitFor();
  await page.waitForFunction(() => document.querySelector('#video-body video')?.currentSrc);

  await page.goBack();
  await dialog.waitFor({ state: 'hidden' });
  assert.equal(await page.locator('#video-body video').count(), 0, 'the video goes, and its sound with it');
  assert.match(page.url(), /#\/clips$/);
  await waitForListing(page, ['clip.webm']);

  // The next Back is the folder step it always was.
  await page.goBack();
  await waitForListing(page, ['first.png']);
  assert.match(page.url(), /#\/photos$/);
});

test('Back closes the image viewer; closing it by hand leaves no extra step behind', async () => {
  await page.goto('/#/music');
  await waitForListing(page, ['01 one.wav']);
  await page.locator('#tree a[data-path="photos"]').click();
  await waitForListing(page, ['first.png']);
  const viewer = page.getByRole('dialog', { name: '图片查看器' });

  await page.locator('#listing [data-name="first.png"]').click();
  await viewer.waitFor();
  await page.goBack();
  await viewer.waitFor({ state: 'hidden' });
  assert.match(page.url(), /#\/photos$/);

  await page.locator('#listing [data-name="second.png"]').click();
  await viewer.waitFor();
  await page.keyboard.press('Escape');
  await viewer.waitFor({ state: 'hidden' });
  // The viewer's history entry went with it: Back now leaves the folder.
  await page.waitForTimeout(100);
  await page.goBack();
  await waitForListing(page, ['01 one.wav']);
  assert.match(page.url(), /#\/music$/);
});

test('Back closes the new-folder dialog', async () => {
  await page.goto('/#/photos');
  await waitForListing(page, ['first.png']);
  await page.getByRole('button', { name: '新建文件夹' }).click();
  const dialog = page.locator('#folder-dialog');
  await dialog.waitFor();
  await page.goBack();
  await dialog.waitFor({ state: 'hidden' });
  assert.match(page.url(), /#\/photos$/);
});
