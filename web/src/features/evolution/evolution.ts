// The shapes the evolution page reads and its small rules, apart from the view.

export interface EvolutionMetrics {
  totalEpisodes: number;
  passRatePct: number | null;
  rejectedCount: number;
  failedCount: number;
}

export interface SidecarView {
  pythonAvailable: boolean;
  pythonVersion: string | null;
  gepaAvailable: boolean;
  detail: string;
}

export interface ProposalView {
  id: string;
  title: string;
  status: string;
  rootCause: string;
  targetAsset: string;
  evidenceIds: string[];
  diffPreview: string;
}

export interface VersionView {
  versionId: string;
  relPath: string;
  assetKind: string;
  source: string;
  sha256: string;
  parentVersion?: string | null;
  note: string;
}

export interface DegradationAlert {
  active: boolean;
  relPath: string;
  rollbackTargetId: string;
  reason: string;
}

export interface EvolutionOverview {
  metrics: EvolutionMetrics;
  sidecar: SidecarView;
  proposals: ProposalView[];
  versions: VersionView[];
  degradationAlert: DegradationAlert | null;
}

export interface CaseDiff {
  id: string;
  title: string;
  oldPassed: boolean;
  newPassed: boolean;
  note: string;
}

export interface EvaluationResult {
  engineUsed: string;
  elapsedMs: number;
  oldScorePct: number;
  newScorePct: number;
  scoreDeltaPct: number;
  passedPromotionGate: boolean;
  gateReason: string;
  metricCallsUsed: number;
  budgetLimit: number;
  caseDiffs: CaseDiff[];
  diffPreview: string;
  targetAsset: string;
  proposedContent: string;
}

/** What apply, promote and rollback answer. */
export interface VersionWrite {
  relPath: string;
  versionId: string;
  sha256: string;
}

const SOURCE_LABELS: Record<string, string> = {
  snapshot: '自动快照',
  rsi_apply: 'L1 RSI 生效',
  l2_apply: 'L2 评测升级',
  rollback: '一键回滚',
};

export const sourceLabel = (source: string): string => SOURCE_LABELS[source] ?? source;

export const proposalStatusLabel = (status: string): string =>
  status === 'pending' ? '待人工审批' : status === 'applied' ? '已生效' : '已忽略';

export const DEFAULT_TARGET = '.kovra/rules/rsi-learned.md';
export const DEFAULT_BUDGET = 16;
export const DEFAULT_CANDIDATE = '# 项目自学习规则\n- 修改前确认允许路径范围。\n- 改动后运行真实测试并检查边界。\n- 汇报结果必须附带可核对证据。\n';

/** The budget field as a number; 16 when it does not read as a whole number
 * the command takes (a decimal, a negative or an overlarge one). */
export function budgetOf(field: string): number {
  const n = Number(field);
  return field.trim() !== '' && Number.isInteger(n) && n >= 0 && n <= 0xffff_ffff ? n : DEFAULT_BUDGET;
}

/** A score delta as shown: "+" before it when it is not negative, "%" after. */
export const signedPct = (delta: number): string => `${delta >= 0 ? '+' : ''}${delta.toFixed(1)}%`;

/** The badge of the evaluation card. */
export function sidecarBadge(s: SidecarView): string {
  if (!s.pythonAvailable) return '内置评测就绪（无需 Python）';
  return `${s.pythonVersion || 'Python'}${s.gepaAvailable ? ' · GEPA 就绪' : ' · 侧车模式'}`;
}
