// The search box in the header: results for the whole library as you type, grouped by kind.
// A folder result opens the folder; a file result opens its folder and then the file itself.
import { encodeLayered, getMedia } from './api.js';
import { formatDate, formatSize } from './format.js';
import { t } from './i18n.js';
import { icon as drawIcon } from './icons.js';
import { navigate } from './router.js';

const DEBOUNCE_MS = 200;
const GROUPS = ['dir', 'video', 'audio', 'image'];
const ICON_NAMES = { dir: 'folder', video: 'video', audio: 'audio', image: 'image' };

function thumbnailUrl(path) {
  const parts = path.split('/').filter((part) => part !== '');
  return '/api/thumbnail/' + parts.map((part) => encodeLayered(part, 2)).join('/') + '?size=160';
}

function parentOf(path) {
  const slash = path.lastIndexOf('/');
  return slash < 0 ? '' : path.slice(0, slash);
}

function icon(kind) {
  const span = document.createElement('span');
  span.className = 'search-icon';
  span.setAttribute('aria-hidden', 'true');
  span.append(drawIcon(ICON_NAMES[kind] ?? 'file'));
  return span;
}

// Video and image results show a thumbnail when the server makes one; the kind's icon otherwise.
function picture(result) {
  if (result.kind !== 'video' && result.kind !== 'image') return icon(result.kind);
  const img = document.createElement('img');
  img.className = 'search-thumb';
  img.alt = '';
  img.loading = 'lazy';
  img.addEventListener('error', () => img.replaceWith(icon(result.kind)), { once: true });
  img.src = thumbnailUrl(result.path);
  return img;
}

// `onOpenFile(dir, item, siblings)` opens a file with the listing item of its folder.
export function createSearch(container, { onOpenFile }) {
  container.classList.add('search');
  const input = document.createElement('input');
  input.type = 'search';
  input.id = 'search-input';
  input.autocomplete = 'off';
  input.setAttribute('role', 'combobox');
  input.setAttribute('aria-expanded', 'false');
  input.setAttribute('aria-controls', 'search-results');
  const panel = document.createElement('div');
  panel.id = 'search-results';
  panel.className = 'search-results';
  panel.hidden = true;
  container.replaceChildren(input, panel);

  let timer = 0;
  let asked = 0;
  let controller = null;

  function applyLanguage() {
    input.placeholder = t('searchPlaceholder');
    input.setAttribute('aria-label', t('searchLabel'));
  }

  function close() {
    panel.hidden = true;
    input.setAttribute('aria-expanded', 'false');
  }

  function show(children) {
    panel.replaceChildren(...children);
    panel.hidden = false;
    input.setAttribute('aria-expanded', 'true');
  }

  function note(text, isError = false) {
    const p = document.createElement('p');
    p.className = isError ? 'search-note error' : 'search-note';
    p.textContent = text;
    return p;
  }

  async function open(result) {
    close();
    if (result.kind === 'dir') {
      navigate(result.path);
      return;
    }
    const dir = parentOf(result.path);
    navigate(dir);
    try {
      const reply = await getMedia(dir);
      const media = Array.isArray(reply.media) ? reply.media : [];
      const item = media.find((entry) => entry.name === result.name);
      if (item) onOpenFile(dir, item, media);
    } catch {
      // The folder is shown; its own listing reports what went wrong.
    }
  }

  function row(result) {
    const li = document.createElement('li');
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'search-result';
    const text = document.createElement('span');
    text.className = 'search-text';
    const name = document.createElement('span');
    name.className = 'search-name';
    name.textContent = result.name;
    const where = document.createElement('span');
    where.className = 'search-where';
    const details = ['/' + parentOf(result.path)];
    if (result.kind !== 'dir') details.push(formatSize(result.size));
    details.push(formatDate(result.mtime));
    where.textContent = details.join(' · ');
    text.append(name, where);
    button.append(picture(result), text);
    button.title = result.path;
    button.addEventListener('click', () => open(result));
    li.append(button);
    return li;
  }

  function render(query, reply) {
    const results = Array.isArray(reply.results) ? reply.results : [];
    const parts = [];
    if (reply.indexing) parts.push(note(t('searchIndexing', { n: reply.indexed })));
    if (results.length === 0) {
      parts.push(note(t('searchNone', { q: query })));
      show(parts);
      return;
    }
    for (const kind of GROUPS) {
      const group = results.filter((result) => result.kind === kind);
      if (group.length === 0) continue;
      const section = document.createElement('section');
      const heading = document.createElement('h3');
      heading.textContent = `${t(`searchGroup_${kind}`)} (${group.length})`;
      const list = document.createElement('ul');
      list.append(...group.map(row));
      section.append(heading, list);
      parts.push(section);
    }
    if (reply.total > results.length) {
      parts.push(note(t('searchTotal', { total: reply.total, shown: results.length })));
    }
    show(parts);
  }

  async function run(query) {
    const token = ++asked;
    controller?.abort();
    controller = new AbortController();
    try {
      const response = await fetch('/api/search?q=' + encodeURIComponent(query), {
        credentials: 'same-origin',
        signal: controller.signal,
      });
      const body = await response.json().catch(() => ({}));
      if (token !== asked) return;
      if (!response.ok) {
        show([note(t('searchFailed', { error: body.detail ?? response.status }), true)]);
        return;
      }
      render(query, body);
    } catch (error) {
      if (error.name === 'AbortError' || token !== asked) return;
      show([note(t('searchFailed', { error: error.message }), true)]);
    }
  }

  input.addEventListener('input', () => {
    clearTimeout(timer);
    const query = input.value.trim();
    if (query === '') {
      ++asked;
      controller?.abort();
      close();
      return;
    }
    timer = setTimeout(() => run(query), DEBOUNCE_MS);
  });
  input.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      input.value = '';
      close();
      input.blur();
    } else if (event.key === 'ArrowDown') {
      panel.querySelector('button')?.focus();
      event.preventDefault();
    }
  });
  input.addEventListener('focus', () => {
    if (input.value.trim() !== '' && panel.childElementCount > 0) {
      panel.hidden = false;
      input.setAttribute('aria-expanded', 'true');
    }
  });
  panel.addEventListener('keydown', (event) => {
    const buttons = [...panel.querySelectorAll('button')];
    const at = buttons.indexOf(document.activeElement);
    if (event.key === 'ArrowDown' && at >= 0 && at < buttons.length - 1) buttons[at + 1].focus();
    else if (event.key === 'ArrowUp') (at > 0 ? buttons[at - 1] : input).focus();
    else if (event.key === 'Escape') input.focus();
    else return;
    event.preventDefault();
  });
  document.addEventListener('click', (event) => {
    if (!container.contains(event.target)) close();
  });
  // "/" anywhere outside a text field jumps to the search box.
  document.addEventListener('keydown', (event) => {
    if (event.key !== '/' || event.ctrlKey || event.metaKey || event.altKey) return;
    const target = event.target;
    if (target instanceof HTMLElement && (target.isContentEditable ||
        ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName))) {
      return;
    }
    event.preventDefault();
    input.focus();
    input.select();
  });

  applyLanguage();
  return { applyLanguage };
}
