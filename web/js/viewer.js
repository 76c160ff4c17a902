// The image viewer: the whole screen for one photo, stepping through the folder's images in
// the order the listing shows them. Swipe or the arrow keys step; pinch, double-tap, the
// wheel with Ctrl and +/− zoom (0 resets); a zoomed photo pans under the finger; "f" takes
// the whole screen, past the browser's own bars. The 640-px thumbnail shows at once and the
// original replaces it when it has arrived; the next photo is fetched ahead. Opening the
// viewer is a history entry, so Back closes it.
import { joinPath, mediaUrl } from './api.js';
import { downloadLink } from './download.js';
import { pushDialog } from './history.js';
import { t } from './i18n.js';
import { thumbnailUrl } from './thumbs.js';

const MAX_SCALE = 5;
const SWIPE_DISTANCE = 50;
const DOUBLE_TAP_MS = 300;

export function createImageViewer(dialog) {
  const img = dialog.querySelector('#image-view');
  const stage = dialog.querySelector('.image-stage');
  const title = dialog.querySelector('#image-title');
  const counter = dialog.querySelector('#image-counter');
  const prev = dialog.querySelector('#image-prev');
  const next = dialog.querySelector('#image-next');
  let dir = '';
  let images = [];
  let index = 0;
  let closedByPage = null;
  let loader = null; // the original being fetched for the photo on screen
  let preloads = [];
  const view = { scale: 1, x: 0, y: 0 };

  // Formats such as TIFF are listed but not shown by most browsers: offer the file instead.
  const failure = document.createElement('div');
  failure.className = 'cannot-play viewer-failure';
  failure.hidden = true;
  stage.after(failure);

  function applyView(animate = false) {
    img.classList.toggle('animate', animate);
    img.style.transform =
      view.scale === 1 && view.x === 0 && view.y === 0
        ? ''
        : `translate(${view.x}px, ${view.y}px) scale(${view.scale})`;
    stage.classList.toggle('zoomed', view.scale > 1);
  }

  function resetView() {
    view.scale = 1;
    view.x = 0;
    view.y = 0;
    applyView();
  }

  // Zooms about a point of the stage (its centre by default), keeping that point still.
  function zoomTo(scale, cx = 0, cy = 0, animate = false) {
    const target = Math.min(MAX_SCALE, Math.max(1, scale));
    const ratio = target / view.scale;
    view.x = cx - (cx - view.x) * ratio;
    view.y = cy - (cy - view.y) * ratio;
    view.scale = target;
    if (target === 1) {
      view.x = 0;
      view.y = 0;
    }
    applyView(animate);
  }

  function showFailure(item) {
    const message = document.createElement('p');
    message.textContent = t('cannotShow');
    failure.replaceChildren(message, downloadLink(mediaUrl(joinPath(dir, item.name)), item.name, 'image'));
    failure.hidden = false;
  }

  function preload(position) {
    const item = images[(position + images.length) % images.length];
    const path = joinPath(dir, item.name);
    preloads = [thumbnailUrl(path, 640), mediaUrl(path)].map((url) => {
      const image = new Image();
      image.decoding = 'async';
      image.src = url;
      return image;
    });
  }

  function show(position) {
    if (images.length === 0) return;
    index = (position + images.length) % images.length;
    const item = images[index];
    const path = joinPath(dir, item.name);
    const original = mediaUrl(path);
    resetView();
    failure.hidden = true;
    img.hidden = false;
    img.alt = item.name;
    img.dataset.stage = 'thumbnail';
    img.src = thumbnailUrl(path, 640);
    title.textContent = item.name;
    counter.textContent = t('imageCounter', { index: index + 1, total: images.length });
    const single = images.length < 2;
    prev.disabled = single;
    next.disabled = single;

    const full = new Image();
    loader = full;
    full.decoding = 'async';
    full.addEventListener('load', () => {
      if (loader !== full) return;
      img.dataset.stage = 'original';
      img.src = original;
      img.hidden = false;
    });
    full.addEventListener('error', () => {
      if (loader !== full) return;
      img.dataset.stage = 'failed';
      showFailure(item);
    });
    full.src = original;
    if (!single) preload(index + 1);
  }

  // A thumbnail the server can't make (or hasn't yet) just waits for the original; once
  // the original failed too, there is no picture to show.
  img.addEventListener('error', () => {
    if (img.dataset.stage === 'failed' || img.dataset.stage === 'original') img.hidden = true;
  });

  // Gestures, with pointer events: one finger swipes (or pans a zoomed photo), two pinch.
  const pointers = new Map();
  let gesture = null;
  let lastTap = { time: 0, x: 0, y: 0 };

  function stagePoint(event) {
    const box = stage.getBoundingClientRect();
    return { x: event.clientX - box.left - box.width / 2, y: event.clientY - box.top - box.height / 2 };
  }

  function pinchState() {
    const [a, b] = [...pointers.values()];
    return {
      distance: Math.hypot(a.x - b.x, a.y - b.y),
      centre: { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 },
    };
  }

  stage.addEventListener('pointerdown', (event) => {
    if (event.target.closest('button, a')) return;
    stage.setPointerCapture?.(event.pointerId);
    pointers.set(event.pointerId, stagePoint(event));
    if (pointers.size === 2) {
      const { distance, centre } = pinchState();
      gesture = { kind: 'pinch', distance, centre, scale: view.scale, x: view.x, y: view.y };
    } else if (pointers.size === 1) {
      const at = stagePoint(event);
      gesture = { kind: 'drag', start: at, x: view.x, y: view.y, moved: false, time: performance.now() };
    }
  });

  stage.addEventListener('pointermove', (event) => {
    if (!pointers.has(event.pointerId) || !gesture) return;
    pointers.set(event.pointerId, stagePoint(event));
    if (gesture.kind === 'pinch' && pointers.size >= 2) {
      const { distance, centre } = pinchState();
      const scale = Math.min(MAX_SCALE, Math.max(1, (gesture.scale * distance) / Math.max(1, gesture.distance)));
      const ratio = scale / gesture.scale;
      view.scale = scale;
      view.x = centre.x - (gesture.centre.x - gesture.x) * ratio;
      view.y = centre.y - (gesture.centre.y - gesture.y) * ratio;
      applyView();
    } else if (gesture.kind === 'drag') {
      const at = pointers.get(event.pointerId);
      const dx = at.x - gesture.start.x;
      const dy = at.y - gesture.start.y;
      if (Math.hypot(dx, dy) > 8) gesture.moved = true;
      if (view.scale > 1) {
        view.x = gesture.x + dx;
        view.y = gesture.y + dy;
      } else {
        // The photo follows the finger sideways until it is let go.
        view.x = dx;
        view.y = 0;
      }
      applyView();
    }
  });

  function endPointer(event) {
    if (!pointers.has(event.pointerId)) return;
    const at = stagePoint(event);
    pointers.delete(event.pointerId);
    if (!gesture) return;
    if (gesture.kind === 'pinch') {
      if (pointers.size === 0) gesture = null;
      else {
        // The finger left behind goes on panning from where it is.
        const [rest] = [...pointers.values()];
        gesture = { kind: 'drag', start: rest, x: view.x, y: view.y, moved: true, time: performance.now() };
      }
      if (view.scale <= 1.02) resetView();
      return;
    }
    const dx = at.x - gesture.start.x;
    const dy = at.y - gesture.start.y;
    const wasTap = !gesture.moved;
    gesture = null;
    if (view.scale === 1 || (view.scale > 1 && !wasTap)) {
      if (view.scale === 1) {
        if (Math.abs(dx) > SWIPE_DISTANCE && Math.abs(dx) > Math.abs(dy) && images.length > 1) {
          show(index + (dx < 0 ? 1 : -1));
          return;
        }
        view.x = 0;
        applyView(true);
      }
    }
    if (wasTap && event.type === 'pointerup') {
      const now = performance.now();
      if (now - lastTap.time < DOUBLE_TAP_MS && Math.hypot(at.x - lastTap.x, at.y - lastTap.y) < 30) {
        lastTap = { time: 0, x: 0, y: 0 };
        if (view.scale > 1) zoomTo(1, 0, 0, true);
        else zoomTo(2.5, at.x, at.y, true);
      } else {
        lastTap = { time: now, x: at.x, y: at.y };
      }
    }
  }
  stage.addEventListener('pointerup', endPointer);
  stage.addEventListener('pointercancel', endPointer);
  stage.addEventListener(
    'wheel',
    (event) => {
      if (!event.ctrlKey) return;
      event.preventDefault();
      const at = stagePoint(event);
      zoomTo(view.scale * (event.deltaY < 0 ? 1.2 : 1 / 1.2), at.x, at.y);
    },
    { passive: false },
  );

  prev.addEventListener('click', () => show(index - 1));
  next.addEventListener('click', () => show(index + 1));
  dialog.addEventListener('keydown', (event) => {
    const keys = {
      ArrowLeft: () => show(index - 1),
      ArrowRight: () => show(index + 1),
      Home: () => show(0),
      End: () => show(images.length - 1),
      '+': () => zoomTo(view.scale * 1.5),
      '=': () => zoomTo(view.scale * 1.5),
      '-': () => zoomTo(view.scale / 1.5),
      0: () => resetView(),
      f: () => {
        if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
        else dialog.requestFullscreen?.().catch(() => {});
      },
    };
    const action = keys[event.key];
    if (!action || event.altKey || event.ctrlKey || event.metaKey) return;
    event.preventDefault();
    action();
  });
  dialog.querySelector('.dialog-close').addEventListener('click', () => dialog.close());
  dialog.addEventListener('close', () => {
    loader = null;
    preloads = [];
    img.removeAttribute('src');
    resetView();
    const closed = closedByPage;
    closedByPage = null;
    closed?.();
  });

  return {
    open(folder, item, visible) {
      dir = folder;
      images = visible.filter((entry) => entry.type === 'image');
      if (!dialog.open) {
        dialog.showModal();
        closedByPage = pushDialog(() => dialog.close());
      }
      show(Math.max(0, images.findIndex((entry) => entry.name === item.name)));
      next.focus();
    },
    isOpen: () => dialog.open,
  };
}
