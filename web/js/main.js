// Wires the page together: the folder in the URL drives the tree, the breadcrumbs and the
// listing; the players, the uploader and the dialogs act on the current folder.
import { clearDirAuth, getDirectories, getMedia, isFolderLocked } from './api.js';
import { createFolderDialog } from './dialogs.js';
import { enableDropUpload } from './drop-upload.js';
import { downloadMany } from './download.js';
import { applyTexts, currentLanguage, serverText, setLanguage, setServerText, t } from './i18n.js';
import { applyIcons, icon } from './icons.js';
import { createListing } from './listing.js';
import { clock, unfinishedVideos } from './resume.js';
import { createLockPanel } from './lock.js';
import { createAudioPlayer, createVideoPlayer } from './player.js';
import { currentDir, dirHref, onDirChange, parentDirs } from './router.js';
import { createSearch } from './search.js';
import { createTree } from './tree.js';
import { createUploader } from './upload.js';
import { setupTheme } from './theme.js';
import { createImageViewer } from './viewer.js';

const $ = (selector) => document.querySelector(selector);
const PREFS_KEY = 'tarvelin.view';

const state = { dir: currentDir(), topProtected: null, loadToken: 0, loaded: false };

const tree = createTree($('#tree'));
const video = createVideoPlayer($('#video-dialog'));
const audio = createAudioPlayer($('#audio-bar'));
const viewer = createImageViewer($('#image-dialog'));
const listing = createListing($('#listing'), $('#folders'), {
  onOpen(item, visible) {
    // Only the folder on screen is ever asked for: a card of another folder has no say.
    if (listing.currentDir() !== state.dir) return;
    if (item.type === 'video') video.open(state.dir, item);
    else if (item.type === 'audio') audio.open(state.dir, item, visible);
    else viewer.open(state.dir, item, visible);
  },
  onSelectionChange: showSelection,
});
const search = createSearch($('#search'), {
  onOpenFile(dir, item, siblings) {
    if (item.type === 'video') video.open(dir, item);
    else if (item.type === 'audio') audio.open(dir, item, siblings);
    else viewer.open(dir, item, siblings);
  },
});
const lockPanel = createLockPanel($('#lock-panel'), { onUnlocked: () => loadListing() });

function setStatus(text, isError = false) {
  const status = $('#status');
  status.textContent = text;
  delete status.dataset.serverText;
  status.classList.toggle('error', isError);
}

// A message of the server's own, shown in the interface's language (and again after a switch).
function setServerStatus(message, isError = false) {
  const status = $('#status');
  setServerText(status, message);
  status.classList.toggle('error', isError);
}

function showSelection(selected) {
  const bar = $('.selection-bar');
  bar.hidden = !listing || listing.visibleItems().length === 0;
  $('#selected-count').textContent = selected.length ? t('selectedCount', { count: selected.length }) : '';
  $('#download-selected').hidden = selected.length === 0;
  $('#select-none').hidden = selected.length === 0;
}

function renderBreadcrumbs() {
  const list = document.createElement('ol');
  const crumbs = [{ name: t('home'), path: '' }, ...parentDirs(state.dir)];
  crumbs.forEach((crumb, index) => {
    const li = document.createElement('li');
    const a = document.createElement('a');
    a.href = dirHref(crumb.path);
    a.textContent = crumb.name;
    if (index === crumbs.length - 1) a.setAttribute('aria-current', 'page');
    li.append(a);
    list.append(li);
  });
  $('#breadcrumbs').replaceChildren(list);
  document.title = state.dir ? `${state.dir} - Tarvelin` : 'Tarvelin';
}

async function loadTree() {
  try {
    tree.setData(await getDirectories());
    tree.setCurrent(state.dir);
    listing.setFolders(tree.childrenOf(state.dir));
  } catch (error) {
    tree.showError(t('treeError', { error: error.message }));
  }
}

function showLockButton(topDir) {
  state.topProtected = topDir;
  $('#lock-button').hidden = !topDir;
  if (topDir) $('#lock-button').title = `${t('lockTitle')}: ${topDir}`;
}

async function loadListing() {
  const dir = state.dir;
  const token = ++state.loadToken;
  setStatus(t('loading'));
  try {
    const reply = await getMedia(dir);
    const media = Array.isArray(reply.media) ? reply.media : [];
    let locked = false;
    if (!reply.error && reply.protected && media.length === 0 && reply.top_protected_dir) {
      locked = await isFolderLocked(dir);
    }
    if (token !== state.loadToken) return;

    if (reply.error) {
      lockPanel.hide();
      showLockButton(null);
      listing.clear();
      setStatus(t('listError', { error: serverText(reply.error) }), true);
    } else if (!('protected' in reply)) {
      lockPanel.hide();
      showLockButton(null);
      listing.clear();
      setStatus(t('missing', { dir: '/' + dir }), true);
    } else if (locked) {
      showLockButton(null);
      listing.clear();
      setStatus('');
      lockPanel.show(reply.top_protected_dir);
    } else {
      lockPanel.hide();
      showLockButton(reply.protected ? reply.top_protected_dir : null);
      listing.setItems(dir, media);
      setStatus('');
    }
  } catch (error) {
    if (token !== state.loadToken) return;
    listing.clear(' ');
    setStatus(t('networkError', { error: serverText(error.message) }), true);
  }
}

// The home view's "continue watching" row: the last videos left unfinished in this browser.
const resumeRow = document.createElement('section');
resumeRow.id = 'resume-row';
resumeRow.className = 'resume-row';
resumeRow.hidden = true;
$('#folders').before(resumeRow);

function renderResumeRow() {
  const entries = state.dir === '' ? unfinishedVideos(8) : [];
  resumeRow.hidden = entries.length === 0;
  if (!entries.length) {
    resumeRow.replaceChildren();
    return;
  }
  const heading = document.createElement('h2');
  heading.textContent = t('continueWatching');
  const list = document.createElement('div');
  list.className = 'resume-list';
  for (const entry of entries) {
    const slash = entry.path.lastIndexOf('/');
    const dir = slash < 0 ? '' : entry.path.slice(0, slash);
    const name = entry.path.slice(slash + 1);
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'resume-item';
    button.dataset.path = entry.path;
    const title = document.createElement('span');
    title.textContent = name;
    const where = document.createElement('small');
    where.textContent = `${clock(entry.time)} / ${clock(entry.duration)}`;
    const bar = document.createElement('progress');
    bar.max = 1;
    bar.value = entry.duration ? entry.time / entry.duration : 0;
    button.append(title, where, bar);
    const dot = name.lastIndexOf('.');
    button.addEventListener('click', () =>
      video.open(dir, { name, type: 'video', extension: dot < 0 ? '' : name.slice(dot) }),
    );
    list.append(button);
  }
  resumeRow.replaceChildren(heading, list);
}
$('#video-dialog').addEventListener('close', renderResumeRow);

function openDir(dir) {
  const changed = dir !== state.dir;
  state.dir = dir;
  if (changed || !state.loaded) {
    // The old folder's cards go at once; the filter belonged to the old folder too.
    listing.clear();
    showLockButton(null);
    lockPanel.hide();
    $('#filter-input').value = '';
    listing.setFilter('');
    state.loaded = true;
  }
  renderBreadcrumbs();
  renderResumeRow();
  tree.setCurrent(dir);
  listing.setFolders(tree.childrenOf(dir));
  $('#sidebar').classList.remove('open');
  $('#tree-toggle').setAttribute('aria-expanded', 'false');
  return loadListing();
}

// View preferences survive reloads.
function loadPrefs() {
  try {
    return JSON.parse(localStorage.getItem(PREFS_KEY)) ?? {};
  } catch {
    return {};
  }
}

const prefs = { view: 'grid', sort: 'name', desc: false, ...loadPrefs() };

function applyPrefs() {
  try {
    localStorage.setItem(PREFS_KEY, JSON.stringify(prefs));
  } catch {
    // Preferences then last for this page only.
  }
  $('#view-grid').setAttribute('aria-pressed', String(prefs.view === 'grid'));
  $('#view-list').setAttribute('aria-pressed', String(prefs.view === 'list'));
  $('#sort-select').value = prefs.sort;
  const direction = $('#sort-direction');
  direction.replaceChildren(icon(prefs.desc ? 'sortDesc' : 'sortAsc'));
  // One toggle, labelled "descending", pressed while the order is reversed.
  direction.setAttribute('aria-pressed', String(prefs.desc));
  listing.setView(prefs.view);
  listing.setSort(prefs.sort, prefs.desc);
}

const uploader = createUploader($('#uploads'), {
  currentDir: () => state.dir,
  onFinished(dir, counts) {
    setStatus(t('uploadDone', counts), counts.failed > 0);
    if (dir === state.dir) loadListing().then(() => setStatus(t('uploadDone', counts), counts.failed > 0));
    loadTree();
  },
});

const folderDialog = createFolderDialog($('#folder-dialog'), {
  currentDir: () => state.dir,
  async onCreated(_dir, reply) {
    await loadTree();
    setServerStatus(reply.message ?? '');
  },
});

function bindControls() {
  $('#view-grid').addEventListener('click', () => {
    prefs.view = 'grid';
    applyPrefs();
  });
  $('#view-list').addEventListener('click', () => {
    prefs.view = 'list';
    applyPrefs();
  });
  $('#sort-select').addEventListener('change', (event) => {
    prefs.sort = event.target.value;
    applyPrefs();
  });
  $('#sort-direction').addEventListener('click', () => {
    prefs.desc = !prefs.desc;
    applyPrefs();
  });
  $('#filter-input').addEventListener('input', (event) => listing.setFilter(event.target.value));
  $('#lock-button').addEventListener('click', async () => {
    if (!state.topProtected) return;
    try {
      const reply = await clearDirAuth(state.topProtected);
      await loadListing();
      setServerStatus(reply.message ?? '', !reply.success);
    } catch (error) {
      setStatus(t('networkError', { error: serverText(error.message) }), true);
    }
  });
  $('#select-all').addEventListener('click', () => listing.selectAll(true));
  $('#select-none').addEventListener('click', () => listing.clearSelection());
  $('#download-selected').addEventListener('click', async () => {
    const chosen = listing.selectedItems();
    if (chosen.length === 0) return;
    setStatus(t('downloadQueued', { count: chosen.length }));
    await downloadMany(listing.currentDir(), chosen);
    setStatus('');
  });
  $('#new-folder-button').addEventListener('click', () => folderDialog.open());
  $('#upload-input').addEventListener('change', (event) => {
    uploader.upload(event.target.files);
    event.target.value = '';
  });
  enableDropUpload($('#drop-overlay'), (files) => uploader.upload(files));
  $('#tree-toggle').addEventListener('click', () => {
    const open = $('#sidebar').classList.toggle('open');
    $('#tree-toggle').setAttribute('aria-expanded', String(open));
  });
  $('#lang-toggle').addEventListener('click', () => {
    setLanguage(currentLanguage() === 'zh' ? 'en' : 'zh');
    refreshTexts();
    loadListing();
  });
}

function refreshTexts() {
  applyTexts(document);
  applyIcons(document);
  theme.refresh();
  search.applyLanguage();
  renderBreadcrumbs();
  tree.rerender();
  listing.setFolders(tree.childrenOf(state.dir));
  applyPrefs();
}

const theme = setupTheme($('#theme-toggle'));
bindControls();
refreshTexts();
showSelection([]);

// The service worker keeps the client's own files for offline starts and quick loads; it
// never touches media or listings. It lives under /static/, which is the app's scope.
if ('serviceWorker' in navigator && window.isSecureContext) {
  navigator.serviceWorker.register('/static/sw.js', { scope: '/static/' }).catch(() => {});
}
onDirChange(openDir);
openDir(state.dir);
loadTree();
