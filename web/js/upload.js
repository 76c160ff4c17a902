// Uploads: files from the picker or dropped on the page go to the current folder through the
// resumable upload protocol (tus, with tus-js-client from /static/vendor/), two at a time. Each
// row shows its percentage, speed and time left, can be paused, resumed and cancelled, and
// ends with the server's message; a failed row is marked failed. An upload cut by a reload is
// offered again: picking the same file (same name, size and date) continues where it stopped.
// Should the library fail to load, files go through the one-request multipart route instead.
import { uploadFile } from './api.js';
import { formatSize } from './format.js';
import { setServerText, setText, t, unsupportedUploadMessage } from './i18n.js';

// The server's list, in its order, for the same refusal text before anything is sent.
const EXTENSIONS = ['.mp4', '.avi', '.mkv', '.webm', '.mov', '.flv', '.wmv', '.mpeg', '.mpg',
  '.m4v', '.jpg', '.jpeg', '.png', '.gif', '.bmp', '.webp', '.tiff', '.tif', '.mp3', '.wav',
  '.ogg', '.flac', '.aac', '.m4a', '.wma', '.ape', '.alac'];
const ENDPOINT = '/api/uploads/';
// Phones: a piece small enough that a dropped request costs little and a slow link still
// reports progress often, large enough that the per-request sync on the server is cheap.
const CHUNK_SIZE = 16 * 1024 * 1024;
const RETRY_DELAYS = [0, 1000, 3000, 5000, 10000, 20000, 30000, 60000, 60000, 60000];
const AT_ONCE = 2;

function extensionOf(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot).toLowerCase() : '';
}

function formatTime(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return '';
  const s = Math.round(seconds);
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${s % 60}s`;
  return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
}

let library = null;
function loadTus() {
  if (window.tus) return Promise.resolve(window.tus);
  library ??= new Promise((resolve, reject) => {
    const script = document.createElement('script');
    script.src = '/static/vendor/tus.min.js';
    script.onload = () => resolve(window.tus);
    script.onerror = () => reject(new Error('tus-js-client could not be loaded'));
    document.head.append(script);
  });
  return library;
}

async function serverLimit() {
  try {
    const reply = await fetch(ENDPOINT, { method: 'OPTIONS', credentials: 'same-origin' });
    const limit = Number(reply.headers.get('Tus-Max-Size'));
    return Number.isFinite(limit) && limit > 0 ? limit : Infinity;
  } catch {
    return Infinity;
  }
}

async function replyMessage(response, fallback) {
  try {
    const body = JSON.parse(response?.getBody?.() ?? '');
    return body.message ?? body.detail ?? fallback;
  } catch {
    return fallback;
  }
}

export function createUploader(panel, { currentDir, onFinished }) {
  let list = null;
  const waiting = [];
  let running = 0;

  function ensurePanel() {
    if (list && panel.contains(list)) return list;
    const head = document.createElement('div');
    head.className = 'uploads-head';
    const title = document.createElement('h2');
    title.className = 'section-title';
    setText(title, 'uploads');
    const clear = document.createElement('button');
    clear.type = 'button';
    setText(clear, 'uploadClear');
    clear.addEventListener('click', () => {
      for (const li of Array.from(list?.children ?? [])) {
        if (!li.classList.contains('active')) li.remove();
      }
      if (!list?.children.length) {
        panel.replaceChildren();
        panel.hidden = true;
        list = null;
      }
    });
    head.append(title, clear);
    list = document.createElement('ul');
    list.className = 'upload-list';
    panel.replaceChildren(head, list);
    panel.hidden = false;
    return list;
  }

  function button(label, onClick) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'upload-action';
    b.textContent = label;
    b.addEventListener('click', onClick);
    return b;
  }

  function addRow(file) {
    const li = document.createElement('li');
    li.className = 'upload-item';
    const name = document.createElement('span');
    name.className = 'upload-name';
    name.textContent = `${file.name} (${formatSize(file.size)})`;
    const bar = document.createElement('progress');
    bar.max = 100;
    bar.value = 0;
    bar.setAttribute('aria-label', file.name);
    const message = document.createElement('span');
    message.className = 'upload-message';
    setText(message, 'uploadWaiting');
    const actions = document.createElement('span');
    actions.className = 'upload-actions';
    li.append(name, bar, message, actions);
    ensurePanel().append(li);
    return { li, bar, message, actions };
  }

  function show(row, text, state) {
    delete row.message.dataset.i18n;
    if (state === 'ok' || state === 'failed') setServerText(row.message, text);
    else row.message.textContent = text;
    row.li.classList.remove('active', 'paused');
    if (state) row.li.classList.add(state);
    if (state === 'ok' || state === 'failed') row.actions.replaceChildren();
  }

  function settle(batch, ok) {
    if (ok) batch.ok += 1;
    else batch.failed += 1;
    if (batch.ok + batch.failed === batch.size) onFinished(batch.dir, { ok: batch.ok, failed: batch.failed });
  }

  function next() {
    while (running < AT_ONCE && waiting.length > 0) {
      running += 1;
      const job = waiting.shift();
      send(job).finally(() => {
        running -= 1;
        next();
      });
    }
  }

  // Without tus-js-client: the whole file in one request, as before resumable uploads.
  async function sendWhole({ dir, file, row, batch }) {
    row.li.classList.add('active');
    try {
      const reply = await uploadFile(dir, file, (loaded, total) => {
        row.bar.value = total ? Math.floor((loaded / total) * 100) : 0;
        show(row, `${row.bar.value}%`, 'active');
      });
      row.bar.value = 100;
      show(row, reply.message ?? '', reply.success ? 'ok' : 'failed');
      settle(batch, Boolean(reply.success));
    } catch (error) {
      show(row, t('uploadFailed', { error: error.message }), 'failed');
      settle(batch, false);
    }
  }

  async function send(job) {
    let tus;
    try {
      tus = await loadTus();
    } catch {
      return sendWhole(job);
    }
    const { dir, file, row, batch } = job;
    forgetUnfinished(file);
    return new Promise((resolve) => {
      let lastTime = performance.now();
      let lastBytes = 0;
      let speed = 0;
      let paused = false;
      let done = false;
      const finish = (ok) => {
        if (done) return;
        done = true;
        settle(batch, ok);
        resolve();
      };
      const upload = new tus.Upload(file, {
        endpoint: ENDPOINT,
        chunkSize: CHUNK_SIZE,
        retryDelays: RETRY_DELAYS,
        // The folder's path goes through one more percent-decoding on the server.
        metadata: { filename: file.name, target_dir: String(dir).replace(/%/g, '%25') },
        storeFingerprintForResuming: true,
        removeFingerprintOnSuccess: true,
        onProgress(sent, total) {
          const now = performance.now();
          if (now - lastTime >= 1000 || sent === total) {
            const current = ((sent - lastBytes) * 1000) / Math.max(1, now - lastTime);
            speed = speed ? speed * 0.5 + current * 0.5 : current;
            lastTime = now;
            lastBytes = sent;
          }
          const percent = total ? Math.floor((sent / total) * 100) : 100;
          row.bar.value = percent;
          if (paused) return;
          const left = speed > 0 ? t('uploadLeft', { time: formatTime((total - sent) / speed) }) : '';
          show(row, [`${percent}%`, speed > 0 ? `${formatSize(speed)}/s` : '', left]
            .filter(Boolean).join(' · '), 'active');
        },
        async onSuccess() {
          row.bar.value = 100;
          try {
            const reply = await fetch(upload.url, { credentials: 'same-origin' });
            const body = await reply.json();
            show(row, body.message ?? `HTTP ${reply.status}`, body.success ? 'ok' : 'failed');
            finish(Boolean(body.success));
          } catch (error) {
            show(row, t('uploadFailed', { error: error.message }), 'failed');
            finish(false);
          }
        },
        async onError(error) {
          const text = await replyMessage(error.originalResponse, error.message);
          show(row, error.originalResponse ? text : t('uploadFailed', { error: text }), 'failed');
          finish(false);
        },
      });
      row.cancel = () => {
        upload.abort(true).catch(() => {});
        show(row, t('uploadCancelled'), 'failed');
        finish(false);
      };
      const toggle = button(t('uploadPause'), () => {
        paused = !paused;
        toggle.textContent = t(paused ? 'uploadResume' : 'uploadPause');
        if (paused) {
          upload.abort(false);
          show(row, t('uploadPaused'), 'paused');
        } else {
          lastTime = performance.now();
          speed = 0;
          upload.start();
        }
      });
      row.actions.replaceChildren(toggle, button(t('cancel'), () => row.cancel()));
      row.li.classList.add('active');
      upload.findPreviousUploads().then((previous) => {
        if (previous.length > 0) upload.resumeFromPreviousUpload(previous[0]);
        upload.start();
      });
    });
  }

  function upload(fileList) {
    const files = Array.from(fileList ?? []);
    if (files.length === 0) return Promise.resolve();
    const dir = currentDir();
    const batch = { dir, size: files.length, ok: 0, failed: 0 };
    return serverLimit().then((limit) => {
      for (const file of files) {
        const row = addRow(file);
        const extension = extensionOf(file.name);
        if (!EXTENSIONS.includes(extension)) {
          show(row, unsupportedUploadMessage(extension, EXTENSIONS.join(', ')), 'failed');
          settle(batch, false);
        } else if (file.size > limit) {
          show(row, t('uploadTooLarge', { size: formatSize(file.size), limit: formatSize(limit) }), 'failed');
          settle(batch, false);
        } else {
          waiting.push({ dir, file, row, batch });
        }
      }
      next();
    });
  }

  // Uploads a reload cut short: tus-js-client remembers them by file name, size and date.
  const unfinished = [];
  function forgetUnfinished(file) {
    for (const entry of unfinished.filter((e) => e.name === file.name && e.size === file.size)) {
      entry.li.remove();
      unfinished.splice(unfinished.indexOf(entry), 1);
    }
  }
  loadTus().then(async (tus) => {
    const previous = await tus.defaultOptions.urlStorage.findAllUploads().catch(() => []);
    for (const entry of previous) {
      const name = entry.metadata?.filename ?? '';
      const li = document.createElement('li');
      unfinished.push({ name, size: entry.size, li });
      li.className = 'upload-item unfinished';
      const text = document.createElement('span');
      text.className = 'upload-message';
      text.textContent = t('uploadUnfinished', { name, size: formatSize(entry.size ?? 0) });
      li.append(text, button(t('uploadForget'), () => {
        // Dismissed for good: the server's partial upload goes too.
        if (entry.uploadUrl) {
          fetch(entry.uploadUrl, { method: 'DELETE', headers: { 'Tus-Resumable': '1.0.0' } }).catch(() => {});
        }
        tus.defaultOptions.urlStorage.removeUpload(entry.urlStorageKey);
        li.remove();
      }));
      ensurePanel().append(li);
    }
  }).catch(() => {});

  window.addEventListener('beforeunload', (event) => {
    if (running === 0 && waiting.length === 0) return;
    event.preventDefault();
    event.returnValue = t('uploadLeave');
  });

  return { upload };
}
