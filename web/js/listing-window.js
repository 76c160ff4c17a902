// The window of a long list: only the cards or rows near the viewport exist, the rest stand
// as padding (the grid) or as spacer rows (the table) of the height they would take. A folder
// of ten thousand files would otherwise mean tens of thousands of elements to build, lay out
// and scroll. While the page is flung past, the cards it brings wait for their pictures.
import { askThumbnail, dropThumbnail } from './thumbs.js';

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

function px(value, fallback) {
  const number = parseFloat(value);
  return Number.isFinite(number) && number > 0 ? number : fallback;
}

// `list()` is the whole list in its order; `build(item, later)` makes an item's element and
// returns { node, picture }, the picture box (if any) waiting to be asked for when `later`.
// The window follows the page's scrolling and the container's size on its own.
export function createWindow(container, { list, build }) {
  let body = null; // <ul> of the grid or <tbody> of the table
  let grid = true;
  let shown = { first: -1, last: -1, columns: 0 };
  let nodes = new Map(); // item -> its element, kept while it stays near the viewport
  const pictures = new WeakMap(); // an element -> its picture box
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

  // Rows of the list as laid out now: how many items per row and each row's height.
  function geometry() {
    const style = getComputedStyle(body);
    if (grid) {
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
    const picture = pictures.get(node);
    if (picture) {
      unasked.delete(picture);
      dropThumbnail(picture);
    }
  }

  function renderWindow(force = false) {
    frame = 0;
    if (!body || !body.isConnected) return;
    const fast = flinging() && !force;
    if (fast) settleLater();
    const items = list();
    const { columns, rowHeight } = geometry();
    const rows = Math.ceil(items.length / columns);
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
    const end = Math.min(items.length, last * columns);
    for (let i = first * columns; i < end; i += 1) {
      const item = items[i];
      let node = nodes.get(item);
      if (!node) {
        const made = build(item, fast);
        node = made.node;
        if (made.picture) {
          pictures.set(node, made.picture);
          if (fast) unasked.set(made.picture, i);
        }
      }
      keep.set(item, node);
      built.push(node);
    }
    for (const [item, node] of nodes) if (!keep.has(item)) dropNode(node);
    nodes = keep;
    if (!fast) askPictures();
    const before = first * rowHeight;
    const after = Math.max(0, (rows - Math.max(first, last)) * rowHeight);
    if (grid) {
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

  window.addEventListener('scroll', scheduleWindow, { passive: true });
  window.addEventListener('resize', scheduleWindow);
  new ResizeObserver(scheduleWindow).observe(container);

  return {
    // The window's nodes are about to be thrown away with their list: none is shown until
    // the next show().
    reset() {
      for (const node of nodes.values()) dropNode(node);
      nodes = new Map();
      unasked.clear();
      body = null;
      topSpacer = null;
      bottomSpacer = null;
      shown = { first: -1, last: -1, columns: 0 };
    },
    // Fills a new, empty list element (in the page already) with the window of the list.
    show(element, view) {
      body = element;
      grid = view === 'grid';
      renderWindow(true);
    },
  };
}
