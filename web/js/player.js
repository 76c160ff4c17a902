// Video in a dialog with the browser's own player (seeking is served by byte ranges), and
// audio in a bar at the bottom that goes on to the next track of the folder. Only one plays
// at a time; both tell the system's media controls what is playing.
import { joinPath, mediaUrl } from './api.js';
import { downloadLink } from './download.js';
import { canPlay } from './format.js';
import { pushDialog } from './history.js';
import { attachPlayback } from './playback.js';
import { clock, forgetPosition, positionOf, rememberPosition } from './resume.js';
import { t } from './i18n.js';
import { kindIcon } from './icons.js';
import * as session from './media-session.js';
import { thumbnailUrl } from './thumbs.js';

const SEEK_STEP = 5;

function fallback(message, url, item) {
  const box = document.createElement('div');
  box.className = 'cannot-play';
  const p = document.createElement('p');
  p.textContent = message;
  box.append(p, downloadLink(url, item.name, item.type));
  return box;
}

function folderName(dir) {
  return dir ? dir.split('/').pop() : t('home');
}

function artwork(path) {
  return [320, 640].map((size) => ({ src: thumbnailUrl(path, size), sizes: `${size}x${size}` }));
}

// How a video gets its source: playback.js chooses the file itself or HLS from the server,
// from what the file holds and what this browser decodes.
function attachVideoSource(video, path, onFail) {
  return attachPlayback(video, path, { onFail });
}

// Keys while a player has the focus: space plays or pauses, the arrows seek five seconds,
// "f" toggles full screen (video) and "m" mutes.
export function mediaKeys(media, { fullscreenTarget = null } = {}) {
  return (event) => {
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    if (event.target.closest?.('input, select, textarea, a')) return;
    const key = event.key.length === 1 ? event.key.toLowerCase() : event.key;
    let handled = true;
    if (key === ' ' || key === 'k') {
      // Space on a button presses the button; on the player itself the browser's own
      // controls toggle it (when the key comes up, past any preventDefault).
      if (event.target.closest?.('button')) return;
      if (key === ' ' && event.target === media && media.controls) return;
      if (media.paused) media.play().catch(() => {});
      else media.pause();
    } else if (key === 'ArrowLeft') media.currentTime = Math.max(0, media.currentTime - SEEK_STEP);
    else if (key === 'ArrowRight') {
      media.currentTime = Math.min(media.duration || Infinity, media.currentTime + SEEK_STEP);
    } else if (key === 'm') media.muted = !media.muted;
    else if (key === 'f' && fullscreenTarget) {
      if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
      else fullscreenTarget.requestFullscreen?.().catch(() => {});
    } else handled = false;
    if (handled) event.preventDefault();
  };
}

// Keeps the position of a video as it plays (every few seconds, and on pause), forgotten once
// it is watched to the end.
function rememberWhereLeft(video, path) {
  let last = 0;
  const save = () => {
    last = Date.now();
    rememberPosition(path, video.currentTime, video.duration);
  };
  video.addEventListener('timeupdate', () => {
    if (Date.now() - last > 5000) save();
  });
  video.addEventListener('pause', () => {
    if (!video.ended && video.isConnected) save();
  });
  video.addEventListener('seeked', save);
  video.addEventListener('ended', () => forgetPosition(path));
}

// A video left unfinished: a button to go on from where it was left.
function offerResume(video, path) {
  const at = positionOf(path);
  if (!at) return;
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'resume-button';
  button.textContent = t('resumeFrom', { time: clock(at) });
  button.addEventListener('click', () => {
    const go = () => {
      video.currentTime = at;
      video.play().catch(() => {});
    };
    if (video.readyState >= 1) go();
    else video.addEventListener('loadedmetadata', go, { once: true });
    button.remove();
  });
  video.before(button);
  // Gone once the viewer has gone on or moved elsewhere on their own.
  setTimeout(() => button.remove(), 15000);
}

export function createVideoPlayer(dialog) {
  const title = dialog.querySelector('#video-title');
  const body = dialog.querySelector('#video-body');
  let closedByPage = null;
  let current = null;
  let playback = null;

  function stop() {
    playback?.destroy();
    playback = null;
    const video = body.querySelector('video');
    if (video) {
      video.pause();
      video.removeAttribute('src');
      video.load();
    }
    current = null;
    body.replaceChildren();
  }

  // The dialog's close event comes a task after it is hidden; the video stops in the same step
  // as the dialog goes, so no frame or sound outlives it.
  function close() {
    stop();
    dialog.close();
  }

  dialog.addEventListener('close', () => {
    stop();
    session.videoEnded();
    const closed = closedByPage;
    closedByPage = null;
    closed?.();
  });
  dialog.querySelector('.dialog-close').addEventListener('click', close);
  dialog.addEventListener('cancel', stop);
  dialog.addEventListener('keydown', (event) => {
    const video = body.querySelector('video');
    if (video) mediaKeys(video, { fullscreenTarget: video })(event);
  });

  return {
    open(dir, item) {
      stop();
      session.videoStarted();
      const path = joinPath(dir, item.name);
      const url = mediaUrl(path);
      title.textContent = item.name;
      const video = document.createElement('video');
      current = video;
      video.controls = true;
      video.autoplay = true;
      video.preload = 'metadata';
      video.playsInline = true;
      video.poster = thumbnailUrl(path, 640);
      video.setAttribute('aria-label', item.name);
      // A poster the server can't make just leaves the frame black. What plays and what is
      // tried when it fails is playback.js's business; it tells us when nothing will do.
      body.append(video);
      playback = attachVideoSource(video, path, (message) => {
        if (current !== video) return;
        body.replaceChildren(fallback(message, url, item));
      });
      rememberWhereLeft(video, path);
      offerResume(video, path);
      session.describe({ title: item.name, artist: folderName(dir), artwork: artwork(path) });
      session.setActions({
        play: () => video.play(),
        pause: () => video.pause(),
        seekbackward: () => (video.currentTime = Math.max(0, video.currentTime - SEEK_STEP)),
        seekforward: () => (video.currentTime += SEEK_STEP),
      });
      if (!dialog.open) {
        dialog.showModal();
        closedByPage = pushDialog(close);
      }
      body.querySelector('video, a')?.focus();
    },
    isOpen: () => dialog.open,
  };
}

export function createAudioPlayer(bar) {
  const audio = bar.querySelector('#audio-player');
  const title = bar.querySelector('#audio-title');
  const cover = bar.querySelector('#audio-cover');
  const status = document.createElement('span');
  status.className = 'audio-status';
  title.after(status);
  let dir = '';
  let tracks = [];
  let index = -1;
  session.registerMusic(audio);

  function showCover(path) {
    const img = document.createElement('img');
    img.alt = '';
    img.src = thumbnailUrl(path, 160);
    img.srcset = `${thumbnailUrl(path, 160)} 1x, ${thumbnailUrl(path, 320)} 2x`;
    img.addEventListener('error', () => cover.replaceChildren(kindIcon('audio')), { once: true });
    cover.replaceChildren(img);
  }

  function play(position) {
    if (position < 0 || position >= tracks.length) return;
    index = position;
    const item = tracks[index];
    const path = joinPath(dir, item.name);
    const url = mediaUrl(path);
    title.textContent = `${item.name} (${index + 1}/${tracks.length})`;
    status.replaceChildren();
    bar.hidden = false;
    document.body.classList.add('with-audio-bar');
    showCover(path);
    announce();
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

  // Tells the system's media controls about the track; again whenever the music takes over
  // from a video that had told them about itself.
  function announce() {
    if (index < 0) return;
    const item = tracks[index];
    const path = joinPath(dir, item.name);
    session.describe({ title: item.name, artist: folderName(dir), album: dir, artwork: artwork(path) });
    session.setActions({
      play: () => audio.play(),
      pause: () => audio.pause(),
      previoustrack: index > 0 ? () => play(index - 1) : null,
      nexttrack: index + 1 < tracks.length ? () => play(index + 1) : null,
      seekbackward: () => (audio.currentTime = Math.max(0, audio.currentTime - SEEK_STEP)),
      seekforward: () => (audio.currentTime += SEEK_STEP),
    });
  }

  function next() {
    if (index + 1 < tracks.length) play(index + 1);
  }

  audio.addEventListener('ended', next);
  audio.addEventListener('play', () => {
    session.musicStarted();
    announce();
  });
  audio.addEventListener('error', () => {
    if (!audio.getAttribute('src') || index < 0) return;
    const item = tracks[index];
    status.replaceChildren(downloadLink(audio.src, item.name, 'audio'));
  });
  bar.addEventListener('keydown', mediaKeys(audio));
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
    session.clearSession();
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
