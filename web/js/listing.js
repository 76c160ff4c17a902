// The media of the current folder, as a grid of cards or a table, sorted and filtered in the
// browser. The server's own order (short names first) is kept among equal sort keys.
import { joinPath, mediaUrl } from './api.js';
import { formatDate, formatSize, KIND_ICONS } from './format.js';
import { t } from './i18n.js';
import { dirHref } from './router.js';

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

const COMPARATORS = {
  name: (a, b) => collator.compare(a.name, b.name),
  size: (a, b) => a.size - b.size,
  date: (a, b) => a.modified - b.modified,
};

export function createListing(container, foldersContainer, { onOpen }) {
  let dir = '';
  let items = [];
  let view = 'grid';
  let sortKey = 'name';
  let descending = false;
  let filter = '';

  function visibleItems() {
    const needle = filter.trim().toLocaleLowerCase();
    const shown = items.filter((item) => !needle || item.name.toLocaleLowerCase().includes(needle));
    const compare = COMPARATORS[sortKey] ?? COMPARATORS.name;
    const ordered = shown
      .map((item, index) => ({ item, index }))
      .sort((a, b) => compare(a.item, b.item) || a.index - b.index)
      .map(({ item }) => item);
    return descending ? ordered.reverse() : ordered;
  }

  function thumbnail(item) {
    const box = document.createElement('span');
    box.className = `thumb thumb-${item.type}`;
    if (item.type === 'image') {
      const img = document.createElement('img');
      img.loading = 'lazy';
      img.decoding = 'async';
      img.alt = '';
      img.src = mediaUrl(joinPath(dir, item.name));
      img.addEventListener('error', () => {
        img.remove();
        box.textContent = KIND_ICONS.image;
      });
      box.append(img);
    } else {
      box.textContent = KIND_ICONS[item.type] ?? '📄';
      box.setAttribute('aria-hidden', 'true');
    }
    return box;
  }

  function openButton(item, className) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = className;
    button.dataset.name = item.name;
    button.addEventListener('click', () => onOpen(item, visibleItems()));
    return button;
  }

  function renderGrid(list) {
    const grid = document.createElement('ul');
    grid.className = 'grid';
    for (const item of list) {
      const li = document.createElement('li');
      const button = openButton(item, 'card');
      const name = document.createElement('span');
      name.className = 'card-name';
      name.textContent = item.name;
      const meta = document.createElement('span');
      meta.className = 'card-meta';
      meta.textContent = `${t('kind_' + item.type)} · ${formatSize(item.size)}`;
      button.append(thumbnail(item), name, meta);
      button.setAttribute('aria-label', `${item.name}, ${t('kind_' + item.type)}, ${formatSize(item.size)}`);
      li.append(button);
      grid.append(li);
    }
    return grid;
  }

  function renderTable(list) {
    const table = document.createElement('table');
    table.className = 'media-table';
    const head = table.createTHead().insertRow();
    for (const key of ['colName', 'colType', 'colSize', 'colDate']) {
      const th = document.createElement('th');
      th.scope = 'col';
      th.textContent = t(key);
      head.append(th);
    }
    const body = table.createTBody();
    for (const item of list) {
      const row = body.insertRow();
      const nameCell = row.insertCell();
      const button = openButton(item, 'row-open');
      button.textContent = `${KIND_ICONS[item.type] ?? ''} ${item.name}`;
      nameCell.append(button);
      row.insertCell().textContent = t('kind_' + item.type);
      const size = row.insertCell();
      size.className = 'num';
      size.textContent = formatSize(item.size);
      row.insertCell().textContent = formatDate(item.modified);
    }
    return table;
  }

  function render() {
    const list = visibleItems();
    const parts = [];
    if (items.length === 0) {
      const p = document.createElement('p');
      p.className = 'empty';
      p.textContent = t('empty');
      parts.push(p);
    } else {
      const summary = document.createElement('p');
      summary.className = 'summary';
      summary.textContent = t('countSummary', { shown: list.length, total: items.length });
      parts.push(summary);
      if (list.length === 0) {
        const p = document.createElement('p');
        p.className = 'empty';
        p.textContent = t('noMatch');
        parts.push(p);
      } else {
        parts.push(view === 'grid' ? renderGrid(list) : renderTable(list));
      }
    }
    container.replaceChildren(...parts);
  }

  return {
    setItems(newDir, newItems) {
      dir = newDir;
      items = Array.isArray(newItems) ? newItems : [];
      render();
    },
    setFolders(folders) {
      if (!folders || folders.length === 0) {
        foldersContainer.hidden = true;
        foldersContainer.replaceChildren();
        return;
      }
      const title = document.createElement('h2');
      title.className = 'section-title';
      title.textContent = t('subfolders');
      const ul = document.createElement('ul');
      ul.className = 'folder-list';
      for (const folder of folders) {
        const li = document.createElement('li');
        const a = document.createElement('a');
        a.className = 'folder-chip';
        a.href = dirHref(folder.path);
        a.textContent = `📁 ${folder.name}${folder.protected ? ' 🔒' : ''}`;
        li.append(a);
        ul.append(li);
      }
      foldersContainer.replaceChildren(title, ul);
      foldersContainer.hidden = false;
    },
    clear(message) {
      items = [];
      const p = document.createElement('p');
      p.className = 'empty';
      p.textContent = message ?? '';
      container.replaceChildren(...(message ? [p] : []));
    },
    setView(mode) {
      view = mode === 'list' ? 'list' : 'grid';
      render();
    },
    setSort(key, desc) {
      sortKey = key in COMPARATORS ? key : 'name';
      descending = Boolean(desc);
      render();
    },
    setFilter(text) {
      filter = text;
      render();
    },
    visibleItems,
    rerender: render,
  };
}
