// The password form shown in place of a locked folder's listing. It names the protected
// folder that governs the current one (a parent's password opens everything below it).
import { verifyDirPassword } from './api.js';
import { currentLanguage, setServerText, t } from './i18n.js';
import { icon } from './icons.js';

export function createLockPanel(section, { onUnlocked }) {
  let shownFor = null;

  function show(topDir) {
    // A listing reloaded while the form is up must not wipe what is being typed into it.
    const key = `${currentLanguage()}:${topDir}`;
    if (shownFor === key && !section.hidden) return;
    shownFor = key;
    const title = document.createElement('h2');
    title.append(icon('lock'), t('lockedTitle', { dir: topDir }));
    const hint = document.createElement('p');
    hint.textContent = t('lockedHint');

    const form = document.createElement('form');
    form.className = 'unlock-form';
    const label = document.createElement('label');
    label.htmlFor = 'unlock-password';
    label.textContent = t('password');
    const input = document.createElement('input');
    input.type = 'password';
    input.id = 'unlock-password';
    input.name = 'password';
    input.autocomplete = 'current-password';
    input.required = true;
    const button = document.createElement('button');
    button.type = 'submit';
    button.className = 'primary';
    button.textContent = t('unlock');
    const message = document.createElement('p');
    message.className = 'error';
    message.setAttribute('role', 'alert');
    // Names the folder for password managers, which expect a user name beside a password.
    const account = document.createElement('input');
    account.type = 'text';
    account.name = 'username';
    account.autocomplete = 'username';
    account.value = topDir;
    account.hidden = true;
    form.append(account, label, input, button, message);

    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      button.disabled = true;
      message.textContent = t('unlocking');
      try {
        // The password goes as typed: the server hashes it exactly as sent.
        const reply = await verifyDirPassword(topDir, input.value);
        setServerText(message, reply.message);
        if (reply.success) onUnlocked(topDir);
        else input.select();
      } catch (error) {
        message.textContent = t('networkError', { error: error.message });
      } finally {
        button.disabled = false;
      }
    });

    section.replaceChildren(title, hint, form);
    section.hidden = false;
    input.focus();
  }

  return {
    show,
    hide() {
      shownFor = null;
      section.hidden = true;
      section.replaceChildren();
    },
  };
}
