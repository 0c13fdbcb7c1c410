// "待处理": the tabs that wait for the user and the background items, each
// leading to where it is handled; a tool's question is answered in place.
import { useEffect, useState } from 'react';
import type { BackgroundItem } from '../model/inbox';
import type { SessionTab } from '../model/tabs';
import { Dialog } from '../ui/Dialog';
import { DecisionMenu, type DecisionMenuProps } from './DecisionMenu';

/** A waited or elapsed time as the dialog shows it. */
export function waitText(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  if (s < 60) return `${s} 秒`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m} 分钟`;
  return `${Math.floor(m / 60)} 小时 ${m % 60} 分`;
}

/** Waiting tabs, the longest waiting first, then exited ones, the most recent first. */
export function pendingOrder(tabs: SessionTab[]): SessionTab[] {
  const waiting = tabs.filter((t) => t.status === 'attention').sort((a, b) => a.statusSince - b.statusSince);
  const exited = tabs.filter((t) => t.status !== 'attention').sort((a, b) => b.statusSince - a.statusSince);
  return [...waiting, ...exited];
}

const WAIT_LABELS: Record<string, string> = { permission: '等待审批', question: '等待回答' };

export interface PendingDialogProps {
  tabs: SessionTab[];
  items: BackgroundItem[];
  error: string;
  projectName: (path: string) => string;
  onOpen: (item: BackgroundItem) => void;
  onJump: (tab: SessionTab) => void;
  /** What `DecisionAnswer` needs of the shell to check the screen and send. */
  decisionDeps: (tab: SessionTab) => DecisionMenuProps['deps'];
  onClose: () => void;
  now?: () => number;
}

export function PendingDialog({ tabs, items, error, projectName, onOpen, onJump, decisionDeps, onClose, now = Date.now }: PendingDialogProps) {
  const [at, setAt] = useState(now);
  useEffect(() => {
    const timer = setInterval(() => setAt(now()), 1000);
    return () => clearInterval(timer);
  }, [now]);
  const ordered = pendingOrder(tabs);
  const sortedItems = [...items.filter((i) => !i.result), ...items.filter((i) => i.result)];
  return (
    <Dialog
      title={`待处理（${tabs.length + items.length}）`}
      width={560}
      onClose={onClose}
      footer={
        <button type="button" className="btn" onClick={onClose}>
          关闭
        </button>
      }
    >
      <div className="pending-dialog" data-testid="pending-dialog">
        {error ? <p className="pg-error">{error}</p> : ordered.length + items.length === 0 && <p className="pg-empty">没有待处理事项</p>}
        {ordered.map((t) => {
          const since = waitText(at - t.statusSince);
          const line =
            t.status === 'attention' ? `${WAIT_LABELS[t.waitingKind] ?? '等待处理'} · 已等待 ${since}` : `终端异常退出（退出码 ${t.exitCode}）· ${since}前`;
          const decision = t.status === 'attention' && t.waitingKind === 'question' ? t.decision : null;
          return (
            <div key={t.id} className="pending-row card" data-testid="pending-tab">
              <div className="row">
                <strong>{t.title}</strong>
                <span className="badge">{projectName(t.projectPath)}</span>
                {t.worktreeBranch && <span className="badge">{t.worktreeBranch}</span>}
              </div>
              <p className="pg-note">{line}</p>
              {decision ? <DecisionMenu key={decision.id} tab={t} decision={decision} deps={decisionDeps(t)} /> : t.lastNotice && <p>{t.lastNotice}</p>}
              <button type="button" className="btn small" onClick={() => onJump(t)}>
                前往
              </button>
            </div>
          );
        })}
        {sortedItems.map((i) => (
          <div key={i.key} className="pending-row card" data-testid="pending-item">
            <strong>{i.title.split('\n')[0]}</strong>
            <p className="pg-note">{`${projectName(i.project)} · ${i.label}${i.worktree ? ` · ${i.worktree}` : ''}`}</p>
            <button type="button" className="btn small" onClick={() => onOpen(i)}>
              {i.result ? '查看结果' : '前往处理'}
            </button>
          </div>
        ))}
      </div>
    </Dialog>
  );
}
