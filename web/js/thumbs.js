// Pictures for cards, the audio bar and the viewer, from the server's thumbnail route: small
// JPEG/WebP versions made on request, so a folder of camera photos doesn't download its
// originals to draw cards. A file with no picture (404) or a failure shows its kind's icon.
import { encodeLayered } from './api.js';
import { kindIcon } from './icons.js';

export function thumbnailUrl(relPath, size) {
  const parts = relPath.split('/').filter((part) => part !== '');
  return '/api/thumbnail/' + parts.map((part) => encodeLayered(part, 2)).join('/') + `?size=${size}`;
}

// Picture boxes whose image has arrived or failed, settled in the next animation frame rather
// than in the load or error task between frames: the listing measures its window at the
// start of a frame, and boxes changed after that are styled and laid out in one pass with the
// frame's new rows instead of making the measuring lay the page out first. The change reaches
// the screen in the same frame either way.
const settling = [];

function settleInFrame(change) {
  if (settling.length === 0) {
    requestAnimationFrame(() => {
      for (const settle of settling.splice(0)) settle();
    });
  }
  settling.push(change);
}

// Each kind's icon is drawn once and copied for every box that needs it.
const icons = new Map();

function iconFor(kind) {
  if (!icons.has(kind)) icons.set(kind, kindIcon(kind));
  return icons.get(kind).cloneNode(true);
}

// The card's picture box: a placeholder until the picture arrives, the icon if none comes.
// The image loads lazily, as the card nears the viewport.
export function thumbnailBox(relPath, kind, size = 320) {
  const box = document.createElement('span');
  box.className = `thumb thumb-${kind} loading`;
  const img = document.createElement('img');
  img.loading = 'lazy';
  img.decoding = 'async';
  img.alt = '';
  img.src = thumbnailUrl(relPath, size);
  img.srcset = `${thumbnailUrl(relPath, size)} 1x, ${thumbnailUrl(relPath, size * 2)} 2x`;
  img.addEventListener('load', () => settleInFrame(() => box.classList.remove('loading')), { once: true });
  img.addEventListener(
    'error',
    () =>
      settleInFrame(() => {
        img.remove();
        box.classList.remove('loading');
        box.classList.add('no-picture');
        box.append(iconFor(kind));
      }),
    { once: true },
  );
  box.append(img);
  return box;
}
