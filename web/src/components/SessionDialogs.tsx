// Dialogs of the session menu: the prompt optimiser, renaming a tab's
// session, and the continuation of a session in an SSH environment.
import { useEffect, useState } from 'react';
import { listModels, optimizePrompt, renameSession, updateSettings } from '../api/commands';
import { errorText } from '../api/errors';
import type { ModelChoice } from '../api/types';
import type { ShellModel } from '../model/model';
import type { SessionTab } from '../model/tabs';
import { readContinuation, writeContinuation } from '../storage/local';
import { terminalSelection, terminalTail } from '../terminal/registry';
import { Dialog, isConfirmingEnter } from '../ui/Dialog';
import { RenameDialog } from './SessionHistoryPage';

export interface TabDialogProps {
  model: ShellModel;
  tab: SessionTab;
  onClose: () => void;
}

export function RenameTabDialog({ model, tab, onClose }: TabDialogProps) {
  return (
    <RenameDialog
      title={tab.title}
      onCancel={onClose}
      onSave={async (title) => {
        model.setConfig(await renameSession(tab.sessionId, title));
        onClose();
      }}
    />
  );
}

export function PromptOptimizerDialog({ model, tab, onClose }: TabDialogProps) {
  const configured = model.config?.settings.promptOptimizerModel ?? '';
  const [models, setModels] = useState<ModelChoice[]>([]);
  const [raw, setRaw] = useState('');
  const [withContext, setWithContext] = useState(true);
  const [optModel, setOptModel] = useState(configured);
  const [result, setResult] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [adjusting, setAdjusting] = useState(false);
  const [feedback, setFeedback] = useState('');
  const [error, setError] = useState('');

  useEffect(() => {
    listModels().then(setModels, () => setModels([]));
  }, []);

  const run = async (fb: string, previous: string) => {
    setBusy(true);
    setError('');
    try {
      const text = await optimizePrompt({ raw, context: withContext ? terminalTail(tab.id, 30) : '', feedback: fb, previous, model: optModel.trim() });
      setResult(text);
      const trimmed = optModel.trim();
      if (trimmed !== configured && model.config) model.setConfig(await updateSettings({ ...model.config.settings, promptOptimizerModel: trimmed }));
      return true;
    } catch (err) {
      setError(errorText(err));
      return false;
    } finally {
      setBusy(false);
    }
  };

  const fill = () => {
    if (result === null) return;
    model.drafts = { ...model.drafts, [tab.id]: result.trim() };
    model.openDraftEditor(tab.id);
    onClose();
  };
  const sendNow = () => {
    if (result === null) return;
    const text = result.trim();
    if (model.queue.queue(tab.id).length > 0 || model.queue.inFlight.has(tab.id)) model.queue.append(tab.id, { text });
    else {
      const r = model.queue.sendNow(tab.id, text);
      if (r) void r.then((t) => t && model.showNotice(t));
    }
    onClose();
  };

  return (
    <Dialog
      title="提示词优化"
      width={640}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="btn" disabled={busy || !raw.trim()} onClick={() => void run('', '')}>
            {busy && !adjusting ? '正在通过 agy 优化…' : '优化'}
          </button>
          {result !== null && (
            <>
              <button type="button" className="btn" onClick={() => setAdjusting((v) => !v)}>
                {adjusting ? '收起反馈' : '重新优化'}
              </button>
              <button type="button" className="btn" onClick={fill}>
                填入终端
              </button>
              <button type="button" className="btn primary" onClick={sendNow}>
                直接发送
              </button>
            </>
          )}
        </>
      }
    >
      {error && <p className="pg-error">{error}</p>}
      <label className="pg-field">
        原始想法
        <textarea className="input" rows={4} placeholder="随手描述需求，例如：检查当前模块边界条件并补齐单元测试" value={raw} onChange={(e) => setRaw(e.target.value)} />
      </label>
      <label>
        <input type="checkbox" checked={withContext} onChange={(e) => setWithContext(e.target.checked)} />
        附带当前对话上下文（读取终端尾部内容一并传入 agy 无头调用）
      </label>
      <label className="pg-field">
        优化用模型
        <input
          className="input"
          list="optimizer-models"
          placeholder={`留空 = 使用默认模型${tab.model ? `（当前会话：${tab.model}）` : ''}`}
          value={optModel}
          onChange={(e) => setOptModel(e.target.value)}
        />
        <datalist id="optimizer-models">
          {models.map((m) => (
            <option key={m.id} value={m.id}>
              {m.displayName}
            </option>
          ))}
        </datalist>
      </label>
      {result !== null && (
        <label className="pg-field">
          优化稿（可再编辑）
          <textarea className="input" rows={8} value={result} onChange={(e) => setResult(e.target.value)} />
        </label>
      )}
      {adjusting && (
        <div className="pg-toolbar">
          <input
            className="input"
            placeholder="反馈意见，例如：更精炼一些；补充验收条件"
            value={feedback}
            onChange={(e) => setFeedback(e.target.value)}
            onKeyDown={(e) => {
              if (isConfirmingEnter(e.nativeEvent)) {
                e.preventDefault();
                void adjust();
              }
            }}
          />
          <button type="button" className="btn small" disabled={busy} onClick={() => void adjust()}>
            {busy ? '调整中…' : '按反馈调整'}
          </button>
        </div>
      )}
    </Dialog>
  );

  async function adjust() {
    if (busy || result === null) return;
    if (await run(feedback, result)) {
      setFeedback('');
      setAdjusting(false);
    }
  }
}

/** The draft a continuation starts with: the terminal's selection, else the hand-over outline. */
export const continuationDraft = (selection: string, title: string) => selection || `接续任务：${title}\n\n已完成：\n待继续：`;

export function ContinuationDialog({ model, tab, onClose }: TabDialogProps) {
  const stored = readContinuation(tab.projectPath);
  const [account, setAccount] = useState(stored.account ?? '');
  const [host, setHost] = useState(stored.host ?? '');
  const [directory, setDirectory] = useState(stored.directory ?? '');
  const [draft, setDraft] = useState(() => continuationDraft(terminalSelection(tab.id), tab.title));
  const [error, setError] = useState('');

  const open = () => {
    const source = model.tab(tab.id);
    const free = source && (source.status === 'idle' || source.status === 'exited') && model.queue.queue(source.id).length === 0 && !model.queue.inFlight.has(source.id);
    if (!source || !free) {
      setError('请等原会话和发送队列结束后再接续。');
      return;
    }
    const target = { host: host.trim(), directory: directory.trim(), account: account.trim() };
    if (!writeContinuation(tab.projectPath, target)) {
      setError('无法保存 B 的配置，请检查本地存储。');
      return;
    }
    model.openTab({
      project: source.projectPath,
      autoTitle: `接续 · ${target.account} · ${source.title}`,
      args: [],
      worktreePath: source.worktreePath,
      worktreeBranch: source.worktreeBranch,
      continuation: { ...target, source: { id: source.id, sessionId: source.sessionId, projectPath: source.projectPath, title: source.title }, draft },
    });
    onClose();
  };

  return (
    <Dialog
      title="SSH 环境接续"
      width={580}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="btn" onClick={onClose}>
            取消
          </button>
          <button type="button" className="btn primary" disabled={!host.trim() || !directory.trim() || !draft.trim()} onClick={open}>
            打开 B 接续终端
          </button>
        </>
      }
    >
      <p className="pg-note">请先在 B 环境用 agy 完成登录，并在系统终端确认 SSH 可连接。打开接续终端后，核对 agy 显示的登录账号，再复制并发送交接草稿。</p>
      <label className="pg-field">
        B 的 Google 登录邮箱
        <input className="input" type="email" required value={account} onChange={(e) => setAccount(e.target.value)} />
      </label>
      <label className="pg-field">
        SSH 主机别名或 user@host
        <input className="input" required value={host} onChange={(e) => setHost(e.target.value)} />
      </label>
      <label className="pg-field">
        B 的项目绝对目录
        <input className="input" required value={directory} onChange={(e) => setDirectory(e.target.value)} />
      </label>
      <label className="pg-field">
        交接草稿
        <textarea className="input" rows={6} required value={draft} onChange={(e) => setDraft(e.target.value)} />
      </label>
      {error && <p className="pg-error">{error}</p>}
    </Dialog>
  );
}
