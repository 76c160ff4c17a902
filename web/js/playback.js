// Chooses how a video plays, from what the file holds (the server's probe) and what this
// browser decodes (MediaSource.isTypeSupported / canPlayType on the streams' real codec
// strings): the file itself when the browser decodes every stream; otherwise HLS made by the
// server, with the sound made AAC when only the sound can't be decoded, and the pictures made
// H.264 when they can't. Native HLS where the browser has it (Safari), hls.js elsewhere. When
// an option fails — an error, or sound with no picture — the next one is tried; when none is
// left, the player is told why in a sentence. Also the audio-track and subtitle menus.
import { encodeLayered, mediaUrl } from './api.js';
import { t } from './i18n.js';
import { clock } from './resume.js';

const HLS_SCRIPT = '/static/vendor/hls.min.js';

function routeUrl(route, path) {
  const parts = path.split('/').filter((part) => part !== '');
  return `/api/${route}/` + parts.map((part) => encodeLayered(part, 2)).join('/');
}

// The container's MIME types a browser may play directly, by file extension. Chromium reads
// Matroska through its WebM demuxer, so an .mkv is also asked as WebM.
const DIRECT_TYPES = {
  '.mp4': ['video/mp4'],
  '.m4v': ['video/mp4'],
  '.mov': ['video/quicktime', 'video/mp4'],
  '.webm': ['video/webm'],
  '.mkv': ['video/x-matroska', 'video/webm'],
};

function extensionOf(path) {
  const dot = path.lastIndexOf('.');
  return dot < 0 ? '' : path.slice(dot).toLowerCase();
}

function mseSupports(type) {
  return typeof MediaSource !== 'undefined' && MediaSource.isTypeSupported(type);
}

// Whether fMP4 (what the HLS segments are) can carry the stream as it is, for this browser.
function copyable(stream) {
  if (!stream?.codec_string) return false;
  const kind = stream.kind === 'audio' ? 'audio' : 'video';
  return mseSupports(`${kind}/mp4; codecs="${stream.codec_string}"`);
}

function directPlayable(video, path, videoStream, audioStream) {
  const types = DIRECT_TYPES[extensionOf(path)];
  if (!types) return false;
  const codecs = [videoStream, audioStream].filter(Boolean).map((s) => s.codec_string);
  if (codecs.some((codec) => !codec)) return false;
  const list = codecs.join(',');
  return types.some((type) => video.canPlayType(`${type}; codecs="${list}"`) === 'probably' ||
    (video.canPlayType(`${type}; codecs="${list}"`) === 'maybe' && mseSupports(`${type}; codecs="${list}"`)));
}

let hlsLibrary;
function loadHls() {
  if (window.Hls) return Promise.resolve(window.Hls);
  hlsLibrary ??= new Promise((resolve) => {
    const script = document.createElement('script');
    script.src = HLS_SCRIPT;
    script.onload = () => resolve(window.Hls ?? null);
    script.onerror = () => resolve(null);
    document.head.append(script);
  });
  return hlsLibrary;
}

function nativeHls(video) {
  return video.canPlayType('application/vnd.apple.mpegurl') !== '';
}

function streamName(stream, index) {
  const parts = [stream.language, stream.title].filter(Boolean);
  return parts.length ? parts.join(' · ') : `${t('track')} ${index + 1}`;
}

// The options to try, best first. Each is {mode: 'direct'} or {mode: 'hls', video, audio}.
export function playbackOptions(video, path, probe, audioStream, { hlsAvailable }) {
  const videoStream = probe.streams?.find((s) => s.kind === 'video');
  const options = [];
  const reasons = [];
  if (!videoStream) return { options, reasons: [t('noVideoStream')] };
  const videoOk = copyable(videoStream);
  const audioOk = !audioStream || copyable(audioStream);
  if (directPlayable(video, path, videoStream, audioStream)) options.push({ mode: 'direct' });
  if (hlsAvailable) {
    if (videoOk) options.push({ mode: 'hls', video: 'copy', audio: audioOk ? 'copy' : 'aac' });
    options.push({ mode: 'hls', video: 'h264', audio: audioOk ? 'copy' : 'aac' });
  } else {
    reasons.push(t('noHls'));
  }
  if (!videoOk) reasons.push(t('videoCodecMissing', { codec: videoStream.codec ?? '?' }));
  if (audioStream && !audioOk) reasons.push(t('audioCodecMissing', { codec: audioStream.codec ?? '?' }));
  return { options, reasons };
}

function hlsUrl(path, option, track) {
  const query = new URLSearchParams();
  if (option.video !== 'copy') query.set('video', option.video);
  if (option.audio !== 'copy') query.set('audio', option.audio);
  if (track !== undefined) query.set('track', String(track));
  const text = query.toString();
  return routeUrl('hls', path) + (text ? `?${text}` : '');
}

function subtitleMenu(video, path, probe) {
  const entries = [];
  for (const sidecar of probe.subtitles ?? []) {
    entries.push({
      label: sidecar.language ? `${sidecar.language} (${sidecar.name})` : sidecar.name,
      language: sidecar.language,
      src: `${routeUrl('subtitles', path)}?sidecar=${encodeURIComponent(sidecar.name)}`,
    });
  }
  for (const stream of probe.streams ?? []) {
    if (stream.kind !== 'subtitle') continue;
    const label = streamName(stream, entries.length);
    if (stream.subtitle === 'bitmap') {
      entries.push({ label: `${label} — ${t('bitmapSubtitles')}`, disabled: true });
    } else {
      entries.push({ label, language: stream.language, src: `${routeUrl('subtitles', path)}?stream=${stream.index}` });
    }
  }
  if (!entries.length) return null;
  const select = document.createElement('select');
  select.className = 'subtitle-menu';
  select.setAttribute('aria-label', t('subtitles'));
  select.append(new Option(t('subtitlesOff'), ''));
  entries.forEach((entry, i) => {
    const option = new Option(entry.label, String(i));
    option.disabled = Boolean(entry.disabled);
    select.append(option);
    if (entry.disabled) return;
    const track = document.createElement('track');
    track.kind = 'subtitles';
    track.label = entry.label;
    if (entry.language) track.srclang = entry.language;
    track.src = entry.src;
    track.dataset.entry = String(i);
    video.append(track);
  });
  const apply = () => {
    for (const track of video.querySelectorAll('track')) {
      track.track.mode = track.dataset.entry === select.value ? 'showing' : 'disabled';
    }
  };
  select.addEventListener('change', apply);
  // hls.js and the element may (re)create text tracks: keep the choice.
  video.textTracks?.addEventListener?.('addtrack', apply);
  apply();
  return select;
}

function label(text, control) {
  const wrap = document.createElement('label');
  wrap.className = 'player-option';
  const span = document.createElement('span');
  span.textContent = text;
  wrap.append(span, control);
  return wrap;
}

// Plays `path` in `video`. `onFail(message)` is called with a sentence when nothing plays.
// Returns a handle whose destroy() stops everything it started.
export function attachPlayback(video, path, { onFail = () => {} } = {}) {
  let hls = null;
  let destroyed = false;
  let options = [];
  let reasons = [];
  let attempt = -1;
  let probe = null;
  let audioStreams = [];
  let track;
  let resumeAt = 0;
  const bar = document.createElement('div');
  bar.className = 'player-options';
  let cutNote = null;

  // A file cut short (a copy that stopped half-way) still says how long it should be; what
  // plays is only what is there. Said once, under the picture, so the stop at the end of what
  // is there is no surprise.
  function checkCutShort() {
    const total = probe?.duration;
    const have = video.duration;
    if (cutNote || destroyed || !Number.isFinite(total) || !Number.isFinite(have) || have <= 0) return;
    if (total - have <= Math.max(1, total * 0.05)) return;
    cutNote = document.createElement('p');
    cutNote.className = 'player-note';
    cutNote.setAttribute('role', 'status');
    cutNote.textContent = t('cutShort', { total: clock(total), have: clock(have) });
    (bar.isConnected ? bar : video).after(cutNote);
  }
  video.addEventListener('durationchange', checkCutShort);

  function teardown() {
    if (hls) {
      hls.destroy();
      hls = null;
    }
    video.removeAttribute('src');
  }

  function fail(reason) {
    if (destroyed) return;
    teardown();
    video.load();
    const why = [reason, ...reasons].filter(Boolean).join(' ');
    onFail(`${t('cannotPlayHere')} ${why}`.trim());
  }

  function next(reason) {
    if (destroyed) return;
    attempt += 1;
    if (attempt >= options.length) {
      fail(reason);
      return;
    }
    start(options[attempt]);
  }

  async function start(option) {
    teardown();
    video.dataset.playback = option.mode === 'direct' ? 'direct' : `hls:${option.video}:${option.audio}`;
    const mine = attempt;
    const stale = () => destroyed || attempt !== mine;
    const checkPicture = () => {
      if (stale()) return;
      // Sound but no picture: the browser took the file yet can't draw its video.
      if (video.videoWidth === 0) next(t('noPicture'));
      else if (resumeAt) {
        video.currentTime = resumeAt;
        resumeAt = 0;
      }
    };
    video.addEventListener('loadedmetadata', checkPicture, { once: true });
    if (option.mode === 'direct') {
      video.addEventListener('error', () => !stale() && next(), { once: true });
      video.src = mediaUrl(path);
      return;
    }
    const url = hlsUrl(path, option, track);
    if (nativeHls(video) && !window.MediaSource) {
      video.addEventListener('error', () => !stale() && next(), { once: true });
      video.src = url;
      return;
    }
    const Hls = await loadHls();
    if (stale()) return;
    if (!Hls?.isSupported()) {
      next(t('noHls'));
      return;
    }
    hls = new Hls({ enableWorker: false, maxBufferLength: 30, startPosition: resumeAt || -1 });
    resumeAt = 0;
    hls.on(Hls.Events.ERROR, (_event, data) => {
      if (stale() || !data.fatal) return;
      if (data.response?.code === 503 || data.networkDetails?.status === 503) {
        fail(t('transcoderBusy'));
        return;
      }
      if (data.response?.code === 410 || data.networkDetails?.status === 410) {
        // The file changed under the player: start again from a fresh playlist.
        resumeAt = video.currentTime;
        start(option);
        return;
      }
      next();
    });
    hls.loadSource(url);
    hls.attachMedia(video);
  }

  function audioMenu() {
    if (audioStreams.length < 2) return null;
    const select = document.createElement('select');
    select.className = 'audio-menu';
    select.setAttribute('aria-label', t('audioTrack'));
    audioStreams.forEach((stream, i) => select.append(new Option(streamName(stream, i), String(stream.index))));
    select.addEventListener('change', () => {
      const chosen = audioStreams.find((s) => String(s.index) === select.value);
      resumeAt = video.currentTime;
      const wasPaused = video.paused;
      track = chosen.index;
      plan(chosen);
      // Another sound track than the first can't be picked in a file played directly.
      options = options.filter((o) => o.mode !== 'direct' || chosen === audioStreams[0]);
      attempt = -1;
      next();
      if (!wasPaused) video.play().catch(() => {});
    });
    return select;
  }

  let hlsAvailable = true;
  function plan(audioStream) {
    ({ options, reasons } = playbackOptions(video, path, probe, audioStream, { hlsAvailable }));
  }

  (async () => {
    try {
      const response = await fetch(routeUrl('probe', path), { credentials: 'same-origin' });
      if (!response.ok) throw new Error(String(response.status));
      probe = await response.json();
    } catch {
      // Without the probe, the file itself is all there is to try.
      if (destroyed) return;
      options = [{ mode: 'direct' }];
      next(t('playFailed'));
      return;
    }
    if (destroyed) return;
    hlsAvailable = nativeHls(video) || typeof MediaSource !== 'undefined';
    audioStreams = (probe.streams ?? []).filter((s) => s.kind === 'audio');
    plan(audioStreams[0]);
    const menus = [audioMenu(), subtitleMenu(video, path, probe)].filter(Boolean);
    if (menus.length) {
      for (const menu of menus) {
        bar.append(label(menu.className === 'audio-menu' ? t('audioTrack') : t('subtitles'), menu));
      }
      video.after(bar);
    }
    next();
  })();

  return {
    destroy() {
      destroyed = true;
      teardown();
      bar.remove();
      cutNote?.remove();
      video.removeEventListener('durationchange', checkCutShort);
    },
  };
}

export default attachPlayback;
