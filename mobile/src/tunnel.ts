// The tunnel screen: the master switch and the port mappings.
import { tunnelPort, tunnelPrefix } from './logic';
import { el, btn, append, clear, toast, execCopy } from './dom';
import { S, dom, on, send, show, screens, openModal, closeModal, cardHead } from './shell';

interface TunnelEntry { id: string; subdomain: string; localPort: number; enabled: boolean; conflict: boolean; active: boolean; url: string }
interface TunnelState { enabled: boolean; relayEnabled: boolean; online: boolean; baseDomain: string; entries: TunnelEntry[] }

let state: TunnelState | null = null;

export function open(): void {
  state = null;
  show('tunnel');
  send({ type: 'tunnelList' });
}

screens.tunnel = {
  render,
  bar(top) {
    if (!S.wide) top.append(btn('‹ 返回', () => show('list')));
    top.append(el('div', 'title', '隧道管理'), btn('刷新', () => send({ type: 'tunnelList' })));
  },
};

function badge(text: string, color: string): HTMLElement {
  const b = el('span', 'badge status', text);
  b.style.color = color;
  b.style.borderColor = color;
  return b;
}

function toggle(on: boolean, fn: () => void): HTMLElement {
  const b = btn(on ? '开' : '关', fn, on ? 'on' : '');
  b.setAttribute('role', 'switch');
  b.setAttribute('aria-checked', String(on));
  return b;
}

function render(): void {
  const box = el('div', 'limited tunnel');
  clear(dom.screens.tunnel).append(box);
  if (!state) {
    box.append(el('div', 'empty', '加载中…'));
    return;
  }
  if (!state.relayEnabled) {
    box.append(el('div', 'empty', '隧道需先在电脑端「设置」里开启公网中继。'));
    return;
  }
  const s = state;
  box.append(append(el('div', 'row'),
    append(el('div', 'grow'), el('div', 'name', '整体隧道开关'), el('div', 'sub', '中继：' + (s.online ? '已拨通' : '未连接'))),
    toggle(s.enabled, () => send({ type: 'tunnelSetMaster', enabled: !s.enabled }))));
  box.append(el('div', 'section', '映射（前缀 → 本地端口，桌面在线且开启时才可访问）'));
  if (!s.entries.length) box.append(el('div', 'empty', '还没有映射，点下方「新增映射」创建。'));
  for (const e of s.entries) {
    const status = !e.enabled ? badge('已停用', '#888') : e.conflict ? badge('前缀冲突', '#f99') : e.active ? badge('活跃', '#9f9') : badge('离线', '#888');
    const url = el('div', 'sub', e.url);
    url.style.userSelect = 'text';
    const card = el('div', 'form');
    card.append(append(el('div', 'seg'), el('span', 'mono grow', e.subdomain), el('span', 'badge', ':' + e.localPort), status,
      toggle(e.enabled, () => send({ type: 'tunnelToggle', id: e.id, enabled: !e.enabled }))),
      url,
      append(el('div', 'seg'),
        btn('复制', () => void copy(e.url)),
        btn('编辑', () => form(e)),
        btn('删除', () => {
          if (confirm('删除映射 ' + e.subdomain + '？')) send({ type: 'tunnelRemove', id: e.id });
        })));
    box.append(card);
  }
  box.append(btn('＋ 新增映射', () => form(null), 'primary'));
}

async function copy(text: string): Promise<void> {
  if (execCopy(text)) {
    toast('已复制');
    return;
  }
  try {
    if (!navigator.clipboard) throw new Error('no clipboard');
    await navigator.clipboard.writeText(text);
    toast('已复制');
  } catch {
    toast(text);
  }
}

function form(entry: TunnelEntry | null): void {
  const card = openModal('tunnel-form');
  cardHead(card, entry ? '编辑映射' : '新增映射');
  const prefix = el('input');
  prefix.placeholder = '子域名前缀，如 demo';
  prefix.value = entry?.subdomain ?? '';
  const port = el('input');
  port.placeholder = '本地端口，如 5173';
  port.inputMode = 'numeric';
  port.value = entry ? String(entry.localPort) : '';
  const hint = el('div', 'sub');
  const paint = () => {
    hint.textContent = '公网地址：https://' + (prefix.value.trim().toLowerCase() || '前缀') + '.' + (state?.baseDomain || '你的域名') + '/';
  };
  prefix.addEventListener('input', paint);
  paint();
  card.append(prefix, port, hint, append(el('div', 'seg'),
    btn('保存', () => {
      const sub = tunnelPrefix(prefix.value);
      if (!sub) {
        alert('前缀只能含小写字母/数字/连字符，首尾为字母或数字');
        return;
      }
      const p = tunnelPort(port.value);
      if (p == null) {
        alert('本地端口需为 1-65535');
        return;
      }
      if (entry) send({ type: 'tunnelUpdate', id: entry.id, subdomain: sub, localPort: p });
      else send({ type: 'tunnelAdd', subdomain: sub, localPort: p });
      closeModal();
    }, 'primary'),
    btn('取消', () => closeModal())));
}

on('tunnelStatus', (msg) => {
  state = {
    enabled: msg.enabled === true,
    relayEnabled: msg.relayEnabled === true,
    online: msg.online === true,
    baseDomain: typeof msg.baseDomain === 'string' ? msg.baseDomain : '',
    entries: Array.isArray(msg.entries) ? (msg.entries as TunnelEntry[]) : [],
  };
  if (S.view === 'tunnel') render();
});
on('tunnelError', (msg) => alert('隧道操作失败：' + String(msg.message ?? '')));
