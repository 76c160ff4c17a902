// One language at a time: in English nothing Chinese shows but names, the server's known
// messages included; in Chinese no English interface text. Icons are drawn, not characters.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { CJK, SYMBOLS, useBrowser, waitForListing, closeDialog } from './helpers.mjs';

const { page } = useBrowser();

// The visible text of the page, less the language switch (which names the other language in
// its own script, for the reader who needs it) and less the names of folders and files, which
// are the family's own.
function visibleText() {
  return page.evaluate(async () => {
    const reply = await fetch('/api/all-directories').then((r) => r.json());
    const names = new Set();
    for (const entry of reply.directories ?? []) {
      for (const part of String(entry.path ?? entry).split('/')) if (part) names.add(part);
    }
    for (const el of document.querySelectorAll('[data-name]')) names.add(el.dataset.name);
    const strip = (text) => [...names].sort((a, b) => b.length - a.length).reduce((t, n) => t.split(n).join('·'), text);
    const toggle = document.querySelector('#lang-toggle');
    const saved = toggle.style.display;
    toggle.style.display = 'none';
    const text = document.body.innerText;
    toggle.style.display = saved;
    const labels = [...document.querySelectorAll('[aria-label], [title], [placeholder]')]
      .filter((el) => el.getClientRects().length > 0 && el !== toggle)
      .map((el) => [el.getAttribute('aria-label'), el.title, el.placeholder].filter(Boolean).join(' '));
    return strip(`${text}\n${labels.join('\n')}`);
  });
}

async function assertNoCjk(where) {
  const text = await visibleText();
  const found = text.split('\n').filter((line) => CJK.test(line));
  assert.deepEqual(found, [], where);
}

test('in English the main views, dialogs and server messages show no Chinese', async () => {
  await page.goto('/?lang=en#/');
  await page.locator('#folders a', { hasText: 'photos' }).waitFor();
  await page.locator('#lang-toggle').waitFor();
  await assertNoCjk('home');

  await page.goto('/?lang=en#/photos');
  await waitForListing(page, ['first.png']);
  await assertNoCjk('photos');
  await page.getByRole('button', { name: 'List' }).click();
  await assertNoCjk('photos as a list');
  await page.getByRole('button', { name: 'Grid' }).click();
  await page.locator('#listing [data-name="first.png"]').click();
  await page.getByRole('dialog', { name: 'Image viewer' }).waitFor();
  await assertNoCjk('viewer');
  await closeDialog(page);

  // The server answers in Chinese; the page says it in English.
  await page.goto('/?lang=en#/vault');
  const panel = page.locator('#lock-panel');
  await panel.getByLabel('Password').fill('wrong');
  await panel.getByRole('button', { name: 'Unlock' }).click();
  await panel.getByRole('alert').filter({ hasText: 'Wrong password' }).waitFor();
  await assertNoCjk('locked folder');

  // Uploads go to a folder of their own, so that the other tests' folders stay as they are.
  const made = await page.request.post('/api/create-directory', { form: { target_path: '', new_dir: 'english' } });
  assert.equal(made.status(), 200);
  await page.goto('/?lang=en#/english');
  await page.locator('#listing .empty').waitFor();
  await page.locator('#upload-input').setInputFiles([
    { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('text') },
    { name: 'tone.wav', mimeType: 'audio/wav', buffer: Buffer.from('RIFF') },
  ]);
  await page.locator('#uploads .upload-item').nth(1).filter({ hasText: 'uploaded' }).waitFor();
  assert.match(await page.locator('#uploads .upload-item').nth(0).innerText(), /Unsupported file format: \.txt/);
  await assertNoCjk('upload panel');

  // New-folder refusals come from the server too.
  await page.getByRole('button', { name: 'New folder' }).click();
  await page.getByLabel('Folder name').fill('a/b');
  await page.getByRole('button', { name: 'Create' }).click();
  await page.locator('#folder-error', { hasText: 'Folder names cannot hold' }).waitFor();
  await assertNoCjk('new-folder dialog');
  await closeDialog(page);

  // Switching back turns the same messages Chinese again, with no English left over.
  await page.getByRole('button', { name: '切换到中文' }).click();
  await page.locator('#uploads .upload-item').nth(1).filter({ hasText: '上传成功' }).waitFor();
  const text = await visibleText();
  for (const english of ['Uploads', 'Clear', 'Folders', 'Home', 'Upload', 'New folder', 'Sort', 'Select all', 'Unsupported']) {
    assert.ok(!new RegExp(`\\b${english}\\b`).test(text), `"${english}" in Chinese mode`);
  }
  await page.locator('#uploads button', { hasText: '清除' }).click();
});

test('no icon depends on an emoji or symbol font', async () => {
  await page.goto('/#/music');
  await waitForListing(page, ['01 one.wav']);
  await page.locator('#listing [data-name="01 one.wav"]').click();
  await page.locator('#audio-bar').waitFor();
  assert.deepEqual((await page.evaluate(() => document.body.innerText)).match(SYMBOLS), null);
  await page.locator('#audio-close').click();

  await page.goto('/#/photos');
  await waitForListing(page, ['first.png']);
  await page.getByRole('button', { name: '列表' }).click();
  assert.deepEqual((await page.evaluate(() => document.body.innerText)).match(SYMBOLS), null);
  await page.getByRole('button', { name: '网格' }).click();
  await page.locator('#listing [data-name="first.png"]').click();
  await page.getByRole('dialog', { name: '图片查看器' }).waitFor();
  assert.deepEqual((await page.evaluate(() => document.body.innerText)).match(SYMBOLS), null);
  // The viewer's arrows and the tree's folder and lock marks are drawn icons.
  for (const selector of ['#image-prev svg.icon', '#image-next svg.icon', '#tree a[data-path="vault"] svg.icon-lock']) {
    assert.equal(await page.locator(selector).count(), 1, selector);
  }
  await closeDialog(page);
});

// The client's texts live in one table: no file of the client but the table holds Chinese, and
// every text a script or the page names by its key is there in both languages.
test('every interface text comes from the one table, in both languages', async () => {
  const web = process.env.TARVELIN_WEB_DIR ?? path.join(import.meta.dirname, '..', '..', '..', 'web');
  const files = fs.readdirSync(web, { recursive: true }).filter((name) => /\.(js|html|css)$/.test(name));
  const keys = new Set();
  for (const name of files) {
    const text = fs.readFileSync(path.join(web, name), 'utf8');
    if (name !== path.join('js', 'i18n.js')) {
      const lines = text.split('\n').filter((line) => CJK.test(line));
      assert.deepEqual(lines, [], `texts outside the table in ${name}`);
    }
    const named = /\bt\(\s*'(\w+)'(?=\s*[,)])|data-i18n(?:-label|-placeholder)?="(\w+)"|\bsetText\(\w+, '(\w+)'\)/g;
    for (const match of text.matchAll(named)) keys.add(match[1] ?? match[2] ?? match[3]);
  }
  assert.ok(keys.size > 50, `only ${keys.size} keys found`);
  await page.goto('/#/photos');
  await waitForListing(page, ['first.png']);
  const missing = await page.evaluate(async (names) => {
    const { setLanguage, t } = await import('/static/js/i18n.js');
    const wrong = [];
    for (const language of ['en', 'zh']) {
      setLanguage(language);
      for (const key of names) if (t(key) === key) wrong.push(`${language}:${key}`);
      // English texts are English, but for the switch that names Chinese in its own script.
      if (language === 'en') {
        for (const key of names) {
          if (!['switchLanguage', 'languageName'].includes(key) && /[\u3400-\u9fff]/u.test(t(key))) wrong.push(`zh in en:${key}`);
        }
      }
    }
    return wrong;
  }, [...keys]);
  assert.deepEqual(missing, []);
});
