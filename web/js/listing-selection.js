// The files picked in the listing (to download them together): a checkbox on each card or
// row, shift-click for a range from the last file picked by itself, and all or none of those
// the filter shows. Files are known by name, so a pick outlives re-rendering and re-sorting.
import { t } from './i18n.js';

// `items()` is the folder's files in the server's order, `visible()` those shown in the
// order shown; `onChange(selected)` hears of every change. The checkboxes live in container.
export function createSelection(container, { items, visible, onChange }) {
  const selection = new Set();
  let anchor = null; // the last item picked by itself, for shift-click ranges

  function selectedItems() {
    return items().filter((item) => selection.has(item.name));
  }

  function notify() {
    onChange(selectedItems());
  }

  function refreshChecks() {
    for (const box of container.querySelectorAll('.pick input')) {
      const name = box.closest('li, tr')?.querySelector('[data-name]')?.dataset.name;
      box.checked = selection.has(name);
    }
  }

  function mark(name, on) {
    if (on) selection.add(name);
    else selection.delete(name);
  }

  function pick(item, on, extend) {
    const list = visible();
    if (extend && anchor !== null) {
      const from = list.findIndex((entry) => entry.name === anchor);
      const to = list.indexOf(item);
      if (from !== -1 && to !== -1) {
        const [low, high] = from < to ? [from, to] : [to, from];
        for (let i = low; i <= high; i += 1) mark(list[i].name, on);
      }
    } else {
      mark(item.name, on);
      anchor = item.name;
    }
    refreshChecks();
    notify();
  }

  function reset() {
    selection.clear();
    anchor = null;
    notify();
  }

  return {
    // An item's checkbox, for its card or row.
    pickBox(item) {
      const label = document.createElement('label');
      label.className = 'pick';
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.checked = selection.has(item.name);
      box.setAttribute('aria-label', t('selectItem', { name: item.name }));
      box.addEventListener('click', (event) => pick(item, box.checked, event.shiftKey));
      label.append(box);
      return label;
    },
    // Forgets the picks whose files are gone from the folder.
    keepOnly(names) {
      for (const name of [...selection]) if (!names.has(name)) selection.delete(name);
    },
    selectAll(on) {
      for (const item of visible()) mark(item.name, on);
      anchor = null;
      refreshChecks();
      notify();
    },
    clear() {
      reset();
      refreshChecks();
    },
    reset,
    notify,
    selectedItems,
  };
}
