// Files: the directory browser (reference and project picker), the file
// manager, the text editor, the file view and downloads.
import hljs from 'highlight.js/lib/common';
import dart from 'highlight.js/lib/languages/dart';
import 'highlight.js/styles/github-dark.css';
import { marked } from 'marked';
import DOMPurify from 'dompurify';
import {
  type Project, FS_OK_TOASTS, baseName, base64ToBytes, breadcrumbs, formatSize, formatTime, isNoiseDir, joinPath,
  languageOf, parentPath, progressText, referencePath, savedText,
} from './logic';
import { el, btn, append, clear, toast, execCopy } from './dom';
import { S, dom, on, send, show, screens, openModal, closeModal, modalOpen, cardHead, attachedPublished, mirror, hooks } from './shell';

hljs.registerLanguage('dart', dart);

interface Entry { name: string; path: string; isDir: boolean; size?: number; mtimeMs?: number }
const entriesOf = (msg: Record<string, unknown>): Entry[] => (Array.isArray(msg.entries) ? (msg.entries as Entry[]) : []);

let openProject: (path: string, name?: string) => void = () => {};
export const setOpenProject = (fn: typeof openProject) => { openProject = fn; };

// ---- directory browser

interface Node { name: string; entries: Entry[] | null; loading: boolean; open: boolean; depth: number; row: HTMLElement | null; kids: HTMLElement }

const br = {
  mode: '' as '' | 'ref' | 'pick',
  root: null as string | null,
  projectRoot: '',
  nodes: new Map<string, Node>(),
  selected: null as string | null,
  adding: false,
  showAll: false,
  timer: null as ReturnType<typeof setTimeout> | null,
  tree: null as HTMLElement | null,
  results: null as HTMLElement | null,
  search: null as HTMLInputElement | null,
  footLine: null as HTMLElement | null,
  addBtn: null as HTMLButtonElement | null,
};

const browserOpen = () => modalOpen('browser');

function folderRow(path: string, name: string, depth: number, container: HTMLElement): void {
  const node: Node = { name, entries: null, loading: false, open: false, depth, row: null, kids: el('div') };
  br.nodes.set(path, node);
  const row = el('div', 'row');
  row.style.marginLeft = depth * 12 + 'px';
  row.dataset.path = path;
  if (!br.showAll && isNoiseDir(name) && br.mode === 'ref') row.hidden = true;
  const label = el('div', 'grow name');
  row.append(label);
  if (br.mode === 'ref') row.append(btn('引用', () => reference(path)));
  row.addEventListener('click', () => {
    node.open = !node.open;
    if (br.mode === 'pick') select(path, row);
    paintFolder(path);
    if (node.open && !node.entries && !node.loading) {
      node.loading = true;
      clear(node.kids).append(indent(el('div', 'empty', '加载中…'), depth + 1));
      send({ type: 'listDir', path });
    }
  });
  node.row = row;
  container.append(row, node.kids);
  paintFolder(path);
}

function indent(e: HTMLElement, depth: number): HTMLElement {
  e.style.marginLeft = depth * 12 + 'px';
  return e;
}

function paintFolder(path: string): void {
  const n = br.nodes.get(path);
  if (!n || !n.row) return;
  (n.row.firstChild as HTMLElement).textContent = (n.open ? '▾ ' : '▸ ') + n.name;
  n.kids.hidden = !n.open;
}

function fileRow(e: Entry, depth: number, container: HTMLElement): void {
  const row = el('div', 'row');
  row.style.marginLeft = depth * 12 + 'px';
  row.append(el('div', 'grow name', '· ' + e.name), btn('查看', () => openView(e.path)), btn('引用', () => reference(e.path)));
  row.addEventListener('click', () => openView(e.path));
  container.append(row);
}

function fillChildren(container: HTMLElement, entries: Entry[], depth: number): void {
  clear(container);
  const shown = br.mode === 'pick' ? entries.filter((e) => e.isDir) : entries;
  if (!shown.length) container.append(indent(el('div', 'empty', br.mode === 'pick' ? '（无子目录）' : '（空目录）'), depth));
  for (const e of shown) {
    if (e.isDir) folderRow(e.path, e.name, depth, container);
    else fileRow(e, depth, container);
  }
}

function select(path: string, row: HTMLElement): void {
  br.selected = path;
  br.tree?.querySelectorAll('.row.sel').forEach((r) => r.classList.remove('sel'));
  row.classList.add('sel');
  if (br.footLine) br.footLine.textContent = path;
  paintAdd();
}

function paintAdd(): void {
  if (!br.addBtn) return;
  br.addBtn.textContent = br.adding ? '添加中…' : '添加此目录';
  br.addBtn.disabled = br.adding || !br.selected;
}

function openBrowser(mode: 'ref' | 'pick'): HTMLElement {
  const card = openModal('browser', () => {
    br.mode = '';
    br.nodes.clear();
    br.tree = br.results = br.search = br.footLine = br.addBtn = null;
  });
  br.mode = mode;
  br.nodes.clear();
  br.selected = null;
  br.adding = false;
  return card;
}

export function openReference(): void {
  const tab = attachedPublished();
  if (!tab) {
    toast('请先进入一个会话');
    return;
  }
  const card = openBrowser('ref');
  br.projectRoot = tab.worktreePath || tab.projectPath;
  const toggle = btn(br.showAll ? '默认过滤' : '显示全部', () => {
    br.showAll = !br.showAll;
    toggle.textContent = br.showAll ? '默认过滤' : '显示全部';
    br.tree?.querySelectorAll<HTMLElement>('.row[data-path]').forEach((r) => {
      if (isNoiseDir(baseName(r.dataset.path ?? ''))) r.hidden = !br.showAll;
    });
  });
  toggle.title = '默认折叠 .git / node_modules 等噪音目录';
  cardHead(card, '引用文件到对话', [btn('其他位置…', atRoots), toggle]);
  const search = el('input');
  search.placeholder = '搜索文件名（≥2 字）';
  search.addEventListener('input', () => {
    if (br.timer) clearTimeout(br.timer);
    br.timer = setTimeout(runBrowserSearch, 300);
  });
  br.search = search;
  br.tree = el('div');
  br.results = el('div');
  br.results.hidden = true;
  card.append(search, br.results, br.tree);
  loadProjectRoot();
}

function loadProjectRoot(): void {
  br.root = br.projectRoot;
  br.nodes.clear();
  const node: Node = { name: '', entries: null, loading: true, open: true, depth: -1, row: null, kids: clear(br.tree!) };
  br.nodes.set(br.root, node);
  br.tree!.append(el('div', 'empty', '加载中…'));
  send({ type: 'listDir', path: br.root });
}

function atRoots(): void {
  br.root = null;
  br.nodes.clear();
  clear(br.tree!);
  if (br.mode === 'ref') {
    const back = el('div', 'row', '‹ 回到项目目录');
    back.addEventListener('click', loadProjectRoot);
    br.tree!.append(back);
  }
  br.tree!.append(el('div', 'empty', '加载中…'));
  send({ type: 'listRoots' });
}

function runBrowserSearch(): void {
  const q = br.search?.value.trim() ?? '';
  if (!br.results || !br.tree) return;
  if (q.length < 2) {
    br.results.hidden = true;
    br.tree.hidden = false;
    return;
  }
  br.results.hidden = false;
  br.tree.hidden = true;
  if (!br.root) {
    clear(br.results).append(el('div', 'empty', '全磁盘浏览时不支持搜索，请逐层展开'));
    return;
  }
  clear(br.results).append(el('div', 'empty', '搜索中…'));
  send({ type: 'searchFiles', root: br.root, query: q });
}

function relative(path: string, root: string, name: string): string {
  return path.length > root.length ? path.slice(root.length).replace(/^[\\/]/, '') : name;
}

function reference(path: string): void {
  const rel = referencePath(path, br.root ?? null);
  mirror.input(`"${rel}" `);
  toast('已引用：' + (rel === '.' ? '项目根目录' : baseName(path)));
}

export function openPicker(): void {
  const card = openBrowser('pick');
  cardHead(card, '添加项目 · 选择目录');
  br.tree = el('div');
  br.footLine = el('div', 'sub', '点目录展开并选中');
  br.addBtn = btn('添加此目录', () => {
    if (!br.selected || br.adding) return;
    br.adding = true;
    paintAdd();
    send({ type: 'addProject', path: br.selected });
  }, 'primary');
  card.append(br.tree, append(el('div', 'form'), br.footLine, br.addBtn));
  paintAdd();
  atRoots();
}

export function endAddProject(): void {
  if (!br.adding) return;
  br.adding = false;
  paintAdd();
}

on('projectAdded', (msg) => {
  endAddProject();
  if (br.mode === 'pick') closeModal('browser');
  const p: Project = { path: String(msg.path ?? ''), name: String(msg.name ?? '') };
  toast(msg.added === true ? '已添加项目：' + (p.name || p.path) : '项目已在列表中');
  if (msg.added === true) openProject(p.path, p.name);
});

// ---- file manager

const fm = {
  made: false,
  dir: '',
  entries: null as Entry[] | null,
  clip: null as { op: 'copy' | 'move'; src: string; name: string } | null,
  search: false,
  results: null as Entry[] | null,
  error: '',
  text: '',
  keepScroll: null as number | null,
  timer: null as ReturnType<typeof setTimeout> | null,
  resultsBox: null as HTMLElement | null,
};

export function openManager(): void {
  fm.made = true;
  goTo(fm.dir);
}

function goTo(dir: string): void {
  fm.dir = dir;
  fm.entries = null;
  fm.search = false;
  fm.results = null;
  fm.text = '';
  show('files');
  load();
}

function load(): void {
  if (fm.dir) {
    send({ type: 'listDir', path: fm.dir });
    send({ type: 'fsWatch', path: fm.dir });
  } else {
    send({ type: 'fsUnwatch' });
    send({ type: 'listRoots' });
  }
}

function refresh(keepScroll = false): void {
  fm.keepScroll = keepScroll ? dom.screens.files.scrollTop : null;
  fm.entries = null;
  if (!keepScroll) renderManager();
  if (fm.dir) send({ type: 'listDir', path: fm.dir });
  else send({ type: 'listRoots' });
}

screens.files = {
  enter: () => {
    if (fm.made) return true;
    openManager();
    return false;
  },
  render: renderManager,
  bar(top) {
    if (!S.wide) top.append(btn('‹', () => show('list')));
    top.append(el('div', 'title', '文件管理'), btn('搜索', toggleSearch), btn('＋新建', newEntry), btn('刷新', () => refresh()));
  },
};

function renderManager(): void {
  const s = clear(dom.screens.files);
  const crumbs = el('div', 'seg');
  crumbs.style.flexWrap = 'wrap';
  const root = el('a', '', '此电脑');
  root.href = '#';
  root.addEventListener('click', (ev) => { ev.preventDefault(); goTo(''); });
  crumbs.append(root);
  const parts = breadcrumbs(fm.dir);
  parts.forEach((p, i) => {
    crumbs.append(' › ');
    if (i === parts.length - 1) crumbs.append(el('span', '', p.label));
    else {
      const a = el('a', '', p.label);
      a.href = '#';
      a.addEventListener('click', (ev) => { ev.preventDefault(); goTo(p.path); });
      crumbs.append(a);
    }
  });
  s.append(crumbs);
  if (fm.clip) {
    const c = fm.clip;
    s.append(append(el('div', 'row'), el('div', 'grow', (c.op === 'copy' ? '复制：' : '移动：') + c.name),
      btn('粘贴到此', () => {
        if (!fm.dir) {
          alert('请先进入一个目录');
          return;
        }
        send({ type: c.op === 'copy' ? 'fsCopy' : 'fsMove', src: c.src, destDir: fm.dir });
      }),
      btn('取消', () => { fm.clip = null; renderManager(); })));
  }
  if (fm.search) {
    const f = el('input');
    f.placeholder = '搜索当前目录（≥2 字，含子目录）';
    f.value = fm.text;
    f.addEventListener('input', () => {
      fm.text = f.value;
      if (fm.timer) clearTimeout(fm.timer);
      fm.timer = setTimeout(runManagerSearch, 300);
    });
    fm.resultsBox = el('div');
    s.append(f, fm.resultsBox);
    renderResults();
    setTimeout(() => f.focus(), 0);
    return;
  }
  if (!fm.entries) {
    s.append(el('div', 'empty', '加载中…'));
    return;
  }
  if (!fm.entries.length) s.append(el('div', 'empty', fm.dir ? '（空目录）' : '（无可浏览的根目录）'));
  for (const e of fm.entries) s.append(entryRow(e, e.isDir ? formatTime(e.mtimeMs) : subline(e)));
  if (fm.keepScroll != null) {
    s.scrollTop = fm.keepScroll;
    fm.keepScroll = null;
  }
}

function subline(e: Entry): string {
  const t = formatTime(e.mtimeMs);
  return formatSize(e.size) + (t ? ' · ' + t : '');
}

function entryRow(e: Entry, sub: string): HTMLElement {
  const row = el('div', 'row');
  row.append(append(el('div', 'grow'), el('div', 'name', (e.isDir ? '▸ ' : '· ') + e.name), el('div', 'sub', sub)),
    btn('⋯', () => entryMenu(e)));
  row.addEventListener('click', () => (e.isDir ? goTo(e.path) : openView(e.path)));
  return row;
}

function renderResults(): void {
  const box = fm.resultsBox;
  if (!box) return;
  clear(box);
  if (fm.text.trim().length < 2) {
    box.append(el('div', 'empty', '输入 ≥2 字开始搜索'));
    return;
  }
  if (fm.error) {
    box.append(el('div', 'empty', '搜索失败：' + fm.error));
    return;
  }
  if (!fm.results) {
    box.append(el('div', 'empty', '搜索中…'));
    return;
  }
  if (!fm.results.length) box.append(el('div', 'empty', '无匹配项（已跳过 .git / node_modules 等目录）'));
  for (const e of fm.results) box.append(entryRow(e, relative(e.path, fm.dir, e.name)));
}

function runManagerSearch(): void {
  fm.results = null;
  fm.error = '';
  const q = fm.text.trim();
  if (q.length >= 2) send({ type: 'searchFiles', root: fm.dir, query: q });
  renderResults();
}

function toggleSearch(): void {
  if (!fm.dir) {
    alert('请先进入一个目录');
    return;
  }
  fm.search = !fm.search;
  fm.results = null;
  fm.text = '';
  renderManager();
}

function newEntry(): void {
  if (!fm.dir) {
    alert('请先进入一个目录');
    return;
  }
  const card = openModal('new');
  cardHead(card, '新建到当前目录');
  const make = (isDir: boolean) => {
    closeModal();
    const name = prompt(isDir ? '新建文件夹（名称）：' : '新建文件（名称）：')?.trim();
    if (name) send({ type: 'fsCreate', path: joinPath(fm.dir, name), isDir });
  };
  card.append(btn('文件夹', () => make(true)), btn('文件', () => make(false)));
}

function entryMenu(e: Entry): void {
  const card = openModal('entry');
  cardHead(card, e.name);
  const item = (label: string, fn: () => void) => card.append(btn(label, () => { closeModal(); fn(); }));
  const open = () => (e.isDir ? goTo(e.path) : openView(e.path));
  if (!fm.dir) {
    item('打开', open);
    card.append(el('div', 'empty', '磁盘根目录不支持其他操作（防误伤整盘）'));
    return;
  }
  item('打开', open);
  if (!e.isDir) {
    item('编辑', () => openEditor(e.path));
    item('下载', () => startDownload(e.path));
  }
  item('复制路径', () => void copyPath(e.path));
  item('重命名', () => {
    const n = prompt('重命名为：', e.name)?.trim();
    if (n && n !== e.name) send({ type: 'fsRename', path: e.path, newName: n });
  });
  item('复制', () => {
    fm.clip = { op: 'copy', src: e.path, name: e.name };
    toast('已选复制：' + e.name + '，到目标目录点「粘贴到此」');
    renderManager();
  });
  item('移动', () => {
    fm.clip = { op: 'move', src: e.path, name: e.name };
    toast('已选移动：' + e.name + '，到目标目录点「粘贴到此」');
    renderManager();
  });
  item('打包为 zip', () => {
    const parent = parentPath(e.path);
    if (!parent) {
      alert('盘符根不支持打包');
      return;
    }
    send({ type: 'fsZip', paths: [e.path], dest: joinPath(parent, e.name + '.zip') });
  });
  if (!e.isDir && e.name.toLowerCase().endsWith('.zip')) {
    item('解压到此处', () => {
      const parent = parentPath(e.path);
      if (!parent) {
        alert('盘符根不支持解压');
        return;
      }
      if (confirm('解压「' + e.name + '」到其所在目录？')) send({ type: 'fsUnzip', path: e.path, destDir: parent });
    });
  }
  item('删除（进回收站）', () => {
    if (confirm('删除「' + e.name + '」？\n（移入回收站，可在电脑上恢复）')) send({ type: 'fsDelete', path: e.path });
  });
}

async function copyPath(path: string): Promise<void> {
  const text = `"${path}"`;
  try {
    if (!navigator.clipboard) throw new Error('no clipboard');
    await navigator.clipboard.writeText(text);
    toast('已复制路径，到会话输入框粘贴');
  } catch {
    toast(execCopy(text) ? '已复制路径，到会话输入框粘贴' : '复制失败，请长按路径手动复制');
  }
}

/** Back inside the file manager: search, parent folder, then the list. */
export function back(): boolean {
  if (fm.search) {
    fm.search = false;
    renderManager();
    return true;
  }
  if (fm.dir) {
    goTo(parentPath(fm.dir) ?? '');
    return true;
  }
  show('list');
  return true;
}

// ---- replies shared by the browser and the manager

on('dirList', (msg) => {
  const path = String(msg.path ?? '');
  const entries = entriesOf(msg);
  if (browserOpen()) {
    const node = br.nodes.get(path);
    if (node) {
      node.loading = false;
      node.entries = entries;
      fillChildren(node.kids, entries, node.depth + 1);
    }
  }
  if (S.view === 'files' && path === fm.dir && fm.dir) {
    fm.entries = entries;
    if (!fm.search) renderManager();
  }
});

on('dirError', (msg) => {
  const path = String(msg.path ?? '');
  const text = typeof msg.message === 'string' && msg.message ? msg.message : '读取失败';
  const node = browserOpen() ? br.nodes.get(path) : undefined;
  if (node) {
    node.loading = false;
    clear(node.kids).append(indent(el('div', 'empty', text), node.depth + 1));
  }
  if (S.view === 'files' && path === fm.dir) {
    fm.entries = [];
    renderManager();
    toast(text);
  }
});

on('roots', (msg) => {
  const entries = entriesOf(msg);
  if (browserOpen() && br.root === null && br.tree) {
    const first = br.mode === 'ref' ? br.tree.firstElementChild : null;
    clear(br.tree);
    if (first) br.tree.append(first);
    if (!entries.length) br.tree.append(el('div', 'empty', '（无可浏览的根目录）'));
    for (const e of entries) folderRow(e.path, e.name || e.path, 0, br.tree);
  }
  if (S.view === 'files' && !fm.dir) {
    fm.entries = entries;
    renderManager();
  }
});

on('searchResults', (msg) => {
  const query = String(msg.query ?? '');
  const error = typeof msg.error === 'string' ? msg.error : '';
  if (browserOpen() && br.results && br.search && br.search.value.trim() === query && br.root) {
    const root = br.root;
    clear(br.results);
    const list = entriesOf(msg);
    if (error) br.results.append(el('div', 'empty', '搜索失败：' + error));
    else if (!list.length) br.results.append(el('div', 'empty', '无匹配项（已跳过 .git / node_modules 等目录）'));
    for (const e of error ? [] : list) {
      const row = el('div', 'row');
      row.append(append(el('div', 'grow'), el('div', 'name', (e.isDir ? '▸ ' : '· ') + e.name), el('div', 'sub', relative(e.path, root, e.name))));
      if (!e.isDir) {
        row.append(btn('查看', () => openView(e.path)));
        row.addEventListener('click', () => openView(e.path));
      }
      row.append(btn('引用', () => reference(e.path)));
      br.results.append(row);
    }
  }
  if (S.view === 'files' && fm.search && msg.root === fm.dir && query === fm.text.trim()) {
    fm.error = error;
    fm.results = error ? [] : entriesOf(msg);
    renderResults();
  }
});

on('fsOk', (msg) => {
  toast(FS_OK_TOASTS[String(msg.op)] ?? '完成');
  fm.clip = null;
  if (S.view === 'files') refresh();
});

on('fsError', (msg) => {
  if (msg.op === 'readText' && !editor.root.hidden) closeEditor();
  alert(typeof msg.message === 'string' && msg.message ? msg.message : '操作失败');
});

on('fsChanged', (msg) => {
  if (S.view === 'files' && !fm.search && msg.path === fm.dir && fm.dir) refresh(true);
});

// ---- layers: editor and file view

function layer(id: string) {
  const root = el('div', 'overlay');
  root.id = id;
  root.hidden = true;
  const head = el('div', 'ohead'), body = el('div', 'obody');
  root.append(head, body);
  document.body.append(root);
  return { root, head, body };
}

const editor = layer('editor');
const edState = { path: '', mtimeMs: 0, loaded: '' };
const area = el('textarea', 'mono');
area.style.cssText = 'width:100%;height:100%;font-size:12.5px;line-height:1.6;resize:none';
editor.body.append(area);

function openEditor(path: string): void {
  edState.path = path;
  edState.mtimeMs = 0;
  edState.loaded = '';
  clear(editor.head).append(btn('‹ 返回', closeEditor), el('div', 'title', baseName(path)), btn('保存', () => {
    if (area.disabled) return;
    send({ type: 'fsWriteText', path: edState.path, content: savedText(area.value, edState.loaded), expectedMtimeMs: edState.mtimeMs });
  }, 'primary'));
  area.value = '加载中…';
  area.disabled = true;
  editor.root.hidden = false;
  send({ type: 'fsReadText', path });
}

function closeEditor(): void {
  editor.root.hidden = true;
  edState.path = '';
}

on('fsText', (msg) => {
  if (editor.root.hidden || msg.path !== edState.path) return;
  edState.loaded = typeof msg.content === 'string' ? msg.content : '';
  area.value = edState.loaded;
  edState.mtimeMs = typeof msg.mtimeMs === 'number' ? msg.mtimeMs : 0;
  area.disabled = false;
  area.focus();
});
on('fsSaved', (msg) => {
  if (editor.root.hidden || msg.path !== edState.path) return;
  edState.mtimeMs = typeof msg.mtimeMs === 'number' ? msg.mtimeMs : 0;
  toast('已保存');
});
on('fsConflict', (msg) => {
  if (editor.root.hidden || msg.path !== edState.path) return;
  if (confirm('文件在电脑上被修改过，强制覆盖？')) {
    send({ type: 'fsWriteText', path: edState.path, content: savedText(area.value, edState.loaded), expectedMtimeMs: 0 });
  }
});

const viewer = layer('fileview');
let viewPath = '';
let wrap = true;

export function openView(path: string): void {
  viewPath = path;
  const wrapBtn = btn('自动换行', () => {
    wrap = !wrap;
    wrapBtn.classList.toggle('on', wrap);
    viewer.body.querySelectorAll('pre').forEach((p) => { p.style.whiteSpace = wrap ? 'pre-wrap' : 'pre'; });
  }, wrap ? 'on' : '');
  clear(viewer.head).append(btn('‹ 返回', closeView), el('div', 'title', baseName(path)), wrapBtn, btn('下载', () => startDownload(path)));
  clear(viewer.body).append(el('div', 'empty', '加载中…'));
  viewer.root.hidden = false;
  send({ type: 'readFile', path });
}

function closeView(): void {
  viewer.root.hidden = true;
  viewPath = '';
  clear(viewer.body);
}

/** Highlighted HTML of a text, or null to show it plain. */
export function highlighted(text: string, path: string): string | null {
  if (text.length > 200000) return null;
  try {
    const lang = languageOf(path);
    if (lang && hljs.getLanguage(lang)) return hljs.highlight(text, { language: lang, ignoreIllegals: true }).value;
    return hljs.highlightAuto(text).value;
  } catch {
    return null;
  }
}

on('fileContent', (msg) => {
  if (viewer.root.hidden || msg.path !== viewPath) return;
  const body = clear(viewer.body);
  const content = typeof msg.content === 'string' ? msg.content : '';
  switch (msg.kind) {
    case 'image': {
      const img = el('img');
      img.src = `data:${typeof msg.mime === 'string' && msg.mime ? msg.mime : 'image/png'};base64,${content}`;
      img.style.maxWidth = '100%';
      body.append(img);
      return;
    }
    case 'binary':
      body.append(el('div', 'empty', '二进制文件，无法预览'));
      return;
    case 'toolarge':
      body.append(el('div', 'empty', '文件过大，未预览（文本上限 2MB / 图片 20MB）'));
      return;
    case 'markdown': {
      try {
        const html = DOMPurify.sanitize(marked.parse(content, { async: false }) as string);
        const box = el('div', 'markdown');
        box.innerHTML = html;
        box.querySelectorAll<HTMLElement>('pre code').forEach((c) => {
          try {
            hljs.highlightElement(c);
          } catch {
            /* left plain */
          }
        });
        body.append(box);
      } catch {
        body.append(plainPre(content));
      }
      return;
    }
    default: {
      const pre = plainPre('');
      const code = el('code', 'hljs');
      const html = highlighted(content, viewPath);
      if (html == null) code.textContent = content;
      else code.innerHTML = html;
      pre.append(code);
      body.append(pre);
    }
  }
});

function plainPre(text: string): HTMLElement {
  const pre = el('pre', 'mono', text);
  pre.style.whiteSpace = wrap ? 'pre-wrap' : 'pre';
  pre.style.fontSize = '12px';
  return pre;
}

on('fileError', (msg) => {
  if (viewer.root.hidden || msg.path !== viewPath) return;
  clear(viewer.body).append(el('div', 'empty', '读取失败：' + String(msg.message ?? '')));
});

// ---- download

interface FileBridge { startSave(name: string): void; appendChunk(b64: string): void; finishSave(): void; abortSave(): void }
const bridge = (): FileBridge | undefined => (window as unknown as { QuindleFile?: FileBridge }).QuindleFile;

let dlCounter = 0;
let dl: { reqId: string; path: string; name: string; size: number; received: number; chunks: Uint8Array[]; native: boolean; started: boolean; guard: ReturnType<typeof setTimeout> | null } | null = null;
const progress = el('div', 'sub');
progress.style.cssText = 'position:fixed;bottom:8px;left:8px;right:8px;z-index:55;background:var(--bg-elevated);padding:6px;border-radius:6px';
progress.hidden = true;
document.body.append(progress);

function paintProgress(): void {
  if (!dl) {
    progress.hidden = true;
    return;
  }
  progress.hidden = false;
  progress.textContent = progressText(dl.name, dl.received, dl.size);
}

export function startDownload(path: string): void {
  if (dl) {
    toast('有下载正在进行，稍候再试');
    return;
  }
  const name = baseName(path) || 'download';
  const reqId = 'dl' + ++dlCounter;
  const b = bridge();
  dl = { reqId, path, name, size: 0, received: 0, chunks: [], native: !!b, started: false, guard: null };
  if (b) {
    try {
      b.startSave(name);
    } catch {
      /* the bridge reports itself */
    }
  }
  send({ type: 'fsDownload', reqId, path });
  dl.guard = setTimeout(() => {
    if (!dl || dl.reqId !== reqId || dl.started) return;
    abort(null);
    alert('下载无响应：电脑端版本过旧（需升级到支持下载的新版）或网络异常');
  }, 12000);
  paintProgress();
}

function abort(toastText: string | null): void {
  if (!dl) return;
  if (dl.guard) clearTimeout(dl.guard);
  if (dl.native) {
    try {
      bridge()?.abortSave();
    } catch {
      /* ignored */
    }
  }
  dl = null;
  paintProgress();
  if (toastText) toast(toastText);
}
hooks.abortDownload = (t) => abort(t);

on('dlStart', (msg) => {
  if (!dl || msg.reqId !== dl.reqId) return;
  dl.started = true;
  if (dl.guard) clearTimeout(dl.guard);
  dl.guard = null;
  dl.size = typeof msg.size === 'number' ? msg.size : 0;
  paintProgress();
});
on('dlChunk', (msg) => {
  if (!dl || msg.reqId !== dl.reqId) return;
  const data = typeof msg.data === 'string' ? msg.data : '';
  if (dl.native) {
    try {
      bridge()?.appendChunk(data);
    } catch {
      /* ignored */
    }
    dl.received += Math.floor((data.length * 3) / 4);
  } else {
    try {
      const bytes = base64ToBytes(data);
      dl.chunks.push(bytes);
      dl.received += bytes.length;
    } catch {
      /* a damaged chunk is skipped */
    }
  }
  paintProgress();
});
on('dlEnd', (msg) => {
  if (!dl || msg.reqId !== dl.reqId) return;
  const d = dl;
  if (d.guard) clearTimeout(d.guard);
  dl = null;
  paintProgress();
  if (d.native) {
    try {
      bridge()?.finishSave();
    } catch (e) {
      alert('保存失败：' + String(e));
    }
    return;
  }
  const url = URL.createObjectURL(new Blob(d.chunks as BlobPart[], { type: 'application/octet-stream' }));
  const a = el('a');
  a.href = url;
  a.download = d.name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
  toast('已开始下载：' + d.name);
});
on('dlError', (msg) => {
  abort(null);
  alert(typeof msg.message === 'string' && msg.message ? msg.message : '下载失败');
});

/** Closes the editor, then (after the diff review) the file view. */
export function closeEditorLayer(): boolean {
  if (editor.root.hidden) return false;
  closeEditor();
  return true;
}
export function closeViewLayer(): boolean {
  if (viewer.root.hidden) return false;
  closeView();
  return true;
}
