import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../../bridge';
import { FakeTransport } from '../../test/fakeTransport';
import { EvolutionPage } from './EvolutionPage';
import type { EvaluationResult, EvolutionOverview } from './evolution';

let fake: FakeTransport;
const projects = [
  { path: '/w/app', name: 'app' },
  { path: '/w/lib', name: 'lib' },
];

const overview = (over: Partial<EvolutionOverview> = {}): EvolutionOverview => ({
  metrics: { totalEpisodes: 3, passRatePct: null, rejectedCount: 2, failedCount: 1 },
  sidecar: { pythonAvailable: true, pythonVersion: 'Python 3.11.2', gepaAvailable: false, detail: '侧车说明' },
  proposals: [],
  versions: [],
  degradationAlert: null,
  ...over,
});

const result = (over: Partial<EvaluationResult> = {}): EvaluationResult => ({
  engineUsed: 'builtin-deterministic',
  elapsedMs: 12,
  oldScorePct: 50,
  newScorePct: 100,
  scoreDeltaPct: 50,
  passedPromotionGate: true,
  gateReason: '通过。',
  metricCallsUsed: 8,
  budgetLimit: 16,
  caseDiffs: [{ id: 'case-scope', title: '范围', oldPassed: false, newPassed: true, note: '提升（新版本通过）' }],
  diffPreview: '--- a/x\n+++ b/x\n',
  targetAsset: '.kovra/rules/rsi-learned.md',
  proposedContent: '候选\n',
  ...over,
});

const flush = () => act(async () => {});
const calls = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd);
const button = (name: string, scope: HTMLElement = document.body) => within(scope).getByRole('button', { name }) as HTMLButtonElement;
const statusText = () => screen.queryByRole('status')?.textContent ?? '';

async function show(view: EvolutionOverview, initialProject?: string) {
  fake.answers.evolution_overview = view;
  render(<EvolutionPage projects={projects} initialProject={initialProject} />);
  await flush();
}

beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
});
afterEach(() => {
  cleanup();
  setTransport(null);
});

describe('evolution page', () => {
  it('asks for a project when there is none, and shows the metrics, the sidecar and the versions', async () => {
    render(<EvolutionPage projects={[]} />);
    expect(screen.getByText('请先在左侧添加项目目录。')).toBeTruthy();
    expect(calls('evolution_overview')).toHaveLength(0);
    cleanup();

    await show(
      overview({
        versions: [
          { versionId: 'v-' + 'a'.repeat(32), relPath: 'r.md', assetKind: 'rule', source: 'rollback', sha256: 'b'.repeat(64), parentVersion: 'v-' + 'c'.repeat(32), note: '一键回滚至 v-c' },
          { versionId: 'v-' + 'd'.repeat(32), relPath: 'r.md', assetKind: 'rule', source: 'odd', sha256: 'e'.repeat(64), parentVersion: null, note: '基线' },
        ],
      }),
      '/w/lib',
    );
    expect(calls('evolution_overview').map((c) => c.args)).toEqual([{ projectPath: '/w/lib' }]);
    expect(screen.getByRole('group', { name: '通过率' }).textContent).toBe('通过率暂无数据');
    expect(screen.getByRole('group', { name: '异常失败' }).textContent).toBe('异常失败1');
    expect(screen.getByText('Python 3.11.2 · 侧车模式')).toBeTruthy();
    expect(screen.getByText('侧车说明')).toBeTruthy();
    expect(screen.getByText('资产版本历史与一键回滚（2）')).toBeTruthy();
    expect(screen.getByText(`版本 v-${'a'.repeat(10)} · SHA-256 ${'b'.repeat(12)} · 父版本 v-${'c'.repeat(10)} · 一键回滚至 v-c`)).toBeTruthy();
    expect(screen.getByText(`版本 v-${'d'.repeat(10)} · SHA-256 ${'e'.repeat(12)} · 初始基线 · 基线`)).toBeTruthy();
    expect(screen.getByText('一键回滚')).toBeTruthy();
    expect(screen.getByText('odd')).toBeTruthy();
  });

  it('evaluates with the fixed request, shows the result and promotes only a passed one', async () => {
    await show(overview());
    fireEvent.change(screen.getByLabelText('目标受控资产相对路径'), { target: { value: '  .kovra/rules/x.md ' } });
    fireEvent.change(screen.getByLabelText('评估预算上限 (max_metric_calls)'), { target: { value: '' } });
    fireEvent.click(button('运行脱敏回归对比评测'));
    expect(button('脱敏评测中…').disabled).toBe(false);
    expect(button('运行 L1 聚类分析').disabled).toBe(true);
    const request = calls('evolution_l2_evaluate')[0].args?.request as Record<string, unknown>;
    expect(request).toMatchObject({ targetAsset: '.kovra/rules/x.md', maxMetricCalls: 16, timeoutSecs: 30, cases: [] });
    expect(String(request.candidateContent).split('\n')[0]).toBe('# 项目自学习规则');
    await act(async () => calls('evolution_l2_evaluate')[0].resolve(result({ scoreDeltaPct: 50 })));
    expect(statusText()).toBe('L2 脱敏评测完成（引擎：builtin-deterministic，耗时 12 ms）。');
    expect(calls('evolution_overview')).toHaveLength(1);
    expect(screen.getByText('新旧评分对比：50.0% → 100.0%（+50.0%）')).toBeTruthy();
    expect(screen.getByText('通过。 预算消耗 8/16 · 引擎 builtin-deterministic')).toBeTruthy();
    expect(screen.getByText('[case-scope] 范围 · 旧 未过 / 新 通过（提升（新版本通过））')).toBeTruthy();

    fake.answers.evolution_l2_promote = { relPath: '.kovra/rules/rsi-learned.md', versionId: 'v-0123456789abcdef', sha256: 'f'.repeat(64) };
    fireEvent.click(button('人工确认并升级版本'));
    await flush();
    expect(calls('evolution_l2_promote')[0].args).toEqual({
      projectPath: '/w/app',
      targetAsset: '.kovra/rules/rsi-learned.md',
      proposedContent: '候选\n',
      note: 'L2 脱敏评测升级（+50.0%）',
    });
    expect(statusText()).toBe(`人工确认升级完成：.kovra/rules/rsi-learned.md（版本 v-01234567，SHA-256 ${'f'.repeat(10)}）。`);
    expect(screen.queryByTestId('evaluation-result')).toBeNull();
    expect(calls('evolution_overview')).toHaveLength(2);

    fireEvent.click(button('运行脱敏回归对比评测'));
    await act(async () => calls('evolution_l2_evaluate')[1].resolve(result({ scoreDeltaPct: -3, passedPromotionGate: false })));
    expect(screen.getByText('新旧评分对比：50.0% → 100.0%（-3.0%）')).toBeTruthy();
    expect(screen.getByText('未达晋级门槛')).toBeTruthy();
    expect(screen.queryByRole('button', { name: '人工确认并升级版本' })).toBeNull();
  });

  it('sends only a whole budget the command takes, else 16', async () => {
    const cases: [string, number][] = [
      ['24', 24],
      ['12.5', 16],
      ['8.0001', 16],
      ['-3', 16],
      ['1e12', 16],
      ['abc', 16],
    ];
    await show(overview());
    for (const [field, sent] of cases) {
      fake.calls.length = 0;
      fireEvent.change(screen.getByLabelText('评估预算上限 (max_metric_calls)'), { target: { value: field } });
      fireEvent.click(button('运行脱敏回归对比评测'));
      const request = calls('evolution_l2_evaluate')[0].args?.request as Record<string, unknown>;
      expect(request.maxMetricCalls, field).toBe(sent);
      await act(async () => calls('evolution_l2_evaluate')[0].resolve(result()));
    }
  });

  it('decides proposals, says the analysis result and shows a failure as an alert', async () => {
    await show(
      overview({
        proposals: [
          { id: 'rsi-1', title: '沉淀项目规范：甲', status: 'pending', rootCause: '原因', targetAsset: 'r.md', evidenceIds: ['e2', 'e1'], diffPreview: '+x' },
          { id: 'rsi-2', title: '沉淀项目规范：乙', status: 'dismissed', rootCause: '原因', targetAsset: 'r.md', evidenceIds: [], diffPreview: '' },
        ],
      }),
    );
    const pending = screen.getByRole('article', { name: '沉淀项目规范：甲' });
    expect(pending.textContent).toContain(' 目标资产：r.md · 原始证据：e2, e1');
    expect(within(pending).getByText('待人工审批')).toBeTruthy();
    expect((pending.querySelector('details') as HTMLDetailsElement).open).toBe(true);
    const dismissed = screen.getByRole('article', { name: '沉淀项目规范：乙' });
    expect(within(dismissed).getByText('已忽略')).toBeTruthy();
    expect(within(dismissed).queryByRole('button')).toBeNull();

    fake.answers.evolution_dismiss_proposal = null;
    fireEvent.click(button('忽略', pending));
    await flush();
    expect(calls('evolution_dismiss_proposal')[0].args).toEqual({ projectPath: '/w/app', proposalId: 'rsi-1' });
    expect(statusText()).toBe('已忽略该候选提案。');

    fake.answers.evolution_analyze = 0;
    fireEvent.click(button('运行 L1 聚类分析'));
    await flush();
    expect(statusText()).toBe('当前未达到聚类阈值（同类退回 >= 2 次或同类失败 >= 3 次），无新增候选。');

    fake.failures.evolution_apply_proposal = '红线拦截：候选资产包含禁止的权限绕过或危险指令（命中：rm -rf /）。';
    fireEvent.click(button('批准并生效', screen.getByRole('article', { name: '沉淀项目规范：甲' })));
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('红线拦截：候选资产包含禁止的权限绕过或危险指令（命中：rm -rf /）。');
    expect(statusText()).toBe('');
  });
});
