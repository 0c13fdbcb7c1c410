// A tab's send queue: its entries in order, adding (now or at a set time),
// removing, unscheduling, clearing, and sending the first entry at once.
// The same body serves the dialog and the session drawer's queue page.
import { useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import type { ShellModel } from '../model/model';
import { localInputValue } from '../model/records';
import { formatShortcut, matchShortcut } from '../model/shortcuts';
import { isRegular } from '../model/tabs';
import { Dialog, isComposingKey } from '../ui/Dialog';
import { platformName } from '../ui/common';
import { DEFAULT_QUEUE_SHORTCUT } from './DraftEditor';

/** HH:mm for today, else month-day without leading zeros and HH:mm. */
export function queueTime(ms: number, now: Date = new Date()): string {
  const d = new Date(ms);
  const hm = `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
  const today = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  return today ? hm : `${d.getMonth() + 1}-${d.getDate()} ${hm}`;
}

/** Sends the first entry now when the tab can take it. */
export function sendFirst(model: ShellModel, tabId: string): void {
  const tab = model.tab(tabId);
  const first = model.queue.queue(tabId)[0];
  if (!tab || !first || (isRegular(tab) && model.queue.isSendPaused(tab)) || !model.queue.canAutoSend(tab)) return;
  const r = model.queue.sendNow(tabId, first.text, first);
  if (r) void r.then((t) => t && model.showNotice(t));
}

export interface QueueListProps {
  model: ShellModel;
  tabId: string;
  platform?: string;
}

export function QueueList({ model, tabId, platform = platformName() }: QueueListProps) {
  const [text, setText] = useState('');
  const [timing, setTiming] = useState(false);
  const [at, setAt] = useState('');
  const items = model.queue.queue(tabId);
  const queueKey = model.config?.settings.queueShortcut || DEFAULT_QUEUE_SHORTCUT;
  const chord = formatShortcut(queueKey, platform, DEFAULT_QUEUE_SHORTCUT);
  const sendAt = at ? new Date(at).getTime() : NaN;
  const add = () => {
    const t = text.trim();
    if (!t) return;
    model.queue.append(tabId, Number.isFinite(sendAt) ? { text: t, sendAt } : { text: t });
    setText('');
    setAt('');
    setTiming(false);
  };
  const onKey = (e: ReactKeyboardEvent<HTMLTextAreaElement>) => {
    if (isComposingKey(e.nativeEvent)) return;
    if (matchShortcut(e.nativeEvent, queueKey)) {
      e.preventDefault();
      add();
    }
  };
  return (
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
              {item.sendAt != null && (
                <button
                  type="button"
                  className="pg-badge"
                  title={`定时 ${queueTime(item.sendAt)} 发送；点击取消定时`}
                  onClick={() => model.queue.unschedule(tabId, i)}
                >
                  {queueTime(item.sendAt)}
                </button>
              )}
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
      {timing && (
        <div className="pg-toolbar">
          <input className="input small" type="datetime-local" aria-label="定时发送时间" value={at} onChange={(e) => setAt(e.target.value)} />
          {[
            ['10分钟后', 10],
            ['30分钟后', 30],
            ['1小时后', 60],
          ].map(([label, minutes]) => (
            <button key={label} type="button" className="btn ghost small" onClick={() => setAt(localInputValue(Date.now() + Number(minutes) * 60000))}>
              {label}
            </button>
          ))}
          <button type="button" className="btn ghost small" onClick={() => setAt('')}>
            清除
          </button>
        </div>
      )}
      <div className="pg-toolbar">
        <button
          type="button"
          className={timing || at ? 'btn ghost small on' : 'btn ghost small'}
          title="定时发送：设定到点时刻，会话空闲且时间到达后发出"
          aria-label="定时发送"
          onClick={() => setTiming((v) => !v)}
        >
          ⏰
        </button>
        <span className="pg-spacer" />
        <button type="button" className="btn small" disabled={items.length === 0} title="不等回合结束与定时，立即向终端发送队列第一条" onClick={() => sendFirst(model, tabId)}>
          立即发首条
        </button>
        <button type="button" className="btn primary small" disabled={!text.trim()} onClick={add}>
          {Number.isFinite(sendAt) ? '定时加入' : '加入队列'}
        </button>
      </div>
    </div>
  );
}

export interface QueuePanelProps {
  model: ShellModel;
  tabId: string;
  onClose: () => void;
  platform?: string;
}

export function QueuePanel({ model, tabId, onClose, platform = platformName() }: QueuePanelProps) {
  const tab = model.tab(tabId);
  if (!tab) return null;
  const items = model.queue.queue(tabId);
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
          <button type="button" className="btn" onClick={onClose}>
            关闭
          </button>
        </>
      }
    >
      <QueueList model={model} tabId={tabId} platform={platform} />
    </Dialog>
  );
}
