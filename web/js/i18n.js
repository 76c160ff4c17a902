// Every text of the interface, in both of its languages side by side. Chinese is the default,
// matching the server's own messages; English is a fallback the user can pick, remembered in
// localStorage. {names} stand for the parts that vary.

const LANGUAGES = ['zh', 'en'];

const TEXTS = {
  skipToContent: { zh: '跳到内容', en: 'Skip to content' },
  folders: { zh: '文件夹', en: 'Folders' },
  folderTree: { zh: '文件夹目录树', en: 'Folder tree' },
  breadcrumbs: { zh: '当前位置', en: 'Location' },
  home: { zh: '主目录', en: 'Home' },
  newFolder: { zh: '新建文件夹', en: 'New folder' },
  upload: { zh: '上传', en: 'Upload' },
  // The switch names the other language in its own script, for the reader who needs it.
  switchLanguage: { zh: 'Switch to English', en: '切换到中文' },
  languageName: { zh: 'EN', en: '中文' },
  viewOptions: { zh: '显示选项', en: 'View options' },
  filter: { zh: '筛选', en: 'Filter' },
  filterPlaceholder: { zh: '按名称筛选', en: 'Filter by name' },
  sortBy: { zh: '排序', en: 'Sort' },
  sortName: { zh: '名称', en: 'Name' },
  sortSize: { zh: '大小', en: 'Size' },
  sortDate: { zh: '日期', en: 'Date' },
  descending: { zh: '降序', en: 'Descending' },
  viewMode: { zh: '显示方式', en: 'View' },
  grid: { zh: '网格', en: 'Grid' },
  list: { zh: '列表', en: 'List' },
  lock: { zh: '锁定', en: 'Lock' },
  lockTitle: { zh: '清除此加密目录的访问权限', en: 'Forget the password for this folder' },
  previousTrack: { zh: '上一首', en: 'Previous track' },
  nextTrack: { zh: '下一首', en: 'Next track' },
  close: { zh: '关闭', en: 'Close' },
  videoPlayer: { zh: '视频播放器', en: 'Video player' },
  imageViewer: { zh: '图片查看器', en: 'Image viewer' },
  previousImage: { zh: '上一张', en: 'Previous image' },
  nextImage: { zh: '下一张', en: 'Next image' },
  folderName: { zh: '文件夹名称', en: 'Folder name' },
  folderPassword: { zh: '密码（可选）', en: 'Password (optional)' },
  folderParent: { zh: '位置：{dir}', en: 'In: {dir}' },
  cancel: { zh: '取消', en: 'Cancel' },
  create: { zh: '创建', en: 'Create' },
  loading: { zh: '正在加载…', en: 'Loading…' },
  empty: { zh: '此文件夹中没有媒体文件', en: 'No media in this folder' },
  noMatch: { zh: '没有符合筛选条件的文件', en: 'No files match the filter' },
  missing: { zh: '目录不存在：{dir}', en: 'Folder not found: {dir}' },
  listError: { zh: '读取失败：{error}', en: 'Could not list: {error}' },
  networkError: { zh: '无法连接服务器：{error}', en: 'Cannot reach the server: {error}' },
  treeError: { zh: '无法读取目录树：{error}', en: 'Could not load the folder tree: {error}' },
  countSummary: { zh: '{shown} / {total} 个文件', en: '{shown} of {total} files' },
  lockedTitle: { zh: '“{dir}” 已加密', en: '“{dir}” is protected' },
  lockedHint: { zh: '请输入该目录的密码以查看其中的文件。', en: 'Enter the folder password to see its files.' },
  password: { zh: '密码', en: 'Password' },
  unlock: { zh: '解锁', en: 'Unlock' },
  unlocking: { zh: '正在验证…', en: 'Checking…' },
  expand: { zh: '展开 {name}', en: 'Expand {name}' },
  collapse: { zh: '折叠 {name}', en: 'Collapse {name}' },
  protectedFolder: { zh: '加密目录', en: 'protected folder' },
  colName: { zh: '名称', en: 'Name' },
  colSize: { zh: '大小', en: 'Size' },
  colDate: { zh: '修改时间', en: 'Modified' },
  colType: { zh: '类型', en: 'Type' },
  kind_video: { zh: '视频', en: 'Video' },
  kind_audio: { zh: '音频', en: 'Audio' },
  kind_image: { zh: '图片', en: 'Image' },
  cannotPlay: {
    zh: '浏览器无法播放此格式（{mime}），请下载后用本地播放器打开。',
    en: 'This browser cannot play this format ({mime}); download it to play it locally.',
  },
  playFailed: {
    zh: '播放失败，浏览器可能不支持此文件的编码。',
    en: 'Playback failed; the browser may not support this file’s codecs.',
  },
  cannotPlayHere: { zh: '此视频无法在这个浏览器中播放。', en: 'This video cannot play in this browser.' },
  noVideoStream: { zh: '文件中没有视频流。', en: 'The file holds no video stream.' },
  noHls: {
    zh: '浏览器不支持 HLS（MediaSource），无法改用服务器转换的流。',
    en: 'The browser has no HLS support (MediaSource), so the server’s converted stream can’t be used.',
  },
  videoCodecMissing: {
    zh: '浏览器不能解码视频编码 {codec}，服务器转码也未成功；可下载后用本地播放器打开。',
    en: 'The browser cannot decode the video codec {codec} and the server’s transcode did not play either; download the file to play it locally.',
  },
  audioCodecMissing: { zh: '浏览器不能解码音频编码 {codec}。', en: 'The browser cannot decode the audio codec {codec}.' },
  noPicture: {
    zh: '浏览器只能播放声音，画面无法解码。',
    en: 'The browser played the sound but could not decode the picture.',
  },
  cutShort: {
    zh: '这个文件似乎不完整：共 {total}，只有前 {have} 可以播放。',
    en: 'This file seems incomplete: it says it lasts {total}, but only the first {have} can be played.',
  },
  transcoderBusy: {
    zh: '服务器正在为另一位观看者转码，请稍后再试。',
    en: 'The server is transcoding for another viewer; try again later.',
  },
  audioTrack: { zh: '音轨', en: 'Audio' },
  resumeFrom: { zh: '从 {time} 继续观看', en: 'Resume from {time}' },
  continueWatching: { zh: '继续观看', en: 'Continue watching' },
  track: { zh: '音轨', en: 'Track' },
  subtitles: { zh: '字幕', en: 'Subtitles' },
  subtitlesOff: { zh: '关闭', en: 'Off' },
  bitmapSubtitles: { zh: '图形字幕，浏览器中不可用', en: 'picture subtitles, not available in the browser' },
  cannotShow: {
    zh: '浏览器无法显示此图片格式，请下载后查看。',
    en: 'This browser cannot show this image format; download it to view it.',
  },
  download: { zh: '下载', en: 'Download' },
  subfolders: { zh: '子文件夹', en: 'Subfolders' },
  nameRequired: { zh: '目录名不能为空', en: 'Folder name must not be empty' },
  creating: { zh: '正在创建…', en: 'Creating…' },
  imageCounter: { zh: '{index} / {total}', en: '{index} / {total}' },
  countTotal: { zh: '{total} 个文件', en: '{total} files' },
  selectItem: { zh: '选择 {name}', en: 'Select {name}' },
  selectAll: { zh: '全选', en: 'Select all' },
  selectNone: { zh: '取消选择', en: 'Clear selection' },
  selectedCount: { zh: '已选 {count} 个', en: '{count} selected' },
  downloadSelected: { zh: '下载所选', en: 'Download selected' },
  downloadQueued: { zh: '正在下载 {count} 个文件…', en: 'Downloading {count} files…' },
  themeAuto: { zh: '主题：跟随系统', en: 'Theme: follow the system' },
  themeLight: { zh: '主题：浅色', en: 'Theme: light' },
  themeDark: { zh: '主题：深色', en: 'Theme: dark' },
  // The search box.
  searchPlaceholder: { zh: '搜索全部媒体（/）', en: 'Search all media (/)' },
  searchLabel: { zh: '搜索', en: 'Search' },
  searchGroup_dir: { zh: '文件夹', en: 'Folders' },
  searchGroup_video: { zh: '视频', en: 'Videos' },
  searchGroup_audio: { zh: '音频', en: 'Audio' },
  searchGroup_image: { zh: '图片', en: 'Images' },
  searchNone: { zh: '没有找到“{q}”', en: 'Nothing found for “{q}”' },
  searchTotal: { zh: '共 {total} 项，显示前 {shown} 项', en: '{total} found, showing the first {shown}' },
  searchIndexing: { zh: '正在建立索引，已索引 {n} 项，结果可能不全', en: 'Indexing, {n} so far: results may be incomplete' },
  searchFailed: { zh: '搜索失败：{error}', en: 'Search failed: {error}' },
  // The upload panel.
  uploads: { zh: '上传进度', en: 'Uploads' },
  dropHere: { zh: '松开以上传到当前文件夹', en: 'Drop to upload into this folder' },
  uploadWaiting: { zh: '等待上传', en: 'Waiting' },
  uploadFailed: { zh: '上传失败：{error}', en: 'Upload failed: {error}' },
  uploadDone: { zh: '上传完成：{ok} 个成功，{failed} 个失败', en: 'Uploads finished: {ok} succeeded, {failed} failed' },
  uploadClear: { zh: '清除', en: 'Clear' },
  uploadPaused: { zh: '已暂停', en: 'Paused' },
  uploadPause: { zh: '暂停', en: 'Pause' },
  uploadResume: { zh: '继续', en: 'Resume' },
  uploadCancelled: { zh: '已取消', en: 'Cancelled' },
  uploadTooLarge: {
    zh: '文件太大：{size}，服务器最多接受 {limit}',
    en: 'File too large: {size}; the server accepts at most {limit}',
  },
  uploadLeft: { zh: '剩余 {time}', en: '{time} left' },
  uploadUnfinished: {
    zh: '上次未完成的上传：{name}（{size}）。重新选择同一个文件即可继续。',
    en: 'Unfinished upload: {name} ({size}). Pick the same file again to continue.',
  },
  uploadForget: { zh: '忽略', en: 'Dismiss' },
  uploadLeave: { zh: '上传仍在进行，离开页面会中断上传。', en: 'Uploads are running; leaving the page interrupts them.' },
};

const STORAGE_KEY = 'tarvelin.lang';

function initialLanguage() {
  const asked = new URLSearchParams(location.search).get('lang');
  if (LANGUAGES.includes(asked)) return asked;
  try {
    const saved = localStorage.getItem(STORAGE_KEY);
    if (LANGUAGES.includes(saved)) return saved;
  } catch {
    // Storage may be disabled; Chinese stays the default.
  }
  return 'zh';
}

let language = initialLanguage();

export function currentLanguage() {
  return language;
}

export function setLanguage(lang) {
  language = LANGUAGES.includes(lang) ? lang : 'zh';
  try {
    localStorage.setItem(STORAGE_KEY, language);
  } catch {
    // Not remembered across reloads, which is acceptable.
  }
  applyTexts(document);
}

// A text with its {names} filled in; a name without a value stays as it is.
function fill(text, vars) {
  return text.replace(/\{(\w+)\}/g, (whole, name) => (name in vars ? String(vars[name]) : whole));
}

export function t(key, vars = {}) {
  const entry = TEXTS[key];
  return fill(entry?.[language] ?? entry?.zh ?? key, vars);
}

// The server's messages are Chinese (and a few of delivery's are English). Those it is known
// to send are shown in the interface's language; anything else is shown as it came. Each
// entry is the Chinese and the English form, with {names} for the parts that vary; an
// {error} part is itself translated when it is a known message.
// The upload refusal is said by the client too, before a file is sent, in the server's words.
const UNSUPPORTED_UPLOAD = '不支持的文件格式: {ext}，支持的格式: {list}';
const SERVER_MESSAGES = [
  ['密码正确', 'Password accepted'],
  ['密码错误', 'Wrong password'],
  ['目录不受保护', 'This folder is not protected'],
  ['已清除访问权限', 'Locked: the password will be asked for again'],
  ['验证失败: {error}', 'Could not check the password: {error}'],
  ['清除失败: {error}', 'Could not lock: {error}'],
  ['需要密码访问', 'This folder needs its password'],
  ['无权访问该目录，请先验证密码', 'No access to this folder: unlock it with its password first'],
  ['无效路径（越权访问）', 'Invalid path (outside the media folder)'],
  ['未选择文件', 'No file chosen'],
  [UNSUPPORTED_UPLOAD, 'Unsupported file format: {ext}; supported formats: {list}'],
  ['视频文件 {name} 上传成功', 'Video {name} uploaded'],
  ['音频文件 {name} 上传成功', 'Audio {name} uploaded'],
  ['图片文件 {name} 上传成功', 'Image {name} uploaded'],
  ['上传失败: {error}', 'Upload failed: {error}'],
  ['保存文件失败: {error}', 'Could not save the file: {error}'],
  ['文件保存失败：文件不存在', 'Could not save the file: it is not there'],
  ['目录名不能为空', 'Folder name must not be empty'],
  ['目录名包含非法字符（/\\:*?"<>|）', 'Folder names cannot hold any of / \\ : * ? " < > |'],
  ['目录已存在: {name}', 'A folder of that name exists already: {name}'],
  ['父目录不存在: {parent}', 'The parent folder does not exist: {parent}'],
  ['父目录无写入权限: {parent}', 'No permission to write into the parent folder: {parent}'],
  ['目录创建成功: {name}（已设置密码保护）', 'Folder created: {name} (password protected)'],
  ['目录创建成功: {name}', 'Folder created: {name}'],
  ['创建目录失败：权限不足（{path}）', 'Could not create the folder: permission denied ({path})'],
  ['创建目录失败：{error}', 'Could not create the folder: {error}'],
  ['创建失败: {error}', 'Could not create: {error}'],
  ['未找到媒体文件', 'Media file not found'],
  ['不支持的格式: {ext}', 'Unsupported format: {ext}'],
  ['服务器错误: {error}', 'Server error: {error}'],
];

function templatePattern(template) {
  const names = [];
  const source = template
    .split(/(\{\w+\})/)
    .map((part) => {
      const name = /^\{(\w+)\}$/.exec(part);
      if (!name) return part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
      names.push(name[1]);
      return '([\\s\\S]*?)';
    })
    .join('');
  return { regex: new RegExp(`^${source}$`), names };
}

const SERVER_PATTERNS = SERVER_MESSAGES.map(([zh, en]) => ({
  zh,
  en,
  from: [templatePattern(zh), templatePattern(en)],
}));

export function serverText(message) {
  if (typeof message !== 'string' || message === '') return message ?? '';
  for (const entry of SERVER_PATTERNS) {
    for (const { regex, names } of entry.from) {
      const match = regex.exec(message);
      if (!match) continue;
      const vars = {};
      names.forEach((name, i) => {
        vars[name] = name === 'error' ? serverText(match[i + 1]) : match[i + 1];
      });
      return fill(language === 'en' ? entry.en : entry.zh, vars);
    }
  }
  return message;
}

// The server's refusal of a file of a kind it doesn't take, as the server words it: shown
// through setServerText like the server's own.
export function unsupportedUploadMessage(ext, list) {
  return fill(UNSUPPORTED_UPLOAD, { ext, list });
}

// Static markup names its texts with data-i18n (content), data-i18n-label (aria-label and
// title) and data-i18n-placeholder; data-server-text holds a server message as it came.
export function applyTexts(root) {
  document.documentElement.lang = language === 'zh' ? 'zh-CN' : 'en';
  for (const el of root.querySelectorAll('[data-i18n]')) el.textContent = t(el.dataset.i18n);
  for (const el of root.querySelectorAll('[data-i18n-label]')) {
    el.setAttribute('aria-label', t(el.dataset.i18nLabel));
    el.title = t(el.dataset.i18nLabel);
  }
  for (const el of root.querySelectorAll('[data-i18n-placeholder]')) {
    el.placeholder = t(el.dataset.i18nPlaceholder);
  }
  for (const el of root.querySelectorAll('[data-server-text]')) el.textContent = serverText(el.dataset.serverText);
}

// Shows a text of the table in an element, and again in the other language after a switch.
export function setText(el, key) {
  el.dataset.i18n = key;
  el.textContent = t(key);
}

// Shows a server message in an element, and again in the other language after a switch.
export function setServerText(el, message) {
  el.dataset.serverText = message ?? '';
  el.textContent = serverText(message ?? '');
}
