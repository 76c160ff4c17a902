// Light or dark: by default the system's preference decides (and a change of it is followed
// at once); the switch in the top bar steps through automatic, light and dark, remembered.
import { icon } from './icons.js';
import { t } from './i18n.js';

const STORAGE_KEY = 'tarvelin.theme';
const CHOICES = ['auto', 'light', 'dark'];
const systemDark = window.matchMedia('(prefers-color-scheme: dark)');

function saved() {
  try {
    const value = localStorage.getItem(STORAGE_KEY);
    return CHOICES.includes(value) ? value : 'auto';
  } catch {
    return 'auto';
  }
}

let choice = saved();

function apply(button) {
  const dark = choice === 'dark' || (choice === 'auto' && systemDark.matches);
  document.documentElement.dataset.theme = dark ? 'dark' : 'light';
  document.querySelector('meta[name="theme-color"]')?.setAttribute('content', dark ? '#15181e' : '#ffffff');
  if (button) {
    const label = t({ auto: 'themeAuto', light: 'themeLight', dark: 'themeDark' }[choice]);
    button.replaceChildren(icon({ auto: 'auto', light: 'sun', dark: 'moon' }[choice]));
    button.setAttribute('aria-label', label);
    button.title = label;
  }
}

export function setupTheme(button) {
  apply(button);
  systemDark.addEventListener('change', () => apply(button));
  button.addEventListener('click', () => {
    choice = CHOICES[(CHOICES.indexOf(choice) + 1) % CHOICES.length];
    try {
      localStorage.setItem(STORAGE_KEY, choice);
    } catch {
      // Kept for this page only.
    }
    apply(button);
  });
  return { refresh: () => apply(button) };
}
