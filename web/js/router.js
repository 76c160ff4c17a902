// The current folder lives in the URL hash ("#/movies/kids", each component URI-encoded), so
// reloads, bookmarks and the back and forward buttons all land in the same folder.

export function currentDir() {
  const raw = location.hash.replace(/^#\/?/, '');
  const parts = raw.split('/').filter((part) => part !== '');
  return parts
    .map((part) => {
      try {
        return decodeURIComponent(part);
      } catch {
        return part;
      }
    })
    .join('/');
}

export function dirHref(dir) {
  const parts = dir.split('/').filter((part) => part !== '');
  return '#/' + parts.map(encodeURIComponent).join('/');
}

export function navigate(dir) {
  const href = dirHref(dir);
  if (location.hash === href) {
    window.dispatchEvent(new HashChangeEvent('hashchange'));
  } else {
    location.hash = href;
  }
}

export function onDirChange(callback) {
  window.addEventListener('hashchange', () => callback(currentDir()));
}

export function parentDirs(dir) {
  const parts = dir.split('/').filter((part) => part !== '');
  return parts.map((name, index) => ({ name, path: parts.slice(0, index + 1).join('/') }));
}
