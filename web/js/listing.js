// The media of the current folder, as a grid of cards or a table, sorted and filtered in the
// browser. The server's own order (short names first) is kept among equal sort keys.
// Only the cards and rows near the viewport exist: a folder of ten thousand files would
// otherwise mean tens of thousands of elements to build, lay out and scroll.
import { joinPath } from './api.js';
import { formatDate, formatSize } from './format.js';
import { icon, kindIcon } from './icons.js';
import { t } from './i18n.js';
import { dirHref } from './router.js';
import { askThumbnail, dropThumbnail, thumbnailBox } from './thumbs.js';

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
// Rows built beyond each edge of the viewport, so a quick scroll finds them ready.
const OVERSCAN_ROWS = 3;
// Scrolling that carries a card across the screen in less than this many seconds is a fling:
// the cards it brings wait for their pictures until it slows down or stops, as most of them
// would be gone before their pictures arrived.
const FLING_SCREEN_SECONDS = 0.4;
// The scroll's speed is taken over this long: one slow frame doesn't end a fling.
const SPEED_SPAN_MS = 200;
// The scroll counts as stopped once it hasn't moved for this long.
const SETTLE_MS = 80;

export function createListing(container, foldersContainer, { onOpen, onSelectionChange = () => {} }) {
  let dir = '';
  let items = [];
  let view = 'grid';
  let sortKey = 'name';
  let descending = false;
  let filter = '';
  let folderCount = 0;
  let loading = false;
  let lowerNames = [];
  let nameRank = null;
  let visible = null; // memo of the filtered, sorted list
  const selection = new Set();
  let anchor = null; // the last item picked by itself, for shift-click ranges

  // What is on screen: the list element, and the window of rows built in it.
  let body = null; // <ul> of the grid or <tbody> of the table
  let shown = { first: -1, last: -1, columns: 0 };
  let nodes = new Map(); // item -> its element, kept while it stays near the viewport
  const thumbs = new WeakMap(); // a grid card -> its picture box
  let topSpacer = null; // the table's rows standing for those above and below the window
  let bottomSpacer = null;
  let frame = 0;
  // How the page scrolls: where it was at each window over the last moments, and when it last
  // moved; and which rows of the list are on screen.
  let trail = [{ at: -Infinity, y: 0 }];
  let movedAt = 0;
  let settleTimer = 0;
  let onScreen = { columns: 1, from: 0, to: 0 };
  const unasked = new Map(); // picture box in the window that hasn't asked yet -> its item's index

  function ensureNameRank() {
    if (nameRank) return;
    const order = items.map((_, index) => index);
    order.sort((a, b) => collator.compare(items[a].name, items[b].name) || a - b);
    nameRank = new Int32Array(items.length);
    order.forEach((itemIndex, rank) => {
      nameRank[itemIndex] = rank;
    });
  }

  function visibleIndexes() {
    const needle = filter.trim().toLocaleLowerCase();
    const chosen = [];
    for (let i = 0; i < items.length; i += 1) {
      if (!needle || lowerNames[i].includes(needle)) chosen.push(i);
    }
    if (sortKey === 'size') chosen.sort((a, b) => items[a].size - items[b].size || a - b);
    else if (sortKey === 'date') chosen.sort((a, b) => items[a].modified - items[b].modified || a - b);
    else {
      ensureNameRank();
      chosen.sort((a, b) => nameRank[a] - nameRank[b]);
    }
    if (descending) chosen.reverse();
    return chosen;
  }

  function visibleItems() {
    if (!visible) visible = visibleIndexes().map((index) => items[index]);
    return visible;
  }

  function itemPath(item) {
    return joinPath(dir, item.name);
  }

  function pickBox(item) {
    const label = document.createElement('label');
    label.className = 'pick';
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.checked = selection.has(item.name);
    box.setAttribute('aria-label', t('selectItem', { name: item.name }));
    box.addEventListener('click', (event) => pick(item, box.checked, event.shiftKey));
    label.append(box);
    return label;
  }

  function openButton(item, className) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = className;
    button.dataset.name = item.name;
    button.addEventListener('click', () => onOpen(item, visibleItems()));
    return button;
  }

  function gridCard(item, later) {
    const li = document.createElement('li');
    li.className = 'card-cell';
    const button = openButton(item, 'card');
    const name = document.createElement('span');
    name.className = 'card-name';
    name.textContent = item.name;
    const meta = document.createElement('span');
    meta.className = 'card-meta';
    meta.textContent = `${t('kind_' + item.type)} · ${formatSize(item.size)}`;
    const thumb = thumbnailBox(itemPath(item), item.type, 320, { later });
    thumbs.set(li, thumb);
    button.append(thumb, name, meta);
    button.setAttribute('aria-label', `${item.name}, ${t('kind_' + item.type)}, ${formatSize(item.size)}`);
    li.append(button, pickBox(item));
    return li;
  }

  function tableRow(item) {
    const row = document.createElement('tr');
    const nameCell = row.insertCell();
    const wrap = document.createElement('div');
    wrap.className = 'name-cell';
    const button = openButton(item, 'row-open');
    button.append(kindIcon(item.type));
    const label = document.createElement('span');
    label.textContent = item.name;
    button.append(label);
    wrap.append(pickBox(item), button);
    nameCell.append(wrap);
    row.insertCell().textContent = t('kind_' + item.type);
    const size = row.insertCell();
    size.className = 'num';
    size.textContent = formatSize(item.size);
    row.insertCell().textContent = formatDate(item.modified);
    return row;
  }

  // The table's stand-in for the rows above or below the window; none where there are none.
  function fitSpacer(row, height) {
    if (height === 0) {
      row?.remove();
      return null;
    }
    if (!row) {
      row = document.createElement('tr');
      row.className = 'spacer';
      row.setAttribute('aria-hidden', 'true');
      row.insertCell().colSpan = 4;
    }
    row.firstChild.style.height = `${height}px`;
    return row;
  }

  function px(value, fallback) {
    const number = parseFloat(value);
    return Number.isFinite(number) && number > 0 ? number : fallback;
  }

  // Rows of the list as laid out now: how many items per row and each row's height.
  function geometry() {
    const style = getComputedStyle(body);
    if (view === 'grid') {
      const gap = px(style.columnGap, 12);
      const minWidth = px(style.getPropertyValue('--card-min'), 150);
      const width = body.clientWidth;
      const columns = Math.max(1, Math.floor((width + gap) / (minWidth + gap)));
      return { columns, rowHeight: px(style.gridAutoRows, 200) + px(style.rowGap, 12) };
    }
    return { columns: 1, rowHeight: px(style.getPropertyValue('--row-h'), 44) };
  }

  // True while the page scrolls fast enough to be a fling: fast up to the last window already,
  // and still fast now. A speed is the distance covered since the oldest window of the last
  // SPEED_SPAN_MS, over the time it took. A single move, however far (a wheel's notch, a page
  // down, a jump to the top or the end of the folder), is no fling: the cards it brings are
  // there to be looked at.
  function flinging() {
    const now = performance.now();
    const y = window.scrollY;
    if (y !== trail[trail.length - 1].y) movedAt = now;
    trail.push({ at: now, y });
    while (trail[0].at < now - SPEED_SPAN_MS) trail.shift();
    const fastUpTo = (end) => {
      if (end < 1) return false;
      const from = trail[0];
      const to = trail[end];
      const speed = (Math.abs(to.y - from.y) * 1000) / Math.max(to.at - from.at, 16);
      return speed * FLING_SCREEN_SECONDS > window.innerHeight;
    };
    return fastUpTo(trail.length - 2) && fastUpTo(trail.length - 1);
  }

  // The waiting cards ask for their pictures: those on screen first, then the rows nearest it.
  function askPictures() {
    if (unasked.size === 0) return;
    const { columns, from, to } = onScreen;
    const away = (index) => {
      const row = Math.floor(index / columns);
      return row < from ? from - row : row >= to ? row - to + 1 : 0;
    };
    const order = [...unasked].sort((a, b) => away(a[1]) - away(b[1]) || a[1] - b[1]);
    unasked.clear();
    for (const [box] of order) askThumbnail(box);
  }

  // Once the scroll has stood still for a moment, the cards in the window ask for their pictures.
  function settleLater() {
    if (settleTimer) return;
    settleTimer = setTimeout(function settle() {
      const still = performance.now() - movedAt;
      if (still < SETTLE_MS) {
        settleTimer = setTimeout(settle, SETTLE_MS - still);
        return;
      }
      settleTimer = 0;
      askPictures();
    }, SETTLE_MS);
  }

  function dropNode(node) {
    node.remove();
    const thumb = thumbs.get(node);
    if (thumb) {
      unasked.delete(thumb);
      dropThumbnail(thumb);
    }
  }

  function renderWindow(force = false) {
    frame = 0;
    if (!body || !body.isConnected) return;
    const fast = flinging() && !force;
    if (fast) settleLater();
    const list = visibleItems();
    const { columns, rowHeight } = geometry();
    const rows = Math.ceil(list.length / columns);
    const top = body.getBoundingClientRect().top;
    const first = Math.max(0, Math.floor(-top / rowHeight) - OVERSCAN_ROWS);
    const last = Math.min(rows, Math.ceil((window.innerHeight - top) / rowHeight) + OVERSCAN_ROWS);
    onScreen = { columns, from: Math.floor(-top / rowHeight), to: Math.ceil((window.innerHeight - top) / rowHeight) };
    if (!force && first === shown.first && last === shown.last && columns === shown.columns) {
      if (!fast) askPictures();
      return;
    }
    shown = { first, last, columns };

    const keep = new Map();
    const built = [];
    const end = Math.min(list.length, last * columns);
    for (let i = first * columns; i < end; i += 1) {
      const item = list[i];
      let node = nodes.get(item);
      if (!node) {
        node = view === 'grid' ? gridCard(item, fast) : tableRow(item);
        if (fast && view === 'grid') unasked.set(thumbs.get(node), i);
      }
      keep.set(item, node);
      built.push(node);
    }
    for (const [item, node] of nodes) if (!keep.has(item)) dropNode(node);
    nodes = keep;
    if (!fast) askPictures();
    const before = first * rowHeight;
    const after = Math.max(0, (rows - Math.max(first, last)) * rowHeight);
    if (view === 'grid') {
      body.style.paddingTop = `${before}px`;
      body.style.paddingBottom = `${after}px`;
      placeInOrder(built, body.firstChild);
    } else {
      topSpacer = fitSpacer(topSpacer, before);
      bottomSpacer = fitSpacer(bottomSpacer, after);
      if (topSpacer && body.firstChild !== topSpacer) body.prepend(topSpacer);
      placeInOrder(built, topSpacer ? topSpacer.nextSibling : body.firstChild);
      if (bottomSpacer && body.lastChild !== bottomSpacer) body.append(bottomSpacer);
    }
  }

  // Puts the window's nodes in order from cursor on, moving only those that aren't already
  // in place: the cards that stay keep their layout, style and paint, and only a new row
  // costs anything. Every node that left the window has been removed already.
  function placeInOrder(built, cursor) {
    for (const node of built) {
      if (node === cursor) cursor = cursor.nextSibling;
      else body.insertBefore(node, cursor);
    }
  }

  function scheduleWindow() {
    if (!frame) frame = requestAnimationFrame(() => renderWindow());
  }

  function emptyNote(text) {
    const p = document.createElement('p');
    p.className = 'empty';
    p.textContent = text;
    return p;
  }

  // The window's nodes are about to be thrown away with their list.
  function dropNodes() {
    for (const node of nodes.values()) dropNode(node);
    nodes = new Map();
    unasked.clear();
  }

  function render() {
    visible = null;
    dropNodes();
    topSpacer = null;
    bottomSpacer = null;
    shown = { first: -1, last: -1, columns: 0 };
    body = null;
    const list = visibleItems();
    const parts = [];
    if (items.length === 0) {
      // A folder of folders (the home view, most often) shows them as its content.
      if (folderCount === 0 && !loading) parts.push(emptyNote(t('empty')));
    } else {
      const summary = document.createElement('p');
      summary.className = 'summary';
      summary.textContent = filter.trim()
        ? t('countSummary', { shown: list.length, total: items.length })
        : t('countTotal', { total: items.length });
      parts.push(summary);
      if (list.length === 0) {
        parts.push(emptyNote(t('noMatch')));
      } else if (view === 'grid') {
        body = document.createElement('ul');
        body.className = 'grid';
        parts.push(body);
      } else {
        const table = document.createElement('table');
        table.className = 'media-table';
        const head = table.createTHead().insertRow();
        for (const key of ['colName', 'colType', 'colSize', 'colDate']) {
          const th = document.createElement('th');
          th.scope = 'col';
          th.textContent = t(key);
          if (key === 'colSize') th.className = 'num';
          head.append(th);
        }
        body = table.createTBody();
        parts.push(table);
      }
    }
    container.replaceChildren(...parts);
    if (body) renderWindow(true);
  }

  function notifySelection() {
    onSelectionChange(selectedItems());
  }

  function selectedItems() {
    return items.filter((item) => selection.has(item.name));
  }

  function refreshChecks() {
    for (const box of container.querySelectorAll('.pick input')) {
      const name = box.closest('li, tr')?.querySelector('[data-name]')?.dataset.name;
      box.checked = selection.has(name);
    }
  }

  function pick(item, on, extend) {
    const list = visibleItems();
    if (extend && anchor !== null) {
      const from = list.findIndex((entry) => entry.name === anchor);
      const to = list.indexOf(item);
      if (from !== -1 && to !== -1) {
        const [low, high] = from < to ? [from, to] : [to, from];
        for (let i = low; i <= high; i += 1) {
          if (on) selection.add(list[i].name);
          else selection.delete(list[i].name);
        }
      }
    } else {
      if (on) selection.add(item.name);
      else selection.delete(item.name);
      anchor = item.name;
    }
    refreshChecks();
    notifySelection();
  }

  window.addEventListener('scroll', scheduleWindow, { passive: true });
  window.addEventListener('resize', scheduleWindow);
  new ResizeObserver(scheduleWindow).observe(container);

  function resetSelection() {
    selection.clear();
    anchor = null;
    notifySelection();
  }

  return {
    setItems(newDir, newItems) {
      if (newDir !== dir) resetSelection();
      loading = false;
      dir = newDir;
      items = Array.isArray(newItems) ? newItems : [];
      lowerNames = items.map((item) => String(item.name).toLocaleLowerCase());
      nameRank = null;
      const names = new Set(items.map((item) => item.name));
      for (const name of [...selection]) if (!names.has(name)) selection.delete(name);
      render();
      notifySelection();
    },
    // null while the folder tree hasn't arrived: until then nobody can say the folder is empty.
    setFolders(folders) {
      folderCount = folders ? folders.length : -1;
      if (folderCount <= 0) {
        foldersContainer.hidden = true;
        foldersContainer.replaceChildren();
      } else {
        const title = document.createElement('h2');
        title.className = 'section-title';
        title.textContent = t('subfolders');
        const ul = document.createElement('ul');
        ul.className = 'folder-grid';
        for (const folder of folders) {
          const li = document.createElement('li');
          const a = document.createElement('a');
          a.className = 'folder-card';
          a.href = dirHref(folder.path);
          const name = document.createElement('span');
          name.className = 'folder-name';
          name.textContent = folder.name;
          a.append(icon('folder', { className: 'folder-icon' }), name);
          if (folder.protected) {
            a.append(icon('lock', { label: t('protectedFolder'), className: 'lock-icon' }));
          }
          li.append(a);
          ul.append(li);
        }
        foldersContainer.replaceChildren(title, ul);
        foldersContainer.hidden = false;
      }
      if (items.length === 0 && body === null) render();
    },
    // The folder is about to change: nothing of the old one may stay clickable meanwhile.
    clear(message) {
      loading = !message;
      items = [];
      lowerNames = [];
      nameRank = null;
      visible = null;
      body = null;
      dropNodes();
      resetSelection();
      container.replaceChildren(...(message ? [emptyNote(message)] : []));
    },
    setView(mode) {
      view = mode === 'list' ? 'list' : 'grid';
      if (items.length) render();
    },
    setSort(key, desc) {
      sortKey = ['name', 'size', 'date'].includes(key) ? key : 'name';
      descending = Boolean(desc);
      if (items.length) render();
    },
    setFilter(text) {
      filter = text;
      if (items.length) render();
    },
    selectAll(on) {
      for (const item of visibleItems()) {
        if (on) selection.add(item.name);
        else selection.delete(item.name);
      }
      anchor = null;
      refreshChecks();
      notifySelection();
    },
    clearSelection: () => {
      resetSelection();
      refreshChecks();
    },
    selectedItems,
    visibleItems,
    currentDir: () => dir,
    rerender: render,
  };
}
