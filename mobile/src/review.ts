// The history view and the diff review of the attached tab.
import {
  type Annotation, type DiffResult, type HistoryMsg, baseName, diffPlaceholder, displayedNumber, isTranscriptNoise,
  lineKind, reviewPrompt, saveAnnotation,
} from './logic';
import { el, btn, append, clear, toast } from './dom';
import { on, send, mirror, attachedPublished, hooks } from './shell';

function overlay(id: string): { root: HTMLElement; head: HTMLElement; body: HTMLElement; foot: HTMLElement } {
  const root = el('div', 'overlay');
  root.id = id;
  root.hidden = true;
  const head = el('div', 'ohead'), body = el('div', 'obody'), foot = el('div', 'ofoot');
  root.append(head, body, foot);
  document.body.append(root);
  return { root, head, body, foot };
}

// ---- history

const hist = overlay('history');
hist.foot.remove();
let histMessages: HistoryMsg[] | null = null;
let showTools = false;
let scrollToEnd = false;
const toolSwitch = btn('工具轨迹', () => {
  showTools = !showTools;
  renderHistory();
});

export function openHistory(): void {
  const tab = attachedPublished();
  if (!tab) {
    toast('请先进入一个会话');
    return;
  }
  clear(hist.head).append(btn('‹ 返回终端', closeHistory), el('div', 'title', '对话历史'), toolSwitch,
    btn('刷新', () => requestHistory()));
  hist.root.hidden = false;
  histMessages = null;
  toolSwitch.textContent = '工具轨迹';
  clear(hist.body).append(el('div', 'empty', '加载中…'));
  scrollToEnd = true;
  requestHistory();
}

function requestHistory(): void {
  const tab = attachedPublished();
  if (tab) send({ type: 'history', projectPath: tab.projectPath, sessionId: tab.sessionId, reqId: 'view' });
}

function closeHistory(): void {
  hist.root.hidden = true;
  histMessages = null;
  clear(hist.body);
}

export function historyReply(messages: HistoryMsg[]): void {
  if (hist.root.hidden) return;
  histMessages = messages;
  renderHistory();
}

function renderHistory(): void {
  if (!histMessages) return;
  const kept = histMessages.filter((m) => !isTranscriptNoise(m));
  const tools = kept.filter((m) => m.role === 'tool').length;
  toolSwitch.textContent = tools ? `工具(${tools})` : '工具轨迹';
  toolSwitch.classList.toggle('on', showTools);
  const shown = kept.filter((m) => showTools || m.role === 'user' || m.role === 'assistant');
  const top = hist.body.scrollTop;
  clear(hist.body);
  if (!shown.length) hist.body.append(el('div', 'empty', '（暂无对话记录）'));
  for (const m of shown) {
    const box = el('div', 'msg ' + (m.role === 'user' ? 'user' : m.role === 'assistant' ? 'assistant' : 'tool mono'));
    if (m.role === 'user') box.append(el('div', 'who', '你'));
    else if (m.role === 'assistant') box.append(el('div', 'who', 'Antigravity'));
    box.append(document.createTextNode(m.role === 'tool' ? '> ' + m.text : m.text));
    hist.body.append(box);
  }
  if (scrollToEnd) {
    scrollToEnd = false;
    hist.body.scrollTop = hist.body.scrollHeight;
  } else {
    hist.body.scrollTop = top;
  }
}

// ---- diff review

const diff = overlay('diff');
let counter = 0;
let activeReq = '';
let result: DiffResult | null = null;
let fileIndex = 0;
let notes: Annotation[] = [];
let editingLine: { file: string; hunk: number; line: number; kind: string; num: number; code: string } | null = null;

export function openDiff(): void {
  if (!attachedPublished()) {
    toast('请先进入一个会话');
    return;
  }
  fileIndex = 0;
  notes = [];
  editingLine = null;
  diff.root.hidden = false;
  requestDiff();
}

function requestDiff(): void {
  const tab = attachedPublished();
  activeReq = 'diff-' + ++counter;
  result = null;
  editingLine = null;
  renderDiff();
  if (!tab) return;
  send({ type: 'gitDiff', tabId: tab.tabId, projectPath: tab.worktreePath || tab.projectPath, reqId: activeReq });
}

export function closeDiff(): void {
  diff.root.hidden = true;
  editingLine = null;
}
hooks.closeReview = closeDiff;

on('gitDiff', (msg) => {
  if (diff.root.hidden) return;
  const reqId = typeof msg.reqId === 'string' ? msg.reqId : '';
  if (reqId && reqId !== activeReq) return;
  result = msg.result && typeof msg.result === 'object' ? (msg.result as DiffResult) : { isGitRepo: false, error: '响应为空' };
  const n = result.files?.length ?? 0;
  fileIndex = Math.max(0, Math.min(fileIndex, n - 1));
  renderDiff();
});

function renderDiff(): void {
  const tab = attachedPublished();
  clear(diff.head).append(btn('‹ 返回', closeDiff),
    el('div', 'title', '改动评审' + (tab?.worktreeBranch ? ' · wt:' + tab.worktreeBranch : '')),
    btn('刷新', requestDiff));
  const top = diff.body.scrollTop, left = diff.body.scrollLeft;
  clear(diff.body);
  renderFooter();
  const placeholder = diffPlaceholder(result);
  if (placeholder) {
    diff.body.append(el('div', 'empty', placeholder));
    return;
  }
  const filesList = result!.files!;
  const tabs = el('div', 'tabs');
  filesList.forEach((f, i) => {
    const b = btn('', () => {
      fileIndex = i;
      editingLine = null;
      renderDiff();
    }, i === fileIndex ? 'on' : '');
    b.title = f.path;
    b.append(baseName(f.path) || f.path);
    if (f.added) b.append(' ', el('span', 'plus', '+' + f.added));
    if (f.deleted) b.append(' ', el('span', 'minus', '-' + f.deleted));
    const count = notes.filter((a) => a.file === f.path).length;
    if (count) b.append(` [${count}]`);
    tabs.append(b);
  });
  diff.body.append(tabs);
  const file = filesList[fileIndex];
  const box = el('div', 'diff mono');
  diff.body.append(box);
  if (file.isBinary) {
    box.append(el('div', 'empty', '二进制文件不展示文本 diff'));
  } else {
    (file.hunks ?? []).forEach((h, hi) => {
      box.append(el('div', 'hunk', h.header ?? ''));
      (h.lines ?? []).forEach((l, li) => {
        const kind = lineKind(l.kind);
        const num = displayedNumber(l);
        const note = notes.find((a) => a.file === file.path && a.num === num && a.kind === kind);
        const row = el('div', 'line' + (kind === 'ctx' ? '' : ' ' + kind) + (note ? ' noted' : ''));
        row.append(el('span', 'num', num ? String(num) : ''), el('span', 'sign', kind === 'add' ? '+' : kind === 'del' ? '-' : ' '),
          el('span', '', l.content || ' '));
        row.addEventListener('click', () => {
          editingLine = { file: file.path, hunk: hi, line: li, kind, num, code: l.content ?? '' };
          renderDiff();
        });
        box.append(row);
        const editingThis = editingLine && editingLine.file === file.path && editingLine.hunk === hi && editingLine.line === li;
        if (editingThis) {
          const ta = el('textarea');
          ta.rows = 2;
          ta.placeholder = '输入对这一行的评审意见…';
          ta.value = note?.comment ?? '';
          const ed = editingLine!;
          box.append(append(el('div', 'editnote'), ta, append(el('div', 'seg'),
            btn('取消', () => { editingLine = null; renderDiff(); }),
            btn('保存批注', () => {
              notes = saveAnnotation(notes, { file: ed.file, kind: ed.kind, num: ed.num, code: ed.code }, ta.value);
              editingLine = null;
              renderDiff();
            }, 'primary'))));
          setTimeout(() => ta.focus(), 30);
        } else if (note) {
          box.append(append(el('div', 'note'), el('span', '', note.comment), btn('删', () => {
            notes = notes.filter((a) => a !== note);
            renderDiff();
          })));
        }
      });
    });
  }
  diff.body.scrollTop = top;
  diff.body.scrollLeft = left;
}

function renderFooter(): void {
  const n = notes.length;
  const clearBtn = btn('清空', () => { notes = []; renderDiff(); });
  clearBtn.disabled = !n;
  const sendBtn = btn(`发到队列 (${n})`, () => {
    if (mirror.attached == null || !notes.length) return;
    send({ type: 'queueAdd', tabId: mirror.attached, text: reviewPrompt(notes) });
    toast(`已将 ${n} 条批注加入待发队列`);
    closeDiff();
  }, 'primary');
  sendBtn.disabled = !n;
  clear(diff.foot).append(el('span', '', n ? `已收集 ${n} 条批注` : '点击任意代码行添加评审意见'), clearBtn, sendBtn);
}

export function closeDiffLayer(): boolean {
  if (diff.root.hidden) return false;
  closeDiff();
  return true;
}

export function closeHistoryLayer(): boolean {
  if (hist.root.hidden) return false;
  closeHistory();
  return true;
}
