// The phone page: start-up, connection screen, session list, project screen
// and the terminal screen.
import '@xterm/xterm/css/xterm.css';
import './style.css';
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import { Unicode11Addon } from '@xterm/addon-unicode11';
import { WebglAddon } from '@xterm/addon-webgl';
import { Link, type LinkHost } from './link';
import { Mirror } from './mirror';
import {
  type Conn, type Tab, type Quota, KEY_BAR, connFormError, connLabel, connSubline, engineeringLine,
  quotaCells, quotaStatusLine, tabTitle, baseName, type HistoryMsg,
} from './logic';
import { el, btn, append, clear, toast } from './dom';
import {
  S, dom, handlers, hooks, screens, store, setCore, link, mirror, send, show, renderTopbar,
  titleEl, openSocket, requestQuota, findTab, closeModal, modalOpen, applyLayout, on, type View,
} from './shell';
import { TERM_PALETTES, initTheme, themeLabel, toggleTheme } from './theme';
import * as tools from './tools';
import * as review from './review';
import * as files from './files';
import * as tunnel from './tunnel';
import * as remote from './remote';

// ---- terminal

const term = new Terminal({
  fontSize: 12,
  scrollback: 12000,
  cursorBlink: true,
  minimumContrastRatio: 4.5,
  allowProposedApi: true,
  fontFamily: "'JetBrains Mono', ui-monospace, Menlo, Consolas, monospace",
});
const fitAddon = new FitAddon();
term.loadAddon(fitAddon);
try {
  term.loadAddon(new Unicode11Addon());
  term.unicode.activeVersion = '11';
} catch {
  /* default widths */
}

const termLike = {
  get cols() { return term.cols; },
  get rows() { return term.rows; },
  reset: () => term.reset(),
  write: (d: string | Uint8Array) => term.write(d),
  resize: (c: number, r: number) => term.resize(c, r),
  propose: () => fitAddon.proposeDimensions(),
  fit: () => fitAddon.fit(),
};

const theLink = new Link(linkHost());
const theMirror = new Mirror(termLike, {
  send: (m) => { send(m); },
  tab: (id) => findTab(id),
  showTerm: () => show('term'),
  closeTools: () => hooks.closeTools(),
});
setCore(theLink, theMirror);

/** The last `n` lines of the terminal's active buffer, trailing blanks trimmed. */
export function terminalTail(n: number): string {
  const buf = term.buffer.active;
  const lines: string[] = [];
  for (let i = Math.max(0, buf.length - n); i < buf.length; i++) lines.push(buf.getLine(i)?.translateToString(true) ?? '');
  return lines.join('\n').trim();
}
tools.setTail(terminalTail);

// ---- connection host

function linkHost(): LinkHost {
  return {
    openSocket,
    pageHost: () => location.host,
    pageSecure: () => location.protocol === 'https:',
    currentView: () => S.view,
    attachedTab: () => mirror.attached,
    helloOk(restore) {
      send({ type: 'list' });
      requestQuota(false);
      if (restore == null) show('list');
      else renderTopbar();
    },
    ended(message, forGood) {
      if (forGood) store.removePointer();
      restoring = null;
      mirror.forget();
      hooks.closeReview();
      closeModal();
      show('connect');
      if (message) toast(message);
    },
    setBar(text) {
      dom.bar.hidden = text == null;
      dom.bar.textContent = text ?? '';
    },
    peerOffline() {
      if (mirror.attached != null) term.write('\r\n[电脑端已离线，等待重连…]');
    },
    socketGone() {
      hooks.abortDownload('连接中断，下载已取消');
    },
    message(msg) {
      for (const fn of handlers[String(msg.type)] ?? []) fn(msg);
    },
    binary(buf) {
      hooks.binary(buf);
    },
    alert(text) {
      alert(text);
    },
    requestQuota,
  };
}

// ---- connection screen

let editing = -1;
let formKind: 'lan' | 'relay' = 'lan';
let restoring: string | null = null;

function chooseConnection(c: Conn): void {
  S.quota = null;
  S.lastQuotaAt = 0;
  link.connect(c);
}

function renderConnect(): void {
  const s = clear(dom.screens.connect);
  const box = el('div', 'limited');
  s.append(box);
  if (restoring != null) {
    box.append(el('div', 'empty', restoring));
    if (restoring === '正在恢复上次会话…') {
      box.append(btn('取消，手动连接', () => {
        link.pendingRestore = null;
        disconnect();
      }));
    }
    return;
  }
  const conns = store.conns();
  box.append(el('div', 'section', '已保存的连接'));
  if (!conns.length) box.append(el('div', 'empty', '还没有保存的连接，在下面新增一个'));
  conns.forEach((c, i) => {
    const row = el('div', 'row');
    const grow = append(el('div', 'grow'), el('div', 'name', connLabel(c)), el('div', 'sub', connSubline(c)));
    row.append(grow, btn('编辑', () => {
      editing = i;
      formKind = c.kind === 'relay' ? 'relay' : 'lan';
      renderConnect();
    }), btn('删除', () => {
      const list = store.conns();
      list.splice(i, 1);
      store.saveConns(list);
      if (editing === i) editing = -1;
      renderConnect();
    }));
    row.addEventListener('click', () => chooseConnection(c));
    box.append(row);
  });

  const edited = editing >= 0 ? conns[editing] : undefined;
  if (editing >= 0 && !edited) editing = -1;
  const form = el('div', 'form');
  box.append(el('div', 'section', edited ? '编辑连接' : '新增连接'), form);
  const seg = el('div', 'seg');
  const lanBtn = btn('局域网直连', () => { formKind = 'lan'; renderConnect(); }, formKind === 'lan' ? 'on' : '');
  const relayBtn = btn('中继（外网）', () => { formKind = 'relay'; renderConnect(); }, formKind === 'relay' ? 'on' : '');
  lanBtn.disabled = relayBtn.disabled = !!edited;
  seg.append(lanBtn, relayBtn);
  const input = (ph: string, value = '') => {
    const i = el('input');
    i.placeholder = ph;
    i.value = value;
    return i;
  };
  const name = input('名称（可选，如：家里台式机）', edited?.name ?? '');
  const addr = input(formKind === 'lan' ? 'ws://192.168.1.10:45920' : '中继域名，如 relay.example.com', edited?.addr ?? '');
  const room = input('房间号 room', edited && edited.kind === 'relay' ? edited.room : '');
  const token = input(formKind === 'lan' ? '令牌' : '令牌 token', edited?.token ?? '');
  addr.name = 'addr';
  token.name = 'token';
  form.append(seg, name, addr);
  if (formKind === 'relay') form.append(room);
  form.append(token);
  const save = btn(edited ? '保存修改' : '保存并连接', () => {
    const err = connFormError(formKind, addr.value, room.value);
    if (err) {
      alert(err);
      return;
    }
    const rec: Conn = formKind === 'relay'
      ? { name: name.value.trim(), kind: 'relay', addr: addr.value.trim(), room: room.value.trim(), token: token.value.trim() }
      : { name: name.value.trim(), addr: addr.value.trim(), token: token.value.trim() };
    const list = store.conns();
    if (edited) {
      list[editing] = rec;
      store.saveConns(list);
      editing = -1;
      renderConnect();
    } else {
      list.push(rec);
      store.saveConns(list);
      renderConnect();
      chooseConnection(rec);
    }
  }, 'primary');
  form.append(save);
  if (edited) form.append(btn('取消编辑', () => { editing = -1; renderConnect(); }));
}

screens.connect = {
  render: renderConnect,
  bar(top) {
    top.append(titleEl('KOVRA 移动端 · 连接'), btn(themeLabel(), onTheme));
  },
};

function onTheme(): void {
  toggleTheme();
  renderTopbar();
  if (S.wide && S.view !== 'connect') hooks.renderList();
}

// ---- session list

function disconnect(): void {
  hooks.closeReview();
  hooks.closeTools();
  dom.bar.hidden = true;
  store.removePointer();
  restoring = null;
  link.disconnect();
  mirror.forget();
  show('connect');
}

function listButtons(): HTMLElement[] {
  const b: HTMLElement[] = [];
  if (S.fsOn) b.push(btn('文件', () => files.openManager()));
  b.push(btn('远控', () => remote.open()), btn('隧道', () => tunnel.open()));
  return b;
}

function renderQuota(box: HTMLElement): void {
  const q = S.quota;
  if (!q) return;
  const line = quotaStatusLine(q.status);
  if (line) {
    box.append(el('div', 'empty', line));
    return;
  }
  const cells = quotaCells(q);
  if (!cells.length) return;
  const grid = el('div', cells.length === 1 ? 'quota one' : 'quota');
  for (const c of cells) {
    const cell = el('div', 'cell');
    cell.title = c.tooltip;
    const fig = el('span', '', c.percent);
    fig.style.color = c.color;
    const track = el('div', 'track');
    const fill = el('div');
    fill.style.width = c.fill + '%';
    fill.style.background = c.color;
    track.append(fill);
    append(cell, append(el('div'), el('span', '', c.label + ' '), fig), track, el('div', 'sub', c.reset));
    grid.append(cell);
  }
  box.append(grid);
}

function renderSessions(box: HTMLElement): void {
  clear(box);
  if (S.wide) {
    const head = el('div', 'section');
    head.append(el('span', '', '会话列表'), ...listButtons(), btn('断开', disconnect));
    box.append(head);
  }
  renderQuota(box);
  box.append(el('div', 'section', '活动会话（点击进入实时镜像）'));
  const live = S.tabs.filter((t) => t.status !== 'exited');
  if (!live.length) box.append(el('div', 'empty', '暂无运行中的会话（进入项目后点右上＋新建，或在电脑上打开会话）'));
  for (const t of live) {
    const row = el('div', t.tabId === mirror.attached ? 'row sel' : 'row');
    row.dataset.tab = t.tabId;
    const badge = el('span', t.status === 'attention' ? 'badge warn' : t.status === 'working' ? 'badge ok' : 'badge', t.status);
    const grow = append(el('div', 'grow'), el('div', 'name', tabTitle(t)), el('div', 'sub', baseName(t.projectPath)));
    const eng = engineeringLine(S.engineering[t.tabId]);
    if (eng) grow.append(el('div', 'eng', eng));
    row.append(badge, grow, btn('关闭', () => {
      if (confirm('关闭并结束这个会话？')) send({ type: 'close', tabId: t.tabId });
    }));
    row.addEventListener('click', () => mirror.attach(t.tabId));
    box.append(row);
  }
  const exited = S.tabs.filter((t) => t.status === 'exited');
  if (exited.length) {
    box.append(el('div', 'section', '已退出会话（点击恢复）'));
    for (const t of exited) {
      const row = el('div', 'row');
      const grow = append(el('div', 'grow'), el('div', 'name', tabTitle(t)), el('div', 'sub', baseName(t.projectPath) + ' · 点击恢复'));
      row.append(el('span', 'badge', '已退出'), grow, btn('关闭', () => {
        if (confirm('关闭这个已退出会话的标签？')) send({ type: 'close', tabId: t.tabId });
      }));
      row.addEventListener('click', () => tools.openLaunch({ projectPath: t.projectPath, sessionId: t.sessionId }));
      box.append(row);
    }
  }
  const head = el('div', 'section');
  head.append(el('span', '', '项目（点击进入，查看历史会话或新建）'), btn('＋添加', () => files.openPicker()));
  box.append(head);
  if (!S.projects.length) box.append(el('div', 'empty', '暂无项目，点右上「＋添加」选择电脑上的目录'));
  for (const p of S.projects) {
    const row = el('div', 'row');
    row.append(append(el('div', 'grow'), el('div', 'name', p.name || p.path), el('div', 'sub', p.path)));
    row.addEventListener('click', () => openProject(p.path, p.name));
    box.append(row);
  }
}

function renderList(): void {
  if (S.wide) {
    if (S.view !== 'connect') renderSessions(dom.rail);
    if (S.view === 'list') {
      clear(dom.screens.list).append(el('div', 'placeholder', '选择左侧会话查看实时镜像，或点「隧道」管理映射'));
    }
  } else if (S.view === 'list') {
    renderSessions(dom.screens.list);
  }
}
hooks.renderList = renderList;

screens.list = {
  render: renderList,
  bar(top) {
    if (S.wide) top.append(titleEl('实时镜像'), btn(themeLabel(), onTheme));
    else top.append(titleEl('会话列表'), ...listButtons(), btn(themeLabel(), onTheme), btn('断开', disconnect));
  },
};

// ---- project screen

export function openProject(path: string, name?: string): void {
  S.project = { path, name: name ?? S.projects.find((p) => p.path === path)?.name ?? '' };
  show('project');
  clear(dom.screens.project).append(append(el('div', 'limited'), el('div', 'empty', '加载历史会话中…')));
  send({ type: 'listSessions', projectPath: path });
}
files.setOpenProject(openProject);

screens.project = {
  render() {},
  bar(top) {
    if (!S.wide) top.append(btn('‹ 返回', () => show('list')));
    top.append(titleEl(S.project?.name || S.project?.path || '项目'));
    top.append(btn('＋新建', () => S.project && tools.openLaunch({ projectPath: S.project.path })));
  },
};

on('sessionList', (msg) => {
  if (S.view !== 'project' || !S.project || msg.projectPath !== S.project.path) return;
  const box = el('div', 'limited');
  clear(dom.screens.project).append(box);
  box.append(el('div', 'section', '历史会话（点击恢复；新建请点右上＋新建）'));
  const list = (Array.isArray(msg.sessions) ? msg.sessions : []) as { id: string; title?: string }[];
  if (!list.length) box.append(el('div', 'empty', '暂无历史会话'));
  for (const s of list.slice(0, 50)) {
    const short = String(s.id ?? '').slice(0, 8);
    const row = el('div', 'row');
    row.append(append(el('div', 'grow'), el('div', 'name', s.title || short), el('div', 'sub', short + ' · 点击恢复')));
    row.addEventListener('click', () => tools.openLaunch({ projectPath: String(msg.projectPath), sessionId: String(s.id) }));
    box.append(row);
  }
});

// ---- terminal screen

const termEng = el('div', 'eng');
termEng.id = 'term-eng';
const termBox = el('div');
termBox.id = 'term-box';
const keys = el('div', 'keys');
for (const [label, data] of KEY_BAR) keys.append(btn(label, () => mirror.input(data)));
const inputBar = el('div', 'inputbar');
const field = el('input');
field.placeholder = '输入文本，回车发送';
field.id = 'term-input';
tools.setInputField(field);
const plus = btn('＋', () => tools.openMenu());
plus.title = '更多操作：发图片 / 引用目录 / 常用短语';
const opt = btn('优化', () => tools.openOptimize());
opt.title = '提示词优化：草稿改写好再发送';
function sendField(): void {
  const text = field.value;
  if (text) mirror.input(text);
  mirror.input('\r');
  field.value = '';
}
field.addEventListener('keydown', (ev) => {
  if (ev.key === 'Enter' && !ev.isComposing) {
    ev.preventDefault();
    sendField();
  }
});
inputBar.append(plus, field, opt, btn('发送', sendField, 'primary'));
dom.screens.term.append(termEng, termBox, keys, inputBar);
term.open(termBox);
try {
  const gl = new WebglAddon();
  gl.onContextLoss(() => gl.dispose());
  term.loadAddon(gl);
} catch {
  /* the default renderer draws */
}
term.onData((d) => mirror.input(d));

function setTermInputMode(): void {
  const ta = term.textarea;
  if (!ta) return;
  if (S.wide) {
    ta.readOnly = false;
    ta.removeAttribute('inputmode');
    ta.tabIndex = 0;
  } else {
    ta.readOnly = true;
    ta.setAttribute('inputmode', 'none');
    ta.tabIndex = -1;
  }
}

// Touch scrolling by the finger's movement, with a decaying fling.
{
  let lastY = 0, lastT = 0, velocity = 0, acc = 0, flingId = 0;
  const rowHeight = () => (termBox.clientHeight || 1) / Math.max(1, term.rows);
  const scrollPx = (px: number) => {
    acc += px;
    const lines = Math.trunc(acc / rowHeight());
    if (lines) {
      term.scrollLines(lines);
      acc -= lines * rowHeight();
    }
  };
  termBox.addEventListener('touchstart', (ev) => {
    cancelAnimationFrame(flingId);
    if (ev.touches.length !== 1) return;
    lastY = ev.touches[0].clientY;
    lastT = performance.now();
    velocity = 0;
  }, { passive: true });
  termBox.addEventListener('touchmove', (ev) => {
    if (ev.touches.length !== 1) return;
    ev.preventDefault();
    const y = ev.touches[0].clientY, t = performance.now();
    const dy = lastY - y;
    velocity = dy / Math.max(1, t - lastT);
    lastY = y;
    lastT = t;
    scrollPx(dy);
  }, { passive: false });
  termBox.addEventListener('touchend', () => {
    let step = velocity * 16;
    const tick = () => {
      if (Math.abs(step) <= 0.5) return;
      scrollPx(step);
      step *= 0.92;
      flingId = requestAnimationFrame(tick);
    };
    if (Math.abs(step) > 0.5) flingId = requestAnimationFrame(tick);
  });
}

function renderTermEng(): void {
  const before = termEng.hidden;
  const line = engineeringLine(mirror.attached != null ? S.engineering[mirror.attached] : undefined);
  termEng.textContent = line;
  termEng.hidden = !line;
  if (before !== termEng.hidden) requestAnimationFrame(() => mirror.fit());
}

screens.term = {
  render: renderTermEng,
  bar(top) {
    const t = findTab(mirror.attached);
    if (!S.wide) top.append(btn('‹', () => backFromTerm()));
    top.append(titleEl(tabTitle(t, '终端')));
    const q = mirror.attached != null ? S.queuesMap[mirror.attached] ?? [] : [];
    const qb = btn(q.length ? `队列(${q.length})` : '队列', () => tools.openQueue(), q.length ? 'on' : '');
    qb.id = 'queue-btn';
    top.append(qb, btn('Diff', () => review.openDiff()), btn('历史', () => review.openHistory()), btn('指令', () => tools.openMenu()));
  },
};
hooks.renderTermBar = () => {
  if (S.view === 'term') renderTopbar();
};

function backFromTerm(): void {
  mirror.back();
  show('list');
}

let resizeTimer: ReturnType<typeof setTimeout> | null = null;
window.addEventListener('resize', () => {
  if (S.view !== 'term') return;
  if (resizeTimer) clearTimeout(resizeTimer);
  resizeTimer = setTimeout(() => mirror.fit(), 150);
});

// ---- routing

on('sessions', (msg) => {
  const wasFs = S.fsOn;
  S.projects = Array.isArray(msg.projects) ? (msg.projects as never) : [];
  S.tabs = Array.isArray(msg.tabs) ? (msg.tabs as Tab[]) : [];
  S.engineering = msg.engineering && typeof msg.engineering === 'object' ? (msg.engineering as never) : {};
  S.fsOn = msg.fsEnabled === true;
  if (wasFs && !S.fsOn && S.view === 'files') {
    toast('文件管理已在电脑端关闭');
    show('list');
  }
  const r = link.takeRestore();
  if (r.pending) {
    restoring = null;
    const t = findTab(r.tab);
    if (t && t.status !== 'exited') {
      mirror.forget();
      mirror.attach(t.tabId);
      return;
    }
    show('list');
  }
  if (S.wide ? S.view !== 'connect' : S.view === 'list') renderList();
  // The list's bar offers "文件" only while the desktop allows it.
  if (S.view === 'list' && !S.wide) renderTopbar();
  if (S.view === 'term') {
    renderTopbar();
    renderTermEng();
  }
});
on('engineering', (msg) => {
  S.engineering = msg.engineering && typeof msg.engineering === 'object' ? (msg.engineering as never) : {};
  if (S.wide ? S.view !== 'connect' : S.view === 'list') renderList();
  if (S.view === 'term') renderTermEng();
});
on('quota', (msg) => {
  S.quota = (msg.quota && typeof msg.quota === 'object' ? msg.quota : null) as Quota | null;
  renderList();
});
on('error', (msg) => {
  files.endAddProject();
  alert('错误：' + String(msg.message ?? ''));
});
on('data', (msg) => mirror.data(String(msg.tabId), String(msg.data ?? '')));
on('snapshot', (msg) => mirror.snapshot(String(msg.tabId), typeof msg.data === 'string' ? msg.data : ''));
on('exit', (msg) => mirror.exit(String(msg.tabId)));
on('history', (msg) => {
  const reqId = String(msg.reqId ?? '');
  const messages = (Array.isArray(msg.messages) ? msg.messages : []) as HistoryMsg[];
  if (reqId.startsWith('inject:')) mirror.history(reqId, messages);
  else review.historyReply(messages);
});

// ---- back key of an app shell

(window as unknown as { mobileBack: () => boolean }).mobileBack = () => {
  if (files.closeEditorLayer()) return true;
  if (review.closeDiffLayer()) return true;
  if (files.closeViewLayer()) return true;
  if (review.closeHistoryLayer()) return true;
  if (modalOpen()) {
    closeModal();
    return true;
  }
  const v: View = S.view;
  if (v === 'term') {
    backFromTerm();
    return true;
  }
  if (v === 'project' || v === 'tunnel' || v === 'remote') {
    show('list');
    return true;
  }
  if (v === 'remotePlay') {
    show('remote');
    return true;
  }
  if (v === 'files') return files.back();
  return false;
};

// ---- layout, theme, foreground

const wideQuery = matchMedia('(min-width: 700px)');
S.wide = wideQuery.matches;
wideQuery.addEventListener('change', () => {
  S.wide = wideQuery.matches;
  setTermInputMode();
  applyLayout();
  renderTopbar();
  screens[S.view]?.render();
  if (S.view !== 'connect') renderList();
  setTimeout(() => mirror.fit(), 80);
});
setTermInputMode();
initTheme((t) => {
  term.options.theme = TERM_PALETTES[t];
});

const foreground = () => link.foreground();
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') foreground();
});
window.addEventListener('pageshow', foreground);
window.addEventListener('online', foreground);
setInterval(() => requestQuota(false), 300000);

// ---- start-up

hooks.afterShow = () => {
  if (S.view !== 'connect') restoring = null;
};
{
  const q = new URLSearchParams(location.search);
  const room = q.get('room'), token = q.get('token');
  const pointer = store.pointer();
  if (room && token) {
    restoring = `正在通过中继连接电脑…（房间 ${room.slice(0, 8)}）`;
    show('connect');
    chooseConnection({ kind: 'relay', name: '中继', addr: location.host, room, token });
  } else if (pointer) {
    link.pendingRestore = pointer.tabId;
    restoring = '正在恢复上次会话…';
    show('connect');
    chooseConnection(pointer.conn);
  } else {
    show('connect');
  }
}

export { dom, term };
