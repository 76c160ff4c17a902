// Pictures for cards, the audio bar and the viewer, from the server's thumbnail route: small
// JPEG/WebP versions made on request, so a folder of camera photos doesn't download its
// originals to draw cards. A file with no picture (404) or a failure shows its kind's icon.
import { encodeLayered } from './api.js';
import { kindIcon } from './icons.js';

export function thumbnailUrl(relPath, size) {
  const parts = relPath.split('/').filter((part) => part !== '');
  return '/api/thumbnail/' + parts.map((part) => encodeLayered(part, 2)).join('/') + `?size=${size}`;
}

// One icon per kind, copied for each card: cheaper than building the SVG's paths every time.
const icons = new Map();
function iconFor(kind) {
  if (!icons.has(kind)) icons.set(kind, kindIcon(kind));
  return icons.get(kind).cloneNode(true);
}

// Boxes whose picture hasn't been asked for yet: box -> its picture's path and size.
const unasked = new WeakMap();

// The card's picture box. The kind's icon is in it from the start, hidden, and shows if no
// picture comes: whether the picture arrives or fails, only the box's class changes. The
// picture is asked for at once, or with `later` only when askThumbnail(box) is called (a card
// flung past needn't cost a request).
export function thumbnailBox(relPath, kind, size = 320, { later = false } = {}) {
  const box = document.createElement('span');
  box.className = `thumb thumb-${kind} loading`;
  box.append(iconFor(kind));
  unasked.set(box, { relPath, size });
  if (!later) askThumbnail(box);
  return box;
}

export function askThumbnail(box) {
  const wanted = unasked.get(box);
  if (!wanted) return;
  unasked.delete(box);
  const { relPath, size } = wanted;
  const img = document.createElement('img');
  img.loading = 'lazy';
  img.decoding = 'async';
  img.alt = '';
  img.addEventListener('load', () => box.classList.replace('loading', 'shown'), { once: true });
  img.addEventListener('error', () => box.classList.replace('loading', 'no-picture'), { once: true });
  img.src = thumbnailUrl(relPath, size);
  img.srcset = `${thumbnailUrl(relPath, size)} 1x, ${thumbnailUrl(relPath, size * 2)} 2x`;
  box.append(img);
}

// The box is going away: a picture still on its way is no longer wanted, and the request is
// cancelled (the server then drops the job if it hasn't started it).
export function dropThumbnail(box) {
  unasked.delete(box);
  if (!box.classList.contains('loading')) return;
  const img = box.querySelector('img');
  if (!img) return;
  img.removeAttribute('srcset');
  img.removeAttribute('src');
}
