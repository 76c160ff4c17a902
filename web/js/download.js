// A download link for files the browser can't play. Images and audio come back whole from a
// plain GET, but video only ever comes back as a byte range, and without a Range header just
// its first window: for video the link asks for the whole range itself and saves the result.
import { joinPath, mediaUrl } from './api.js';
import { t } from './i18n.js';
import { icon } from './icons.js';

async function fetchWhole(url, onProgress) {
  const response = await fetch(url, { credentials: 'same-origin', headers: { Range: 'bytes=0-' } });
  if (!response.ok) throw new Error(`HTTP ${response.status}`);
  const total = Number(response.headers.get('Content-Length')) || 0;
  const reader = response.body.getReader();
  const chunks = [];
  let received = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    chunks.push(value);
    received += value.length;
    if (total) onProgress(received / total);
  }
  return new Blob(chunks, { type: response.headers.get('Content-Type') ?? '' });
}

function saveBlob(blob, name) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

export function downloadLink(url, name, kind) {
  const link = document.createElement('a');
  link.className = 'button primary download-link';
  link.href = url;
  link.download = name;
  link.append(icon('download'), `${t('download')} ${name}`);
  if (kind !== 'video') return link;

  const status = document.createElement('span');
  status.className = 'download-status';
  status.setAttribute('role', 'status');
  let busy = false;
  link.addEventListener('click', async (event) => {
    event.preventDefault();
    if (busy) return;
    busy = true;
    try {
      const blob = await fetchWhole(url, (fraction) => {
        status.textContent = t('downloading', { percent: `${Math.floor(fraction * 100)}%` });
      });
      status.textContent = '';
      saveBlob(blob, name);
    } catch (error) {
      status.textContent = t('downloadFailed', { error: error.message });
    } finally {
      busy = false;
    }
  });
  const wrapper = document.createElement('span');
  wrapper.className = 'download';
  wrapper.append(link, status);
  return wrapper;
}

function pause(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// The selected files one after another, each through the browser's download manager, so
// nothing is packed on the server. Video comes back whole only when asked for as a range,
// so it is fetched by the page and handed over when complete.
export async function downloadMany(dir, items, onProgress = () => {}) {
  let done = 0;
  for (const item of items) {
    const url = mediaUrl(joinPath(dir, item.name));
    try {
      if (item.type === 'video') {
        saveBlob(await fetchWhole(url, () => {}), item.name);
      } else {
        const a = document.createElement('a');
        a.href = url;
        a.download = item.name;
        document.body.append(a);
        a.click();
        a.remove();
      }
    } catch {
      // One file that fails doesn't stop the others.
    }
    done += 1;
    onProgress(done, items.length);
    // Browsers drop downloads started in the same instant.
    await pause(250);
  }
}
