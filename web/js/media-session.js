// One thing plays at a time: a video that starts pauses the music, and the music goes on
// when the video closes if it was playing before. The Media Session API tells lock screens,
// headsets and the system's media controls what plays and where next/previous go.

let music = null; // the audio element of the bar
let pausedForVideo = false;

export function registerMusic(audio) {
  music = audio;
}

export function videoStarted() {
  if (music && !music.paused) {
    music.pause();
    pausedForVideo = true;
  }
}

export function videoEnded() {
  if (music && pausedForVideo && music.getAttribute('src')) {
    music.play().catch(() => {});
  }
  pausedForVideo = false;
}

// A user who presses play on the music while a video is paused takes the music back.
export function musicStarted() {
  pausedForVideo = false;
}

const supported = 'mediaSession' in navigator && typeof window.MediaMetadata === 'function';

export function describe({ title, artist = '', album = '', artwork = [] }) {
  if (!supported) return;
  navigator.mediaSession.metadata = new MediaMetadata({ title, artist, album, artwork });
}

export function setActions(actions) {
  if (!supported) return;
  for (const name of ['play', 'pause', 'previoustrack', 'nexttrack', 'seekbackward', 'seekforward']) {
    try {
      navigator.mediaSession.setActionHandler(name, actions[name] ?? null);
    } catch {
      // An action this browser doesn't know.
    }
  }
}

export function clearSession() {
  if (!supported) return;
  navigator.mediaSession.metadata = null;
  setActions({});
}
