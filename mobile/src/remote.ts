// The remote window view: the window list and the mirrored window with its
// video link, decoders, gestures and keys.
import { isRelay, relayBase, base64ToBytes } from './logic';
import {
  FrameGate, MOD_ALT, MOD_CTRL, MOD_SHIFT, Modifiers, codecString, newLinkId, nextQuality, parseFrame, qualityLabel,
  telemetryText, videoRetryDelay, type Frame,
} from './remote_logic';
import { el, btn, append, clear, toast } from './dom';
import { S, dom, on, send, show, screens, link, hooks, openSocket } from './shell';
import type { SocketLike } from './link';

interface Win { hwnd: number; title: string; process: string; minimized: boolean }

let windows: Win[] | null = null;
let quality = 'auto';
let h264Possible = typeof (globalThis as { VideoDecoder?: unknown }).VideoDecoder === 'function';

const m = {
  win: null as { hwnd: number; title: string } | null,
  gate: new FrameGate(),
  engine: '', codec: '', cap: 0, sent: 0, arrive: 0, desktopQuality: '',
  drawn: 0, fps: 0, fpsAt: 0,
  decoder: null as VideoDecoder | null,
  avcc: null as Uint8Array | null,
  linkId: '',
  startSent: false,
  startTimer: null as ReturnType<typeof setTimeout> | null,
  ackTimer: null as ReturnType<typeof setInterval> | null,
};
const video = { ws: null as SocketLike | null, confirmed: false, reported: false, ping: null as ReturnType<typeof setInterval> | null, retries: 0 };
const mods = new Modifiers();
let mode: 'direct' | 'pad' = 'direct';
let scale = 1, fit = 1, tx = 0, ty = 0;
const pointer = { x: 0, y: 0 };

// ---- elements

const stage = el('div');
stage.id = 'remote-stage';
stage.style.cssText = 'position:relative;flex:1;min-height:0;overflow:hidden;touch-action:none;background:#000';
const canvas = el('canvas');
canvas.style.cssText = 'position:absolute;left:0;top:0;transform-origin:0 0';
const ctx = canvas.getContext('2d');
const arrow = el('div');
arrow.style.cssText = 'position:absolute;width:14px;height:20px;pointer-events:none;background:#fff;clip-path:polygon(0 0,0 100%,30% 75%,55% 100%,70% 92%,48% 68%,100% 68%);filter:drop-shadow(0 0 1px #000) drop-shadow(0 0 1px #000)';
arrow.hidden = true;
const overlay = el('div', 'mono');
overlay.style.cssText = 'position:absolute;left:6px;top:6px;font-size:11px;background:rgba(0,0,0,.55);color:#eee;padding:2px 6px;border-radius:4px';
overlay.hidden = true;
stage.append(canvas, arrow, overlay);
const keyRow = el('div', 'keys');
keyRow.hidden = true;
const textField = el('input');
textField.placeholder = '输入文本，发送上屏（支持中文）';
const buttons = el('div', 'keys');
const modButtons: Record<number, HTMLButtonElement> = {};
dom.screens.remotePlay.style.flexDirection = 'column';
dom.screens.remotePlay.append(stage, keyRow, buttons);

// ---- list

export function open(): void {
  windows = null;
  show('remote');
  send({ type: 'remoteList' });
}

screens.remote = {
  render: renderList,
  bar(top) {
    if (!S.wide) top.append(btn('‹ 返回', () => show('list')));
    top.append(el('div', 'title', '窗口远控'), btn('刷新', () => {
      windows = null;
      renderList();
      send({ type: 'remoteList' });
    }));
  },
};

function renderList(): void {
  const box = el('div', 'limited');
  clear(dom.screens.remote).append(box);
  if (!windows) {
    box.append(el('div', 'empty', '加载中…'));
    return;
  }
  box.append(el('div', 'section', '选择要镜像的窗口（点击开始）'));
  if (!windows.length) box.append(el('div', 'empty', '没有可镜像的窗口'));
  for (const w of windows) {
    const sub = el('div', 'sub', w.process);
    if (w.minimized) sub.append(' · ', el('span', 'eng', '已最小化'));
    const row = append(el('div', 'row'), append(el('div', 'grow'), el('div', 'name', w.title || '(无标题)'), sub));
    if (w.minimized) row.style.opacity = '0.5';
    row.addEventListener('click', () => (w.minimized ? toast('窗口已最小化，请先在电脑上恢复它') : start(w)));
    box.append(row);
  }
}

on('remoteWindows', (msg) => {
  windows = Array.isArray(msg.windows) ? (msg.windows as Win[]) : [];
  if (S.view === 'remote') renderList();
});

// ---- mirroring

function start(w: Win): void {
  m.win = { hwnd: w.hwnd, title: w.title || '(无标题)' };
  m.gate.reset();
  mods.reset();
  Object.assign(m, { engine: '', codec: '', cap: 0, sent: 0, arrive: 0, desktopQuality: '', drawn: 0, fps: 0, fpsAt: Date.now(), avcc: null, startSent: false });
  closeDecoder();
  mode = 'direct';
  keyRow.hidden = true;
  gestures.clear();
  m.linkId = newLinkId();
  video.retries = 0;
  openVideo();
  m.startTimer = setTimeout(sendStartOnce, 800);
  if (m.ackTimer) clearInterval(m.ackTimer);
  m.ackTimer = setInterval(() => send({ type: 'remoteAck', fps: m.fps, seq: m.gate.accepted }), 1000);
  show('remotePlay');
}

function sendStart(): void {
  if (!m.win) return;
  send({ type: 'remoteStart', hwnd: m.win.hwnd, quality, link: m.linkId, h264: h264Possible });
}

function sendStartOnce(): void {
  if (m.startTimer) clearTimeout(m.startTimer);
  m.startTimer = null;
  if (m.startSent || !m.win) return;
  m.startSent = true;
  sendStart();
}

function stop(): void {
  if (m.win) send({ type: 'remoteStop' });
  m.win = null;
  arrow.hidden = overlay.hidden = true;
  if (m.ackTimer) clearInterval(m.ackTimer);
  if (m.startTimer) clearTimeout(m.startTimer);
  m.ackTimer = m.startTimer = null;
  closeDecoder();
  m.avcc = null;
  m.codec = '';
  m.gate.waitingKey = true;
  m.gate.lastSend = 0;
  closeVideo();
  video.retries = 0;
}

// ---- video link

function closeVideo(): void {
  const ws = video.ws;
  video.ws = null;
  video.confirmed = false;
  if (video.ping) clearInterval(video.ping);
  video.ping = null;
  try {
    ws?.close();
  } catch {
    /* closed */
  }
}

function openVideo(): void {
  closeVideo();
  video.reported = false;
  const conn = link.conn;
  let url = '';
  if (conn) url = isRelay(conn) ? relayBase(conn.addr) || `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/` : conn.addr;
  const failed = () => {
    if (video.reported) return;
    video.reported = true;
    sendStartOnce();
  };
  if (!conn || !url) return failed();
  let ws: SocketLike;
  try {
    ws = openSocket(url);
  } catch {
    return failed();
  }
  ws.binaryType = 'arraybuffer';
  video.ws = ws;
  const linkId = m.linkId;
  const hello = () => ws.send(JSON.stringify({ type: 'hello', token: conn.token, kind: 'video', link: linkId }));
  ws.onopen = () => {
    if (isRelay(conn)) ws.send(JSON.stringify({ type: 'register', role: 'guest-video', room: conn.room, token: conn.token }));
    else hello();
  };
  ws.onmessage = (ev) => {
    if (ws !== video.ws) return;
    if (ev.data instanceof ArrayBuffer) return frame(ev.data);
    let msg: Record<string, unknown>;
    try {
      msg = JSON.parse(String(ev.data));
    } catch {
      return;
    }
    if (msg.type === 'peer-online') hello();
    else if (msg.type === 'ok' && msg.what === 'hello') {
      const again = video.retries > 0 && m.startSent;
      video.confirmed = true;
      video.reported = true;
      if (video.ping) clearInterval(video.ping);
      video.ping = setInterval(() => ws.readyState === 1 && ws.send(JSON.stringify({ type: 'ping' })), 25000);
      if (again) sendStart();
      else sendStartOnce();
    }
  };
  ws.onerror = () => {};
  ws.onclose = () => {
    if (ws !== video.ws) return;
    video.ws = null;
    video.confirmed = false;
    if (video.ping) clearInterval(video.ping);
    video.ping = null;
    failed();
    if (m.win && m.linkId === linkId && video.retries < 5) {
      video.retries++;
      setTimeout(() => {
        if (m.win && m.linkId === linkId && !video.ws) openVideo();
      }, videoRetryDelay(video.retries));
    }
  };
}

// ---- control messages

on('remoteMeta', (msg) => {
  if (!m.win || msg.hwnd !== m.win.hwnd) return;
  if (typeof msg.title === 'string') m.win.title = msg.title || m.win.title;
  const caps = msg.caps as { videoChannel?: boolean } | undefined;
  if (!caps || caps.videoChannel !== true) closeVideo();
  renderPlayBar();
});
on('remoteCodec', (msg) => {
  m.codec = String(msg.codec ?? '');
  if (m.codec === 'h264' && typeof msg.avcc === 'string' && h264Possible) {
    try {
      m.avcc = base64ToBytes(msg.avcc);
    } catch {
      m.avcc = null;
    }
    m.gate.waitingKey = true;
    configure();
    send({ type: 'remoteNeedKey' });
  } else {
    m.avcc = null;
    closeDecoder();
    if (m.codec === 'jpeg') m.gate.waitingKey = false;
  }
  paintOverlay();
});
on('remoteEngine', (msg) => {
  m.engine = String(msg.engine ?? '');
  paintOverlay();
});
on('remoteStats', (msg) => {
  m.cap = Number(msg.cap) || 0;
  m.sent = Number(msg.sent) || 0;
  m.arrive = Number(msg.arrive) || 0;
  if (typeof msg.quality === 'string') m.desktopQuality = msg.quality;
  paintOverlay();
});
on('remoteError', (msg) => {
  const text = typeof msg.message === 'string' ? msg.message : '';
  if (text.includes('不在前台')) {
    toast(text);
    return;
  }
  alert('远控：' + (text || '失败'));
  if (S.view === 'remotePlay') show('remote');
});

// ---- frames and decoding

hooks.binary = frame;

function frame(buf: ArrayBuffer): void {
  if (!m.win) return;
  const f = parseFrame(buf);
  if (!f) return;
  if (f.kind === 'jpeg') return jpeg(f);
  if (!m.avcc) return;
  const r = m.gate.h264(f);
  if (r.needKey) send({ type: 'remoteNeedKey' });
  if (!r.accept) return;
  if (!configure()) return;
  sizeTo(f.width, f.height);
  try {
    m.decoder!.decode(new EncodedVideoChunk({ type: f.key ? 'key' : 'delta', timestamp: f.seq, data: f.data }));
    if (f.key) m.gate.waitingKey = false;
  } catch {
    m.gate.waitingKey = true;
  }
}

function jpeg(f: Frame): void {
  if (!m.gate.jpeg(f.seq)) return;
  const seq = f.seq;
  createImageBitmap(new Blob([f.data as BlobPart], { type: 'image/jpeg' })).then((bmp) => {
    if (m.win && m.gate.accepted === seq) {
      sizeTo(bmp.width, bmp.height);
      draw(bmp);
    }
    bmp.close();
  }, () => {});
}

function draw(img: CanvasImageSource): void {
  ctx?.drawImage(img, 0, 0, canvas.width, canvas.height);
  m.drawn++;
  const now = Date.now();
  if (now - m.fpsAt >= 1000) {
    m.fps = m.drawn;
    m.drawn = 0;
    m.fpsAt = now;
    paintOverlay();
  }
}

function configure(): boolean {
  if (m.decoder && m.decoder.state === 'configured') return true;
  if (!h264Possible || !m.avcc || m.avcc.length < 8) return false;
  try {
    if (!m.decoder) {
      m.decoder = new VideoDecoder({
        output: (vf) => {
          if (m.win && vf.timestamp >= m.gate.accepted) draw(vf);
          vf.close();
        },
        error: () => {
          closeDecoder();
          m.gate.waitingKey = true;
          send({ type: 'remoteNeedKey' });
        },
      });
    }
    m.decoder.configure({ codec: codecString(m.avcc), description: m.avcc, optimizeForLatency: true });
    return true;
  } catch {
    closeDecoder();
    m.avcc = null;
    h264Possible = false;
    m.codec = 'jpeg';
    if (m.win) send({ type: 'remoteStart', hwnd: m.win.hwnd, quality, link: m.linkId, h264: false });
    return false;
  }
}

function closeDecoder(): void {
  try {
    if (m.decoder && m.decoder.state !== 'closed') m.decoder.close();
  } catch {
    /* closed */
  }
  m.decoder = null;
}

// ---- view

function sizeTo(w: number, h: number): void {
  if (canvas.width === w && canvas.height === h) return;
  canvas.width = w;
  canvas.height = h;
  fitView();
}

function fitView(): void {
  const sw = stage.clientWidth || 1, sh = stage.clientHeight || 1;
  fit = Math.min(sw / (canvas.width || 1), sh / (canvas.height || 1));
  scale = fit;
  tx = (sw - canvas.width * scale) / 2;
  ty = (sh - canvas.height * scale) / 2;
  place();
}

function place(): void {
  canvas.style.transform = `translate(${tx}px, ${ty}px) scale(${scale})`;
  arrow.style.left = tx + pointer.x * scale + 'px';
  arrow.style.top = ty + pointer.y * scale + 'px';
  arrow.hidden = !(mode === 'pad' && m.win && S.view === 'remotePlay');
}

window.addEventListener('resize', () => {
  if (S.view === 'remotePlay' && Math.abs(scale - fit) < 1e-9) fitView();
});

function toFrame(cx: number, cy: number): [number, number] {
  const r = stage.getBoundingClientRect();
  return [(cx - r.left - tx) / scale, (cy - r.top - ty) / scale];
}

function sendInput(kind: string, x: number, y: number, extra: Record<string, unknown> = {}): void {
  send({ type: 'remoteInput', kind, x: Math.round(x), y: Math.round(y), fw: canvas.width, fh: canvas.height, mods: mods.mask, ...extra });
  mods.consume();
  paintMods();
}

function paintOverlay(): void {
  overlay.hidden = !(m.win && S.view === 'remotePlay');
  overlay.textContent = telemetryText({ engine: m.engine, codec: m.codec, quality, desktopQuality: m.desktopQuality, cap: m.cap, sent: m.sent, fps: m.fps });
}

// ---- gestures

const gestures = new Map<number, { x: number; y: number }>();
let g: {
  kind: 'pending' | 'pan' | 'pointer' | 'drag' | 'long' | 'pinch' | 'pan3';
  sx: number; sy: number; lx: number; ly: number; lt: number; first: boolean;
  timer: ReturnType<typeof setTimeout> | null; pts: [number, number][]; lastSend: number;
  d0: number; s0: number; mid0: [number, number]; vacc: number; moved: boolean; t0: number; midFirst: [number, number];
} | null = null;
let lastTap = 0;

const at = (cx: number, cy: number): [number, number] => (mode === 'pad' ? [pointer.x, pointer.y] : toFrame(cx, cy));
const two = () => [...gestures.values()].slice(0, 2);

stage.addEventListener('contextmenu', (ev) => ev.preventDefault());
stage.addEventListener('pointerdown', (ev) => {
  if (!m.win) return;
  stage.setPointerCapture?.(ev.pointerId);
  gestures.set(ev.pointerId, { x: ev.clientX, y: ev.clientY });
  const n = gestures.size;
  if (n === 1) {
    g = { kind: 'pending', sx: ev.clientX, sy: ev.clientY, lx: ev.clientX, ly: ev.clientY, lt: performance.now(), first: true, timer: null, pts: [], lastSend: 0, d0: 0, s0: scale, mid0: [0, 0], vacc: 0, moved: false, t0: performance.now(), midFirst: [0, 0] };
    const sx = ev.clientX, sy = ev.clientY;
    g.timer = setTimeout(() => {
      if (!g || g.kind !== 'pending') return;
      g.kind = 'long';
      const [x, y] = at(sx, sy);
      sendInput('rightTap', x, y);
      navigator.vibrate?.(20);
    }, 500);
  } else if (n === 2 && g) {
    if (g.timer) clearTimeout(g.timer);
    const [a, b] = two();
    const mid: [number, number] = [(a.x + b.x) / 2, (a.y + b.y) / 2];
    Object.assign(g, { kind: 'pinch', d0: Math.hypot(a.x - b.x, a.y - b.y) || 1, s0: scale, mid0: mid, midFirst: mid, vacc: 0, moved: false, t0: performance.now() });
  } else if (n === 3 && g) {
    const c = centre();
    Object.assign(g, { kind: 'pan3', lx: c[0], ly: c[1] });
  }
});

function centre(): [number, number] {
  const p = [...gestures.values()];
  return [p.reduce((s, q) => s + q.x, 0) / p.length, p.reduce((s, q) => s + q.y, 0) / p.length];
}

stage.addEventListener('pointermove', (ev) => {
  if (!g || !gestures.has(ev.pointerId)) return;
  gestures.set(ev.pointerId, { x: ev.clientX, y: ev.clientY });
  const now = performance.now();
  if (g.kind === 'pending' && Math.hypot(ev.clientX - g.sx, ev.clientY - g.sy) > 10) {
    if (g.timer) clearTimeout(g.timer);
    if (mode === 'pad') g.kind = 'pointer';
    else if (scale > fit * 1.05) g.kind = 'pan';
    else {
      g.kind = 'drag';
      const [x, y] = toFrame(g.sx, g.sy);
      sendInput('dragStart', x, y);
    }
  }
  const dx = ev.clientX - g.lx, dy = ev.clientY - g.ly;
  if (g.kind === 'pan') {
    tx += dx;
    ty += dy;
    place();
  } else if (g.kind === 'pointer') {
    const dt = g.first ? 16 : Math.max(1, now - g.lt);
    const speed = Math.hypot(dx, dy) / dt;
    const k = speed > 1.2 ? 2.2 : 1.4;
    pointer.x = Math.max(0, Math.min(canvas.width, pointer.x + (dx / scale) * k));
    pointer.y = Math.max(0, Math.min(canvas.height, pointer.y + (dy / scale) * k));
    place();
    if (now - g.lastSend >= 50) {
      g.lastSend = now;
      sendInput('hover', pointer.x, pointer.y);
    }
  } else if (g.kind === 'drag') {
    const samples = (ev.getCoalescedEvents?.() ?? []).length ? ev.getCoalescedEvents() : [ev];
    for (const s of samples) {
      const [x, y] = toFrame(s.clientX, s.clientY);
      g.pts.push([Math.round(x), Math.round(y)]);
    }
    if (now - g.lastSend >= 30 && g.pts.length) {
      g.lastSend = now;
      const [x, y] = g.pts[g.pts.length - 1];
      sendInput('dragMove', x, y, { pts: g.pts });
      g.pts = [];
    }
  } else if (g.kind === 'pinch' && gestures.size >= 2) {
    const [a, b] = two();
    const d = Math.hypot(a.x - b.x, a.y - b.y);
    const mid: [number, number] = [(a.x + b.x) / 2, (a.y + b.y) / 2];
    const next = Math.max(fit * 0.5, Math.min(4, (g.s0 * d) / g.d0));
    if (Math.abs(next / g.s0 - 1) > 0.02) g.moved = true;
    const [fx, fy] = toFrame(mid[0], mid[1]);
    scale = next;
    const r = stage.getBoundingClientRect();
    tx = mid[0] - r.left - fx * scale;
    ty = mid[1] - r.top - fy * scale;
    place();
    g.vacc += mid[1] - g.mid0[1];
    g.mid0 = mid;
    if (Math.abs(g.vacc) > 30) g.moved = true;
    while (Math.abs(g.vacc) >= 40) {
      const down = g.vacc > 0;
      g.vacc += down ? -40 : 40;
      const [x, y] = toFrame(mid[0], mid[1]);
      sendInput('scroll', x, y, { dy: down ? 60 : -60 });
    }
  } else if (g.kind === 'pan3') {
    const c = centre();
    tx += c[0] - g.lx;
    ty += c[1] - g.ly;
    place();
    g.lx = c[0];
    g.ly = c[1];
    return;
  }
  g.lx = ev.clientX;
  g.ly = ev.clientY;
  g.lt = now;
  g.first = false;
});

function lift(ev: PointerEvent): void {
  if (!gestures.has(ev.pointerId)) return;
  gestures.delete(ev.pointerId);
  if (!g) return;
  const left = gestures.size;
  if (g.kind === 'pan3') {
    if (left < 3) g.kind = left === 0 ? g.kind : 'pan';
    if (left === 0) g = null;
    return;
  }
  if (g.kind === 'pinch') {
    if (left < 2) {
      if (!g.moved && performance.now() - g.t0 < 300) {
        const [x, y] = mode === 'pad' ? [pointer.x, pointer.y] : toFrame(g.midFirst[0], g.midFirst[1]);
        sendInput('rightTap', x, y);
      }
      g.kind = 'long'; // the remaining finger does nothing more
    }
    if (left === 0) g = null;
    return;
  }
  if (left > 0) return;
  if (g.timer) clearTimeout(g.timer);
  if (g.kind === 'drag') {
    const [x, y] = toFrame(ev.clientX, ev.clientY);
    sendInput('dragEnd', x, y);
  } else if (g.kind === 'pending') {
    const now = performance.now();
    const [x, y] = at(ev.clientX, ev.clientY);
    sendInput(now - lastTap < 300 ? 'doubleTap' : 'tap', x, y);
    lastTap = now;
  }
  g = null;
}
stage.addEventListener('pointerup', lift);
stage.addEventListener('pointercancel', lift);

// ---- buttons

function paintMods(): void {
  for (const [bit, b] of Object.entries(modButtons)) b.classList.toggle('on', (mods.mask & Number(bit)) !== 0);
}

function key(k: string): void {
  send({ type: 'remoteKey', kind: 'key', key: k, mods: mods.mask });
  mods.consume();
  paintMods();
}

function sendText(): void {
  const text = textField.value;
  if (!text) return;
  send({ type: 'remoteKey', kind: 'text', text, mods: mods.mask });
  mods.consume();
  paintMods();
  textField.value = '';
  textField.focus();
}

textField.addEventListener('keydown', (ev) => {
  ev.stopPropagation();
  if (ev.key === 'Enter' && !ev.isComposing) {
    ev.preventDefault();
    sendText();
  }
});
keyRow.append(textField, btn('发送', sendText, 'primary'));
for (const [label, k] of [['⌫', 'backspace'], ['⏎', 'enter'], ['←', 'left'], ['↑', 'up'], ['↓', 'down'], ['→', 'right'], ['Del', 'delete']]) {
  keyRow.append(btn(label, () => key(k)));
}
const padBtn = btn('触控板', () => {
  mode = mode === 'pad' ? 'direct' : 'pad';
  padBtn.classList.toggle('on', mode === 'pad');
  if (mode === 'pad') {
    pointer.x = canvas.width / 2;
    pointer.y = canvas.height / 2;
  }
  place();
});
buttons.append(padBtn, btn('键盘', () => {
  keyRow.hidden = !keyRow.hidden;
  if (!keyRow.hidden) textField.focus();
}), btn('Esc', () => key('esc')), btn('Tab', () => key('tab')));
for (const [label, bit] of [['Ctrl', MOD_CTRL], ['Shift', MOD_SHIFT], ['Alt', MOD_ALT]] as [string, number][]) {
  const b = btn(label, () => {
    mods.tap(bit, performance.now());
    paintMods();
  });
  modButtons[bit] = b;
  buttons.append(b);
}
buttons.append(btn('适配', fitView));

// ---- the play screen

function renderPlayBar(): void {
  if (S.view === 'remotePlay') {
    const top = clear(dom.topbar);
    screens.remotePlay!.bar(top);
  }
}

screens.remotePlay = {
  render() {
    paintOverlay();
    padBtn.classList.toggle('on', mode === 'pad');
    paintMods();
    requestAnimationFrame(() => {
      if (canvas.width) fitView();
    });
  },
  bar(top) {
    top.append(btn(S.wide ? '停止' : '‹', () => show('remote')), el('div', 'title', m.win?.title || '远控'),
      btn('画质·' + qualityLabel(quality), () => {
        quality = nextQuality(quality);
        if (m.win) sendStart();
        renderPlayBar();
        paintOverlay();
      }));
  },
  leave: stop,
};
