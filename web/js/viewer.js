// Image viewer: one image at a time in a dialog, with previous/next buttons and the arrow keys
// stepping through the images of the folder in the order the listing shows them.
import { joinPath, mediaUrl } from './api.js';
import { downloadLink } from './download.js';
import { t } from './i18n.js';

export function createImageViewer(dialog) {
  const img = dialog.querySelector('#image-view');
  const title = dialog.querySelector('#image-title');
  const counter = dialog.querySelector('#image-counter');
  const prev = dialog.querySelector('#image-prev');
  const next = dialog.querySelector('#image-next');
  let dir = '';
  let images = [];
  let index = 0;
  // Formats such as TIFF are listed but not shown by most browsers: offer the file instead.
  const failure = document.createElement('div');
  failure.className = 'cannot-play';
  failure.hidden = true;
  img.after(failure);
  img.addEventListener('error', () => {
    if (!img.getAttribute('src') || images.length === 0) return;
    const item = images[index];
    const message = document.createElement('p');
    message.textContent = t('cannotShow');
    failure.replaceChildren(message, downloadLink(mediaUrl(joinPath(dir, item.name)), item.name, 'image'));
    failure.hidden = false;
    img.hidden = true;
  });

  function show(position) {
    if (images.length === 0) return;
    index = (position + images.length) % images.length;
    const item = images[index];
    failure.hidden = true;
    img.hidden = false;
    img.src = mediaUrl(joinPath(dir, item.name));
    img.alt = item.name;
    title.textContent = item.name;
    counter.textContent = t('imageCounter', { index: index + 1, total: images.length });
    const single = images.length < 2;
    prev.disabled = single;
    next.disabled = single;
    // Warm the cache for the neighbour the user is most likely to step to.
    if (!single) new Image().src = mediaUrl(joinPath(dir, images[(index + 1) % images.length].name));
  }

  prev.addEventListener('click', () => show(index - 1));
  next.addEventListener('click', () => show(index + 1));
  dialog.addEventListener('keydown', (event) => {
    if (event.key === 'ArrowLeft') {
      event.preventDefault();
      show(index - 1);
    } else if (event.key === 'ArrowRight') {
      event.preventDefault();
      show(index + 1);
    }
  });
  dialog.querySelector('.dialog-close').addEventListener('click', () => dialog.close());
  dialog.addEventListener('close', () => img.removeAttribute('src'));

  return {
    open(folder, item, visible) {
      dir = folder;
      images = visible.filter((entry) => entry.type === 'image');
      if (!dialog.open) dialog.showModal();
      show(Math.max(0, images.findIndex((entry) => entry.name === item.name)));
      next.focus();
    },
  };
}
