// The model price table of the settings page: per model key the prices of a
// million input, output and cache-read tokens; every edit saves the map.
import { useEffect, useRef, useState } from 'react';
import type { ModelPrice } from '../api/types';
import { useKeptInView } from '../ui/common';

const FIELDS: [keyof ModelPrice, string][] = [
  ['inputPerMillion', '输入'],
  ['outputPerMillion', '输出'],
  ['cacheReadPerMillion', '缓存读'],
];

const readPrice = (text: string): number => {
  const n = Number(text);
  return text.trim() === '' || !Number.isFinite(n) ? 0 : n;
};

type Drafts = Record<string, Record<keyof ModelPrice, string>>;

/** The field texts for `prices`; a typed text that reads as its stored price stays as typed. */
const draftsOf = (prices: Record<string, ModelPrice>, typed: Drafts = {}): Drafts => {
  const out: Drafts = {};
  for (const [model, price] of Object.entries(prices)) {
    const row = {} as Record<keyof ModelPrice, string>;
    for (const [field] of FIELDS) {
      const value = price?.[field] ?? 0;
      const text = typed[model]?.[field];
      row[field] = text !== undefined && readPrice(text) === value ? text : String(value);
    }
    out[model] = row;
  }
  return out;
};

export function ModelPriceEditor({
  prices,
  onSave,
}: {
  prices: Record<string, ModelPrice>;
  onSave: (prices: Record<string, ModelPrice>) => Promise<unknown> | void;
}) {
  const [key, setKey] = useState('');
  // The fields show what was typed; each save carries the latest typed map.
  const [drafts, setDrafts] = useState(() => draftsOf(prices));
  const latest = useRef(prices);
  const [saving, setSaving] = useState(0);
  const idle = saving === 0;
  // Saved prices are taken over only once no save is outstanding, so an
  // older reply never overwrites newer typing.
  useEffect(() => {
    if (!idle) return;
    latest.current = prices;
    setDrafts((typed) => draftsOf(prices, typed));
  }, [prices, idle]);
  const keys = Object.keys(drafts);
  // An added key's row comes in above the field that adds it: the field stays where it was on the screen.
  const [addRow, holdAddRow] = useKeptInView<HTMLDivElement>(keys.length);

  const commit = (next: Record<string, ModelPrice>, typed: (drafts: Drafts) => Drafts) => {
    latest.current = next;
    setDrafts(typed);
    setSaving((n) => n + 1);
    void Promise.resolve(onSave(next))
      .catch(() => {})
      .finally(() => setSaving((n) => n - 1));
  };
  const setField = (model: string, field: keyof ModelPrice, text: string) => {
    const prev = latest.current;
    const next: Record<string, ModelPrice> = {};
    for (const k of Object.keys(prev)) next[k] = k === model ? { ...prev[k], [field]: readPrice(text) } : prev[k];
    commit(next, (d) => ({ ...d, [model]: { ...d[model], [field]: text } }));
  };
  const remove = (model: string) => {
    const next: Record<string, ModelPrice> = {};
    for (const k of Object.keys(latest.current)) if (k !== model) next[k] = latest.current[k];
    commit(next, (d) => {
      const typed = { ...d };
      delete typed[model];
      return typed;
    });
  };
  const add = () => {
    const k = key.trim();
    if (!k) return;
    if (!(k in latest.current)) {
      holdAddRow();
      const next = { ...latest.current, [k]: { inputPerMillion: 0, outputPerMillion: 0, cacheReadPerMillion: 0 } };
      commit(next, (d) => draftsOf(next, d));
    }
    setKey('');
  };

  return (
    <div className="pg-prices" data-testid="model-prices">
      {keys.length === 0 && <p className="pg-note">尚未配置单价。可添加如 gemini-2.5-pro 或 tarvik。</p>}
      {keys.map((model) => (
        <div key={model} className="pg-toolbar" data-testid={`price-${model}`}>
          <span className="pg-mono" style={{ minWidth: 120 }}>
            {model}
          </span>
          {FIELDS.map(([field, label]) => (
            <label key={field} className="pg-check">
              {label}
              <input
                className="input"
                type="number"
                min={0}
                step={0.01}
                style={{ width: 80 }}
                aria-label={`${model} ${label}`}
                value={drafts[model]?.[field] ?? '0'}
                onChange={(e) => setField(model, field, e.target.value)}
              />
            </label>
          ))}
          <button type="button" className="btn small" onClick={() => remove(model)}>
            删除
          </button>
        </div>
      ))}
      <div className="pg-toolbar" ref={addRow}>
        <input
          className="input"
          placeholder="模型键名，如 tarvik"
          value={key}
          onChange={(e) => setKey(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') add();
          }}
        />
        <button type="button" className="btn small" disabled={!key.trim()} onClick={add}>
          添加
        </button>
      </div>
    </div>
  );
}
