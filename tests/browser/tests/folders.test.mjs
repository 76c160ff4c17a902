// The new-folder dialog: a protected folder made from the page, then unlocked and locked
// again; the server's refusals shown in the dialog.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { MEDIA_DIR, useBrowser, screenshot, closeDialog } from './helpers.mjs';

const { page } = useBrowser();

const dialog = () => page.getByRole('dialog', { name: '新建文件夹' });

async function openDialog() {
  await page.getByRole('button', { name: '新建文件夹' }).click();
  await dialog().waitFor();
}

test('create a folder with a password, unlock it and lock it again', async () => {
  await page.goto('/#/photos');
  await page.locator('#listing [data-name="first.png"]').waitFor();
  await openDialog();
  await dialog().getByLabel('文件夹名称').fill('私人 相册');
  await dialog().getByLabel('密码（可选）').fill('s3cret');
  await screenshot(page, 'new-folder-dialog');
  await dialog().getByRole('button', { name: '创建' }).click();
  await dialog().waitFor({ state: 'hidden' });
  await page.locator('#status', { hasText: '目录创建成功: 私人 相册（已设置密码保护）' }).waitFor();
  assert.ok(fs.statSync(path.join(MEDIA_DIR, 'photos', '私人 相册')).isDirectory());

  const link = page.locator('#tree a[data-path="photos/私人 相册"]');
  await link.waitFor();
  assert.equal(await link.locator('.lock-icon').count(), 1);
  await link.click();

  const panel = page.locator('#lock-panel');
  await panel.getByLabel('密码').waitFor();
  assert.match(await panel.locator('h2').innerText(), /“photos\/私人 相册”/);
  await panel.getByLabel('密码').fill('s3cret');
  await panel.getByRole('button', { name: '解锁' }).click();
  // Unlocked and still empty: no form, and the lock action is offered.
  await page.getByRole('button', { name: '锁定' }).waitFor();
  assert.equal(await panel.isVisible(), false);
  assert.equal(await page.locator('#listing .empty').innerText(), '此文件夹中没有媒体文件');

  // While unlocked, a subfolder can be made inside it.
  await openDialog();
  await dialog().getByLabel('文件夹名称').fill('2024');
  await dialog().getByLabel('文件夹名称').press('Enter');
  await page.locator('#tree a[data-path="photos/私人 相册/2024"]').waitFor();

  await page.getByRole('button', { name: '锁定' }).click();
  await panel.getByLabel('密码').waitFor();
  await page.reload();
  await panel.getByLabel('密码').waitFor();
});

test('the server’s refusals are shown in the dialog', async () => {
  await page.goto('/');
  await page.locator('#tree a[data-path="clips"]').waitFor();
  const cases = [
    ['clips', '目录已存在: clips'],
    ['a:b', '目录名包含非法字符（/\\:*?"<>|）'],
  ];
  await openDialog();
  for (const [name, detail] of cases) {
    await dialog().getByLabel('文件夹名称').fill(name);
    await dialog().getByRole('button', { name: '创建' }).click();
    await dialog().getByRole('alert').filter({ hasText: detail }).waitFor();
    assert.equal(await dialog().isVisible(), true);
  }
  await closeDialog(page, () => dialog().getByRole('button', { name: '取消' }).click());

  // A locked parent refuses before anything is made.
  await page.goto('/#/vault');
  await page.locator('#lock-panel').getByLabel('密码').waitFor();
  await openDialog();
  await dialog().getByLabel('文件夹名称').fill('intruder');
  await dialog().getByRole('button', { name: '创建' }).click();
  await dialog().getByRole('alert').filter({ hasText: '需要密码访问' }).waitFor();
  assert.equal(fs.existsSync(path.join(MEDIA_DIR, 'vault', 'intruder')), false);
  await closeDialog(page);
});
