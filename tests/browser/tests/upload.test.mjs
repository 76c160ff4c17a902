// Uploads from the file picker and by drag and drop: one progress bar and one server message
// per file, the listing refreshed after, and refusals shown per file.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { MEDIA_DIR, useBrowser, screenshot, waitForListing } from './helpers.mjs';

const { page } = useBrowser();

const png = () => fs.readFileSync(path.join(MEDIA_DIR, 'photos', 'first.png'));

async function makeFolder(name) {
  const reply = await page.request.post('/api/create-directory', { form: { target_path: '', new_dir: name } });
  assert.equal(reply.status(), 200);
}

function uploadRows() {
  return page.locator('#uploads .upload-item');
}

test('two files from the picker, each with its own progress and message', async () => {
  await makeFolder('inbox');
  await page.goto('/#/inbox');
  await page.locator('#listing .empty').waitFor();

  const big = Buffer.alloc(3 * 1024 * 1024, 7);
  await page.locator('#upload-input').setInputFiles([
    { name: 'holiday.png', mimeType: 'image/png', buffer: png() },
    { name: '大 clip.webm', mimeType: 'video/webm', buffer: big },
  ]);
  await waitForListing(page, ['holiday.png', '大 clip.webm']);
  const rows = uploadRows();
  assert.equal(await rows.count(), 2);
  await rows.nth(0).filter({ hasText: '图片文件 holiday.png 上传成功' }).waitFor();
  await rows.nth(1).filter({ hasText: '视频文件 大 clip.webm 上传成功' }).waitFor();
  for (const bar of await rows.locator('progress').all()) {
    assert.equal(await bar.evaluate((p) => p.value), 100);
  }
  await screenshot(page, 'uploads');
  assert.equal(fs.statSync(path.join(MEDIA_DIR, 'inbox', '大 clip.webm')).size, big.length);
  assert.ok(png().equals(fs.readFileSync(path.join(MEDIA_DIR, 'inbox', 'holiday.png'))));

  // A second upload of the same name is stored beside the first, not over it.
  await page.locator('#upload-input').setInputFiles([{ name: 'holiday.png', mimeType: 'image/png', buffer: png() }]);
  await waitForListing(page, ['holiday.png', 'holiday_1.png']);
});

test('files dropped on the page are uploaded, and a refused one shows the reason', async () => {
  await makeFolder('drops');
  await page.goto('/#/drops');
  await page.locator('#listing .empty').waitFor();
  const data = png().toString('base64');
  await page.evaluate(async (base64) => {
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const transfer = new DataTransfer();
    transfer.items.add(new File([bytes], 'dropped.png', { type: 'image/png' }));
    transfer.items.add(new File(['just text'], 'notes.txt', { type: 'text/plain' }));
    const target = document.querySelector('#listing');
    for (const type of ['dragenter', 'dragover']) {
      target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: transfer }));
    }
    if (document.querySelector('#drop-overlay').hidden) throw new Error('no drop overlay while dragging');
    target.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: transfer }));
  }, data);
  await waitForListing(page, ['dropped.png']);
  assert.equal(await page.locator('#drop-overlay').isVisible(), false);
  const refused = uploadRows().filter({ hasText: 'notes.txt' });
  await refused.filter({ hasText: '不支持的文件格式: .txt' }).waitFor();
  assert.equal(await refused.evaluate((li) => li.classList.contains('failed')), true);
  assert.equal(fs.existsSync(path.join(MEDIA_DIR, 'drops', 'notes.txt')), false);
});

test('an upload into a locked folder shows the refusal and stores nothing', async () => {
  await page.goto('/#/vault');
  await page.locator('#lock-panel').getByLabel('密码').waitFor();
  await page.locator('#upload-input').setInputFiles([{ name: 'sneaky.png', mimeType: 'image/png', buffer: png() }]);
  await uploadRows().filter({ hasText: '无权访问该目录，请先验证密码' }).waitFor();
  assert.equal(fs.existsSync(path.join(MEDIA_DIR, 'vault', 'sneaky.png')), false);
});
