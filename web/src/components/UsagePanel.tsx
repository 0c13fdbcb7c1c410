// "配额与用量": the account's quota tiers and the local token usage of the
// day, week and month, with per-model details, a custom range and a 30-day trend.
import { useCallback, useEffect, useRef, useState } from 'react';
import { accountQuota, getConfig, usageRange, usageStats, usageTrend } from '../api/commands';
import type { AccountQuota, ModelPrice, QuotaTier, UsageBucket, UsageModelRow, UsageRange, UsageStats } from '../api/types';
import { Dialog } from '../ui/Dialog';
import './accounts.css';

export const REFRESH_MS = 60_000;
export const TREND_DAYS = 30;
const DAY_MS = 86_400_000;
const two = (n: number) => String(n).padStart(2, '0');

/** Local midnight of today, the Monday of this week and the first of this month. */
export function periodStarts(now: Date): { dayStartMs: number; weekStartMs: number; monthStartMs: number } {
  const day = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  const sinceMonday = (now.getDay() + 6) % 7;
  return {
    dayStartMs: day,
    weekStartMs: day - DAY_MS * sinceMonday,
    monthStartMs: new Date(now.getFullYear(), now.getMonth(), 1).getTime(),
  };
}

/** Below 1000 as is, then "k" and "M" with one decimal. */
export function compactTokens(n: number): string {
  if (n < 1000) return String(n);
  if (n < 1_000_000) return `${(n / 1000).toFixed(1)}k`;
  return `${(n / 1_000_000).toFixed(1)}M`;
}

/** A share 0..1 as a rounded percentage; "—" when missing. */
export function percent(rate: number | null | undefined): string {
  return rate === null || rate === undefined || !Number.isFinite(rate) ? '—' : `${Math.round(rate * 100)}%`;
}

const grouped = (n: number) => Math.round(n).toLocaleString('en-US');

/** The full figures of a bucket. */
export function fullFigures(b: UsageBucket): string {
  const parts = [`输入 ${grouped(b.inputTokens)}`, `输出 ${grouped(b.outputTokens)}`, `缓存读 ${grouped(b.cacheReadTokens)}`, `命中率 ${percent(b.cacheHitRate)}`];
  if (b.costUsd > 0) parts.push(`$${b.costUsd.toFixed(2)}`);
  return parts.join(' · ');
}

const TIER_LABELS: Record<string, string> = {
  'gemini-5h': 'Gemini 5h',
  'gemini-five-hour': 'Gemini 5h',
  'gemini-weekly': 'Gemini 周限',
  '3p-5h': '第三方 5h',
  '3p-weekly': '第三方 周限',
  'claude-5h': 'Claude 5h',
  'claude-five-hour': 'Claude 5h',
  'claude-weekly': 'Claude 周限',
  five_hour: '5 小时',
  seven_day: '本周',
};

export const tierLabel = (name: string) => (Object.hasOwn(TIER_LABELS, name) ? TIER_LABELS[name] : name.replace(/[-_]/g, ' '));

/** The reset instant in ms, or null when missing, unreadable or before 2020. */
export function resetInstant(resetsAt: string | number | null | undefined): number | null {
  if (resetsAt === null || resetsAt === undefined) return null;
  let ms: number;
  if (typeof resetsAt === 'number' || /^\d+(\.\d+)?$/.test(String(resetsAt).trim())) {
    const n = Number(resetsAt);
    ms = n < 1e12 ? n * 1000 : n;
  } else {
    ms = Date.parse(String(resetsAt).trim());
  }
  if (!Number.isFinite(ms)) return null;
  return new Date(ms).getFullYear() < 2020 ? null : ms;
}

/** "MM-DD hh:mm" in local time. */
export function resetTime(ms: number): string {
  const d = new Date(ms);
  return `${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

export function countdown(ms: number, now: number): string {
  const minutes = Math.max(0, Math.round((ms - now) / 60_000));
  if (minutes < 1) return '即将重置';
  if (minutes < 60) return `${minutes}m 后`;
  if (minutes < 24 * 60) {
    const h = Math.floor(minutes / 60);
    const m = minutes % 60;
    return m === 0 ? `${h}h 后` : `${h}h${m}m 后`;
  }
  const d = Math.floor(minutes / (24 * 60));
  const h = Math.floor((minutes % (24 * 60)) / 60);
  return h === 0 ? `${d}天 后` : `${d}天${h}h 后`;
}

/** Danger from 85, warning from 60, else accent. */
export const utilizationTone = (u: number) => (u >= 85 ? 'danger' : u >= 60 ? 'warning' : 'accent');

const tierUse = (t: QuotaTier) => (typeof t.utilization === 'number' && Number.isFinite(t.utilization) ? t.utilization : 0);

/** The tier hint: used and left, with the reset time when known. */
export function tierHint(t: QuotaTier): string {
  const u = tierUse(t);
  const left = Math.max(0, 100 - Math.round(u));
  const reset = resetInstant(t.resetsAt);
  return `已用 ${u.toFixed(1)}% · 剩余 ${left}%${reset !== null ? ` · ${resetTime(reset)} 重置（点击切换倒计时/时间）` : ''}`;
}

export interface CostEstimate {
  /** Per row: its price, or null. */
  prices: (ModelPrice | null)[];
  /** Null when no row has a price. */
  text: string | null;
}

/** The price of each row (by model id, else label) and the estimate over the priced rows. */
export function estimateCost(rows: UsageModelRow[], prices: Record<string, ModelPrice>): CostEstimate {
  // Own keys only: model names come from the tools' transcripts.
  const price = (key: string) => (Object.hasOwn(prices, key) ? prices[key] : undefined);
  const found = rows.map((r) => price(r.model) ?? price(r.label) ?? null);
  if (!found.some((p) => p !== null)) return { prices: found, text: null };
  let sum = 0;
  rows.forEach((r, i) => {
    const p = found[i];
    if (p) sum += (r.inputTokens * p.inputPerMillion + r.outputTokens * p.outputPerMillion + r.cacheReadTokens * p.cacheReadPerMillion) / 1_000_000;
  });
  const partial = found.some((p) => p === null);
  return { prices: found, text: `${partial ? '≥ ' : ''}$${sum.toFixed(4)}` };
}

type Period = 'day' | 'week' | 'month' | 'custom';
const PERIODS: [Period, string][] = [
  ['day', '今日'],
  ['week', '本周'],
  ['month', '本月'],
  ['custom', '自定义'],
];

const dateInput = (d: Date) => `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
/** Local midnight of a yyyy-mm-dd text, or NaN. */
function localMidnight(text: string): number {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!m) return NaN;
  return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])).getTime();
}

export interface UsagePanelProps {
  hasProjects: boolean;
  /** Opens the account terminal (the account panel); absent when it cannot open. */
  onOpenAccountTerminal?: () => void;
  /** For tests. */
  now?: () => number;
}

export function UsagePanel({ hasProjects, onOpenAccountTerminal, now = Date.now }: UsagePanelProps) {
  const [stats, setStats] = useState<UsageStats | null>(null);
  const [quota, setQuota] = useState<AccountQuota | null>(null);
  const [prices, setPrices] = useState<Record<string, ModelPrice>>({});
  const [loading, setLoading] = useState(false);
  const [view, setView] = useState<'quota' | 'local' | null>(null);
  const [showTimes, setShowTimes] = useState(false);
  const [details, setDetails] = useState<Period | null>(null);
  const [trendOpen, setTrendOpen] = useState(false);
  const loadingRef = useRef(false);

  const refresh = useCallback(async () => {
    if (loadingRef.current) return;
    loadingRef.current = true;
    setLoading(true);
    const starts = periodStarts(new Date(now()));
    const [s, q, c] = await Promise.allSettled([usageStats(starts.dayStartMs, starts.weekStartMs, starts.monthStartMs), accountQuota(), getConfig()]);
    if (s.status === 'fulfilled' && s.value) setStats(s.value);
    if (q.status === 'fulfilled' && q.value) setQuota(q.value);
    if (c.status === 'fulfilled' && c.value) setPrices(c.value.settings?.modelPrices ?? {});
    loadingRef.current = false;
    setLoading(false);
  }, [now]);

  useEffect(() => {
    void refresh();
    const timer = setInterval(() => void refresh(), REFRESH_MS);
    return () => clearInterval(timer);
  }, [refresh]);

  const usable = quota?.status === 'ok';
  const tiers = usable ? (quota?.tiers ?? []) : [];
  const top = tiers.length > 0 ? Math.max(...tiers.map(tierUse)) : null;
  const today = stats ? stats.day.inputTokens + stats.day.outputTokens : null;
  const shown = usable ? (view ?? 'quota') : 'local';
  const at = now();

  const summary = [top !== null ? `${Math.round(top)}%` : null, today !== null ? compactTokens(today) : null].filter((x) => x !== null).join(' · ');
  const plan = quota?.subscription ? [quota.subscription.plan, quota.subscription.tier].filter((x) => !!x && String(x).trim()).join(' · ') : '';

  return (
    <details className="pg-row up-root" data-testid="usage-panel">
      <summary>
        配额与用量{summary && <span className="up-summary" data-testid="usage-summary">{summary}</span>}
        <button
          type="button"
          className="btn ghost small"
          title="刷新配额与用量"
          aria-label="刷新配额与用量"
          onClick={(e) => {
            e.preventDefault();
            void refresh();
          }}
        >
          <span className={loading ? 'spin' : undefined} aria-hidden="true">
            ⟳
          </span>
        </button>
      </summary>
      <div className="pg-twoway" role="tablist">
        {usable && (
          <button type="button" role="tab" aria-selected={shown === 'quota'} className={shown === 'quota' ? 'pg-seg on' : 'pg-seg'} onClick={() => setView('quota')}>
            账号配额{top !== null ? ` ${Math.round(top)}%` : ''}
          </button>
        )}
        <button type="button" role="tab" aria-selected={shown === 'local'} className={shown === 'local' ? 'pg-seg on' : 'pg-seg'} onClick={() => setView('local')}>
          本机统计{today !== null ? ` ${compactTokens(today)}` : ''}
        </button>
      </div>
      {shown === 'quota' ? (
        <div data-testid="usage-quota">
          <div className="acc-fact">
            <span>{plan || '当前账号'}</span>
            <span className="pg-spacer" />
            <button
              type="button"
              className="btn small"
              disabled={!hasProjects || !onOpenAccountTerminal}
              title={hasProjects ? '切换 agy 账号' : '请先添加项目'}
              onClick={onOpenAccountTerminal}
            >
              切换
            </button>
          </div>
          {tiers.map((t) => {
            const u = tierUse(t);
            const reset = resetInstant(t.resetsAt);
            return (
              <button key={t.name} type="button" className="btn ghost up-row" title={tierHint(t)} onClick={() => setShowTimes((v) => !v)} data-testid="usage-tier">
                <span>{tierLabel(t.name)}</span>
                {reset !== null && <span className="pg-note">{showTimes ? resetTime(reset) : countdown(reset, at)}</span>}
                <span className={`up-${utilizationTone(u)}`} style={{ background: 'none' }}>
                  {Math.round(u)}%
                </span>
                <span className="up-meter" aria-hidden="true">
                  <span className={`up-${utilizationTone(u)}`} style={{ width: `${Math.min(100, Math.max(0, u))}%` }} />
                </span>
              </button>
            );
          })}
        </div>
      ) : (
        <div data-testid="usage-local">
          {(
            [
              ['day', '今日'],
              ['week', '本周'],
              ['month', '本月'],
            ] as const
          ).map(([key, label]) => {
            const b = stats?.[key];
            return (
              <button
                key={key}
                type="button"
                className="btn ghost up-row"
                title={`${b ? fullFigures(b) : '—'}\n点击查看模型明细和自定义区间`}
                onClick={() => setDetails(key)}
              >
                <span>{label}</span>
                <span>{b ? `入 ${compactTokens(b.inputTokens)} · 出 ${compactTokens(b.outputTokens)}` : '—'}</span>
                {b && b.cacheHitRate !== null && b.cacheHitRate > 0 && (
                  <span className="pg-badge" title="缓存命中率">
                    {percent(b.cacheHitRate)}
                  </span>
                )}
              </button>
            );
          })}
          <div className="pg-tools">
            <button type="button" className="btn small" onClick={() => setDetails('custom')}>
              自定义明细
            </button>
            <button type="button" className="btn small" onClick={() => setTrendOpen(true)}>
              30 天趋势
            </button>
            {!usable && onOpenAccountTerminal && hasProjects && (
              <button type="button" className="btn small" title="切换 agy 账号" onClick={onOpenAccountTerminal}>
                切换账号
              </button>
            )}
          </div>
        </div>
      )}
      {details && <UsageDetails initial={details} stats={stats} prices={prices} now={now} onClose={() => setDetails(null)} />}
      {trendOpen && <UsageTrend now={now} onClose={() => setTrendOpen(false)} />}
    </details>
  );
}

function UsageDetails({
  initial,
  stats,
  prices,
  now,
  onClose,
}: {
  initial: Period;
  stats: UsageStats | null;
  prices: Record<string, ModelPrice>;
  now: () => number;
  onClose: () => void;
}) {
  const [period, setPeriod] = useState<Period>(initial);
  const [range, setRange] = useState(() => {
    const today = new Date(now());
    const start = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 6);
    return { start: dateInput(start), end: dateInput(today) };
  });
  const [custom, setCustom] = useState<UsageRange | null>(null);
  const [loading, setLoading] = useState(false);
  const request = useRef(0);

  const startMs = localMidnight(range.start);
  const endDay = localMidnight(range.end);
  const valid = Number.isFinite(startMs) && Number.isFinite(endDay) && endDay >= startMs;

  useEffect(() => {
    if (period !== 'custom') return;
    const n = ++request.current;
    setCustom(null);
    if (!valid) {
      setLoading(false);
      return;
    }
    setLoading(true);
    usageRange(startMs, endDay + DAY_MS - 1).then(
      (r) => {
        if (n !== request.current) return;
        setCustom(r);
        setLoading(false);
      },
      () => {
        if (n !== request.current) return;
        setLoading(false);
      },
    );
  }, [period, startMs, endDay, valid]);

  let bucket: UsageBucket | null = null;
  let rows: UsageModelRow[] = [];
  if (period === 'custom') {
    bucket = custom?.total ?? null;
    rows = custom?.byModel ?? [];
  } else if (stats) {
    bucket = stats[period];
    rows = stats[`${period}ByModel`] ?? [];
  }
  const estimate = estimateCost(rows, prices);

  return (
    <Dialog title="本机用量明细" width={440} onClose={onClose}>
      <div className="pg-twoway" role="group" aria-label="统计区间">
        {PERIODS.map(([key, label]) => (
          <button key={key} type="button" className={period === key ? 'pg-seg on' : 'pg-seg'} aria-pressed={period === key} onClick={() => setPeriod(key)}>
            {label}
          </button>
        ))}
      </div>
      {period === 'custom' && (
        <div className="acc-fact">
          <input type="date" className="input" aria-label="起始日期" value={range.start} onChange={(e) => setRange({ ...range, start: e.target.value })} />
          <span>至</span>
          <input type="date" className="input" aria-label="结束日期" min={range.start} value={range.end} onChange={(e) => setRange({ ...range, end: e.target.value })} />
        </div>
      )}
      {loading ? (
        <p className="pg-note">统计中…</p>
      ) : !bucket || (period === 'custom' && !valid) ? (
        <p className="pg-note">暂无统计</p>
      ) : (
        <div data-testid="usage-details">
          <div className="acc-fact">
            <span>输入 {compactTokens(bucket.inputTokens)}</span>
            <span>输出 {compactTokens(bucket.outputTokens)}</span>
            <span>命中 {percent(bucket.cacheHitRate)}</span>
          </div>
          {rows.map((r, i) => (
            <div key={`${r.model}-${i}`} className="acc-fact" data-testid="usage-model" title={fullFigures(r)}>
              <span>{r.label || r.model}</span>
              <span className="pg-spacer" />
              <span>{`入 ${compactTokens(r.inputTokens)} · 出 ${compactTokens(r.outputTokens)}`}</span>
              {estimate.text !== null && estimate.prices[i] === null && <span className="pg-badge">未定价</span>}
            </div>
          ))}
          {estimate.text !== null && (
            <div className="acc-fact">
              <span>估算费用</span>
              <span data-testid="usage-cost">{estimate.text}</span>
            </div>
          )}
        </div>
      )}
    </Dialog>
  );
}

function UsageTrend({ now, onClose }: { now: () => number; onClose: () => void }) {
  const [days, setDays] = useState<UsageBucket[] | null>(null);
  const todayStart = periodStarts(new Date(now())).dayStartMs;

  useEffect(() => {
    let live = true;
    usageTrend(todayStart, TREND_DAYS).then(
      (list) => live && setDays(Array.isArray(list) ? list : []),
      () => live && setDays([]),
    );
    return () => {
      live = false;
    };
  }, [todayStart]);

  const list = days ?? [];
  const n = list.length;
  const max = Math.max(1, ...list.map((d) => d.inputTokens + d.outputTokens));
  const today = new Date(todayStart);
  const dayLabel = (i: number) => {
    const d = new Date(today.getFullYear(), today.getMonth(), today.getDate() - (n - 1 - i));
    return `${d.getMonth() + 1}/${d.getDate()}`;
  };

  return (
    <Dialog
      title={`近 ${TREND_DAYS} 天用量趋势`}
      width={680}
      onClose={onClose}
      footer={
        <button type="button" className="btn" onClick={onClose}>
          关闭
        </button>
      }
    >
      {days === null ? (
        <p className="pg-note">统计中…</p>
      ) : (
        <>
          <div className="up-bars" data-testid="usage-trend">
            {list.map((d, i) => (
              <div
                key={i}
                className="up-bar"
                data-testid="usage-trend-day"
                title={`${dayLabel(i)}：入 ${compactTokens(d.inputTokens)} · 出 ${compactTokens(d.outputTokens)} · 缓存读 ${compactTokens(d.cacheReadTokens)} · 命中 ${percent(d.cacheHitRate)}`}
              >
                <span className="up-bar-in" style={{ height: `${(d.inputTokens / max) * 100}%` }} />
                <span className="up-bar-out" style={{ height: `${(d.outputTokens / max) * 100}%` }} />
              </div>
            ))}
          </div>
          <div className="up-labels">
            {list.map((_, i) => (
              <span key={i}>{(n - 1 - i) % 7 === 0 ? dayLabel(i) : ''}</span>
            ))}
          </div>
          <p className="pg-note">
            <span className="up-accent" style={{ background: 'none' }}>
              ■
            </span>{' '}
            输入{' '}
            <span style={{ color: 'var(--ok)' }}>■</span> 输出 · 鼠标悬停查看每日明细
          </p>
        </>
      )}
    </Dialog>
  );
}

export default UsagePanel;
