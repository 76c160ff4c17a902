// The listing between folders and in big ones: nothing of the old folder lingers, only the
// cards near the viewport exist, the home view shows its folders, cards ask for thumbnails,
// and several files can be picked and downloaded.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { listedNames, useBrowser, waitForListing } from './helpers.mjs';

const { page } = useBrowser();

test('while the next folder loads, the old folder’s cards are gone', async () => {
  await page.goto('/#/photos');
  await waitForListing(page, ['first.png', 'second.png']);
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route('**/api/media?subdir=music', async (route) => {
    await held;
    await route.continue();
  });
  await page.locator('#tree a[data-path="music"]').click();
  await page.waitForFunction(() => location.hash === '#/music');
  assert.deepEqual(await listedNames(page), []);
  release();
  await waitForListing(page, ['01 one.wav', '02 two.wav']);
  await page.unroute('**/api/media?subdir=music');
});

test('the name filter belongs to its folder', async () => {
  await page.goto('/#/photos');
  await waitForListing(page, ['first.png']);
  await page.getByRole('searchbox').fill('first');
  assert.deepEqual(await listedNames(page), ['first.png']);
  await page.locator('#tree a[data-path="clips"]').click();
  await waitForListing(page, ['clip.webm', 'clip.mp4', 'phone.mov']);
  assert.equal(await page.getByRole('searchbox').inputValue(), '');
  assert.match(await page.locator('#listing .summary').innerText(), /^3 /);
});

test('a folder of 3,000 files builds only the cards in view, in both views', async () => {
  await page.setViewportSize({ width: 1366, height: 768 });
  await page.goto('/#/thousands');
  await waitForListing(page, ['item 0001.mp4']);
  const cards = () => page.locator('#listing [data-name]').count();
  assert.ok((await cards()) < 200, `${await cards()} cards built`);
  assert.match(await page.locator('#listing .summary').innerText(), /3000/);

  // Scrolling to the end brings the last cards, still only a window of them.
  await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
  await waitForListing(page, ['item 3000.jpg']);
  assert.ok((await cards()) < 200);
  // The page is as tall as all the rows together: the scroll bar tells the truth.
  const height = await page.evaluate(() => document.querySelector('#listing .grid').offsetHeight);
  const columns = await page.evaluate(
    () => getComputedStyle(document.querySelector('#listing .grid')).gridTemplateColumns.split(' ').length,
  );
  assert.ok(Math.abs(height - Math.ceil(3000 / columns) * (196 + 12) + 12) < 30, `${height} for ${columns} columns`);

  // Sorting and filtering act on all 3,000, not just the built ones.
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.getByLabel('排序').selectOption('size');
  await page.getByRole('button', { name: '降序' }).click();
  const largest = await listedNames(page);
  // Sizes run i % 97, so the largest (96 bytes) are items 96, 193, 290...
  assert.equal(Number(largest[0].slice(5, 9)) % 97, 96, largest[0]);
  await page.getByRole('searchbox').fill('2999');
  assert.deepEqual(await listedNames(page), ['item 2999.mp3']);
  await page.getByRole('searchbox').fill('');

  await page.getByRole('button', { name: '列表' }).click();
  try {
    assert.ok((await page.locator('#listing tbody [data-name]').count()) < 200);
    const top = (await listedNames(page))[0];
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    // The window has moved once the first row is gone from it.
    await page.waitForFunction((first) => {
      const names = [...document.querySelectorAll('#listing tbody [data-name]')].map((el) => el.dataset.name);
      return names.length > 0 && !names.includes(first);
    }, top);
    // Descending by size: the end of the list holds the empty files (size 0: items 97, 194...).
    const lastShown = (await listedNames(page)).at(-1);
    assert.match(lastShown, /^item \d{4}\.\w+$/);
    assert.equal(Number(lastShown.slice(5, 9)) % 97, 0);
  } finally {
    // The view and the order are remembered by the page: the next tests expect the defaults.
    await page.getByRole('button', { name: '网格' }).click();
    await page.getByLabel('排序').selectOption('name');
    await page.getByRole('button', { name: '降序' }).click();
    await page.setViewportSize({ width: 1280, height: 800 });
  }
});

test('cards keep to their own file while the 3,000-file grid scrolls back and forth', async () => {
  await page.setViewportSize({ width: 1366, height: 768 });
  await page.goto('/#/thousands');
  await waitForListing(page, ['item 0001.mp4']);
  // Every card built: its name, labels, picture or icon, and where it sits, all read at once.
  const readCards = () =>
    page.evaluate(async () => {
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      const grid = document.querySelector('#listing .grid');
      const top = grid.getBoundingClientRect().top + parseFloat(getComputedStyle(grid).paddingTop);
      return {
        columns: getComputedStyle(grid).gridTemplateColumns.split(' ').length,
        viewTop: -grid.getBoundingClientRect().top,
        cards: [...grid.children].map((cell) => {
          const card = cell.querySelector('.card');
          const img = card.querySelector('.thumb img');
          const rect = cell.getBoundingClientRect();
          return {
            name: card.dataset.name,
            shown: card.querySelector('.card-name').textContent,
            label: card.getAttribute('aria-label'),
            pickLabel: cell.querySelector('.pick input').getAttribute('aria-label'),
            picked: cell.querySelector('.pick input').checked,
            picture: img ? new URL(img.src).pathname : null,
            icon: card.querySelector('.thumb svg.icon')?.getAttribute('class') ?? null,
            top: rect.top - top,
            left: Math.round(rect.left),
          };
        }),
      };
    });
  const kinds = { jpg: 'image', mp4: 'video', mp3: 'audio' };
  const check = ({ columns, cards }, where) => {
    assert.ok(cards.length > 0, where);
    const first = Number(cards[0].name.slice(5, 9)) - 1;
    // A row's first card starts the window, and the cards run on from it in order.
    assert.equal(first % columns, 0, `${where}: window starts at ${cards[0].name}`);
    const lefts = cards.slice(0, columns).map((card) => card.left);
    cards.forEach((card, i) => {
      const index = first + i;
      const name = `item ${String(index + 1).padStart(4, '0')}.${['jpg', 'mp4', 'mp3'][(index + 1) % 3]}`;
      assert.equal(card.name, name, `${where}: card ${i}`);
      assert.equal(card.shown, name);
      assert.ok(card.label.startsWith(`${name}, `), card.label);
      assert.match(card.pickLabel, new RegExp(name.replace('.', '\\.')));
      assert.equal(card.picked, name === 'item 0002.mp3', `${name} picked`);
      if (card.picture !== null) assert.equal(card.picture, `/api/thumbnail/thousands/${encodeURIComponent(name)}`);
      else assert.match(card.icon, new RegExp(`icon-${kinds[name.slice(-3)]}\\b`), `${name}: ${card.icon}`);
      // Its own place: row and column of its index, the grid's rows being 196 + 12 px apart.
      assert.ok(Math.abs(card.top - Math.floor(i / columns) * 208) < 1.5, `${name} at ${card.top}`);
      assert.equal(card.left, lefts[i % columns], `${name} in column ${i % columns}`);
    });
  };

  await page.locator('#listing .card-cell', { hasText: 'item 0002.mp3' }).locator('.pick input').check();
  try {
    check(await readCards(), 'top');
    // Down and up again at a fling's pace, a step a frame, then jumps both ways and back to the top.
    const fling = (steps, by) =>
      page.evaluate(
        async ([count, step]) => {
          for (let i = 0; i < count; i += 1) {
            window.scrollBy(0, step);
            await new Promise((resolve) => requestAnimationFrame(resolve));
          }
        },
        [steps, by],
      );
    await fling(40, 130);
    const middle = await readCards();
    assert.ok(middle.viewTop > 4000, `scrolled to ${middle.viewTop}`);
    check(middle, 'after scrolling down');
    await fling(15, -130);
    const higher = await readCards();
    assert.ok(higher.viewTop < middle.viewTop - 1500, `scrolled back to ${higher.viewTop}`);
    check(higher, 'after scrolling up');
    for (const [y, where] of [[60_000, 'far down'], [20_000, 'back up'], [1e7, 'the end'], [400, 'near the top'], [0, 'the top']]) {
      await page.evaluate((to) => window.scrollTo(0, to), y);
      const seen = await readCards();
      check(seen, where);
      const names = seen.cards.map((card) => card.name);
      if (where === 'the end') assert.ok(names.includes('item 3000.jpg'), names.at(-1));
      if (where === 'the top') assert.equal(names[0], 'item 0001.mp4');
    }
  } finally {
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.locator('#listing .card-cell', { hasText: 'item 0002.mp3' }).locator('.pick input').uncheck();
    await page.setViewportSize({ width: 1280, height: 800 });
  }
});

test('a flung grid leaves the cards it passes without pictures and gives them to the cards it stops at; a slow scroll loads each card as it comes', async () => {
  await page.setViewportSize({ width: 1366, height: 768 });
  await page.goto('/#/slides');
  await waitForListing(page, ['slide 0001.jpg']);
  // Once no picture box on screen is still loading, every card whose box is on screen shows its
  // own file's picture.
  const onScreenPictures = async (where) => {
    await page.waitForFunction(() =>
      [...document.querySelectorAll('#listing .thumb')].every((box) => {
        const rect = box.getBoundingClientRect();
        return rect.bottom <= 0 || rect.top >= innerHeight || !box.classList.contains('loading');
      }),
    );
    const cards = await page.evaluate(() =>
      [...document.querySelectorAll('#listing .card')]
        .filter((card) => {
          const rect = card.querySelector('.thumb').getBoundingClientRect();
          return rect.bottom > 0 && rect.top < innerHeight;
        })
        .map((card) => {
          const img = card.querySelector('.thumb img');
          return {
            name: card.dataset.name,
            state: card.querySelector('.thumb').className,
            picture: img ? new URL(img.currentSrc || img.src).pathname : null,
            width: img?.naturalWidth ?? 0,
          };
        }),
    );
    assert.ok(cards.length >= 8, `${where}: ${cards.length} cards on screen`);
    for (const card of cards) {
      assert.equal(card.picture, `/api/thumbnail/slides/${encodeURIComponent(card.name)}`, `${where}: ${card.name}`);
      assert.match(card.state, /\bshown\b/, `${where}: ${card.name}`);
      assert.ok(card.width > 0, `${where}: ${card.name} has no picture`);
    }
    return cards.map((card) => card.name);
  };
  try {
    await onScreenPictures('top');
    // A fling: 500 px a frame. The cards it builds on its way don't ask for pictures.
    const fling = await page.evaluate(async () => {
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      const seen = { cells: 0, asked: 0 };
      const watch = new MutationObserver((records) => {
        for (const record of records) {
          for (const node of record.addedNodes) {
            // A card built with its picture asked for, or a picture asked for later.
            if (node.nodeName === 'LI') seen.cells += 1;
            if (node.nodeName === 'IMG' || (node.nodeName === 'LI' && node.querySelector('img'))) seen.asked += 1;
          }
        }
      });
      watch.observe(document.querySelector('#listing .grid'), { childList: true, subtree: true });
      for (let i = 0; i < 30; i += 1) {
        window.scrollBy(0, 500);
        await frame();
      }
      await frame();
      await frame();
      watch.disconnect();
      return { ...seen, y: scrollY };
    });
    assert.ok(fling.y >= 14_000, `flung to ${fling.y}`);
    assert.ok(fling.cells > 100, `${fling.cells} cards built on the way`);
    assert.ok(fling.asked * 2 < fling.cells, `${fling.asked} of ${fling.cells} cards flung past asked for pictures`);
    // Where it stops, the cards on screen get their pictures without any further scrolling.
    const stopped = await onScreenPictures('after the fling');

    // Reading along, 8 px a frame: every card built asks for its picture at once, with no pause
    // in the scroll needed.
    const slow = await page.evaluate(async () => {
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      const start = scrollY;
      for (let i = 0; i < 60; i += 1) {
        window.scrollBy(0, 8);
        await frame();
      }
      await frame();
      await frame();
      const waiting = [...document.querySelectorAll('#listing .thumb')].filter((box) => !box.querySelector('img'));
      return { moved: scrollY - start, waiting: waiting.map((box) => box.closest('.card').dataset.name) };
    });
    assert.equal(slow.moved, 480);
    assert.deepEqual(slow.waiting, []);
    const after = await onScreenPictures('after the slow scroll');
    assert.notDeepEqual(after, stopped);
  } finally {
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.setViewportSize({ width: 1280, height: 800 });
  }
});

test('the home view shows its folders as the content, with no “empty folder” note', async () => {
  await page.goto('/');
  await page.locator('#folders a', { hasText: 'photos' }).waitFor();
  await page.waitForFunction(() => document.querySelector('#status').textContent === '');
  assert.equal(await page.locator('#listing .empty').count(), 0);
  assert.ok((await page.locator('#folders .folder-card').count()) >= 6);
  assert.equal(await page.locator('#folders a[href="#/vault"] svg.icon-lock').count(), 1);
});

test('photo cards ask the thumbnail route, never the originals', async () => {
  const asked = [];
  const listener = (request) => asked.push(new URL(request.url()).pathname);
  page.on('request', listener);
  await page.goto('/#/photos');
  await waitForListing(page, ['first.png', 'second.png']);
  await page.waitForFunction(() =>
    [...document.querySelectorAll('#listing .thumb')].every((box) => !box.classList.contains('loading')),
  );
  page.off('request', listener);
  assert.ok(asked.includes('/api/thumbnail/photos/first.png'), asked.join(' '));
  assert.deepEqual(asked.filter((path) => path.startsWith('/api/media/')), []);
  // Where the route has no picture, the card shows its kind's icon, drawn as SVG.
  const boxes = await page.locator('#listing .thumb').evaluateAll((els) =>
    els.map((box) => Boolean(box.querySelector('img')) || Boolean(box.querySelector('svg.icon-image'))),
  );
  assert.deepEqual(boxes, [true, true]);
});

test('pick files with checkboxes and shift-click, and download the selected', async () => {
  await page.goto('/#/music');
  await waitForListing(page, ['01 one.wav', '02 two.wav']);
  assert.equal(await page.locator('#download-selected').isVisible(), false);
  await page.getByRole('checkbox', { name: '选择 01 one.wav' }).check();
  await page.getByRole('checkbox', { name: '选择 02 two.wav' }).click({ modifiers: ['Shift'] });
  await page.locator('#selected-count', { hasText: '已选 2 个' }).waitFor();

  const downloads = [];
  page.on('download', (download) => downloads.push(download));
  await page.locator('#download-selected').click();
  await page.waitForFunction(() => document.querySelector('#status').textContent === '', null, { timeout: 10_000 });
  await page.waitForTimeout(300);
  assert.deepEqual(downloads.map((d) => d.suggestedFilename()).sort(), ['01 one.wav', '02 two.wav']);

  // Select-all and clear, and a folder change forgets the selection.
  await page.getByRole('button', { name: '取消选择' }).click();
  assert.equal(await page.locator('#download-selected').isVisible(), false);
  await page.getByRole('button', { name: '全选' }).click();
  await page.locator('#selected-count', { hasText: '已选 2 个' }).waitFor();
  await page.locator('#tree a[data-path="photos"]').click();
  await waitForListing(page, ['first.png']);
  assert.equal(await page.locator('#download-selected').isVisible(), false);

  // In a folder with a range of three, shift-click takes the one in between.
  await page.goto('/#/clips');
  await waitForListing(page, ['clip.mp4', 'clip.webm', 'phone.mov']);
  const names = await listedNames(page);
  await page.getByRole('checkbox', { name: `选择 ${names[0]}` }).check();
  await page.getByRole('checkbox', { name: `选择 ${names[2]}` }).click({ modifiers: ['Shift'] });
  assert.equal(await page.getByRole('checkbox', { name: `选择 ${names[1]}` }).isChecked(), true);
  await page.getByRole('button', { name: '取消选择' }).click();
});
