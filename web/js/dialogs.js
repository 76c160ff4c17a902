// The new-folder dialog: a name and an optional password. The server's refusal text (an
// existing name, illegal characters, a locked parent) is shown in the dialog as it came.
import { createDirectory } from './api.js';
import { pushDialog } from './history.js';
import { serverText, t } from './i18n.js';

export function createFolderDialog(dialog, { currentDir, onCreated }) {
  const form = dialog.querySelector('#folder-form');
  const name = dialog.querySelector('#folder-name');
  const password = dialog.querySelector('#folder-password');
  const error = dialog.querySelector('#folder-error');
  const parent = dialog.querySelector('#folder-parent');
  const submit = dialog.querySelector('#folder-submit');
  let busy = false;
  let closedByPage = null;
  dialog.addEventListener('close', () => {
    const closed = closedByPage;
    closedByPage = null;
    closed?.();
  });

  dialog.querySelector('#folder-cancel').addEventListener('click', () => dialog.close());

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (busy) return;
    if (name.value.trim() === '') {
      error.textContent = t('nameRequired');
      name.focus();
      return;
    }
    busy = true;
    submit.disabled = true;
    error.textContent = t('creating');
    const dir = currentDir();
    try {
      const reply = await createDirectory(dir, name.value, password.value);
      dialog.close();
      onCreated(dir, reply);
    } catch (failure) {
      error.textContent = serverText(failure.message);
      name.focus();
    } finally {
      busy = false;
      submit.disabled = false;
    }
  });

  return {
    open() {
      form.reset();
      error.textContent = '';
      parent.textContent = t('folderParent', { dir: '/' + currentDir() });
      dialog.showModal();
      closedByPage = pushDialog(() => dialog.close());
      name.focus();
    },
  };
}
