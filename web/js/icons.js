// The interface's icons, drawn here as SVG: emoji and symbol characters depend on the fonts a
// system happens to have, and without an emoji font every one of them is an empty box.
// Each icon is a list of path outlines on a 24×24 grid, stroked in the text colour.

const PATHS = {
  menu: ['M4 6h16', 'M4 12h16', 'M4 18h16'],
  folder: ['M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v9a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z'],
  folderPlus: ['M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v9a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z', 'M12 10v6', 'M9 13h6'],
  home: ['M3 11l9-7 9 7', 'M5 9.5V20h5v-6h4v6h5V9.5'],
  video: ['M3 6a1 1 0 0 1 1-1h16a1 1 0 0 1 1 1v12a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1z', 'M10 9l5 3-5 3z'],
  audio: ['M9 18V6l11-2v12', 'M9 18a3 3 0 1 1-6 0a3 3 0 1 1 6 0z', 'M20 16a3 3 0 1 1-6 0a3 3 0 1 1 6 0z'],
  image: ['M3 5h18v14H3z', 'M3 17l5-5 4 4 3-3 6 6', 'M16.5 9.5a1.5 1.5 0 1 1-3 0a1.5 1.5 0 1 1 3 0z'],
  file: ['M6 3h8l4 4v14H6z', 'M14 3v4h4'],
  lock: ['M5 11h14v10H5z', 'M8 11V7a4 4 0 0 1 8 0v4'],
  unlock: ['M5 11h14v10H5z', 'M8 11V7a4 4 0 0 1 7.5-2'],
  prev: ['M15 5l-7 7 7 7'],
  next: ['M9 5l7 7-7 7'],
  expand: ['M9 6l6 6-6 6'],
  collapse: ['M6 9l6 6 6-6'],
  close: ['M6 6l12 12', 'M18 6L6 18'],
  skipPrev: ['M6 5v14', 'M18 5l-9 7 9 7z'],
  skipNext: ['M18 5v14', 'M6 5l9 7-9 7z'],
  download: ['M12 4v11', 'M7 10l5 5 5-5', 'M5 20h14'],
  upload: ['M12 16V5', 'M7 10l5-5 5 5', 'M5 20h14'],
  sortAsc: ['M12 19V5', 'M6 11l6-6 6 6'],
  sortDesc: ['M12 5v14', 'M6 13l6 6 6-6'],
  grid: ['M4 4h7v7H4z', 'M13 4h7v7h-7z', 'M4 13h7v7H4z', 'M13 13h7v7h-7z'],
  list: ['M8 6h12', 'M8 12h12', 'M8 18h12', 'M4 6h.01', 'M4 12h.01', 'M4 18h.01'],
  sun: ['M12 8a4 4 0 1 1 0 8a4 4 0 1 1 0-8z', 'M12 2v2', 'M12 20v2', 'M2 12h2', 'M20 12h2',
    'M4.9 4.9l1.4 1.4', 'M17.7 17.7l1.4 1.4', 'M4.9 19.1l1.4-1.4', 'M17.7 6.3l1.4-1.4'],
  moon: ['M20 14.5A8 8 0 1 1 9.5 4a6.5 6.5 0 0 0 10.5 10.5z'],
  auto: ['M12 3a9 9 0 1 1 0 18a9 9 0 1 1 0-18z', 'M12 3v18'],
  globe: ['M12 3a9 9 0 1 1 0 18a9 9 0 1 1 0-18z', 'M3 12h18', 'M12 3c3 3 3 15 0 18', 'M12 3c-3 3-3 15 0 18'],
  check: ['M5 12l5 5 9-10'],
  fullscreen: ['M4 9V4h5', 'M20 9V4h-5', 'M4 15v5h5', 'M20 15v5h-5'],
  play: ['M7 4l13 8-13 8z'],
  pause: ['M7 4h3v16H7z', 'M14 4h3v16h-3z'],
  selectAll: ['M4 4h16v16H4z', 'M8 12l3 3 5-6'],
};

const SVG_NS = 'http://www.w3.org/2000/svg';

// An <svg> element; decorative (hidden from screen readers) unless given a label.
export function icon(name, { label = '', className = '' } = {}) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('class', `icon icon-${name}${className ? ' ' + className : ''}`);
  svg.setAttribute('focusable', 'false');
  if (label) {
    svg.setAttribute('role', 'img');
    svg.setAttribute('aria-label', label);
  } else {
    svg.setAttribute('aria-hidden', 'true');
  }
  for (const d of PATHS[name] ?? PATHS.file) {
    const path = document.createElementNS(SVG_NS, 'path');
    path.setAttribute('d', d);
    svg.append(path);
  }
  return svg;
}

export const KIND_ICON_NAMES = { video: 'video', audio: 'audio', image: 'image' };

export function kindIcon(kind, options) {
  return icon(KIND_ICON_NAMES[kind] ?? 'file', options);
}

// Static markup asks for its icons with data-icon="name"; each gets its SVG put in front.
export function applyIcons(root) {
  for (const el of root.querySelectorAll('[data-icon]')) {
    el.querySelector(':scope > svg.icon')?.remove();
    el.prepend(icon(el.dataset.icon));
  }
}
