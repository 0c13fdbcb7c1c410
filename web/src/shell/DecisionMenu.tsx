// A pending question of the tool, answerable from the pane.
import { useEffect, useRef, useState } from 'react';
import { errorText } from '../api/errors';
import { answerDecision, isAnswerable, type DecisionDeps } from '../model/decision';
import type { ShellModel } from '../model/model';
import type { PendingDecision, SessionTab } from '../model/tabs';
import { terminalTail } from '../terminal/registry';

export interface DecisionMenuProps {
  tab: SessionTab;
  decision: PendingDecision;
  deps: Omit<DecisionDeps, 'aborted'>;
}

/** The shell's side of an answer: the tab as it is now, its write check and its screen. */
export function shellDecisionDeps(model: ShellModel, tabId: string): Omit<DecisionDeps, 'aborted'> {
  return {
    tab: () => model.tab(tabId),
    canWrite: (t, gen) => model.queue.canApplicationWrite(t.id, gen) && !model.queue.inFlight.has(t.id),
    screen: (id) => terminalTail(id, 100),
  };
}

export function DecisionMenu({ tab, decision, deps }: DecisionMenuProps) {
  const [choice, setChoice] = useState<number | null>(null);
  const [phase, setPhase] = useState<'open' | 'sending' | 'sent'>('open');
  const [error, setError] = useState('');
  const abortedRef = useRef(false);
  useEffect(() => {
    abortedRef.current = false;
    return () => {
      abortedRef.current = true;
    };
  }, []);

  const answerable = isAnswerable(tab, decision);
  const submit = async () => {
    if (choice === null || !answerable) return;
    setPhase('sending');
    setError('');
    try {
      await answerDecision({ ...deps, aborted: () => abortedRef.current }, tab.sessionId, decision, choice);
      if (!abortedRef.current) setPhase('sent');
    } catch (err) {
      if (abortedRef.current) return;
      setError(errorText(err));
      setPhase('open');
    }
  };

  return (
    <div className="decision-menu" data-testid="decision-menu" role="group" aria-label={decision.question}>
      <p className="decision-question">{decision.question}</p>
      {decision.options.map((option, i) => (
        <label key={i} className="check-row">
          <input
            type="radio"
            name={`decision-${decision.id}`}
            data-testid="decision-option"
            checked={choice === i}
            disabled={phase !== 'open'}
            onChange={() => setChoice(i)}
          />
          {option}
        </label>
      ))}
      {answerable ? (
        <button type="button" className="btn small primary" data-testid="decision-submit" disabled={choice === null || phase !== 'open'} onClick={() => void submit()}>
          {phase === 'sending' ? '核对选项中…' : phase === 'sent' ? '已提交，等待会话继续' : '提交回答'}
        </button>
      ) : (
        <p className="field-note">当前无法直接回答，请前往会话核对。</p>
      )}
      {error && (
        <p className="form-error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}
