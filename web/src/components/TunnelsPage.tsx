// The tunnels page: the tunnel's master switch, its registration secret and
// the mappings of public subdomains to local HTTP ports, with their live state.
import { useEffect, useState } from 'react';
import {
  clipboardSetText,
  tunnelAdd,
  tunnelRemove,
  tunnelSetMaster,
  tunnelSetSecret,
  tunnelStatus,
  tunnelToggle,
  tunnelUpdate,
} from '../api/commands';
import { errorText } from '../api/errors';
import type { TunnelStatus } from '../api/types';
import { ConfirmDialog, Dialog, SaveCancelFooter } from '../ui/Dialog';
import { Badge, ErrorLine, Switch, useMounted } from '../ui/common';
import type { TunnelsPageEntryProps } from './pageProps';

type Entry = TunnelStatus['entries'][number];
interface Editor {
  id: string | null;
  subdomain: string;
  port: string;
}

const POLL_MS = 1500;
const SUBDOMAIN = /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/;

/** The state label of an entry and its tone. */
export function entryState(e: Entry): { text: string; tone?: 'ok' | 'danger' } {
  if (!e.enabled) return { text: '已停用' };
  if (e.conflict) return { text: '前缀冲突', tone: 'danger' };
  if (e.active) return { text: '活跃', tone: 'ok' };
  return { text: '离线' };
}

/** The editor's values checked as the page checks them: the request, or the message. */
export function checkEditor(editor: Editor, entries: Entry[]): { subdomain: string; port: number } | string {
  const subdomain = editor.subdomain.trim().toLowerCase();
  if (!SUBDOMAIN.test(subdomain)) return '子域名前缀只能含小写字母/数字/连字符，首尾为字母或数字';
  if (entries.some((e) => e.id !== editor.id && e.subdomain.toLowerCase() === subdomain)) return '该子域名前缀已存在';
  const port = /^\d+$/.test(editor.port) ? Number(editor.port) : NaN;
  if (!Number.isInteger(port) || port < 1 || port > 65535) return '本地端口需为 1-65535 的整数';
  return { subdomain, port };
}

function CopyButton({ text }: { text: string }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), 1200);
    return () => clearTimeout(t);
  }, [copied]);
  return (
    <button
      type="button"
      className="btn small"
      disabled={!text}
      onClick={() => void clipboardSetText(text).then(() => setCopied(true), () => undefined)}
    >
      {copied ? '已复制' : '复制'}
    </button>
  );
}

export function TunnelsPageEntry({ config, onNavigate }: TunnelsPageEntryProps) {
  const relayOn = config.settings.mobileRelayEnabled;
  const mounted = useMounted();
  const [status, setStatus] = useState<TunnelStatus | null>(null);
  const [error, setError] = useState('');
  const [editor, setEditor] = useState<Editor | null>(null);
  const [editorError, setEditorError] = useState('');
  const [secret, setSecret] = useState('');
  const [removing, setRemoving] = useState<Entry | null>(null);

  useEffect(() => {
    if (!relayOn) return;
    let live = true;
    const read = () =>
      void tunnelStatus().then(
        (s) => live && setStatus(s),
        () => undefined,
      );
    read();
    const timer = setInterval(read, POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [relayOn]);

  const change = async (step: () => Promise<TunnelStatus>): Promise<boolean> => {
    try {
      const next = await step();
      if (mounted.current) setStatus(next);
      return true;
    } catch (e) {
      if (mounted.current) setError(errorText(e));
      return false;
    }
  };

  const domain = status?.baseDomain || '你的域名';
  const header = (
    <>
      <h1 className="pg-title">隧道管理</h1>
      <p className="pg-lead">
        {relayOn
          ? `映射本地 HTTP 端口到 https://前缀.${domain}/ —— 桌面在线且映射开启时才可访问，用完即关`
          : '把本机本地 HTTP 端口以子域名映射到公网，供临时预览（用完即关）'}
      </p>
    </>
  );

  if (!relayOn) {
    return (
      <div className="pg-page" data-testid="tunnels-page">
        <div className="pg-wide">
          {header}
          <section className="pg-group">
            <div className="pg-item">
              <div className="pg-item-main">
                <div className="pg-item-title">隧道功能需先开启「公网中继」</div>
                <div className="pg-item-sub">在设置页开启公网中继并填写中继地址后，本页即可用。</div>
              </div>
              <button type="button" className="btn small primary" onClick={() => onNavigate?.('settings')}>
                去设置开启
              </button>
            </div>
          </section>
        </div>
      </div>
    );
  }

  const entries = status?.entries ?? [];
  const save = async () => {
    if (!editor) return;
    const checked = checkEditor(editor, entries);
    if (typeof checked === 'string') {
      setEditorError(checked);
      return;
    }
    let failed = '';
    const ok = await change(async () => {
      try {
        return editor.id
          ? await tunnelUpdate(editor.id, checked.subdomain, checked.port)
          : await tunnelAdd(checked.subdomain, checked.port);
      } catch (e) {
        failed = errorText(e);
        throw e;
      }
    });
    if (!mounted.current) return;
    if (ok) setEditor(null);
    else setEditorError(failed);
  };

  const prefix = editor?.subdomain.trim().toLowerCase() || '前缀';
  return (
    <div className="pg-page" data-testid="tunnels-page">
      <div className="pg-wide">
        {header}
        <div onClick={() => setError('')}>
          <ErrorLine text={error} reserved />
        </div>
        <section className="pg-group">
          <div className="pg-item">
            <div className="pg-item-main">
              <div className="pg-item-title">整体隧道开关</div>
              <div className="pg-item-sub">{`中继连接：${status?.online ? '已拨通' : '未连接'}`}</div>
            </div>
            <Switch
              on={!!status?.enabled}
              label="整体隧道开关"
              disabled={!status}
              onToggle={() => void change(() => tunnelSetMaster(!status?.enabled))}
            />
          </div>
          <div className="pg-item">
            <div className="pg-item-main">
              <div className="pg-item-title">隧道注册密钥</div>
              <div className="pg-item-sub">
                {`须与中继的 TUNNEL_SECRET 一致，不匹配中继将拒绝注册。${status?.secretSet ? '（已设置，重填即覆盖）' : '（尚未设置）'}`}
              </div>
            </div>
            <input
              type="password"
              aria-label="隧道注册密钥"
              style={{ width: 240 }}
              value={secret}
              placeholder={status?.secretSet ? '已设置' : '粘贴注册密钥'}
              onChange={(e) => setSecret(e.target.value)}
              onBlur={() => {
                const text = secret.trim();
                if (!text) return;
                void change(() => tunnelSetSecret(text)).then(() => mounted.current && setSecret(''));
              }}
            />
          </div>
        </section>
        <section className="pg-group" data-testid="tunnel-entries">
          {entries.length === 0 && <p className="pg-empty">还没有映射，点下方「新增映射」创建。</p>}
          {entries.map((e) => {
            const state = entryState(e);
            return (
              <div key={e.id} className="pg-item" data-testid={`tunnel-${e.subdomain}`}>
                <div className="pg-item-main">
                  <div className="pg-item-title">
                    <span className="pg-mono">{e.subdomain}</span> <Badge>{`:${e.localPort}`}</Badge>{' '}
                    <Badge tone={state.tone}>{state.text}</Badge>
                  </div>
                  <div className="pg-item-sub" style={{ userSelect: 'text' }}>
                    {e.url}
                  </div>
                </div>
                <CopyButton text={e.url} />
                <Switch
                  on={e.enabled}
                  title={e.enabled ? '停用' : '启用'}
                  onToggle={() => void change(() => tunnelToggle(e.id, !e.enabled))}
                />
                <button
                  type="button"
                  className="btn small"
                  onClick={() => {
                    setEditorError('');
                    setEditor({ id: e.id, subdomain: e.subdomain, port: String(e.localPort) });
                  }}
                >
                  编辑
                </button>
                <button type="button" className="btn small danger" onClick={() => setRemoving(e)}>
                  删除
                </button>
              </div>
            );
          })}
        </section>
        <div className="pg-toolbar">
          <button
            type="button"
            className="btn small primary"
            onClick={() => {
              setError('');
              setEditorError('');
              setEditor({ id: null, subdomain: '', port: '' });
            }}
          >
            新增映射
          </button>
        </div>
      </div>
      {editor && (
        <Dialog
          title={editor.id ? '编辑映射' : '新增映射'}
          onClose={() => setEditor(null)}
          footer={<SaveCancelFooter onCancel={() => setEditor(null)} onSave={() => void save()} />}
        >
          <label className="pg-row">
            <span>子域名前缀</span>
            <input
              aria-label="子域名前缀"
              placeholder="如 demo"
              value={editor.subdomain}
              onChange={(ev) => setEditor({ ...editor, subdomain: ev.target.value })}
            />
          </label>
          <p className="pg-note">{`公网地址：https://${prefix}.${domain}/`}</p>
          <label className="pg-row">
            <span>本地端口</span>
            <input
              aria-label="本地端口"
              placeholder="如 5173"
              style={{ width: 160 }}
              inputMode="numeric"
              value={editor.port}
              onChange={(ev) => setEditor({ ...editor, port: ev.target.value.replace(/\D/g, '') })}
            />
          </label>
          <ErrorLine text={editorError} reserved lines={2} />
        </Dialog>
      )}
      {removing && (
        <ConfirmDialog
          title="删除映射"
          message={`确认删除 ${removing.subdomain}（:${removing.localPort}）？`}
          confirmText="删除"
          danger
          onConfirm={() => {
            const id = removing.id;
            setRemoving(null);
            void change(() => tunnelRemove(id));
          }}
          onCancel={() => setRemoving(null)}
        />
      )}
    </div>
  );
}
