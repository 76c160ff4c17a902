// Media kinds and display formatting shared by the listing and the players.
import { currentLanguage } from './i18n.js';

// The server decides what is media by extension; these are its MIME types, used here to ask
// the browser whether it can play a file before showing a player.
const MIME_TYPES = {
  '.mp4': 'video/mp4',
  '.avi': 'video/x-msvideo',
  '.mkv': 'video/x-matroska',
  '.webm': 'video/webm',
  '.mov': 'video/quicktime',
  '.flv': 'video/x-flv',
  '.wmv': 'video/x-ms-wmv',
  '.mpeg': 'video/mpeg',
  '.mpg': 'video/mpeg',
  '.m4v': 'video/x-m4v',
  '.jpg': 'image/jpeg',
  '.jpeg': 'image/jpeg',
  '.png': 'image/png',
  '.gif': 'image/gif',
  '.bmp': 'image/bmp',
  '.webp': 'image/webp',
  '.tiff': 'image/tiff',
  '.tif': 'image/tiff',
  '.mp3': 'audio/mpeg',
  '.wav': 'audio/wav',
  '.ogg': 'audio/ogg',
  '.flac': 'audio/flac',
  '.aac': 'audio/aac',
  '.m4a': 'audio/mp4',
  '.wma': 'audio/x-ms-wma',
  '.ape': 'audio/ape',
  '.alac': 'audio/alac',
};

export function mimeType(extension) {
  return MIME_TYPES[String(extension).toLowerCase()] ?? 'application/octet-stream';
}

// QuickTime files mostly hold the same H.264/AAC streams as MP4, which browsers that refuse
// the QuickTime type do play.
const ALSO_TRY = { '.mov': 'video/mp4' };

// canPlayType answers "", "maybe" or "probably"; anything but "" is worth a try, and a player
// that then fails to decode falls back to the download link as well.
export function canPlay(kind, extension) {
  if (kind !== 'video' && kind !== 'audio') return true;
  const probe = document.createElement(kind);
  const ext = String(extension).toLowerCase();
  return [mimeType(ext), ALSO_TRY[ext]].some((type) => type && probe.canPlayType(type) !== '');
}

// Kinds as characters, for modules that still draw them as text. They need an emoji font that
// not every system has: new code draws icons.js's kindIcon() instead.
export const KIND_ICONS = { video: '🎬', audio: '🎵', image: '🖼️' };

export function formatSize(bytes) {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let value = Number(bytes) || 0;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const digits = unit === 0 || value >= 100 ? 0 : 1;
  return `${value.toFixed(digits)} ${units[unit]}`;
}

export function formatDate(seconds) {
  const date = new Date(Number(seconds) * 1000);
  if (Number.isNaN(date.getTime())) return '';
  return date.toLocaleString(currentLanguage() === 'zh' ? 'zh-CN' : 'en', {
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
  });
}
