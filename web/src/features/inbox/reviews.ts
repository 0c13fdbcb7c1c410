// The texts and small rules of the review inbox and the session feedback
// dialog, apart from their views.
import { stageLabel } from '../../model/delivery';

export const STATUS_LABELS: Record<string, string> = {
  pending: '待审核',
  approved: '已批准',
  rejected: '已退回',
};

/** The label of a card status; an unknown status shows itself. */
export const statusLabel = (status: string): string => STATUS_LABELS[status] ?? status;

/** A delivery card whose rejection may be sent back as a revision. */
export const revisable = (card: { id: string; status: string; revisionTask?: string }): boolean =>
  card.status === 'rejected' && card.id.startsWith('rev-') && !card.revisionTask;

/** An evidence line as shown: a delivery stage ("阶段 paused") by its label. */
export function evidenceText(line: string): string {
  const stage = /^阶段 ([a-z]+)$/.exec(line);
  return stage ? `阶段 ${stageLabel(stage[1])}` : line;
}

/** The first `n` characters (code points, so no surrogate pair is split). */
export const head = (text: string, n: number): string => Array.from(text).slice(0, n).join('');

/** Longest feedback the dialog keeps, in characters. */
export const FEEDBACK_LIMIT = 2000;

export const NO_USER_ROUND = '没有可提取的用户回合';

export interface ConversationMessage {
  role: string;
  text: string;
}

/**
 * The feedback draft of a conversation's latest round: the last user
 * message and the last assistant message after it. Null without a user
 * message.
 */
export function latestRound(messages: ConversationMessage[]): string | null {
  let user = -1;
  for (let i = messages.length - 1; i >= 0; i--) {
    if (messages[i].role === 'user') {
      user = i;
      break;
    }
  }
  if (user < 0) return null;
  let reply: string | null = null;
  for (let i = messages.length - 1; i > user; i--) {
    if (messages[i].role === 'assistant') {
      reply = messages[i].text;
      break;
    }
  }
  return `需求 · ${head(messages[user].text, 500)}\n回复摘录 · ${reply === null ? '等待回复' : head(reply, 1300)}`;
}
