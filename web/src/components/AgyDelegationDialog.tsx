// Turns an approved coding task into a delegation draft for an agy session.
import { useState } from 'react';
import { prepareAgyDelegation } from '../api/commands';
import { Dialog } from '../ui/Dialog';

interface Props {
  tab: { id: string; projectPath: string; worktreePath?: string | null };
  open: boolean;
  canReturn: boolean;
  onClose: () => void;
  onDraft: (draft: unknown) => void;
  embedded?: boolean;
}

export function AgyDelegationDialog({ tab, open, canReturn, onClose, onDraft, embedded }: Props) {
  const [task, setTask] = useState('');
  const [acceptance, setAcceptance] = useState('');
  const [confirmed, setConfirmed] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  if (!open) return null;
  const folder = tab.worktreePath || tab.projectPath;
  const edit = (set: (v: string) => void) => (e: { target: { value: string } }) => {
    set(e.target.value);
    setConfirmed(false);
  };
  const submit = async () => {
    setBusy(true);
    setError('');
    try {
      const draft = await prepareAgyDelegation(tab.id, { projectPath: tab.projectPath, sourcePath: folder, task, acceptance });
      onDraft(draft);
      setTask('');
      setAcceptance('');
      setConfirmed(false);
    } catch (e) {
      setError(String(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog title="/coding 阶段 6 委派" width={650} onClose={onClose} inline={embedded}>
      <div data-testid="agy-delegation">
        <p>实现者 · agy。草稿由你核对和发送，原会话按 /coding 安排 agy 隔离实现。</p>
        <p className="muted">{folder}</p>
        <label>
          已批准的任务书（含允许修改的路径）
          <textarea value={task} onChange={edit(setTask)} />
        </label>
        <label>
          验收口径（命令与预期结果）
          <textarea value={acceptance} onChange={edit(setAcceptance)} />
        </label>
        <label>
          <input type="checkbox" checked={confirmed} disabled={!task.trim() || !acceptance.trim()} onChange={(e) => setConfirmed(e.target.checked)} />
          确认阶段 5 已批准，并授权 agy 实现
        </label>
        {busy && <p>正在准备 agy 草稿…</p>}
        {!canReturn && <p>请先恢复原会话，再填入草稿。</p>}
        {error && <p className="error">{error}</p>}
        <button type="button" className="btn primary" disabled={!confirmed || !task.trim() || !acceptance.trim() || !canReturn || busy} onClick={submit}>
          填入 agy 委派草稿
        </button>
      </div>
    </Dialog>
  );
}
