import { describe, expect, it } from 'vitest';
import { buildRequest, detailLine, durationText, engineName, NO_MODELS, progressSteps, proposalSummary, stageLabel, startCommands, taskArtifacts } from './delivery';

describe('delivery tasks', () => {
  it('labels stages and their progress steps', () => {
    const cases: [string, string, string][] = [
      ['queued', '排队中', 'current todo todo todo todo'],
      ['coding', '编码中', 'done current todo todo todo'],
      ['reviewing', '审核中', 'done done done current todo'],
      ['committing', '提交中', 'done done done done current'],
      ['ready', '已通过', 'done done done done done'],
      ['completed', '已提交', 'done done done done done'],
      ['interrupted', '等待恢复', 'todo todo todo todo todo'],
      ['waiting', 'waiting', 'todo todo todo todo todo'],
    ];
    for (const [stage, label, steps] of cases) {
      expect(stageLabel(stage)).toBe(label);
      expect(progressSteps(stage).join(' ')).toBe(steps);
    }
  });

  it('writes durations in ms below a second, else in seconds with one decimal', () => {
    const cases: [number | undefined, string][] = [
      [undefined, '未知'],
      [950, '950 ms'],
      [1500, '1.5 s'],
      [61234, '61.2 s'],
    ];
    for (const [ms, text] of cases) expect(durationText(ms)).toBe(text);
    expect([engineName('codex'), engineName('claude'), engineName('agy'), engineName(undefined)]).toEqual(['Codex', 'Claude Code', 'agy', 'agy']);
  });

  it('builds the request with trimmed lines, omitting empty models and the default engine', () => {
    const form = { goal: ' 修复 ', scope: ' src/\n\n a.ts ', commands: [['npm', 'test']], acceptance: '\n 通过 \n', autoCommit: true, models: NO_MODELS, codingEngine: 'agy', reviewEngine: 'agy' };
    expect(buildRequest(form)).toEqual({ goal: '修复', scope: ['src/', 'a.ts'], commands: [['npm', 'test']], autoCommit: true, acceptance: ['通过'] });
    expect(buildRequest({ ...form, sourceSessionId: 's1', models: { ...NO_MODELS, reviewModel: ' m ' }, reviewEngine: 'codex' })).toMatchObject({
      sourceSessionId: 's1',
      reviewModel: 'm',
      reviewEngine: 'codex',
    });
  });

  it('refuses commands at the start by their shape', () => {
    const cases: [string, string[][] | string][] = [
      ['[["npm","test"]]', [['npm', 'test']]],
      ['npm test', '检查命令的格式无法识别，请重新整理需求或修正检查命令。'],
      ['{"a":1}', '检查命令的格式无法识别，请重新整理需求或修正检查命令。'],
      ['[]', '请提供至少一项检查命令，每项为命令及参数的列表。'],
      ['["npm test"]', '请提供至少一项检查命令，每项为命令及参数的列表。'],
    ];
    for (const [text, result] of cases) expect(startCommands(text)).toEqual(result);
  });

  it('summarises a proposal and lists the non-empty artifacts', () => {
    expect(proposalSummary({ scope: ['a'], commands: [], acceptance: ['x', 'y'], flags: [] })).toBe('范围 1 项，验收命令 0 条，验收条目 2 条');
    expect(proposalSummary({ scope: [], commands: [['a']], acceptance: [], flags: [{ code: 'c', message: 'm' }] })).toBe('范围 0 项，验收命令 1 条，验收条目 0 条，含 1 个需逐项确认的危险项');
    expect(taskArtifacts({ id: 't', goal: 'g', stage: 'completed', detail: 'd', commit: 'c1', verification: null }).map(([l, , open]) => `${l}${open ? '+' : ''}`)).toEqual(['需求', '结果+', '本地提交']);
  });
});

describe('detailLine', () => {
  it.each([
    ['检测到重复失败，已触发同错熔断并停止返修：\n$ git status\n失败', '检测到重复失败，已触发同错熔断并停止返修：$ git status'],
    ['自动返修已达上限。最后一次结果：\n\n  验收失败  \n', '自动返修已达上限。最后一次结果：验收失败'],
    ['等待后台执行\n第二行', '等待后台执行'],
    ['原因：', '原因：'],
    [undefined, ''],
  ])('%j shows %j', (detail, shown) => {
    expect(detailLine(detail)).toBe(shown);
  });
});
