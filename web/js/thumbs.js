// Pictures for cards, the audio bar and the viewer, from the server's thumbnail route: small
// JPEG/WebP versions made on request, so a folder of camera photos doesn't download its
// originals to draw cards. A file with no picture (404) or a failure shows its kind's icon.
import { encodeLayered } from './api.js';
import { kindIcon } from './icons.js';

export function thumbnailUrl(relPath, size) {
  const parts = relPath.split('/').filter((part) => part !== '');
  return '/api/thumbnail/' + parts.map((part) => encodeLayered(part, 2)).join('/') + `?size=${size}`;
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
  img.addEventListener('load', () => box.classList.remove('loading'), { once: true });
  img.addEventListener(
    'error',
    () => {
      img.remove();
      box.classList.remove('loading');
      box.classList.add('no-picture');
      box.append(kindIcon(kind));
    },
    { once: true },
  );
  box.append(img);
  return box;
}
