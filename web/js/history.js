// Dialogs as history entries: opening one pushes an entry (same URL, so the folder in the hash
// stays), and Back pops it and closes the dialog instead of leaving the folder. A dialog
// closed from the page (its button, Escape) takes its own entry back off the history.
// Folder changes still travel through the hash, as before.

const stack = [];
let ignoredPops = 0;

function depthOf(state) {
  return state && typeof state.dialogDepth === 'number' ? state.dialogDepth : 0;
}

// A reload keeps history.state: the dialogs it stood for are gone, so start afresh.
if (depthOf(history.state) > 0) history.replaceState(null, '');

// Registers an open dialog; close() is called when Back takes it away. Returns a function
// the dialog calls when it closes by itself.
export function pushDialog(close) {
  const entry = { close, open: true };
  stack.push(entry);
  history.pushState({ dialogDepth: stack.length }, '');
  return function closedByPage() {
    if (!entry.open) return;
    entry.open = false;
    const at = stack.indexOf(entry);
    if (at === -1) return;
    // Only the topmost entry can be taken back; one beneath stays as a harmless step.
    if (at === stack.length - 1) {
      stack.pop();
      ignoredPops += 1;
      history.back();
    } else {
      stack.splice(at, 1);
    }
  };
}

export function openDialogCount() {
  return stack.length;
}

window.addEventListener('popstate', (event) => {
  if (ignoredPops > 0) {
    ignoredPops -= 1;
    return;
  }
  const depth = depthOf(event.state);
  while (stack.length > depth) {
    const entry = stack.pop();
    if (!entry.open) continue;
    entry.open = false;
    entry.close();
  }
});
