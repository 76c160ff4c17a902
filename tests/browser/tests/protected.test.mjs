// A protected folder: the password form names it, a wrong password shows the server's
// message, the right one opens the listing (nested folders included), and locking closes it.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { listedNames, useBrowser, screenshot, waitForListing } from './helpers.mjs';

const { page } = useBrowser();

async function unlockForm() {
  const panel = page.locator('#lock-panel');
  await panel.getByLabel('密码').waitFor();
  return panel;
}

test('wrong then right password, then lock again', async () => {
  await page.goto('/');
  await page.locator('#tree a[data-path="vault"]').click();
  const panel = await unlockForm();
  assert.match(await panel.locator('h2').innerText(), /“vault”/);
  assert.deepEqual(await listedNames(page), []);
  assert.equal(await page.getByRole('button', { name: '锁定' }).isVisible(), false);

  await panel.getByLabel('密码').fill('not-the-password');
  await panel.getByRole('button', { name: '解锁' }).click();
  await panel.getByRole('alert').filter({ hasText: '密码错误' }).waitFor();
  assert.equal(await panel.isVisible(), true);
  await screenshot(page, 'locked-folder');

  await panel.getByLabel('密码').fill('opensesame');
  await panel.getByLabel('密码').press('Enter');
  await waitForListing(page, ['secret.png']);
  assert.equal(await page.locator('#lock-panel').isVisible(), false);

  // The cookie of the top folder also opens what lies below it.
  await page.locator('#folders a', { hasText: 'inner' }).click();
  await page.waitForFunction(() => location.hash === '#/vault/inner');
  await page.locator('#listing .empty').waitFor();
  assert.equal(await page.locator('#lock-panel').isVisible(), false);
  await page.goBack();
  await waitForListing(page, ['secret.png']);

  await page.getByRole('button', { name: '锁定' }).click();
  await unlockForm();
  assert.deepEqual(await listedNames(page), []);
  await page.locator('#status', { hasText: '已清除访问权限' }).waitFor();

  // Locked means locked for the media itself too, not only for the listing.
  const reply = await page.request.get('/api/media/vault/secret.png');
  assert.equal(reply.status(), 403);
});

test('a nested folder asks for the password of the protected folder above it', async () => {
  await page.goto('/#/vault/inner');
  const panel = await unlockForm();
  assert.match(await panel.locator('h2').innerText(), /“vault”/);
  await panel.getByLabel('密码').fill('opensesame');
  await panel.getByRole('button', { name: '解锁' }).click();
  await page.locator('#listing .empty').waitFor();
  assert.equal(await page.locator('#lock-panel').isVisible(), false);
  await page.getByRole('button', { name: '锁定' }).click();
  await unlockForm();
});
