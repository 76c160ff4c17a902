// Interface texts. Chinese is the default, matching the server's own messages; English is a
// fallback the user can pick, remembered in localStorage.

const TEXTS = {
  zh: {
    skipToContent: '跳到内容',
    folders: '文件夹',
    folderTree: '文件夹目录树',
    breadcrumbs: '当前位置',
    home: '主目录',
    newFolder: '新建文件夹',
    upload: '上传',
    switchLanguage: 'Switch to English',
    languageName: 'EN',
    viewOptions: '显示选项',
    filter: '筛选',
    filterPlaceholder: '按名称筛选',
    sortBy: '排序',
    sortName: '名称',
    sortSize: '大小',
    sortDate: '日期',
    ascending: '升序',
    descending: '降序',
    viewMode: '显示方式',
    grid: '网格',
    list: '列表',
    lock: '锁定',
    lockTitle: '清除此加密目录的访问权限',
    uploads: '上传进度',
    dropHere: '松开以上传到当前文件夹',
    previousTrack: '上一首',
    nextTrack: '下一首',
    close: '关闭',
    videoPlayer: '视频播放器',
    imageViewer: '图片查看器',
    previousImage: '上一张',
    nextImage: '下一张',
    folderName: '文件夹名称',
    folderPassword: '密码（可选）',
    folderParent: '位置：{dir}',
    cancel: '取消',
    create: '创建',
    loading: '正在加载…',
    empty: '此文件夹中没有媒体文件',
    noMatch: '没有符合筛选条件的文件',
    missing: '目录不存在：{dir}',
    listError: '读取失败：{error}',
    networkError: '无法连接服务器：{error}',
    treeError: '无法读取目录树：{error}',
    countSummary: '{shown} / {total} 个文件',
    lockedTitle: '“{dir}” 已加密',
    lockedHint: '请输入该目录的密码以查看其中的文件。',
    password: '密码',
    unlock: '解锁',
    unlocking: '正在验证…',
    expand: '展开 {name}',
    collapse: '折叠 {name}',
    protectedFolder: '加密目录',
    colName: '名称',
    colSize: '大小',
    colDate: '修改时间',
    colType: '类型',
    kind_video: '视频',
    kind_audio: '音频',
    kind_image: '图片',
    cannotPlay: '浏览器无法播放此格式（{mime}），请下载后用本地播放器打开。',
    playFailed: '播放失败，浏览器可能不支持此文件的编码。',
    cannotPlayHere: '此视频无法在这个浏览器中播放。',
    noVideoStream: '文件中没有视频流。',
    noHls: '浏览器不支持 HLS（MediaSource），无法改用服务器转换的流。',
    videoCodecMissing: '浏览器不能解码视频编码 {codec}，服务器转码也未成功；可下载后用本地播放器打开。',
    audioCodecMissing: '浏览器不能解码音频编码 {codec}。',
    noPicture: '浏览器只能播放声音，画面无法解码。',
    cutShort: '这个文件似乎不完整：共 {total}，只有前 {have} 可以播放。',
    transcoderBusy: '服务器正在为另一位观看者转码，请稍后再试。',
    audioTrack: '音轨',
    resumeFrom: '从 {time} 继续观看',
    continueWatching: '继续观看',
    track: '音轨',
    subtitles: '字幕',
    subtitlesOff: '关闭',
    bitmapSubtitles: '图形字幕，浏览器中不可用',
    cannotShow: '浏览器无法显示此图片格式，请下载后查看。',
    download: '下载',
    downloading: '正在下载… {percent}',
    downloadFailed: '下载失败：{error}',
    uploadWaiting: '等待上传',
    uploadFailed: '上传失败：{error}',
    uploadDone: '上传完成：{ok} 个成功，{failed} 个失败',
    uploadClear: '清除',
    subfolders: '子文件夹',
    nameRequired: '目录名不能为空',
    creating: '正在创建…',
    imageCounter: '{index} / {total}',
    countTotal: '{total} 个文件',
    selectItem: '选择 {name}',
    selectAll: '全选',
    selectNone: '取消选择',
    selectedCount: '已选 {count} 个',
    downloadSelected: '下载所选',
    downloadQueued: '正在下载 {count} 个文件…',
    themeAuto: '主题：跟随系统',
    themeLight: '主题：浅色',
    themeDark: '主题：深色',
    loadingFolder: '正在打开文件夹…',
    fullscreen: '全屏',
    folderCount: '{count} 个文件夹',
  },
  en: {
    skipToContent: 'Skip to content',
    folders: 'Folders',
    folderTree: 'Folder tree',
    breadcrumbs: 'Location',
    home: 'Home',
    newFolder: 'New folder',
    upload: 'Upload',
    switchLanguage: '切换到中文',
    // The switch names the other language in its own script, for the reader who needs it.
    languageName: '中文',
    viewOptions: 'View options',
    filter: 'Filter',
    filterPlaceholder: 'Filter by name',
    sortBy: 'Sort',
    sortName: 'Name',
    sortSize: 'Size',
    sortDate: 'Date',
    ascending: 'Ascending',
    descending: 'Descending',
    viewMode: 'View',
    grid: 'Grid',
    list: 'List',
    lock: 'Lock',
    lockTitle: 'Forget the password for this folder',
    uploads: 'Uploads',
    dropHere: 'Drop to upload into this folder',
    previousTrack: 'Previous track',
    nextTrack: 'Next track',
    close: 'Close',
    videoPlayer: 'Video player',
    imageViewer: 'Image viewer',
    previousImage: 'Previous image',
    nextImage: 'Next image',
    folderName: 'Folder name',
    folderPassword: 'Password (optional)',
    folderParent: 'In: {dir}',
    cancel: 'Cancel',
    create: 'Create',
    loading: 'Loading…',
    empty: 'No media in this folder',
    noMatch: 'No files match the filter',
    missing: 'Folder not found: {dir}',
    listError: 'Could not list: {error}',
    networkError: 'Cannot reach the server: {error}',
    treeError: 'Could not load the folder tree: {error}',
    countSummary: '{shown} of {total} files',
    lockedTitle: '“{dir}” is protected',
    lockedHint: 'Enter the folder password to see its files.',
    password: 'Password',
    unlock: 'Unlock',
    unlocking: 'Checking…',
    expand: 'Expand {name}',
    collapse: 'Collapse {name}',
    protectedFolder: 'protected folder',
    colName: 'Name',
    colSize: 'Size',
    colDate: 'Modified',
    colType: 'Type',
    kind_video: 'Video',
    kind_audio: 'Audio',
    kind_image: 'Image',
    cannotPlay: 'This browser cannot play this format ({mime}); download it to play it locally.',
    playFailed: 'Playback failed; the browser may not support this file’s codecs.',
    cannotPlayHere: 'This video cannot play in this browser.',
    noVideoStream: 'The file holds no video stream.',
    noHls: 'The browser has no HLS support (MediaSource), so the server’s converted stream can’t be used.',
    videoCodecMissing: 'The browser cannot decode the video codec {codec} and the server’s transcode did not play either; download the file to play it locally.',
    audioCodecMissing: 'The browser cannot decode the audio codec {codec}.',
    noPicture: 'The browser played the sound but could not decode the picture.',
    cutShort: 'This file seems incomplete: it says it lasts {total}, but only the first {have} can be played.',
    transcoderBusy: 'The server is transcoding for another viewer; try again later.',
    audioTrack: 'Audio',
    resumeFrom: 'Resume from {time}',
    continueWatching: 'Continue watching',
    track: 'Track',
    subtitles: 'Subtitles',
    subtitlesOff: 'Off',
    bitmapSubtitles: 'picture subtitles, not available in the browser',
    cannotShow: 'This browser cannot show this image format; download it to view it.',
    download: 'Download',
    downloading: 'Downloading… {percent}',
    downloadFailed: 'Download failed: {error}',
    uploadWaiting: 'Waiting',
    uploadFailed: 'Upload failed: {error}',
    uploadDone: 'Uploads finished: {ok} succeeded, {failed} failed',
    uploadClear: 'Clear',
    subfolders: 'Subfolders',
    nameRequired: 'Folder name must not be empty',
    creating: 'Creating…',
    imageCounter: '{index} / {total}',
    countTotal: '{total} files',
    selectItem: 'Select {name}',
    selectAll: 'Select all',
    selectNone: 'Clear selection',
    selectedCount: '{count} selected',
    downloadSelected: 'Download selected',
    downloadQueued: 'Downloading {count} files…',
    themeAuto: 'Theme: follow the system',
    themeLight: 'Theme: light',
    themeDark: 'Theme: dark',
    loadingFolder: 'Opening the folder…',
    fullscreen: 'Full screen',
    folderCount: '{count} folders',
  },
};

const STORAGE_KEY = 'tarvelin.lang';

function initialLanguage() {
  const asked = new URLSearchParams(location.search).get('lang');
  if (asked && asked in TEXTS) return asked;
  try {
    const saved = localStorage.getItem(STORAGE_KEY);
    if (saved && saved in TEXTS) return saved;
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
  language = lang in TEXTS ? lang : 'zh';
  try {
    localStorage.setItem(STORAGE_KEY, language);
  } catch {
    // Not remembered across reloads, which is acceptable.
  }
  applyTexts(document);
}

export function t(key, vars = {}) {
  const text = TEXTS[language][key] ?? TEXTS.zh[key] ?? key;
  return text.replace(/\{(\w+)\}/g, (whole, name) => (name in vars ? String(vars[name]) : whole));
}

// The server's messages are Chinese (and a few of delivery's are English). Those it is known
// to send are shown in the interface's language; anything else is shown as it came. Each
// entry is the Chinese and the English form, with {names} for the parts that vary; an
// {error} part is itself translated when it is a known message.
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
  ['不支持的文件格式: {ext}，支持的格式: {list}', 'Unsupported file format: {ext}; supported formats: {list}'],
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
      const template = language === 'en' ? entry.en : entry.zh;
      return template.replace(/\{(\w+)\}/g, (whole, name) => (name in vars ? vars[name] : whole));
    }
  }
  return message;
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

// Shows a server message in an element, and again in the other language after a switch.
export function setServerText(el, message) {
  el.dataset.serverText = message ?? '';
  el.textContent = serverText(message ?? '');
}
