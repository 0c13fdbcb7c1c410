// The dialog that keeps the user's feedback on a session's latest round as
// a card of the project's review inbox.
import { useState } from 'react';
import { previewSession, reviewFeedback } from '../../api/commands';
import { errorText } from '../../api/errors';
import type { SessionFeedbackEntryProps } from '../../components/pageProps';
import { Dialog } from '../../ui/Dialog';
import { ErrorLine, useMounted } from '../../ui/common';
import { FEEDBACK_LIMIT, head, latestRound, NO_USER_ROUND } from './reviews';
import './inbox.css';

export interface SessionFeedbackProps {
  projectPath: string;
  sessionId: string;
  onClose: () => void;
  onSaved: () => void;
}

export function SessionFeedback({ projectPath, sessionId, onClose, onSaved }: SessionFeedbackProps) {
  const mounted = useMounted();
  const [text, setText] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  const step = async (work: () => Promise<void>) => {
    setBusy(true);
    setError('');
    try {
      await work();
    } catch (err) {
      if (mounted.current) setError(errorText(err));
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const extract = () =>
    step(async () => {
      const round = latestRound((await previewSession(projectPath, sessionId)) ?? []);
      if (round === null) throw NO_USER_ROUND;
      if (mounted.current) setText(head(round, FEEDBACK_LIMIT));
    });

  const save = () =>
    step(async () => {
      await reviewFeedback(projectPath, sessionId, text.trim());
      if (mounted.current) onSaved();
    });

  return (
    <Dialog
      title="记录本回合反馈"
      width={540}
      onClose={() => !busy && onClose()}
      footer={
        <>
          <button type="button" className="btn" disabled={busy || text !== ''} onClick={() => void extract()}>
            提取最近一轮
          </button>
          <button type="button" className="btn primary" disabled={busy || !text.trim()} onClick={() => void save()}>
            保存并查看审核卡
          </button>
        </>
      }
    >
      <div className="pg-form" data-testid="session-feedback">
        <div className="pg-mono ri-path">{projectPath}</div>
        <p className="pg-note">仅将确认的文字保存到本项目审核收件箱。请先移除隐私和凭据。</p>
        <textarea
          className="input"
          rows={7}
          aria-label="会话反馈"
          placeholder="本次任务哪里需要改进？"
          value={text}
          onChange={(e) => setText(head(e.target.value, FEEDBACK_LIMIT))}
        />
        <ErrorLine text={error} reserved lines={2} />
      </div>
    </Dialog>
  );
}

export const SessionFeedbackEntry = (props: SessionFeedbackEntryProps) => (
  <SessionFeedback projectPath={props.projectPath} sessionId={props.sessionId} onClose={props.onClose} onSaved={props.onSaved} />
);
