// Video in a dialog with the browser's own player (seeking is served by byte ranges), and
// audio in a bar at the bottom that goes on to the next track of the folder.
import { joinPath, mediaUrl } from './api.js';
import { downloadLink } from './download.js';
import { canPlay, mimeType } from './format.js';
import { t } from './i18n.js';

function fallback(message, url, item) {
  const box = document.createElement('div');
  box.className = 'cannot-play';
  const p = document.createElement('p');
  p.textContent = message;
  box.append(p, downloadLink(url, item.name, item.type));
  return box;
}

export function createVideoPlayer(dialog) {
  const title = dialog.querySelector('#video-title');
  const body = dialog.querySelector('#video-body');

  function stop() {
    const video = body.querySelector('video');
    if (video) {
      video.pause();
      video.removeAttribute('src');
      video.load();
    }
    body.replaceChildren();
  }

  dialog.addEventListener('close', stop);
  dialog.querySelector('.dialog-close').addEventListener('click', () => dialog.close());

  return {
    open(dir, item) {
      stop();
      const url = mediaUrl(joinPath(dir, item.name));
      title.textContent = item.name;
      if (!canPlay('video', item.extension)) {
        body.append(fallback(t('cannotPlay', { mime: mimeType(item.extension) }), url, item));
      } else {
        const video = document.createElement('video');
        video.controls = true;
        video.autoplay = true;
        video.preload = 'metadata';
        video.playsInline = true;
        video.setAttribute('aria-label', item.name);
        video.addEventListener('error', () => {
          if (!video.getAttribute('src')) return;
          body.replaceChildren(fallback(t('playFailed'), url, item));
        });
        video.src = url;
        body.append(video);
      }
      if (!dialog.open) dialog.showModal();
      body.querySelector('video, a')?.focus();
    },
  };
}

export function createAudioPlayer(bar) {
  const audio = bar.querySelector('#audio-player');
  const title = bar.querySelector('#audio-title');
  const status = document.createElement('span');
  status.className = 'audio-status';
  title.after(status);
  let dir = '';
  let tracks = [];
  let index = -1;

  function play(position) {
    if (position < 0 || position >= tracks.length) return;
    index = position;
    const item = tracks[index];
    const url = mediaUrl(joinPath(dir, item.name));
    title.textContent = `${item.name} (${index + 1}/${tracks.length})`;
    status.replaceChildren();
    bar.hidden = false;
    document.body.classList.add('with-audio-bar');
    if (!canPlay('audio', item.extension)) {
      audio.removeAttribute('src');
      status.append(downloadLink(url, item.name, 'audio'));
      return;
    }
    audio.src = url;
    audio.play().catch(() => {
      // Autoplay may be refused until the user interacts; the controls stay usable.
    });
  }

  function next() {
    if (index + 1 < tracks.length) play(index + 1);
  }

  audio.addEventListener('ended', next);
  audio.addEventListener('error', () => {
    if (!audio.getAttribute('src') || index < 0) return;
    const item = tracks[index];
    status.replaceChildren(downloadLink(audio.src, item.name, 'audio'));
  });
  bar.querySelector('#audio-next').addEventListener('click', next);
  bar.querySelector('#audio-prev').addEventListener('click', () => {
    if (index > 0) play(index - 1);
  });
  bar.querySelector('#audio-close').addEventListener('click', () => {
    audio.pause();
    audio.removeAttribute('src');
    audio.load();
    bar.hidden = true;
    document.body.classList.remove('with-audio-bar');
    index = -1;
  });

  return {
    // The playlist is the folder's audio in the order the listing shows it.
    open(folder, item, visible) {
      dir = folder;
      tracks = visible.filter((entry) => entry.type === 'audio');
      play(tracks.findIndex((entry) => entry.name === item.name));
    },
  };
}
