// The servers the sketch workbench publishes prototypes to: the list, adding
// one and deleting one, each saved whole through `prototype_servers_save`.
import { useEffect, useState } from 'react';
import { prototypeServersList, prototypeServersSave } from '../api/commands';
import type { PrototypeServerTarget } from '../api/types';
import { Badge, MessageSlot, useKeptInView, useLatestLoad, useSaving } from '../ui/common';

interface Draft {
  name: string;
  sshHost: string;
  sshPort: string;
  identityFile: string;
  remoteRoot: string;
  publicBaseUrl: string;
}

const BLANK: Draft = { name: '', sshHost: '', sshPort: '22', identityFile: '', remoteRoot: '/var/www/prototypes', publicBaseUrl: '' };

/** The server the form adds, or the message when a required field is blank. */
export function draftServer(d: Draft, now = Date.now()): PrototypeServerTarget | string {
  const name = d.name.trim();
  const sshHost = d.sshHost.trim();
  const remoteRoot = d.remoteRoot.trim();
  if (!name || !sshHost || !remoteRoot) return '请填写名称、SSH 主机与远端静态根目录';
  const port = Number.parseInt(d.sshPort.trim(), 10);
  return {
    id: `srv_${now.toString(36)}`,
    name,
    sshHost,
    sshPort: Number.isNaN(port) ? 22 : port,
    identityFile: d.identityFile.trim(),
    remoteRoot,
    publicBaseUrl: d.publicBaseUrl.trim(),
  };
}

const FIELDS: { key: keyof Draft; label: string; placeholder?: string }[] = [
  { key: 'name', label: '服务器名称', placeholder: '例如：上海测试服' },
  { key: 'sshHost', label: 'SSH 主机（支持 ~/.ssh/config 别名）', placeholder: 'deploy@203.0.113.10 或 my-test-server' },
  { key: 'sshPort', label: 'SSH 端口' },
  { key: 'identityFile', label: '私钥路径（选填，留空走 ssh-agent）', placeholder: '~/.ssh/id_ed25519' },
  { key: 'remoteRoot', label: '远端静态根目录', placeholder: '/var/www/prototypes' },
  { key: 'publicBaseUrl', label: '对外访问基址（选填，用于拼接预览链接）', placeholder: 'https://test.example.com/proto' },
];

export function PrototypeServerSettings() {
  const [servers, setServers] = useState<PrototypeServerTarget[]>([]);
  const [draft, setDraft] = useState<Draft>(BLANK);
  const [error, setError] = useState('');
  const [info, setInfo] = useState('');
  const load = useLatestLoad(setError);
  const [saving, runSave] = useSaving(setError);
  // A save writes the whole list, so nothing is saved until it is read.
  const [loaded, setLoaded] = useState(false);
  // An added server's row comes in above the form: the form stays where it was on the screen.
  const [form, holdForm] = useKeptInView<HTMLDivElement>(servers);

  useEffect(() => {
    void load(prototypeServersList, (list) => {
      setServers(list);
      setLoaded(true);
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const saveList = async (next: PrototypeServerTarget[], after: () => void, keepForm = false) => {
    if (!loaded) return;
    setInfo('');
    return runSave(
      () =>
        prototypeServersSave(next).then((list) => {
          if (keepForm) holdForm();
          setServers(list);
        }),
      after,
    );
  };

  const add = () => {
    setInfo('');
    const server = draftServer(draft);
    if (typeof server === 'string') {
      setError(server);
      return;
    }
    void saveList(
      [...servers, server],
      () => {
        setInfo('测试服务器配置已保存。');
        setDraft(BLANK);
      },
      true,
    );
  };

  const remove = (index: number) => void saveList(servers.filter((_, i) => i !== index), () => undefined);

  return (
    <div data-testid="prototype-server-settings">
      <div className="pg-row">
        <div className="pg-row-text">
          <div className="pg-row-label">原型工作台 · 测试服务器发布目标</div>
          <div className="pg-row-sub">配置 SSH + rsync 静态目录后，可在原型工作台一键发布纯静态聚合页或 Vue 单文件 dist/index.html 供客户长期访问</div>
        </div>
        <div className="pg-row-control">
          {servers.length > 0 ? <Badge tone="ok">{`已配 ${servers.length} 台`}</Badge> : <Badge>未配置</Badge>}
        </div>
      </div>
      <MessageSlot text={error || info} tone={error ? 'danger' : 'ok'} className="pg-message inset" testId="prototype-banner" />
      {servers.map((s, i) => (
        <div className="pg-row" key={`${s.id}-${i}`} data-testid="prototype-server-row">
          <div className="pg-row-text">
            <div className="pg-row-label">
              {s.name} <Badge>{`${s.sshHost}:${s.sshPort}`}</Badge>
            </div>
            <div className="pg-row-sub">{s.publicBaseUrl ? `${s.remoteRoot} -> ${s.publicBaseUrl}` : s.remoteRoot}</div>
          </div>
          <div className="pg-row-control">
            <button type="button" className="btn small" disabled={saving} onClick={() => remove(i)}>
              删除
            </button>
          </div>
        </div>
      ))}
      <div className="pg-form" ref={form}>
        {FIELDS.map((f) => (
          <label className="pg-field" key={f.key}>
            <span>{f.label}</span>
            <input
              className="input"
              placeholder={f.placeholder}
              value={draft[f.key]}
              onChange={(e) => setDraft({ ...draft, [f.key]: e.target.value })}
            />
          </label>
        ))}
        <div>
          <button type="button" className="btn small primary" disabled={saving || !loaded} onClick={add}>
            {saving ? '保存中…' : '添加测试服务器'}
          </button>
        </div>
      </div>
    </div>
  );
}
