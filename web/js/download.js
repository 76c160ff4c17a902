// Download links, for files the browser can't play and for the selection: every file goes
// through the download route and so through the browser's own download manager.
import { joinPath, mediaUrl } from './api.js';
import { t } from './i18n.js';
import { icon } from './icons.js';

// The download route answers the whole file with Content-Disposition: attachment, so the
// browser's own download manager saves it (resumable, nothing held in the page's memory).
function downloadUrl(url) {
  return url.replace(/^((?:https?:\/\/[^/]+)?)\/api\/media\//, '$1/api/download/');
}

export function downloadLink(url, name) {
  const link = document.createElement('a');
  link.className = 'button primary download-link';
  link.href = downloadUrl(url);
  link.download = name;
  link.append(icon('download'), `${t('download')} ${name}`);
  return link;
}

function pause(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// The selected files one after another, each through the browser's download manager, so
// nothing is packed on the server and nothing is held in the page.
export async function downloadMany(dir, items, onProgress = () => {}) {
  let done = 0;
  for (const item of items) {
    const url = mediaUrl(joinPath(dir, item.name));
    try {
      const a = document.createElement('a');
      a.href = downloadUrl(url);
      a.download = item.name;
      document.body.append(a);
      a.click();
      a.remove();
    } catch {
      // One file that fails doesn't stop the others.
    }
    done += 1;
    onProgress(done, items.length);
    // Browsers drop downloads started in the same instant.
    await pause(250);
  }
}
