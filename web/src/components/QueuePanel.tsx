// A tab's send queue: its entries in order, adding, removing, clearing, and
// sending the first entry at once.
import { useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import type { ShellModel } from '../model/model';
import { formatShortcut, matchShortcut } from '../model/shortcuts';
import { isRegular } from '../model/tabs';
import { Dialog } from '../ui/Dialog';
import { platformName } from '../ui/common';
import { DEFAULT_QUEUE_SHORTCUT } from './DraftEditor';

/** HH:mm for today, else month-day without leading zeros and HH:mm. */
export function queueTime(ms: number, now: Date = new Date()): string {
  const d = new Date(ms);
  const hm = `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
  const today = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  return today ? hm : `${d.getMonth() + 1}-${d.getDate()} ${hm}`;
}

export interface QueuePanelProps {
  model: ShellModel;
  tabId: string;
  onClose: () => void;
  platform?: string;
}

export function QueuePanel({ model, tabId, onClose, platform = platformName() }: QueuePanelProps) {
  const [text, setText] = useState('');
  const tab = model.tab(tabId);
  if (!tab) return null;
  const items = model.queue.queue(tabId);
  const queueKey = model.config?.settings.queueShortcut || DEFAULT_QUEUE_SHORTCUT;
  const chord = formatShortcut(queueKey, platform, DEFAULT_QUEUE_SHORTCUT);
  const add = () => {
    const t = text.trim();
    if (!t) return;
    model.queue.append(tabId, { text: t });
    setText('');
  };
  const sendFirst = () => {
    const first = items[0];
    if (!first || (isRegular(tab) && model.queue.isSendPaused(tab)) || !model.queue.canAutoSend(tab)) return;
    const r = model.queue.sendNow(tabId, first.text, first);
    if (r) void r.then((t) => t && model.showNotice(t));
  };
  const onKey = (e: ReactKeyboardEvent<HTMLTextAreaElement>) => {
    if (e.nativeEvent.isComposing || e.nativeEvent.keyCode === 229) return;
    if (matchShortcut(e.nativeEvent, queueKey)) {
      e.preventDefault();
      add();
    }
  };

  return (
    <Dialog
      title={`待发队列 · ${tab.title}`}
      width={560}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="btn ghost" disabled={items.length === 0} title="清空当前会话全部待发队列" onClick={() => model.queue.clear(tabId)}>
            清空
          </button>
          <span className="pg-spacer" />
          <button type="button" className="btn" disabled={items.length === 0} title="不等回合结束与定时，立即向终端发送队列第一条" onClick={sendFirst}>
            立即发首条
          </button>
          <button type="button" className="btn" onClick={onClose}>
            关闭
          </button>
        </>
      }
    >
      <div className="queue-panel" data-testid="queue-panel">
        {items.length === 0 ? (
          <p className="pg-empty">队列为空。可预先排入多条后续指令，当前回合空闲后将按序自动发出。</p>
        ) : (
          <ol className="queue-items">
            {items.map((item, i) => (
              <li key={`${i}:${item.text}`} className="queue-item">
                <span className="pg-note">{i + 1}</span>
                <span className="queue-text" title={item.text}>
                  {item.text}
                </span>
                {item.sendAt != null && <span className="pg-badge">{queueTime(item.sendAt)}</span>}
                <button type="button" className="btn ghost small" onClick={() => model.queue.removeAt(tabId, i)}>
                  移除
                </button>
              </li>
            ))}
          </ol>
        )}
        <textarea
          className="draft-text"
          rows={3}
          value={text}
          placeholder={`输入待排队的提示词，当前回合结束后自动发送（${chord} 入队）`}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={onKey}
        />
        <div className="pg-toolbar">
          <span className="pg-spacer" />
          <button type="button" className="btn primary small" disabled={!text.trim()} onClick={add}>
            加入队列
          </button>
        </div>
      </div>
    </Dialog>
  );
}
