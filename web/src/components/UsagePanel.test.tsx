import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AccountQuota, UsageBucket, UsageModelRow, UsageStats } from '../api/types';
import { setTransport } from '../bridge';
import { FakeTransport } from '../test/fakeTransport';
import { compactTokens, countdown, estimateCost, fullFigures, periodStarts, resetInstant, tierLabel, UsagePanel } from './UsagePanel';

let fake: FakeTransport;

// Wednesday 11 June 2025, 15:30 local time.
const NOW = new Date(2025, 5, 11, 15, 30).getTime();
const MIN = 60_000;

const bucket = (over: Partial<UsageBucket> = {}): UsageBucket => ({ inputTokens: 0, outputTokens: 0, cacheReadTokens: 0, cacheHitRate: null, costUsd: 0, ...over });
const row = (model: string, label: string, over: Partial<UsageBucket> = {}): UsageModelRow => ({ ...bucket(over), model, label });

const stats = (): UsageStats => ({
  day: bucket({ inputTokens: 1200, outputTokens: 300, cacheReadTokens: 5000, cacheHitRate: 0.42, costUsd: 0.5 }),
  week: bucket({ inputTokens: 2_500_000, outputTokens: 999, cacheHitRate: 0 }),
  month: bucket({ inputTokens: 3_000_000, outputTokens: 1_000_000 }),
  dayByModel: [row('gemini-pro', 'Gemini Pro', { inputTokens: 1000, outputTokens: 200 }), row('other', 'Other', { inputTokens: 200, outputTokens: 100 })],
  weekByModel: [],
  monthByModel: [],
});

const quota = (over: Partial<AccountQuota> = {}): AccountQuota => ({
  status: 'ok',
  message: null,
  tiers: [
    { name: 'gemini-5h', utilization: 85.6, resetsAt: new Date(NOW + 90 * MIN).toISOString() },
    { name: 'gemini-weekly', utilization: 61, resetsAt: new Date(NOW + 25 * 60 * MIN).toISOString() },
    { name: 'custom_tier-x', utilization: 130, resetsAt: '1970-01-01T00:00:00Z' },
  ],
  subscription: { plan: 'Pro', tier: 'me@example.com' },
  ...over,
});

const config = (prices = {}) => ({ projects: [], settings: { modelPrices: prices } });

function show(props: Partial<Parameters<typeof UsagePanel>[0]> = {}) {
  return render(<UsagePanel hasProjects onOpenAccountTerminal={vi.fn()} now={() => NOW} {...props} />);
}

beforeEach(() => {
  fake = new FakeTransport();
  fake.answers = { usage_stats: stats(), account_quota: quota(), get_config: config() };
  setTransport(fake);
});
afterEach(() => {
  cleanup();
  setTransport(null);
});

describe('figures and formatting', () => {
  it('takes today, the Monday of the week and the first of the month at local midnight', () => {
    expect(periodStarts(new Date(NOW))).toEqual({
      dayStartMs: new Date(2025, 5, 11).getTime(),
      weekStartMs: new Date(2025, 5, 11).getTime() - 2 * 86_400_000,
      monthStartMs: new Date(2025, 5, 1).getTime(),
    });
    // A Sunday counts six days back to Monday.
    expect(periodStarts(new Date(2025, 5, 15, 9)).weekStartMs).toBe(new Date(2025, 5, 15).getTime() - 6 * 86_400_000);
  });

  it.each([
    [999, '999'],
    [1000, '1.0k'],
    [1549, '1.5k'],
    [2_500_000, '2.5M'],
  ])('compact tokens %d → %s', (n, text) => expect(compactTokens(n)).toBe(text));

  it.each([
    [0.4, '即将重置'],
    [59, '59m 后'],
    [90, '1h30m 后'],
    [120, '2h 后'],
    [25 * 60, '1天1h 后'],
    [48 * 60, '2天 后'],
    [-30, '即将重置'],
  ])('countdown %d minutes → %s', (minutes, text) => expect(countdown(NOW + minutes * MIN, NOW)).toBe(text));

  it('labels tiers and reads reset times', () => {
    expect(['gemini-five-hour', '3p-weekly', 'claude-5h', 'five_hour', 'seven_day', 'my-odd_tier', 'constructor'].map(tierLabel)).toEqual([
      'Gemini 5h',
      '第三方 周限',
      'Claude 5h',
      '5 小时',
      '本周',
      'my odd tier',
      'constructor',
    ]);
    expect(resetInstant(null)).toBeNull();
    expect(resetInstant('soon')).toBeNull();
    expect(resetInstant('2019-12-31T12:00:00')).toBeNull();
    expect(resetInstant('2025-06-11T17:00:00')).toBe(new Date(2025, 5, 11, 17).getTime());
  });

  it('writes full figures with grouped digits and the cost only when above 0', () => {
    expect(fullFigures(stats().day)).toBe('输入 1,200 · 输出 300 · 缓存读 5,000 · 命中率 42% · $0.50');
    expect(fullFigures(bucket({ inputTokens: 1_234_567 }))).toBe('输入 1,234,567 · 输出 0 · 缓存读 0 · 命中率 —');
  });

  it('estimates the cost of the priced rows, marked when some are unpriced', () => {
    const rows = [row('gemini-pro', 'Gemini Pro', { inputTokens: 2_000_000, outputTokens: 1_000_000, cacheReadTokens: 500_000 }), row('x', 'X', { inputTokens: 5 })];
    const byLabel = { 'Gemini Pro': { inputPerMillion: 1.25, outputPerMillion: 10, cacheReadPerMillion: 0.3 } };
    expect(estimateCost(rows, byLabel)).toEqual({ prices: [byLabel['Gemini Pro'], null], text: '≥ $12.6500' });
    expect(estimateCost(rows.slice(0, 1), byLabel).text).toBe('$12.6500');
    expect(estimateCost(rows, {}).text).toBeNull();
    // A model named like an object property has no price.
    expect(estimateCost([...rows, row('constructor', 'toString', { inputTokens: 9 })], byLabel).text).toBe('≥ $12.6500');
  });
});

describe('UsagePanel', () => {
  it('refreshes with the period starts and shows the quota view with countdowns that toggle to times', async () => {
    show();
    await screen.findByText('Gemini 5h');
    expect(fake.calls.find((c) => c.cmd === 'usage_stats')!.args).toEqual({
      dayStartMs: new Date(2025, 5, 11).getTime(),
      weekStartMs: new Date(2025, 5, 9).getTime(),
      monthStartMs: new Date(2025, 5, 1).getTime(),
    });
    expect(screen.getByTestId('usage-summary').textContent).toBe('130% · 1.5k');
    expect(screen.getByText('Pro · me@example.com')).toBeTruthy();
    const tiers = screen.getAllByTestId('usage-tier');
    expect(tiers.map((t) => t.textContent)).toEqual(['Gemini 5h1h30m 后86%', 'Gemini 周限1天1h 后61%', 'custom tier x130%']);
    expect(tiers[0].title).toBe('已用 85.6% · 剩余 14% · 06-11 17:00 重置（点击切换倒计时/时间）');
    expect(tiers[2].title).toBe('已用 130.0% · 剩余 0%');
    expect(tiers[0].querySelector('.up-meter > span')!.className).toBe('up-danger');
    expect(tiers[1].querySelector('.up-meter > span')!.className).toBe('up-warning');
    expect((tiers[2].querySelector('.up-meter > span') as HTMLElement).style.width).toBe('100%');
    fireEvent.click(tiers[1]);
    expect(screen.getAllByTestId('usage-tier').map((t) => t.textContent)).toEqual(['Gemini 5h06-11 17:0086%', 'Gemini 周限06-12 16:3061%', 'custom tier x130%']);
  });

  it('opens the account terminal from the quota view, only with projects', async () => {
    const open = vi.fn();
    const { unmount } = show({ onOpenAccountTerminal: open });
    fireEvent.click(await screen.findByRole('button', { name: '切换' }));
    expect(open).toHaveBeenCalled();
    expect(screen.getByRole('button', { name: '切换' }).title).toBe('切换 agy 账号');
    unmount();
    show({ hasProjects: false });
    const sw = await screen.findByRole('button', { name: '切换' });
    expect((sw as HTMLButtonElement).disabled).toBe(true);
    expect(sw.title).toBe('请先添加项目');
  });

  it('without a usable quota shows the local view with the account switch in its footer', async () => {
    fake.answers.account_quota = quota({ status: 'no_credentials', tiers: [] });
    show();
    await waitFor(() => expect(screen.getByTestId('usage-summary').textContent).toBe('1.5k'));
    expect(screen.queryByRole('tab', { name: /账号配额/ })).toBeNull();
    const local = screen.getByTestId('usage-local');
    const rows = within(local).getAllByRole('button').slice(0, 3);
    expect(rows.map((r) => r.textContent)).toEqual(['今日入 1.2k · 出 30042%', '本周入 2.5M · 出 999', '本月入 3.0M · 出 1.0M']);
    expect(rows[0].title).toBe('输入 1,200 · 输出 300 · 缓存读 5,000 · 命中率 42% · $0.50\n点击查看模型明细和自定义区间');
    expect(within(local).getByTitle('缓存命中率').textContent).toBe('42%');
    expect(within(local).getByRole('button', { name: '切换账号' })).toBeTruthy();
  });

  it('keeps the last figures when a refresh fails', async () => {
    show();
    await screen.findByText('Gemini 5h');
    delete fake.answers.usage_stats;
    delete fake.answers.account_quota;
    fake.failures = { usage_stats: 'db locked', account_quota: 'gone' };
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '刷新配额与用量' })));
    await waitFor(() => expect(fake.calls.filter((c) => c.cmd === 'usage_stats')).toHaveLength(2));
    expect(screen.getByTestId('usage-summary').textContent).toBe('130% · 1.5k');
  });

  it('details: the period figures with the cost estimate, and a custom range checked before the command', async () => {
    fake.answers.account_quota = quota({ status: 'none', tiers: [] });
    fake.answers.get_config = config({ 'gemini-pro': { inputPerMillion: 1, outputPerMillion: 2, cacheReadPerMillion: 0 } });
    show();
    await waitFor(() => expect(fake.calls.some((c) => c.cmd === 'get_config')).toBe(true));
    fireEvent.click(await screen.findByRole('button', { name: /^今日/ }));
    const dialog = await screen.findByRole('dialog');
    expect(within(dialog).getByText('本机用量明细')).toBeTruthy();
    await waitFor(() => expect(within(dialog).getByTestId('usage-cost').textContent).toBe('≥ $0.0014'));
    const models = within(dialog).getAllByTestId('usage-model');
    expect(models.map((m) => m.textContent)).toEqual(['Gemini Pro入 1.0k · 出 200', 'Other入 200 · 出 100未定价']);

    fireEvent.click(within(dialog).getByRole('button', { name: '自定义' }));
    expect((within(dialog).getByLabelText('起始日期') as HTMLInputElement).value).toBe('2025-06-05');
    expect((within(dialog).getByLabelText('结束日期') as HTMLInputElement).value).toBe('2025-06-11');
    const range = fake.calls.find((c) => c.cmd === 'usage_range')!;
    expect(range.args).toEqual({ startMs: new Date(2025, 5, 5).getTime(), endMs: new Date(2025, 5, 11).getTime() + 86_399_999 });
    expect(within(dialog).getByText('统计中…')).toBeTruthy();
    await act(async () => range.resolve({ total: bucket({ inputTokens: 7, outputTokens: 8, cacheHitRate: 0.5 }), byModel: [] }));
    expect(within(dialog).getByText('输入 7')).toBeTruthy();
    expect(within(dialog).getByText('命中 50%')).toBeTruthy();

    fireEvent.change(within(dialog).getByLabelText('起始日期'), { target: { value: '2025-06-12' } });
    expect(within(dialog).getByText('暂无统计')).toBeTruthy();
    expect(fake.calls.filter((c) => c.cmd === 'usage_range')).toHaveLength(1);
  });

  it('trend: thirty stacked days, every seventh labelled so that today is, with a hint per day', async () => {
    fake.answers.account_quota = quota({ status: 'none', tiers: [] });
    const days = Array.from({ length: 30 }, (_, i) => bucket({ inputTokens: i * 100, outputTokens: 50, cacheReadTokens: 1500, cacheHitRate: 0.25 }));
    fake.answers.usage_trend = days;
    show();
    fireEvent.click(await screen.findByRole('button', { name: '30 天趋势' }));
    const dialog = await screen.findByRole('dialog');
    expect(within(dialog).getByText('近 30 天用量趋势')).toBeTruthy();
    expect(fake.calls.find((c) => c.cmd === 'usage_trend')!.args).toEqual({ todayStartMs: new Date(2025, 5, 11).getTime(), days: 30 });
    const bars = await within(dialog).findAllByTestId('usage-trend-day');
    expect(bars).toHaveLength(30);
    expect(bars[29].title).toBe('6/11：入 2.9k · 出 50 · 缓存读 1.5k · 命中 25%');
    expect(bars[0].title).toBe('5/13：入 0 · 出 50 · 缓存读 1.5k · 命中 25%');
    expect((bars[29].querySelector('.up-bar-in') as HTMLElement).style.height).toBe(`${(2900 / 2950) * 100}%`);
    const labels = [...dialog.querySelectorAll('.up-labels > span')].map((s) => s.textContent).filter((t) => t);
    expect(labels).toEqual(['5/14', '5/21', '5/28', '6/4', '6/11']);
    fireEvent.click(within(dialog).getByRole('button', { name: '关闭' }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
