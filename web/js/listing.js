// The media of the current folder, as a grid of cards or a table, sorted and filtered in the
// browser. The server's own order (short names first) is kept among equal sort keys. This
// module holds the folder's files, their order and how a card or row looks; the window of
// cards near the viewport is listing-window.js's, the files picked to download
// listing-selection.js's.
import { joinPath } from './api.js';
import { formatDate, formatSize } from './format.js';
import { icon, kindIcon } from './icons.js';
import { t } from './i18n.js';
import { createSelection } from './listing-selection.js';
import { createWindow } from './listing-window.js';
import { dirHref } from './router.js';
import { thumbnailBox } from './thumbs.js';

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

export function createListing(container, foldersContainer, { onOpen, onSelectionChange = () => {} }) {
  let dir = '';
  let items = [];
  let view = 'grid';
  let sortKey = 'name';
  let descending = false;
  let filter = '';
  let folderCount = 0;
  let loading = false;
  let lowerNames = [];
  let nameRank = null;
  let visible = null; // memo of the filtered, sorted list

  const selection = createSelection(container, {
    items: () => items,
    visible: visibleItems,
    onChange: onSelectionChange,
  });
  const shownWindow = createWindow(container, {
    list: visibleItems,
    build: (item, later) => (view === 'grid' ? gridCard(item, later) : { node: tableRow(item) }),
  });

  function ensureNameRank() {
    if (nameRank) return;
    const order = items.map((_, index) => index);
    order.sort((a, b) => collator.compare(items[a].name, items[b].name) || a - b);
    nameRank = new Int32Array(items.length);
    order.forEach((itemIndex, rank) => {
      nameRank[itemIndex] = rank;
    });
  }

  function visibleIndexes() {
    const needle = filter.trim().toLocaleLowerCase();
    const chosen = [];
    for (let i = 0; i < items.length; i += 1) {
      if (!needle || lowerNames[i].includes(needle)) chosen.push(i);
    }
    if (sortKey === 'size') chosen.sort((a, b) => items[a].size - items[b].size || a - b);
    else if (sortKey === 'date') chosen.sort((a, b) => items[a].modified - items[b].modified || a - b);
    else {
      ensureNameRank();
      chosen.sort((a, b) => nameRank[a] - nameRank[b]);
    }
    if (descending) chosen.reverse();
    return chosen;
  }

  function visibleItems() {
    if (!visible) visible = visibleIndexes().map((index) => items[index]);
    return visible;
  }

  function itemPath(item) {
    return joinPath(dir, item.name);
  }

  function openButton(item, className) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = className;
    button.dataset.name = item.name;
    button.addEventListener('click', () => onOpen(item, visibleItems()));
    return button;
  }

  // A grid card, and its picture box: the picture is asked for at once unless `later`.
  function gridCard(item, later) {
    const li = document.createElement('li');
    li.className = 'card-cell';
    const button = openButton(item, 'card');
    const name = document.createElement('span');
    name.className = 'card-name';
    name.textContent = item.name;
    const meta = document.createElement('span');
    meta.className = 'card-meta';
    meta.textContent = `${t('kind_' + item.type)} · ${formatSize(item.size)}`;
    const picture = thumbnailBox(itemPath(item), item.type, 320, { later });
    button.append(picture, name, meta);
    button.setAttribute('aria-label', `${item.name}, ${t('kind_' + item.type)}, ${formatSize(item.size)}`);
    li.append(button, selection.pickBox(item));
    return { node: li, picture };
  }

  function tableRow(item) {
    const row = document.createElement('tr');
    const nameCell = row.insertCell();
    const wrap = document.createElement('div');
    wrap.className = 'name-cell';
    const button = openButton(item, 'row-open');
    button.append(kindIcon(item.type));
    const label = document.createElement('span');
    label.textContent = item.name;
    button.append(label);
    wrap.append(selection.pickBox(item), button);
    nameCell.append(wrap);
    row.insertCell().textContent = t('kind_' + item.type);
    const size = row.insertCell();
    size.className = 'num';
    size.textContent = formatSize(item.size);
    row.insertCell().textContent = formatDate(item.modified);
    return row;
  }

  function emptyNote(text) {
    const p = document.createElement('p');
    p.className = 'empty';
    p.textContent = text;
    return p;
  }

  function render() {
    visible = null;
    shownWindow.reset();
    let body = null; // <ul> of the grid or <tbody> of the table
    const list = visibleItems();
    const parts = [];
    if (items.length === 0) {
      // A folder of folders (the home view, most often) shows them as its content.
      if (folderCount === 0 && !loading) parts.push(emptyNote(t('empty')));
    } else {
      const summary = document.createElement('p');
      summary.className = 'summary';
      summary.textContent = filter.trim()
        ? t('countSummary', { shown: list.length, total: items.length })
        : t('countTotal', { total: items.length });
      parts.push(summary);
      if (list.length === 0) {
        parts.push(emptyNote(t('noMatch')));
      } else if (view === 'grid') {
        body = document.createElement('ul');
        body.className = 'grid';
        parts.push(body);
      } else {
        const table = document.createElement('table');
        table.className = 'media-table';
        const head = table.createTHead().insertRow();
        for (const key of ['colName', 'colType', 'colSize', 'colDate']) {
          const th = document.createElement('th');
          th.scope = 'col';
          th.textContent = t(key);
          if (key === 'colSize') th.className = 'num';
          head.append(th);
        }
        body = table.createTBody();
        parts.push(table);
      }
    }
    container.replaceChildren(...parts);
    if (body) shownWindow.show(body, view);
  }

  function folderCard(folder) {
    const li = document.createElement('li');
    const a = document.createElement('a');
    a.className = 'folder-card';
    a.href = dirHref(folder.path);
    const name = document.createElement('span');
    name.className = 'folder-name';
    name.textContent = folder.name;
    a.append(icon('folder', { className: 'folder-icon' }), name);
    if (folder.protected) {
      a.append(icon('lock', { label: t('protectedFolder'), className: 'lock-icon' }));
    }
    li.append(a);
    return li;
  }

  return {
    setItems(newDir, newItems) {
      if (newDir !== dir) selection.reset();
      loading = false;
      dir = newDir;
      items = Array.isArray(newItems) ? newItems : [];
      lowerNames = items.map((item) => String(item.name).toLocaleLowerCase());
      nameRank = null;
      selection.keepOnly(new Set(items.map((item) => item.name)));
      render();
      selection.notify();
    },
    // null while the folder tree hasn't arrived: until then nobody can say the folder is empty.
    setFolders(folders) {
      folderCount = folders ? folders.length : -1;
      if (folderCount <= 0) {
        foldersContainer.hidden = true;
        foldersContainer.replaceChildren();
      } else {
        const title = document.createElement('h2');
        title.className = 'section-title';
        title.textContent = t('subfolders');
        const ul = document.createElement('ul');
        ul.className = 'folder-grid';
        for (const folder of folders) ul.append(folderCard(folder));
        foldersContainer.replaceChildren(title, ul);
        foldersContainer.hidden = false;
      }
      // Without files the listing says whether the folder is empty, which its folders decide.
      if (items.length === 0) render();
    },
    // The folder is about to change: nothing of the old one may stay clickable meanwhile.
    clear(message) {
      loading = !message;
      items = [];
      lowerNames = [];
      nameRank = null;
      visible = null;
      shownWindow.reset();
      selection.reset();
      container.replaceChildren(...(message ? [emptyNote(message)] : []));
    },
    setView(mode) {
      view = mode === 'list' ? 'list' : 'grid';
      if (items.length) render();
    },
    setSort(key, desc) {
      sortKey = ['name', 'size', 'date'].includes(key) ? key : 'name';
      descending = Boolean(desc);
      if (items.length) render();
    },
    setFilter(text) {
      filter = text;
      if (items.length) render();
    },
    selectAll: selection.selectAll,
    clearSelection: selection.clear,
    selectedItems: selection.selectedItems,
    visibleItems,
    currentDir: () => dir,
    rerender: render,
  };
}
