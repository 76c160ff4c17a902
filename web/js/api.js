// The server's HTTP API. Paths travel through several percent-decoding layers on the server
// (the HTTP layer decodes the URL or form once, the media handler decodes its path once more,
// and the path check decodes once more still). Text without "%" is unchanged by the extra
// decodes, so each value is encoded once normally and only its "%" characters get one extra
// "25" per extra layer: "%" -> "%25" survives one extra decode, "%2525" two.

const SAME_ORIGIN = { credentials: 'same-origin' };

function shieldPercent(text, extraDecodes) {
  return String(text).replace(/%/g, '%' + '25'.repeat(extraDecodes));
}

export function encodeLayered(text, extraDecodes) {
  return encodeURIComponent(shieldPercent(text, extraDecodes));
}

export function joinPath(dir, name) {
  return dir ? `${dir}/${name}` : name;
}

// URL of one media file; relPath is its relative path under the media root.
export function mediaUrl(relPath) {
  const parts = relPath.split('/').filter((part) => part !== '');
  return '/api/media/' + parts.map((part) => encodeLayered(part, 2)).join('/');
}

export class ApiError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}

function detailText(body, fallback) {
  if (body && typeof body.detail === 'string') return body.detail;
  if (body && body.detail !== undefined) return JSON.stringify(body.detail);
  if (body && typeof body.error === 'string') return body.error;
  if (body && typeof body.message === 'string') return body.message;
  return fallback;
}

async function readJson(response) {
  const text = await response.text();
  try {
    return JSON.parse(text);
  } catch {
    return { detail: text || `${response.status} ${response.statusText}` };
  }
}

async function request(url, options = {}) {
  const response = await fetch(url, { ...SAME_ORIGIN, ...options });
  const body = await readJson(response);
  if (!response.ok) {
    throw new ApiError(detailText(body, `HTTP ${response.status}`), response.status);
  }
  return body;
}

function postForm(url, fields) {
  return request(url, { method: 'POST', body: new URLSearchParams(fields) });
}

export async function getDirectories() {
  const body = await request('/api/directories');
  return Array.isArray(body.directories) ? body.directories : [];
}

// The raw listing reply: {media, current_dir, protected?, top_protected_dir?, error?}.
export function getMedia(dir) {
  const query = dir ? '?subdir=' + encodeLayered(dir, 1) : '';
  return request('/api/media' + query);
}

// A locked folder and an unlocked empty one list alike (no media, "protected" true). The
// media route checks the folder's access before it looks for the file, so asking for a file
// that isn't there tells them apart: 403 while locked, 404 once the cookie opens it.
export async function isFolderLocked(dir) {
  const response = await fetch(mediaUrl(joinPath(dir, '.access-check.mp4')), SAME_ORIGIN);
  await response.arrayBuffer().catch(() => null);
  return response.status === 403;
}

// Unlocking and locking name the protected folder exactly as the server stores its key.
export function verifyDirPassword(dirPath, password) {
  return postForm('/api/verify-dir-password', { dir_path: dirPath, password });
}

export function clearDirAuth(dirPath) {
  return postForm('/api/clear-dir-auth', { dir_path: dirPath });
}

// Refusals come back as HTTP errors with {"detail": ...}; an unexpected failure after the
// checks as {"success": false, "message": ...}. Both end up as an ApiError.
export async function createDirectory(targetPath, name, password) {
  const fields = { target_path: shieldPercent(targetPath, 1), new_dir: name };
  if (password) fields.dir_password = password;
  const body = await postForm('/api/create-directory', fields);
  if (!body.success) throw new ApiError(detailText(body, 'error'), 200);
  return body;
}

// One file through XMLHttpRequest, which reports upload progress (fetch doesn't). Resolves
// with the server's reply {success, message, ...}; rejects only when no reply arrives.
export function uploadFile(targetDir, file, onProgress) {
  return new Promise((resolve, reject) => {
    const form = new FormData();
    // The field order matters: the server reads the target before the file part.
    form.append('target_dir', shieldPercent(targetDir, 1));
    form.append('file', file, file.name);
    const xhr = new XMLHttpRequest();
    xhr.open('POST', '/api/upload-media');
    xhr.withCredentials = true;
    xhr.responseType = 'text';
    xhr.upload.addEventListener('progress', (event) => {
      if (event.lengthComputable) onProgress(event.loaded, event.total);
    });
    xhr.addEventListener('load', () => {
      let body;
      try {
        body = JSON.parse(xhr.responseText);
      } catch {
        body = { detail: xhr.responseText || `HTTP ${xhr.status}` };
      }
      if (xhr.status >= 200 && xhr.status < 300 && typeof body.success === 'boolean') {
        resolve(body);
      } else {
        resolve({ success: false, message: detailText(body, `HTTP ${xhr.status}`) });
      }
    });
    xhr.addEventListener('error', () => reject(new Error('network error')));
    xhr.addEventListener('abort', () => reject(new Error('aborted')));
    xhr.send(form);
  });
}
