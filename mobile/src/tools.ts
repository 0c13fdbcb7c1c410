// Session tools of the terminal screen: command menu, snippets, models,
// image upload, send queue, launch options and prompt optimisation.
import {
  EXEC_MODES, QUEUE_DELAYS, SLASH_COMMANDS, type Snippet, parseStored, queueAddRequest, queueItemWhen, scaledSize, snippetTitle,
} from './logic';
import { el, btn, append, clear, toast } from './dom';
import { S, on, send, mirror, openModal, closeModal, modalOpen, cardHead, attachedPublished, hooks, show, type QueueItem } from './shell';
import * as files from './files';

let inputField: HTMLInputElement | null = null;
let tail: (n: number) => string = () => '';
export const setInputField = (f: HTMLInputElement) => { inputField = f; };
export const setTail = (fn: (n: number) => string) => { tail = fn; };

interface Model { id: string; displayName: string }
let models: Model[] | null = null;
let modelsError = '';
/** The model the page last switched each tab to. */
const tabModels: Record<string, string> = {};

function needTab(): boolean {
  if (attachedPublished()) return true;
  toast('请先进入一个会话');
  return false;
}

/** Types a command, then a carriage return 80 ms later. */
export function sendLine(text: string): void {
  mirror.input(text);
  setTimeout(() => mirror.input('\r'), 80);
}

// ---- snippets

const SNIP_KEY = 'kovra-mobile-snippets';
export function loadSnippets(): Snippet[] {
  return parseStored<Snippet[]>(localStorage.getItem(SNIP_KEY), [], (v) => Array.isArray(v)).filter(
    (s) => s && typeof s.text === 'string',
  );
}
const saveSnippets = (list: Snippet[]) => localStorage.setItem(SNIP_KEY, JSON.stringify(list));

function appendToField(text: string): void {
  if (!inputField) return;
  inputField.value = inputField.value ? inputField.value + ' ' + text : text;
  inputField.focus();
}

// ---- command menu

let menuModels: HTMLElement | null = null;

export function openMenu(): void {
  if (!needTab()) return;
  const tab = attachedPublished()!;
  models = null;
  modelsError = '';
  const card = openModal('menu', () => { menuModels = null; });
  cardHead(card, '快捷指令与参数');
  card.append(append(el('div', 'seg'),
    btn('发图片', () => { closeModal(); pickImage(); }),
    btn('引用目录', () => { closeModal(); files.openReference(); })));
  card.append(el('div', 'section', 'Antigravity 快捷斜杠指令'));
  const chips = el('div', 'chips');
  for (const [label, cmd] of SLASH_COMMANDS) {
    const c = btn('', () => { sendLine(cmd); closeModal(); }, 'chip');
    c.append(el('span', '', label), el('small', 'mono', cmd));
    chips.append(c);
  }
  card.append(chips);
  const snipBox = el('div');
  card.append(el('div', 'section', '自定义常用短语'), snipBox);
  renderSnippets(snipBox);
  card.append(el('div', 'section', '切换模型（agy models）'));
  menuModels = el('div');
  card.append(menuModels);
  renderMenuModels(tab.tabId);
  send({ type: 'listModels' });
}

function renderSnippets(box: HTMLElement): void {
  clear(box);
  const list = loadSnippets();
  if (!list.length) box.append(el('div', 'empty', '暂无常用短语，可在下方添加高频提示词'));
  list.forEach((s, i) => {
    const row = el('div', 'row');
    row.append(append(el('div', 'grow'), el('div', 'name', snippetTitle(s)), el('div', 'sub', s.text)),
      btn('填入', () => { closeModal(); appendToField(s.text); }),
      btn('删', () => {
        const l = loadSnippets();
        l.splice(i, 1);
        saveSnippets(l);
        renderSnippets(box);
      }));
    row.addEventListener('click', () => {
      closeModal();
      if (s.direct) {
        sendLine(s.text);
        toast('已发送短语');
      } else {
        appendToField(s.text);
      }
    });
    box.append(row);
  });
  const name = el('input');
  name.placeholder = '短语名称（可选，如：查编译错误）';
  const text = el('textarea');
  text.rows = 2;
  text.placeholder = '短语内容（例如：请先跑 cargo check -j2 并修复所有报错）';
  const direct = el('input');
  direct.type = 'checkbox';
  const lab = el('label');
  lab.append(direct, '点击短语直接发送（否则填入输入框）');
  box.append(append(el('div', 'form'), name, text, lab, btn('＋ 保存为常用短语', () => {
    const t = text.value.trim();
    if (!t) {
      toast('请填写短语内容');
      return;
    }
    const l = loadSnippets();
    l.push({ label: name.value.trim(), text: t, direct: direct.checked });
    saveSnippets(l);
    renderSnippets(box);
  })));
}

function renderMenuModels(tabId: string): void {
  const box = menuModels;
  if (!box) return;
  clear(box);
  if (!models) box.append(el('div', 'empty', '加载中…'));
  if (modelsError) box.append(el('div', 'empty', '清单获取失败，可用下面的选择器：' + modelsError));
  const current = tabModels[tabId] ?? S.tabs.find((t) => t.tabId === tabId)?.model;
  for (const m of models ?? []) {
    const row = el('div', 'row', m.displayName + (m.id === current ? '（当前）' : ''));
    row.addEventListener('click', () => {
      sendLine('/model ' + m.id);
      tabModels[tabId] = m.id;
      closeModal();
      toast('已切换模型：' + m.displayName);
    });
    box.append(row);
  }
  const panel = el('div', 'row', '模型选择面板 (/model)…');
  panel.addEventListener('click', () => { sendLine('/model'); closeModal(); });
  box.append(panel);
}

on('models', (msg) => {
  models = (Array.isArray(msg.models) ? msg.models : []) as Model[];
  modelsError = typeof msg.error === 'string' ? msg.error : '';
  if (modalOpen('menu') && mirror.attached != null) renderMenuModels(mirror.attached);
  if (modalOpen('launch')) renderLaunchModels?.();
});

// ---- image upload

let picker: HTMLInputElement | null = null;

export function pickImage(): void {
  if (!needTab()) return;
  if (!picker) {
    picker = el('input');
    picker.type = 'file';
    picker.accept = 'image/*';
    picker.hidden = true;
    picker.id = 'image-picker';
    document.body.append(picker);
    picker.addEventListener('change', () => {
      const f = picker!.files?.[0];
      picker!.value = '';
      if (f) void uploadImage(f);
    });
  }
  picker.click();
}

async function uploadImage(file: File): Promise<void> {
  const tabId = mirror.attached;
  if (tabId == null) return;
  let bitmap: ImageBitmap;
  try {
    bitmap = await createImageBitmap(file);
  } catch {
    alert('图片读取失败');
    return;
  }
  const [w, h] = scaledSize(bitmap.width, bitmap.height);
  const canvas = el('canvas');
  canvas.width = w;
  canvas.height = h;
  canvas.getContext('2d')?.drawImage(bitmap, 0, 0, w, h);
  const url = canvas.toDataURL('image/jpeg', 0.85);
  send({ type: 'image', tabId, name: file.name || 'image.jpg', data: url.slice(url.indexOf(',') + 1) });
  toast('图片已发到会话输入行，补一句说明再回车');
}

// ---- queue dialog

let queueDelay = 0;
let queueList: HTMLElement | null = null;
let queueTitle: HTMLElement | null = null;

export function openQueue(): void {
  const tabId = mirror.attached;
  if (tabId == null || !attachedPublished()) {
    toast('请先进入一个会话');
    return;
  }
  queueDelay = 0;
  const card = openModal('queue', () => { queueList = queueTitle = null; });
  queueTitle = cardHead(card, '').querySelector('span');
  card.append(el('div', 'sub', '与电脑端 QueueDrawer 实时同步；会话就绪后自动逐条投喂'));
  queueList = el('div');
  card.append(queueList);
  const text = el('textarea');
  text.rows = 3;
  text.placeholder = '输入要在当前会话完成后继续执行的任务…';
  text.id = 'queue-text';
  const chips = el('div', 'seg');
  const drawChips = () => {
    clear(chips);
    for (const [label, min] of QUEUE_DELAYS) {
      chips.append(btn(label, () => { queueDelay = min; drawChips(); }, min === queueDelay ? 'on' : ''));
    }
  };
  drawChips();
  card.append(el('div', 'section', '新增待发提示'), text, chips, btn('加入队列', () => {
    const req = queueAddRequest(tabId, text.value, queueDelay, Date.now());
    if (!req) {
      toast('请输入提示内容');
      return;
    }
    send(req);
    text.value = '';
    toast('已加入待发队列');
  }, 'primary'));
  renderQueue(tabId);
}

function renderQueue(tabId: string): void {
  if (!queueList || !queueTitle) return;
  const items: QueueItem[] = S.queuesMap[tabId] ?? [];
  queueTitle.textContent = `待发队列（${items.length}）`;
  clear(queueList);
  if (!items.length) {
    queueList.append(el('div', 'empty', '当前队列为空'));
    return;
  }
  items.forEach((it, i) => {
    const row = el('div', 'row');
    row.append(append(el('div', 'grow'), el('div', 'name', `${i + 1}. ${it.text}`), el('div', 'sub', queueItemWhen(it.sendAt))),
      btn('删', () => send({ type: 'queueRemove', tabId, index: i })));
    queueList!.append(row);
  });
  queueList.append(append(el('div', 'seg'),
    btn('立即发首条', () => { send({ type: 'queueSendNow', tabId }); toast('已触发发送首条'); }),
    btn('清空队列', () => {
      if (confirm('清空该会话的全部待发条目？')) send({ type: 'queueClear', tabId });
    })));
}

on('queues', (msg) => {
  S.queuesMap = msg.queues && typeof msg.queues === 'object' ? (msg.queues as never) : {};
  hooks.renderTermBar();
  if (modalOpen('queue') && mirror.attached != null) renderQueue(mirror.attached);
});

// ---- launch options

let renderLaunchModels: (() => void) | null = null;

export function openLaunch(target: { projectPath: string; sessionId?: string }): void {
  const resume = target.sessionId !== undefined;
  const card = openModal('launch', () => { renderLaunchModels = null; });
  cardHead(card, resume ? '恢复会话 · 选择执行模式' : '新建 Antigravity 会话');
  let model = '';
  if (!resume) {
    models = null;
    modelsError = '';
    const list = el('div');
    list.style.maxHeight = '40vh';
    list.style.overflow = 'auto';
    renderLaunchModels = () => {
      clear(list);
      const opts: [string, string][] = [['跟随配置默认', ''], ...(models ?? []).map((m) => [m.displayName, m.id] as [string, string])];
      for (const [label, id] of opts) {
        const row = el('div', id === model ? 'row sel' : 'row', label);
        row.addEventListener('click', () => { model = id; renderLaunchModels?.(); });
        list.append(row);
      }
    };
    renderLaunchModels();
    card.append(el('div', 'section', '模型'), list);
    send({ type: 'listModels' });
  }
  card.append(el('div', 'section', resume ? '执行模式' : '执行模式（点击即启动）'));
  for (const [label, mode] of EXEC_MODES) {
    card.append(btn(label, () => {
      if (resume) {
        send({ type: 'resume', projectPath: target.projectPath, sessionId: target.sessionId, mode, permissionMode: mode });
      } else {
        send({ type: 'new', projectPath: target.projectPath, model, mode, permissionMode: mode, extraArgs: '' });
      }
      closeModal();
      show('list');
    }));
  }
}

// ---- prompt optimisation

let optCounter = 0;
const opt = { raw: '', context: true, busy: false, result: '', feedback: '', showFeedback: false, error: '', reqId: '0' };

export function openOptimize(): void {
  if (mirror.attached == null) {
    toast('请先进入一个会话');
    return;
  }
  Object.assign(opt, { raw: inputField?.value ?? '', context: true, busy: false, result: '', feedback: '', showFeedback: false, error: '' });
  openModal('optimize');
  renderOptimize();
}

function runOptimize(feedbackRun: boolean): void {
  if (opt.busy) return;
  if (!opt.raw.trim()) {
    opt.error = '请先填写原始想法';
    renderOptimize();
    return;
  }
  opt.busy = true;
  opt.error = '';
  opt.reqId = String(++optCounter);
  send({
    type: 'optimizePrompt', reqId: opt.reqId, raw: opt.raw,
    context: opt.context ? tail(30) : '',
    feedback: feedbackRun ? opt.feedback : '', previous: feedbackRun ? opt.result : '', model: '',
  });
  renderOptimize();
}

function renderOptimize(): void {
  if (!modalOpen('optimize')) return;
  const card = dom_card();
  clear(card);
  cardHead(card, '提示词优化');
  const raw = el('textarea');
  raw.rows = 3;
  raw.placeholder = '随手写，例如：帮我看看代码有没有问题';
  raw.value = opt.raw;
  raw.addEventListener('input', () => { opt.raw = raw.value; });
  const ctx = el('input');
  ctx.type = 'checkbox';
  ctx.checked = opt.context;
  ctx.addEventListener('change', () => { opt.context = ctx.checked; });
  const lab = el('label');
  lab.append(ctx, '附带当前对话上下文（终端尾部内容随请求发出）');
  card.append(raw, lab);
  if (opt.error) card.append(el('div', 'eng', opt.error));
  if (!opt.result) {
    const b = btn(opt.busy ? '优化中…' : '优化', () => runOptimize(false), 'primary');
    card.append(b);
    return;
  }
  const res = el('textarea');
  res.rows = 6;
  res.value = opt.result;
  res.addEventListener('input', () => { opt.result = res.value; });
  card.append(el('div', 'section', '优化稿（可再编辑）'), res);
  if (opt.showFeedback) {
    const fb = el('input');
    fb.placeholder = '反馈，例如：压缩到三行';
    fb.value = opt.feedback;
    fb.addEventListener('input', () => { opt.feedback = fb.value; });
    card.append(append(el('div', 'seg'), fb, btn(opt.busy ? '调整中…' : '按反馈调整', () => runOptimize(true))));
  }
  card.append(append(el('div', 'seg'),
    btn('填入', () => {
      closeModal();
      if (inputField) {
        inputField.value = opt.result.trim();
        inputField.focus();
      }
    }),
    btn('发送', () => {
      closeModal();
      const t = opt.result.trim();
      if (t) {
        mirror.input(t);
        mirror.input('\r');
      }
    }, 'primary'),
    btn('重新优化', () => { opt.showFeedback = !opt.showFeedback; renderOptimize(); })));
}

function dom_card(): HTMLElement {
  return document.querySelector('#modal .card') as HTMLElement;
}

on('optimizeResult', (msg) => {
  if (!modalOpen('optimize') || String(msg.reqId ?? '') !== opt.reqId) return;
  opt.busy = false;
  if (typeof msg.error === 'string' && msg.error) {
    opt.error = msg.error;
  } else {
    opt.result = typeof msg.text === 'string' ? msg.text : '';
    opt.feedback = '';
    opt.showFeedback = false;
  }
  renderOptimize();
});

/** Closes the diff review's neighbours: queue dialog and command menu. */
export function closeTools(): void {
  closeModal('queue');
  closeModal('menu');
}
hooks.closeTools = () => {
  closeTools();
  hooks.closeReview();
};
