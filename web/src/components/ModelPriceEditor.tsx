// The model price table of the settings page: per model key the prices of a
// million input, output and cache-read tokens; every edit saves the map.
import { useState } from 'react';
import type { ModelPrice } from '../api/types';

const FIELDS: [keyof ModelPrice, string][] = [
  ['inputPerMillion', '输入'],
  ['outputPerMillion', '输出'],
  ['cacheReadPerMillion', '缓存读'],
];

const readPrice = (text: string): number => {
  const n = Number(text);
  return text.trim() === '' || !Number.isFinite(n) ? 0 : n;
};

export function ModelPriceEditor({
  prices,
  onSave,
}: {
  prices: Record<string, ModelPrice>;
  onSave: (prices: Record<string, ModelPrice>) => void;
}) {
  const [key, setKey] = useState('');
  const keys = Object.keys(prices);

  const setField = (model: string, field: keyof ModelPrice, text: string) => {
    const next: Record<string, ModelPrice> = {};
    for (const k of keys) next[k] = k === model ? { ...prices[k], [field]: readPrice(text) } : prices[k];
    onSave(next);
  };
  const remove = (model: string) => {
    const next: Record<string, ModelPrice> = {};
    for (const k of keys) if (k !== model) next[k] = prices[k];
    onSave(next);
  };
  const add = () => {
    const k = key.trim();
    if (!k) return;
    if (!(k in prices)) onSave({ ...prices, [k]: { inputPerMillion: 0, outputPerMillion: 0, cacheReadPerMillion: 0 } });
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
                value={prices[model]?.[field] ?? 0}
                onChange={(e) => setField(model, field, e.target.value)}
              />
            </label>
          ))}
          <button type="button" className="btn small" onClick={() => remove(model)}>
            删除
          </button>
        </div>
      ))}
      <div className="pg-toolbar">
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
