// The share pop-up of the prototype workbench: a temporary public preview of
// the local preview port through a tunnel mapping, and publishing the served
// folder to a test server in two steps (plan, then deploy), with revoking.
import { useEffect, useRef, useState } from 'react';
import {
  prototypeDeploy,
  prototypePlan,
  prototypePreviewCheck,
  prototypeRevoke,
  prototypeServersList,
  tunnelAdd,
  tunnelRemove,
  tunnelSetMaster,
  tunnelStatus,
} from '../api/commands';
import { errorText } from '../api/errors';
import type { PrototypeServerTarget } from '../api/types';
import {
  completePlan,
  enqueue,
  ownEntry,
  portInUse,
  publicUrl,
  sharedLink,
  validFolderName,
  validSubdomain,
  type OwnMapping,
  type PublishPlan,
  type TunnelView,
} from '../model/sketch';
import { Badge, Switch } from '../ui/common';

export const LEFT_WORKBENCH = '已离开工作台，请重新选择来源';

export interface PublishResult {
  serverId: string;
  slug: string;
  publicUrl: string;
  receipt: string;
}

/** What the share side needs of its workbench. */
export interface ShareInput {
  active: boolean;
  port: number;
  servedDir: string;
  ready: boolean;
  busy: boolean;
  scope: string;
  setError: (text: string) => void;
  setInfo: (text: string) => void;
}

/** The share state of one workbench; the workbench renders `SharePopup` with it. */
export function usePrototypeShare(input: ShareInput) {
  const inputRef = useRef(input);
  inputRef.current = input;
  const [open, setOpen] = useState(false);
  const [status, setStatus] = useState<TunnelView | null>(null);
  const [servers, setServers] = useState<PrototypeServerTarget[]>([]);
  const [serverId, setServerId] = useState('');
  const [folder, setFolder] = useState('');
  const [subdomain, setSubdomain] = useState('');
  const [plan, setPlan] = useState<PublishPlan | null>(null);
  const [result, setResult] = useState<PublishResult | null>(null);
  const [revokeAsk, setRevokeAsk] = useState(false);
  const [switching, setSwitching] = useState(false);
  const [publishing, setPublishing] = useState(false);
  const mapping = useRef<OwnMapping | null>(null);
  const publishSeq = useRef(0);
  /** Raised to invalidate the loads in flight. */
  const loadSeq = useRef(0);

  const own = ownEntry(status, mapping.current, input.scope, input.port);
  const url = publicUrl(status, own);
  const others = (status?.entries ?? []).filter((e) => e.enabled && e.id !== own?.id && portInUse(e.localPort));

  // A shown plan belongs to exactly the selection it was made for.
  useEffect(() => {
    publishSeq.current++;
    setPlan(null);
    setRevokeAsk(false);
  }, [serverId, folder, input.servedDir, open, input.active]);

  // A failed read keeps the last status: the mapping is still served meanwhile.
  const hasMapping = !!mapping.current;
  useEffect(() => {
    if (!input.active || switching || (!hasMapping && others.length === 0)) return;
    const timer = setInterval(() => {
      tunnelStatus().then(
        (s) => setStatus(s as TunnelView),
        () => undefined,
      );
    }, 3000);
    return () => clearInterval(timer);
  }, [input.active, switching, hasMapping, others.length]);

  const adoptServers = (list: PrototypeServerTarget[]) => {
    setServers(list);
    setServerId((id) => (list.some((s) => s.id === id) ? id : (list[0]?.id ?? '')));
  };

  /** The servers and the tunnel status, for a load of the workbench. */
  const load = (n: number, current: () => boolean) => {
    loadSeq.current = n;
    const mine = () => current() && loadSeq.current === n;
    return Promise.all([
      prototypeServersList().then(
        (list) => mine() && adoptServers(list),
        (err) => mine() && inputRef.current.setError(errorText(err)),
      ),
      tunnelStatus().then(
        (s) => mine() && setStatus(s as TunnelView),
        () => mine() && setStatus(null),
      ),
    ]);
  };

  /** Leaving the workbench: the pop-up closes, plan and status are forgotten. */
  const leave = () => {
    setOpen(false);
    setPlan(null);
    setRevokeAsk(false);
    setStatus(null);
  };

  /** Removes the own mapping when its entry is still there (run inside the queue). */
  const closeMapping = async () => {
    const m = mapping.current;
    if (!m) return;
    const s = (await tunnelStatus()) as TunnelView;
    if (s.entries.some((e) => e.id === m.id)) setStatus((await tunnelRemove(m.id)) as TunnelView);
    else setStatus(s);
    mapping.current = null;
  };

  const switchPreview = async () => {
    const i = inputRef.current;
    if (!i.active || i.busy || !i.port || !validSubdomain(subdomain)) return;
    loadSeq.current++;
    const left = () => !inputRef.current.active;
    const shownOn = !!own;
    setSwitching(true);
    i.setError('');
    try {
      await enqueue(async () => {
        const s = (await tunnelStatus()) as TunnelView;
        if (left()) return;
        const scope = inputRef.current.scope;
        const port = inputRef.current.port;
        const had = ownEntry(s, mapping.current, scope, port);
        if (!had && shownOn) {
          // Removed elsewhere since it was shown on: show the fresh status, create nothing.
          mapping.current = null;
          setStatus(s);
          throw '映射已变化，请重新检查隧道';
        }
        if (had) {
          const now = s.entries.find((e) => e.subdomain === had.subdomain && e.localPort === had.localPort && e.enabled);
          if (!now || now.id !== had.id) throw '映射已变化，请重新检查隧道';
          const after = (await tunnelRemove(had.id)) as TunnelView;
          mapping.current = null;
          if (left()) return;
          setStatus(after);
          inputRef.current.setInfo('已关闭公网临时预览隧道。');
          return;
        }
        if (!inputRef.current.ready) throw '本地预览尚未就绪';
        if (!s.relayEnabled || !s.secretSet) throw '请先启用公网中继并配置隧道密钥';
        if (s.entries.some((e) => e.subdomain === subdomain || (e.enabled && e.localPort === port)))
          throw '子域名或预览端口已被占用，请先检查隧道管理';
        if (!s.enabled) {
          await tunnelSetMaster(true);
          if (left()) return;
        }
        await prototypePreviewCheck(inputRef.current.servedDir, port);
        if (left()) return;
        const after = (await tunnelAdd(subdomain, port)) as TunnelView;
        const added = after.entries.find((e) => e.subdomain === subdomain && e.localPort === port && e.enabled);
        if (!added) throw '未找到新建的映射，请检查隧道管理';
        mapping.current = { id: added.id, slug: subdomain, port, scope };
        if (left()) return;
        setStatus(after);
        inputRef.current.setInfo('已创建临时隧道，连接成功后可复制链接。');
      });
    } catch (err) {
      if (inputRef.current.active) inputRef.current.setError(errorText(err));
    } finally {
      setSwitching(false);
    }
  };

  const publish = async () => {
    const i = inputRef.current;
    if (!i.active || i.busy || !i.servedDir || !serverId || !validFolderName(folder)) return;
    const seq = ++publishSeq.current;
    const shown = plan;
    setPlan(null);
    const req = { serverId, slug: folder, localDir: i.servedDir };
    const still = () => inputRef.current.active && publishSeq.current === seq;
    setPublishing(true);
    i.setError('');
    try {
      // In the page-wide queue, so no generation rewrites the folder meanwhile.
      await enqueue(async () => {
        if (!inputRef.current.active) return;
        if (!shown) {
          const p = await prototypePlan(req);
          if (!completePlan(p)) throw '发布预检结果不完整，请重新预检';
          if (still()) setPlan(p);
          return;
        }
        const done = (await prototypeDeploy({ ...req, token: shown.token })) as PublishResult;
        if (!inputRef.current.active) return;
        setResult(done);
        inputRef.current.setInfo(`已同步发布到测试服：${done.publicUrl}`);
      });
    } catch (err) {
      if (inputRef.current.active) inputRef.current.setError(errorText(err));
    } finally {
      setPublishing(false);
    }
  };

  const revoke = async () => {
    const r = result;
    setRevokeAsk(false);
    if (!r?.receipt) return;
    setPublishing(true);
    inputRef.current.setError('');
    try {
      await enqueue(async () => {
        const text = await prototypeRevoke(r.serverId, r.slug, r.receipt);
        setResult(null);
        inputRef.current.setInfo(text);
      });
    } catch (err) {
      inputRef.current.setError(errorText(err));
    } finally {
      setPublishing(false);
    }
  };

  return {
    open,
    setOpen,
    status,
    servers,
    serverId,
    setServerId,
    folder,
    setFolder,
    subdomain,
    setSubdomain,
    plan,
    setPlan,
    result,
    setResult,
    revokeAsk,
    setRevokeAsk,
    switching,
    publishing,
    own,
    url,
    others,
    mapping,
    load,
    leave,
    closeMapping,
    switchPreview,
    publish,
    revoke,
  };
}

export type PrototypeShare = ReturnType<typeof usePrototypeShare>;

export interface SharePopupProps {
  share: PrototypeShare;
  input: ShareInput;
  selectedFile: string | null;
  onCopy: (text: string) => void;
  onOpenTunnels: () => void;
  onOpenServerSettings: () => void;
  /** The share button, whose presses toggle the pop-up themselves. */
  toggle: HTMLElement | null;
}

const lastTwo = (dir: string) => dir.split(/[\\/]/).filter(Boolean).slice(-2).join('/');

export function SharePopup({ share: s, input, selectedFile, onCopy, onOpenTunnels, onOpenServerSettings, toggle }: SharePopupProps) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const onDown = (e: MouseEvent) => {
      const t = e.target as Node;
      if (box.current?.contains(t) || toggle?.contains(t)) return;
      s.setOpen(false);
    };
    document.addEventListener('mousedown', onDown, true);
    return () => document.removeEventListener('mousedown', onDown, true);
  });
  const busy = input.busy || s.switching || s.publishing;
  const subOk = validSubdomain(s.subdomain);
  const folderOk = validFolderName(s.folder);
  const relayOff = !!s.status && (!s.status.relayEnabled || !s.status.secretSet);
  const link = s.url ? sharedLink(s.url, selectedFile) : null;
  const result = s.result && s.result.serverId === s.serverId && s.result.slug === s.folder ? s.result : null;
  const go = (fn: () => void) => () => {
    s.setOpen(false);
    fn();
  };
  return (
    <div ref={box} className="sk-share" role="dialog" aria-label="分享 / 发布" data-testid="sketch-share">
      <section className="sk-share-part">
        <div className="sk-share-head">
          <strong>公网临时预览（KOVRA 隧道）</strong>
          {s.own && (s.url ? <Badge tone="ok">已开启</Badge> : s.own.conflict ? <Badge tone="danger">域名冲突</Badge> : <Badge tone="warn">未连通</Badge>)}
          <span className="pg-spacer" />
          <Switch
            on={!!s.own}
            label="公网临时预览"
            disabled={busy || !subOk || (!s.own && !input.ready)}
            onToggle={() => void s.switchPreview()}
          />
        </div>
        <p className="pg-note">{`复用 KOVRA 子域名 HTTP 隧道映射本机端口 ${input.port}；关闭开关或客户端即失效，不留服务器文件。`}</p>
        {relayOff ? (
          <div className="sk-row">
            <span className="pg-note">尚未启用公网中继或未配置隧道密钥</span>
            <button type="button" className="btn small" onClick={go(onOpenTunnels)}>
              前往配置隧道
            </button>
          </div>
        ) : (
          <div className="sk-row">
            <input
              className="sk-input"
              aria-label="子域名前缀"
              placeholder="子域名前缀"
              value={s.subdomain}
              disabled={busy || !!s.own}
              onChange={(e) => s.setSubdomain(e.target.value)}
            />
            <span className="pg-mono">{`.${s.status?.baseDomain || '你的中继域名'}`}</span>
          </div>
        )}
        {!subOk && <p className="pg-error">请输入 1–63 位小写字母、数字或连字符，首尾须为字母或数字，不能使用保留字。</p>}
        {link && (
          <div className="sk-row">
            <span className="pg-mono">{link}</span>
            <button type="button" className="btn small" onClick={() => onCopy(link)}>
              复制
            </button>
          </div>
        )}
      </section>
      <section className="sk-share-part">
        <div className="sk-share-head">
          <strong>发布到测试服务器（持久访问）</strong>
          <span className="pg-spacer" />
          <button type="button" className="btn small" onClick={go(onOpenServerSettings)}>
            管理服务器
          </button>
        </div>
        <p className="pg-note">{`经 SSH/rsync 将当前静态目录（${input.servedDir ? lastTwo(input.servedDir) : '未就绪'}）同步到测试服静态目录。`}</p>
        {s.servers.length === 0 ? (
          <div className="sk-row">
            <span className="pg-note">尚未添加测试服务器</span>
            <button type="button" className="btn small" onClick={go(onOpenServerSettings)}>
              去设置添加
            </button>
          </div>
        ) : (
          <>
            <div className="sk-row">
              <select aria-label="测试服务器" value={s.serverId} onChange={(e) => s.setServerId(e.target.value)}>
                {s.servers.map((srv) => (
                  <option key={srv.id} value={srv.id}>{`${srv.name}（${srv.sshHost} · ${srv.remoteRoot}）`}</option>
                ))}
              </select>
              <input
                className="sk-input"
                aria-label="远端目录名"
                placeholder="远端目录名（如 fresh-mall）"
                value={s.folder}
                onChange={(e) => s.setFolder(e.target.value)}
              />
              <button
                type="button"
                className="btn small"
                disabled={busy || !input.servedDir || !s.serverId || !folderOk || !!s.plan || s.revokeAsk}
                onClick={() => void s.publish()}
              >
                {s.publishing ? '处理中…' : '发布预检'}
              </button>
            </div>
            {!folderOk && <p className="pg-error">目录名须为 1–63 位小写字母、数字、连字符或下划线，以字母或数字开头。</p>}
          </>
        )}
        {s.plan && (
          <div className="sk-plan" role="alert">
            <p>{`发布目标：${s.plan.target}`}</p>
            <p>{`将覆盖 ${s.plan.overwrite} 个文件，删除 ${s.plan.remove} 个文件。`}</p>
            <div className="sk-row">
              <button type="button" className="btn danger small" disabled={busy || !s.plan.token} onClick={() => void s.publish()}>
                确认发布
              </button>
              <button type="button" className="btn small" onClick={() => s.setPlan(null)}>
                取消
              </button>
            </div>
          </div>
        )}
        {result && (
          <div className="sk-result">
            <div className="sk-row">
              <span className="pg-mono">{result.publicUrl}</span>
              <button type="button" className="btn small" onClick={() => onCopy(result.publicUrl)}>
                复制
              </button>
              <button
                type="button"
                className="btn danger small"
                disabled={busy || !!s.plan || s.revokeAsk || !result.receipt}
                onClick={() => s.setRevokeAsk(true)}
              >
                撤回
              </button>
            </div>
            {s.revokeAsk && (
              <div className="sk-plan">
                <p>{`将删除测试服上的发布目录「${result.slug}」，链接 ${result.publicUrl} 将失效。`}</p>
                <div className="sk-row">
                  <button type="button" className="btn danger small" onClick={() => void s.revoke()}>
                    确认撤回
                  </button>
                  <button type="button" className="btn small" onClick={() => s.setRevokeAsk(false)}>
                    取消
                  </button>
                </div>
              </div>
            )}
          </div>
        )}
      </section>
    </div>
  );
}
