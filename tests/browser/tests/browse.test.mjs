// Browsing: the folder tree, breadcrumbs, grid and list views, sorting, filtering, and the
// folder kept in the URL across reloads and history steps.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { listedNames, useBrowser, screenshot, waitForListing } from './helpers.mjs';

const { page } = useBrowser();

test('the tree lists the folders and marks only the protected one with a lock', async () => {
  await page.goto('/');
  const tree = page.locator('#tree');
  await tree.locator('a[data-path="photos"]').waitFor();
  for (const name of ['clips', 'music', 'odd', 'photos', 'vault']) {
    assert.equal(await tree.locator(`a[data-path="${name}"]`).count(), 1, name);
  }
  assert.equal(await tree.locator('a[data-path="vault"] .lock-icon').count(), 1);
  assert.equal(await tree.locator('a[data-path="photos"] .lock-icon').count(), 0);
  assert.equal(await tree.locator('a[aria-current="page"]').getAttribute('data-path'), '');
  // Shown by name, whatever order the disk lists them in.
  const shown = await tree.locator('a[data-path]:not([data-path=""])').evaluateAll((links) =>
    links.map((a) => a.dataset.path),
  );
  assert.deepEqual(shown.slice(0, 7), ['clips', 'formats', 'large', 'music', 'odd', 'photos', 'scans']);
});

test('walking into a folder shows its media, highlights it and updates the breadcrumbs', async () => {
  await page.goto('/');
  await page.locator('#tree a[data-path="photos"]').click();
  await waitForListing(page, ['first.png', 'second.png']);
  assert.match(page.url(), /#\/photos$/);
  assert.equal(await page.locator('#tree a[aria-current="page"]').getAttribute('data-path'), 'photos');
  assert.deepEqual(await page.locator('#breadcrumbs li').allInnerTexts(), ['主目录', 'photos']);
  // Cards show the server's thumbnails (twice the size on dense screens), loaded lazily; a
  // file with no thumbnail shows its kind's icon once the route has said so.
  const thumb = page.locator('#listing [data-name="first.png"] img');
  if ((await thumb.count()) > 0) {
    assert.equal(await thumb.getAttribute('loading'), 'lazy');
    assert.equal(await thumb.getAttribute('src'), '/api/thumbnail/photos/first.png?size=320');
    assert.match(await thumb.getAttribute('srcset'), /\/api\/thumbnail\/photos\/first\.png\?size=640 2x/);
  }
  await page.waitForFunction(() => {
    const box = document.querySelector('#listing [data-name="first.png"] .thumb');
    return box && !box.classList.contains('loading');
  });
  await page.mouse.move(0, 0);
  // The README's picture: a laptop's screen.
  await page.setViewportSize({ width: 1366, height: 768 });
  await screenshot(page, 'main-view');
  await page.setViewportSize({ width: 1280, height: 800 });
});

test('the folder survives a reload and back/forward move between folders', async () => {
  await page.goto('/#/clips');
  await waitForListing(page, ['clip.webm', 'clip.mp4']);
  await page.reload();
  await waitForListing(page, ['clip.webm', 'clip.mp4']);

  await page.locator('#tree a[data-path="music"]').click();
  await waitForListing(page, ['01 one.wav', '02 two.wav']);
  await page.goBack();
  await waitForListing(page, ['clip.webm', 'clip.mp4']);
  assert.match(page.url(), /#\/clips$/);
  await page.goForward();
  await waitForListing(page, ['01 one.wav', '02 two.wav']);

  await page.locator('#breadcrumbs a', { hasText: '主目录' }).click();
  await page.waitForFunction(() => location.hash === '#/');
  assert.equal(await page.locator('#folders a', { hasText: 'photos' }).count(), 1);
});

test('the list view shows name, size and date, and sorting and filtering act in place', async () => {
  await page.goto('/#/odd');
  await waitForListing(page, ['old.wmv', '100% a.webm', '50%41 电影.webm']);
  await page.getByRole('button', { name: '列表' }).click();
  const rows = page.locator('#listing table tbody tr');
  assert.equal(await rows.count(), 3);
  const cells = await rows.filter({ hasText: 'old.wmv' }).locator('td').allInnerTexts();
  assert.equal(cells[2], '4.0 KB');
  assert.match(cells[3], /\d{4}/);

  await page.getByLabel('排序').selectOption('size');
  assert.equal((await listedNames(page))[0], 'old.wmv');
  await page.getByRole('button', { name: '降序' }).click();
  assert.equal((await listedNames(page))[2], 'old.wmv');

  await page.getByRole('searchbox').fill('电影');
  assert.deepEqual(await listedNames(page), ['50%41 电影.webm']);
  await page.getByRole('searchbox').fill('nothing-like-this');
  assert.equal(await page.locator('#listing .empty').innerText(), '没有符合筛选条件的文件');
  await page.getByRole('searchbox').fill('');

  // The chosen view and sort order are kept for the next visit.
  await page.reload();
  await waitForListing(page, ['old.wmv']);
  assert.equal(await page.locator('#listing table').count(), 1);
  assert.equal((await listedNames(page))[2], 'old.wmv');
  await page.getByRole('button', { name: '网格' }).click();
  await page.getByLabel('排序').selectOption('name');
  await page.getByRole('button', { name: '降序' }).click();
});

test('a folder that does not exist says so', async () => {
  await page.goto('/#/no-such-folder');
  await page.locator('#status', { hasText: '目录不存在' }).waitFor();
  assert.deepEqual(await listedNames(page), []);
});

test('the interface switches to English and back, and remembers the choice', async () => {
  await page.goto('/#/photos');
  await waitForListing(page, ['first.png']);
  await page.getByRole('button', { name: 'Switch to English' }).click();
  await page.getByRole('button', { name: 'New folder' }).waitFor();
  assert.equal(await page.locator('html').getAttribute('lang'), 'en');
  assert.deepEqual(await page.locator('#breadcrumbs li').allInnerTexts(), ['Home', 'photos']);
  await page.reload();
  await page.getByRole('button', { name: 'New folder' }).waitFor();
  assert.equal(await page.getByLabel('Upload', { exact: true }).getAttribute('type'), 'file');
  await page.getByRole('button', { name: '切换到中文' }).click();
  await page.getByRole('button', { name: '新建文件夹' }).waitFor();
  assert.equal(await page.locator('html').getAttribute('lang'), 'zh-CN');
});

test('keyboard: folders open from the tree with Enter, focus stays put, cards open with Enter', async () => {
  await page.goto('/');
  const link = page.locator('#tree a[data-path="photos"]');
  await link.focus();
  await page.keyboard.press('Enter');
  await waitForListing(page, ['first.png']);
  const focusedPath = () => page.evaluate(() => document.activeElement?.dataset?.path ?? null);
  assert.equal(await focusedPath(), 'photos');

  const toggle = page.locator('#tree [data-toggle-path="vault"]');
  assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
  assert.equal(await page.locator('#tree a[data-path="vault/inner"]').count(), 0);
  await toggle.focus();
  await page.keyboard.press('Enter');
  assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
  assert.equal(await toggle.evaluate((el) => el === document.activeElement), true);
  await page.locator('#tree a[data-path="vault/inner"]').waitFor();
  await page.keyboard.press('Enter');
  assert.equal(await toggle.getAttribute('aria-expanded'), 'false');

  await page.locator('#listing [data-name="second.png"]').focus();
  await page.keyboard.press('Enter');
  await page.locator('#image-title', { hasText: 'second.png' }).waitFor();
  await page.keyboard.press('Escape');
  await page.getByRole('dialog', { name: '图片查看器' }).waitFor({ state: 'hidden' });
});
