// The client's own files (page, styles, scripts, icons) for quick starts and for opening the
// app without the server. Media and listings are never kept: they go to the network
// untouched. The network is asked first, so a new version of the client is used as soon as
// the server has it; the copy here serves only when the network fails.
const CACHE = 'tarvelin-client-v1';
const SHELL = [
  '/static/index.html',
  '/static/css/app.css',
  '/static/js/main.js',
  '/static/manifest.webmanifest',
  '/static/icons/icon.svg',
];

function isClientFile(url) {
  return url.origin === self.location.origin && url.pathname.startsWith('/static/') && !url.search;
}

self.addEventListener('install', (event) => {
  event.waitUntil(
    caches
      .open(CACHE)
      .then((cache) => cache.addAll(SHELL))
      .catch(() => {})
      .then(() => self.skipWaiting()),
  );
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches
      .keys()
      .then((keys) => Promise.all(keys.filter((key) => key !== CACHE).map((key) => caches.delete(key))))
      .then(() => self.clients.claim()),
  );
});

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET') return;
  const url = new URL(request.url);
  if (!isClientFile(url)) return;
  event.respondWith(
    fetch(request)
      .then((response) => {
        if (response.ok && response.status === 200) {
          const copy = response.clone();
          caches.open(CACHE).then((cache) => cache.put(request, copy));
        }
        return response;
      })
      .catch(() => caches.match(request).then((cached) => cached ?? Response.error())),
  );
});
