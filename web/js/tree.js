// The folder tree in the sidebar: nested lists of links with a disclosure button per folder
// that has subfolders. The current folder is highlighted and its ancestors kept open.
import { t } from './i18n.js';
import { icon } from './icons.js';
import { dirHref, parentDirs } from './router.js';

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

// The server lists folders in the order the file system gives them; people look for names.
function sortedByName(list) {
  return [...list]
    .sort((a, b) => collator.compare(a.name, b.name))
    .map((node) => ({ ...node, children: sortedByName(node.children ?? []) }));
}

export function createTree(container) {
  let nodes = [];
  let loaded = false;
  let current = '';
  const expanded = new Set();

  function findNode(path, list = nodes) {
    for (const node of list) {
      if (node.path === path) return node;
      if (path.startsWith(node.path + '/')) return findNode(path, node.children ?? []);
    }
    return null;
  }

  function renderNode(node) {
    const item = document.createElement('li');
    const row = document.createElement('div');
    row.className = 'tree-row';
    const children = node.children ?? [];

    if (children.length > 0) {
      const open = expanded.has(node.path);
      const toggle = document.createElement('button');
      toggle.type = 'button';
      toggle.className = 'tree-toggle';
      toggle.append(icon(open ? 'collapse' : 'expand'));
      toggle.setAttribute('aria-expanded', String(open));
      toggle.setAttribute('aria-label', t(open ? 'collapse' : 'expand', { name: node.name }));
      toggle.addEventListener('click', () => {
        if (expanded.has(node.path)) expanded.delete(node.path);
        else expanded.add(node.path);
        render();
      });
      toggle.dataset.togglePath = node.path;
      row.append(toggle);
    } else {
      const spacer = document.createElement('span');
      spacer.className = 'tree-spacer';
      row.append(spacer);
    }

    const link = document.createElement('a');
    link.href = dirHref(node.path);
    link.className = 'tree-link';
    link.dataset.path = node.path;
    const label = document.createElement('span');
    label.textContent = node.name;
    link.append(icon('folder'), label);
    if (node.protected) link.append(icon('lock', { label: t('protectedFolder'), className: 'lock-icon' }));
    if (node.path === current) {
      link.setAttribute('aria-current', 'page');
      row.classList.add('current');
    }
    row.append(link);
    item.append(row);

    if (children.length > 0 && expanded.has(node.path)) {
      item.append(renderList(children));
    }
    return item;
  }

  function renderList(list) {
    const ul = document.createElement('ul');
    for (const node of list) ul.append(renderNode(node));
    return ul;
  }

  // Re-rendering replaces the elements; a keyboard user keeps focus on the same folder.
  function focusedKey() {
    const active = document.activeElement;
    if (!active || !container.contains(active)) return null;
    if ('togglePath' in active.dataset) return `[data-toggle-path="${CSS.escape(active.dataset.togglePath)}"]`;
    if ('path' in active.dataset) return `a[data-path="${CSS.escape(active.dataset.path)}"]`;
    return null;
  }

  function render() {
    const keep = focusedKey();
    const root = document.createElement('ul');
    root.className = 'tree-root';
    const home = document.createElement('li');
    const row = document.createElement('div');
    row.className = 'tree-row';
    const link = document.createElement('a');
    link.href = dirHref('');
    link.className = 'tree-link';
    link.dataset.path = '';
    link.append(icon('home'), t('home'));
    if (current === '') {
      link.setAttribute('aria-current', 'page');
      row.classList.add('current');
    }
    row.append(link);
    home.append(row, renderList(nodes));
    root.append(home);
    container.replaceChildren(root);
    if (keep) container.querySelector(keep)?.focus();
  }

  return {
    setData(list) {
      nodes = sortedByName(Array.isArray(list) ? list : []);
      loaded = true;
      render();
    },
    setCurrent(dir) {
      current = dir;
      // Open the way down to the current folder and the folder itself, keeping whatever
      // else the user opened.
      for (const { path } of parentDirs(dir)) expanded.add(path);
      render();
    },
    showError(message) {
      loaded = true;
      const p = document.createElement('p');
      p.className = 'error';
      p.textContent = message;
      container.replaceChildren(p);
    },
    // null until the tree has arrived.
    childrenOf(dir) {
      if (!loaded) return null;
      if (dir === '') return nodes;
      return findNode(dir)?.children ?? [];
    },
    isProtected(dir) {
      return Boolean(findNode(dir)?.protected);
    },
    rerender: render,
  };
}
