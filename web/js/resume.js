// Where each video was left, kept in this browser: the player offers to go on from there, and
// the home view lists the last few videos not watched to the end.
const KEY = 'tarvelin.resume';
const KEEP = 50;

function load() {
  try {
    const value = JSON.parse(localStorage.getItem(KEY) ?? '{}');
    return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

function store(entries) {
  const kept = Object.entries(entries)
    .sort((a, b) => b[1].at - a[1].at)
    .slice(0, KEEP);
  try {
    localStorage.setItem(KEY, JSON.stringify(Object.fromEntries(kept)));
  } catch {
    // A full or disabled storage only loses the convenience.
  }
}

// Worth remembering: past the first seconds and not at the end.
export function isUnfinished(time, duration) {
  return Number.isFinite(time) && Number.isFinite(duration) && time >= 3 && time < duration * 0.95;
}

// A position near the end forgets the video; one in its first seconds (a player being reset,
// a film started over) changes nothing.
export function rememberPosition(path, time, duration) {
  const entries = load();
  if (isUnfinished(time, duration)) entries[path] = { time, duration, at: Date.now() };
  else if (Number.isFinite(duration) && time >= duration * 0.95) delete entries[path];
  else return;
  store(entries);
}

export function forgetPosition(path) {
  const entries = load();
  delete entries[path];
  store(entries);
}

export function positionOf(path) {
  return load()[path]?.time ?? 0;
}

// The most recently watched unfinished videos: [{path, time, duration}].
export function unfinishedVideos(limit = 8) {
  return Object.entries(load())
    .sort((a, b) => b[1].at - a[1].at)
    .slice(0, limit)
    .map(([path, entry]) => ({ path, time: entry.time, duration: entry.duration }));
}

export function clock(seconds) {
  const s = Math.floor(seconds);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const rest = String(s % 60).padStart(2, '0');
  return h ? `${h}:${String(m).padStart(2, '0')}:${rest}` : `${m}:${rest}`;
}
