// Uploads: files from the picker or dropped on the page go to the current folder one after
// another, each with its own progress bar and the server's message; the listing is refreshed
// once the batch is through.
import { uploadFile } from './api.js';
import { formatSize } from './format.js';
import { setServerText, t } from './i18n.js';

export function createUploader(panel, { currentDir, onFinished }) {
  let queue = Promise.resolve();
  let list = null;

  function ensurePanel() {
    if (list && panel.contains(list)) return list;
    const head = document.createElement('div');
    head.className = 'uploads-head';
    const title = document.createElement('h2');
    title.className = 'section-title';
    title.dataset.i18n = 'uploads';
    title.textContent = t('uploads');
    const clear = document.createElement('button');
    clear.type = 'button';
    clear.dataset.i18n = 'uploadClear';
    clear.textContent = t('uploadClear');
    clear.addEventListener('click', () => {
      panel.replaceChildren();
      panel.hidden = true;
      list = null;
    });
    head.append(title, clear);
    list = document.createElement('ul');
    list.className = 'upload-list';
    panel.replaceChildren(head, list);
    panel.hidden = false;
    return list;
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
    message.dataset.i18n = 'uploadWaiting';
    message.textContent = t('uploadWaiting');
    li.append(name, bar, message);
    ensurePanel().append(li);
    return { li, bar, message };
  }

  async function send(dir, file, row) {
    try {
      const reply = await uploadFile(dir, file, (loaded, total) => {
        row.bar.value = total ? Math.round((loaded / total) * 100) : 0;
      });
      row.bar.value = 100;
      delete row.message.dataset.i18n;
      setServerText(row.message, reply.message);
      row.li.classList.add(reply.success ? 'ok' : 'failed');
      return reply.success;
    } catch (error) {
      delete row.message.dataset.i18n;
      row.message.textContent = t('uploadFailed', { error: error.message });
      row.li.classList.add('failed');
      return false;
    }
  }

  function upload(fileList) {
    const files = Array.from(fileList ?? []);
    if (files.length === 0) return queue;
    const dir = currentDir();
    const rows = files.map((file) => ({ file, row: addRow(file) }));
    queue = queue.then(async () => {
      let ok = 0;
      for (const { file, row } of rows) {
        if (await send(dir, file, row)) ok += 1;
      }
      onFinished(dir, { ok, failed: rows.length - ok });
    });
    return queue;
  }

  return { upload };
}

// Dropping files anywhere on the page uploads them; the overlay shows while something is
// dragged over the window. Only drags that carry files count.
export function enableDropUpload(overlay, upload) {
  let depth = 0;
  const carriesFiles = (event) => Array.from(event.dataTransfer?.types ?? []).includes('Files');

  window.addEventListener('dragenter', (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    depth += 1;
    overlay.hidden = false;
  });
  window.addEventListener('dragover', (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = 'copy';
  });
  window.addEventListener('dragleave', (event) => {
    if (!carriesFiles(event)) return;
    depth = Math.max(0, depth - 1);
    if (depth === 0) overlay.hidden = true;
  });
  window.addEventListener('drop', (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    depth = 0;
    overlay.hidden = true;
    upload(event.dataTransfer.files);
  });
}
