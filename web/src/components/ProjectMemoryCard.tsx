// The project's lessons: marking a conclusion as a candidate, confirming or
// rejecting candidates, searching, quoting and deleting confirmed lessons.
import { useCallback, useEffect, useRef, useState } from 'react';
import { projectMemoryDecide, projectMemoryDelete, projectMemoryList, projectMemoryMark } from '../api/commands';

interface MemoryItem {
  id: string;
  source: string;
  lesson: string;
  pending: boolean;
}

const LIMIT = 2000;
// The native side's answer while a synchronisation pass holds the vault: the
// listing is asked for again a moment later, the list shown meanwhile stays.
const BUSY = '会话库正忙，请稍后重试';
const BUSY_RETRY_MS = 1000;
const BUSY_RETRIES = 30;

const pause = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export function ProjectMemoryCard({ projectPath, onUse }: { projectPath: string; onUse: (text: string) => void }) {
  const [items, setItems] = useState<MemoryItem[]>([]);
  const [edits, setEdits] = useState<Record<string, string>>({});
  const [query, setQuery] = useState('');
  const [mark, setMark] = useState('');
  const [status, setStatus] = useState('');
  const [deleting, setDeleting] = useState<string | null>(null);
  const latest = useRef(0);
  const queryRef = useRef('');

  // Only the newest listing is applied; a failed one empties the list unless the action before it failed.
  const list = useCallback(
    async (actionFailed = false) => {
      const n = ++latest.current;
      for (let attempt = 0; ; attempt++) {
        try {
          const got = ((await projectMemoryList(projectPath, queryRef.current)) as MemoryItem[]) ?? [];
          if (n === latest.current) setItems(got);
          return;
        } catch (e) {
          if (n !== latest.current) return;
          if (String(e) === BUSY && attempt < BUSY_RETRIES) {
            await pause(BUSY_RETRY_MS);
            if (n !== latest.current) return;
            continue;
          }
          setStatus(String(e));
          if (!actionFailed && String(e) !== BUSY) setItems([]);
          return;
        }
      }
    },
    [projectPath],
  );

  useEffect(() => {
    setItems([]);
    setEdits({});
    setStatus('');
    setMark('');
    setQuery('');
    queryRef.current = '';
    void list();
    return () => {
      latest.current++;  // a listing still waiting for the vault ends
    };
  }, [projectPath, list]);

  const run = async (fn: () => Promise<string>) => {
    let failed = false;
    try {
      setStatus(await fn());
    } catch (e) {
      failed = true;
      setStatus(String(e));
    }
    await list(failed);
  };

  const pending = items.filter((i) => i.pending);
  const confirmed = items.filter((i) => !i.pending);
  return (
    <div className="project-memory-card" data-testid="project-memory-card">
      <h4>
        项目记忆{' '}
        <button type="button" className="btn ghost small" onClick={() => void list()}>
          刷新
        </button>
      </h4>
      <p className="muted">候选仅保存在本机，确认后才能检索和引用。关联工作树共享项目经验。</p>
      <label>
        标记结论
        <textarea maxLength={LIMIT} placeholder="填写可复用的结论，请勿输入凭据" value={mark} onChange={(e) => setMark(e.target.value)} />
      </label>
      <button
        type="button"
        className="btn small"
        disabled={!mark.trim()}
        onClick={() =>
          run(async () => {
            await projectMemoryMark(projectPath, mark);
            setMark('');
            return '已添加候选，请核对脱敏后的内容';
          })
        }
      >
        添加候选
      </button>
      {status && <p data-testid="memory-status">{status}</p>}
      <h5>{`待确认 (${pending.length})`}</h5>
      {pending.map((i) => {
        const text = edits[i.id] ?? i.lesson;
        return (
          <div key={i.id} className="memory-item">
            <span className="muted">{i.source}</span>
            <textarea maxLength={LIMIT} value={text} onChange={(e) => setEdits({ ...edits, [i.id]: e.target.value })} />
            <button
              type="button"
              className="btn small"
              disabled={!text.trim()}
              onClick={() => run(async () => ((await projectMemoryDecide(projectPath, i.id, text)) === true ? '已保存经验' : '已有相同经验，已合并'))}
            >
              确认入库
            </button>
            <button type="button" className="btn ghost small" onClick={() => run(async () => (await projectMemoryDecide(projectPath, i.id, null), '已拒绝候选'))}>
              拒绝
            </button>
          </div>
        );
      })}
      <div className="memory-search">
        <input
          placeholder="输入任务关键词"
          value={query}
          onChange={(e) => {
            setQuery(e.target.value);
            queryRef.current = e.target.value;
          }}
        />
        <button type="button" className="btn small" onClick={() => void list()}>
          检索
        </button>
      </div>
      <h5>{`已确认 (${confirmed.length})`}</h5>
      {confirmed.map((i) => (
        <div key={i.id} className="memory-item">
          <span className="muted">{i.source}</span>
          <span>{i.lesson}</span>
          <button type="button" className="btn ghost small" onClick={() => onUse(`项目经验（${i.source}）\n${i.lesson}`)}>
            引用到草稿
          </button>
          {deleting === i.id ? (
            <>
              <button
                type="button"
                className="btn small danger"
                onClick={() =>
                  run(async () => {
                    setDeleting(null);
                    await projectMemoryDelete(projectPath, i.lesson);
                    return '已删除经验';
                  })
                }
              >
                确认删除
              </button>
              <button type="button" className="btn ghost small" onClick={() => setDeleting(null)}>
                取消
              </button>
            </>
          ) : (
            <button type="button" className="btn ghost small" onClick={() => setDeleting(i.id)}>
              删除
            </button>
          )}
        </div>
      ))}
    </div>
  );
}
