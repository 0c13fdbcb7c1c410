// Answering a tool's multiple-choice question from the window: the screen is
// read to find the highlighted option before the highlight is moved and the
// choice confirmed.
import { decisionAnswer } from '../api/commands';
import type { PendingDecision, SessionTab } from './tabs';

export const DECISION_POLL_MS = 40;
export const DECISION_WAIT_MS = 1200;

const CURSOR = /^(?:>|❯|›|▶)\s+/;
const OTHER = /^(?:\d+[.)]\s*)?(?:Other|其他)\s*(?:…|\.\.\.)$/i;

function cleanLines(screen: string): string[] {
  return screen
    .split('\n')
    .map((l) =>
      l
        .trim()
        .replace(/^[│┃]\s*/, '')
        .replace(/\s*[│┃]$/, '')
        .trim(),
    )
    .filter((l) => l !== '');
}

/** The index of the option highlighted on the screen, or null when the screen does not show the question plainly. */
export function readHighlighted(screen: string, question: string, options: string[]): number | null {
  const lines = cleanLines(screen);
  let at = -1;
  for (let i = lines.length - 1; i >= 0; i--) {
    if (lines[i] === question || lines[i] === `? ${question}`) {
      at = i;
      break;
    }
  }
  if (at < 0) return null;
  let marked: number | null = null;
  for (let k = 0; k < options.length; k++) {
    let line = lines[at + 1 + k];
    if (line === undefined) return null;
    const m = CURSOR.exec(line);
    if (m) {
      if (marked !== null) return null;
      marked = k;
      line = line.slice(m[0].length);
    }
    const text = options[k];
    if (line !== text && line !== `${k + 1}. ${text}` && line !== `${k + 1}) ${text}`) return null;
  }
  let rest = lines.slice(at + 1 + options.length);
  if (rest.length === 2 && OTHER.test(rest[0])) rest = rest.slice(1);
  if (rest.length !== 1) return null;
  const hint = rest[0];
  if (CURSOR.test(hint) || !(/enter/i.test(hint) || hint.includes('回车'))) return null;
  return marked;
}

/** Whether the question can be answered from the window. */
export function isAnswerable(tab: SessionTab, decision: PendingDecision): boolean {
  return (
    (decision.tabId === undefined || decision.tabId === tab.id) &&
    !!tab.sessionId &&
    decision.ptyGen !== undefined &&
    decision.ptyGen === tab.ptyGen &&
    tab.status === 'attention' &&
    tab.waitingKind === 'question' &&
    tab.decision?.id === decision.id &&
    tab.bgTasks === 0 &&
    tab.subagents.length === 0 &&
    !tab.accountLogin &&
    !tab.ptyDead
  );
}

export interface DecisionDeps {
  /** The tab as it is now. */
  tab(): SessionTab | undefined;
  canWrite(tab: SessionTab, gen: number): boolean;
  screen(tabId: string): string;
  aborted(): boolean;
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

/** Moves the highlight to `selected` and confirms it; rejects with the text to show. */
export async function answerDecision(deps: DecisionDeps, sessionId: string, decision: PendingDecision, selected: number): Promise<void> {
  const check = (): SessionTab => {
    const tab = deps.tab();
    if (tab && !tab.decision) throw new Error('问题已失效');
    if (deps.aborted() || !tab || tab.sessionId !== sessionId || !isAnswerable(tab, decision) || !deps.canWrite(tab, decision.ptyGen!)) {
      throw new Error('会话状态已变化，请前往会话核对');
    }
    return tab;
  };
  const read = (tab: SessionTab) => readHighlighted(deps.screen(tab.id), decision.question, decision.options);
  const send = (tab: SessionTab, current: number) => decisionAnswer(tab.id, sessionId, decision.ptyGen!, decision.id, current, selected);

  let tab = check();
  let current = read(tab);
  if (current === null) throw new Error('无法核对终端选项，请前往会话回答');
  if (current !== selected) {
    await send(tab, current);
    const deadline = Date.now() + DECISION_WAIT_MS;
    while (Date.now() < deadline) {
      await sleep(DECISION_POLL_MS);
      tab = check();
      current = read(tab);
      if (current === selected) break;
    }
  }
  if (current !== selected) throw new Error('未确认终端选中项，尚未提交，请前往会话核对');
  tab = check();
  await send(tab, selected);
}
