import { describe, expect, it } from 'vitest';
import { evidenceText, head, latestRound, revisable, statusLabel } from './reviews';

const u = (text: string) => ({ role: 'user', text });
const a = (text: string) => ({ role: 'assistant', text });

describe('latestRound', () => {
  it.each([
    ['a user turn and its reply', [u('修复登录'), a('已修复')], '需求 · 修复登录\n回复摘录 · 已修复'],
    ['the last user turn and the last reply after it', [u('一'), a('甲'), u('二'), a('乙'), { role: 'tool', text: 'x' }, a('丙')], '需求 · 二\n回复摘录 · 丙'],
    ['a reply before the last user turn does not count', [a('旧回复'), u('新需求')], '需求 · 新需求\n回复摘录 · 等待回复'],
    ['other roles after the user turn are no reply', [u('跑测试'), { role: 'system', text: 's' }], '需求 · 跑测试\n回复摘录 · 等待回复'],
    ['an empty reply is still the reply', [u('问'), a('')], '需求 · 问\n回复摘录 · '],
  ])('%s', (_, messages, expected) => {
    expect(latestRound(messages)).toBe(expected);
  });

  it('is null without a user turn', () => {
    expect(latestRound([])).toBeNull();
    expect(latestRound([a('只有回复'), { role: 'system', text: 's' }])).toBeNull();
  });

  it('keeps the first 500 characters of the request and 1300 of the reply, whole characters', () => {
    const round = latestRound([u('需'.repeat(499) + '😀' + '尾'), a('答'.repeat(1300) + '多')])!;
    const [ask, reply] = round.split('\n');
    expect(ask).toBe(`需求 · ${'需'.repeat(499)}😀`);
    expect(reply).toBe(`回复摘录 · ${'答'.repeat(1300)}`);
  });
});

describe('card rules', () => {
  it.each([
    ['阶段 paused', '阶段 已暂停'],
    ['阶段 completed', '阶段 已提交'],
    ['阶段 someday', '阶段 someday'],
    ['任务 t1', '任务 t1'],
    ['阶段 paused 之后', '阶段 paused 之后'],
  ])('evidence %s reads %s', (line, shown) => {
    expect(evidenceText(line)).toBe(shown);
  });

  it.each([
    ['pending', '待审核'],
    ['approved', '已批准'],
    ['rejected', '已退回'],
    ['archived', 'archived'],
  ])('status %s reads %s', (status, label) => {
    expect(statusLabel(status)).toBe(label);
  });

  it.each([
    [{ id: 'rev-t1', status: 'rejected' }, true],
    [{ id: 'rev-t1', status: 'rejected', revisionTask: 'task-2' }, false],
    [{ id: 'rev-t1', status: 'pending' }, false],
    [{ id: 'rev-t1', status: 'approved' }, false],
    [{ id: 'feedback-1', status: 'rejected' }, false],
    [{ id: 'xrev-1', status: 'rejected' }, false],
  ])('%j revisable: %s', (card, expected) => {
    expect(revisable(card)).toBe(expected);
  });

  it('cuts by characters, not code units', () => {
    expect(head('a😀b', 2)).toBe('a😀');
    expect(head('短', 10)).toBe('短');
  });
});
