// The settings page: one column of groups; every change of a setting is
// saved at once through `update_settings` and the reply replaces the Config.
import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import {
  activeSessionCount,
  agyPathInfo,
  agyPathTest,
  agyUpdate,
  contextMenuStatus,
  hooksStatus,
  indexRebuild,
  indexStatus,
  installContextMenu,
  installHooks,
  mobileRelayPairingUrl,
  mobileStatus,
  mobileUnbind,
  tarvikModels,
  tarvikProbe,
  trustedLinkDirectory,
  uninstallContextMenu,
  uninstallHooks,
  getConfig,
  updateSettings,
} from '../api/commands';
import { errorText } from '../api/errors';
import type { AgyPathInfo, Config, IndexStatus, MobileStatus, Settings } from '../api/types';
import { openDialog } from '../bridge/framework';
import { formatShortcut, normalizeShortcut } from '../model/shortcuts';
import { Badge, ErrorLine, MessageSlot, Switch, platformName, useMounted } from '../ui/common';
import { ModelPriceEditor } from './ModelPriceEditor';
import type { SettingsPageEntryProps } from './pageProps';
import { CliEngineSettings } from './CliEngineSettings';
import { ImagenChannelSettings } from './ImagenChannelSettings';
import { PrototypeServerSettings } from './PrototypeServerSettings';

export const INDEX_POLL_MS = 1500;
export const MOBILE_POLL_MS = 2000;

export const AGY_SOURCE_BADGES: Record<string, string> = {
  manual: '手动指定',
  'manual-invalid': '路径无效，已回退自动检测',
  path: 'PATH 解析',
  known: '默认安装位置',
  fallback: 'cmd 兜底',
};

export interface SettingsPageProps {
  config: Config;
  onConfigChange: (config: Config) => void;
  focusSection?: 'imagen' | 'prototype' | string;
  onReturn?: () => void;
  /** The platform name; the browser's when absent. */
  platform?: string;
}

/** Keep-awake works where the native side can hold off sleep: macOS, Windows and Linux. */
export const keepAwakeSupported = (platform: string) => /^(mac|win|linux)/i.test(platform);

/** The texts that name a Windows-only thing, as they hold on the platform. */
export function platformTexts(platform: string) {
  if (/^win/i.test(platform))
    return {
      theme: '跟随系统会随 Windows 深浅色模式自动切换',
      contextMenuLabel: '资源管理器右键菜单',
      contextMenu: '在文件夹右键菜单添加「在 KOVRA 中打开」（Win11 位于“显示更多选项”内）',
      agyDetection: '留空则自动检测：PATH 解析 -> ~/.gemini/bin/agy.exe -> cmd 兜底',
      agyFallback: AGY_SOURCE_BADGES.fallback,
      remoteWindow: '窗口远控（截屏推流 + 输入注入）仅 Windows 支持。',
    };
  return {
    theme: '跟随系统会随桌面环境的深浅色模式自动切换',
    contextMenuLabel: '文件管理器右键菜单',
    contextMenu: '在文件管理器中文件夹的「打开方式」里添加「在 KOVRA 中打开」（不会成为文件夹的默认打开程序）',
    agyDetection: '留空则自动检测：PATH 解析 -> ~/.gemini/bin/agy -> ~/.local/bin/agy -> npm 全局目录',
    agyFallback: '未检测到，按名称 agy 启动',
    remoteWindow: '窗口远控（截屏推流 + 输入注入）需要 X11 桌面，纯 Wayland 下不可用。',
  };
}

/** A hook port is accepted strictly between 1024 and 65536. */
export function readHookPort(text: string): number | null {
  const t = text.trim();
  if (t === '') return null;
  const n = Number(t);
  return Number.isInteger(n) && n > 1024 && n < 65536 ? n : null;
}

/** A phone port: digits only, 1024 to 65535 inclusive. */
export function readPhonePort(text: string): number | null {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return n >= 1024 && n <= 65535 ? n : null;
}

type Outcome = { ok: boolean; text: string } | null;

/** A row; `slot` is a line kept across its whole width under label and control. */
function Row({
  label,
  sub,
  children,
  slot,
  disabled,
  testId,
}: {
  label: ReactNode;
  sub?: ReactNode;
  children?: ReactNode;
  slot?: ReactNode;
  disabled?: boolean;
  testId?: string;
}) {
  const classes = ['pg-row', slot ? 'slotted' : '', disabled ? 'disabled' : ''].filter(Boolean).join(' ');
  return (
    <div className={classes} data-testid={testId}>
      <div className="pg-row-text">
        <div className="pg-row-label">{label}</div>
        {sub !== undefined && <div className="pg-row-sub">{sub}</div>}
      </div>
      {children !== undefined && <div className="pg-row-control">{children}</div>}
      {slot}
    </div>
  );
}

/** A result in the line kept for it under its row. */
const OutcomeLine = ({ outcome, prefix, lines }: { outcome: Outcome; prefix?: [string, string]; lines?: 1 | 2 }) => (
  <MessageSlot
    result={outcome && { ok: outcome.ok, text: `${prefix ? (outcome.ok ? prefix[0] : prefix[1]) : ''}${outcome.text}` }}
    lines={lines}
    className="pg-row-sub"
  />
);

/** Sections that can be opened directly, by the anchor of their group. */
const SECTION_IDS: Record<string, string> = {
  imagen: 'settings-imagen-section',
  prototype: 'settings-prototype-section',
  hooks: 'settings-hooks-section',
};

export function SettingsPage({ config, onConfigChange, focusSection, onReturn, platform }: SettingsPageProps) {
  const s = config.settings;
  const mounted = useMounted();
  const configRef = useRef(config);
  configRef.current = config;
  const platformText = platform ?? platformName();

  const [error, setError] = useState<string | null>(null);
  // Drafts
  const [agyPathDraft, setAgyPathDraft] = useState(s.agyPath ?? '');
  const [hookPortDraft, setHookPortDraft] = useState(String(s.hookPort));
  const [sendDraft, setSendDraft] = useState(s.sendShortcut ?? '');
  const [queueDraft, setQueueDraft] = useState(s.queueShortcut ?? '');
  const [relayDraft, setRelayDraft] = useState(s.mobileRelayUrl ?? '');
  const [phonePortDraft, setPhonePortDraft] = useState(String(s.mobilePort));
  const [gatewayDraft, setGatewayDraft] = useState(s.tarvik?.baseUrl ?? '');
  // Facts
  const [explorer, setExplorer] = useState<boolean | null>(null);
  const [hooks, setHooks] = useState<boolean | null>(null);
  const [agyInfo, setAgyInfo] = useState<AgyPathInfo | null>(null);
  const [sessions, setSessions] = useState(0);
  const [models, setModels] = useState<{ id: string; displayName: string }[]>([]);
  const [mobile, setMobile] = useState<MobileStatus | null>(null);
  const [pairing, setPairing] = useState('');
  const [indexMap, setIndexMap] = useState<Record<string, IndexStatus>>({});
  // Transient results and busy flags
  const [testResult, setTestResult] = useState<Outcome>(null);
  const [testing, setTesting] = useState(false);
  const [updateResult, setUpdateResult] = useState<Outcome>(null);
  const [updating, setUpdating] = useState(false);
  const [probeResult, setProbeResult] = useState<Outcome>(null);
  const [probing, setProbing] = useState(false);
  const [trustBusy, setTrustBusy] = useState(false);
  const [phoneBusy, setPhoneBusy] = useState(false);

  const baseUrl = s.tarvik?.baseUrl ?? '';

  // Drafts that follow the saved values.
  useEffect(() => setGatewayDraft(baseUrl), [baseUrl]);
  useEffect(() => setSendDraft(s.sendShortcut ?? ''), [s.sendShortcut]);
  useEffect(() => setQueueDraft(s.queueShortcut ?? ''), [s.queueShortcut]);
  useEffect(() => setPhonePortDraft(String(s.mobilePort)), [s.mobilePort]);

  const loadAgyInfo = () =>
    agyPathInfo().then(
      (info) => mounted.current && setAgyInfo(info),
      () => {},
    );
  const loadSessions = () =>
    activeSessionCount().then(
      (n) => mounted.current && setSessions(n),
      () => {},
    );
  const loadExplorer = () =>
    contextMenuStatus().then(
      (v) => mounted.current && setExplorer(v),
      () => {},
    );
  const loadHooks = () =>
    hooksStatus().then(
      (v) => mounted.current && setHooks(v),
      () => {},
    );

  useEffect(() => {
    void loadExplorer();
    void loadHooks();
    void loadAgyInfo();
    void loadSessions();
  }, []);

  // Gateway models: on mount and whenever the saved address changes.
  const modelsRequest = useRef(0);
  const loadModels = (url: string) => {
    const n = ++modelsRequest.current;
    tarvikModels(url).then(
      (list) => mounted.current && n === modelsRequest.current && setModels(Array.isArray(list) ? list : []),
      () => mounted.current && n === modelsRequest.current && setModels([]),
    );
  };
  useEffect(() => loadModels(baseUrl), [baseUrl]);

  // Index status: every project at once, now and every 1500 ms while the switch is on.
  const projectKey = config.projects.map((p) => p.path).join('\n');
  useEffect(() => {
    if (!s.indexEnabled) {
      setIndexMap({});
      return;
    }
    let live = true;
    const poll = async () => {
      const paths = configRef.current.projects.map((p) => p.path);
      const results = await Promise.all(paths.map((p) => indexStatus(p).then((st) => [p, st] as const, () => null)));
      if (!live) return;
      const map: Record<string, IndexStatus> = {};
      for (const r of results) if (r) map[r[0]] = r[1];
      setIndexMap(map);
    };
    void poll();
    const timer = setInterval(() => void poll(), INDEX_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [s.indexEnabled, projectKey]);

  // Phone status: now and every 2000 ms while either phone switch is on.
  const phoneOn = !!s.mobileEnabled || !!s.mobileRelayEnabled;
  const readMobile = useRef<() => Promise<void>>(async () => {});
  useEffect(() => {
    if (!phoneOn) {
      setMobile(null);
      readMobile.current = async () => {};
      return;
    }
    let live = true;
    const poll = async () => {
      try {
        const st = await mobileStatus();
        if (live) setMobile(st);
      } catch {
        // the next poll tries again
      }
    };
    readMobile.current = poll;
    void poll();
    const timer = setInterval(() => void poll(), MOBILE_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [phoneOn]);

  // Pairing link: once per relay address, relay switch and reported room.
  const relayUrl = s.mobileRelayUrl ?? '';
  const relayRoom = mobile?.relayRoom ?? '';
  useEffect(() => {
    if (!s.mobileRelayEnabled || !relayUrl.trim()) {
      setPairing('');
      return;
    }
    let live = true;
    mobileRelayPairingUrl().then(
      (url) => live && setPairing(url),
      () => live && setPairing(''),
    );
    return () => {
      live = false;
    };
  }, [s.mobileRelayEnabled, relayUrl, relayRoom]);

  // Focus a section 60 ms after it is asked for.
  useEffect(() => {
    if (!focusSection) return;
    const id = SECTION_IDS[focusSection] ?? null;
    if (!id) return;
    const timer = setTimeout(() => {
      const el = document.getElementById(id);
      if (el && typeof el.scrollIntoView === 'function') el.scrollIntoView({ behavior: 'smooth', block: 'start' });
    }, 60);
    return () => clearTimeout(timer);
  }, [focusSection]);

  // Saves run one after another, each laid over what the one before saved.
  const saveChain = useRef<Promise<unknown>>(Promise.resolve());
  /** Saves the saved settings with `changes` laid over them; true on success. */
  const save = async (changes: Partial<Settings> | ((saved: Settings) => Partial<Settings>)): Promise<boolean> => {
    const turn = saveChain.current.then(async () => {
      setError(null);
      const saved = configRef.current.settings;
      const next = await updateSettings({ ...saved, ...(typeof changes === 'function' ? changes(saved) : changes) });
      if (mounted.current) {
        configRef.current = next;
        onConfigChange(next);
      }
    });
    saveChain.current = turn.catch(() => {});
    try {
      await turn;
      return true;
    } catch (err) {
      if (!mounted.current) return false;
      setError(errorText(err));
      // The native side kept the saved values: show those, not what was typed.
      const saved = await getConfig().catch(() => configRef.current);
      if (!mounted.current) return false;
      showSaved(saved.settings);
      if (saved !== configRef.current) {
        configRef.current = saved;
        onConfigChange(saved);
      }
      return false;
    }
  };
  const showSaved = (saved: Settings) => {
    setAgyPathDraft(saved.agyPath ?? '');
    setHookPortDraft(String(saved.hookPort));
    setSendDraft(saved.sendShortcut ?? '');
    setQueueDraft(saved.queueShortcut ?? '');
    setRelayDraft(saved.mobileRelayUrl ?? '');
    setPhonePortDraft(String(saved.mobilePort));
    setGatewayDraft(saved.tarvik?.baseUrl ?? '');
  };
  const saveTarvik = (field: 'enabled' | 'baseUrl' | 'model', value: boolean | string) =>
    save((saved) => ({ tarvik: { ...saved.tarvik, [field]: value } }));

  const act = async (run: () => Promise<unknown>, after?: () => unknown) => {
    setError(null);
    try {
      await run();
    } catch (err) {
      if (mounted.current) setError(errorText(err));
    }
    if (after && mounted.current) await after();
  };

  // Group 1
  const blurShortcut = (which: 'send' | 'queue') => {
    const draft = which === 'send' ? sendDraft : queueDraft;
    const fallback = which === 'send' ? 'Enter' : 'Mod+Enter';
    const value = normalizeShortcut(draft, fallback);
    const saved = which === 'send' ? s.sendShortcut : s.queueShortcut;
    if (which === 'send') setSendDraft(value);
    else setQueueDraft(value);
    if (value !== saved) void save(which === 'send' ? { sendShortcut: value } : { queueShortcut: value });
  };

  const awakeOk = keepAwakeSupported(platformText);
  const texts = platformTexts(platformText);

  // Group 2
  const trust = async (remove: string | null) => {
    setTrustBusy(true);
    setError(null);
    try {
      const next = await trustedLinkDirectory(remove);
      if (mounted.current) onConfigChange(next);
    } catch (err) {
      if (mounted.current) setError(errorText(err));
    }
    if (mounted.current) setTrustBusy(false);
  };

  // Group 4
  const blurHookPort = () => {
    const port = readHookPort(hookPortDraft);
    if (port === null) {
      setHookPortDraft(String(s.hookPort));
      return;
    }
    setHookPortDraft(String(port));
    if (port !== s.hookPort) void save({ hookPort: port });
  };

  // Group 6
  const saveAgyPath = async (path: string) => {
    const ok = await save({ agyPath: path });
    if (!mounted.current || !ok) return;
    setTestResult(null);
    void loadAgyInfo();
  };
  const blurAgyPath = () => {
    const path = agyPathDraft.trim();
    setAgyPathDraft(path);
    if (path !== (s.agyPath ?? '')) void saveAgyPath(path);
  };
  const browse = async () => {
    let chosen: string | string[] | null = null;
    try {
      // Executables elsewhere have no extension to filter by.
      const filters = /^win/i.test(platformText) ? [{ name: '可执行文件', extensions: ['exe', 'cmd', 'bat'] }] : undefined;
      chosen = await openDialog({ title: '选择 agy 可执行文件', filters });
    } catch (err) {
      setError(errorText(err));
      return;
    }
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (!path || !mounted.current) return;
    setAgyPathDraft(path);
    if (path !== (s.agyPath ?? '')) void saveAgyPath(path);
  };
  const test = async () => {
    setTesting(true);
    try {
      const text = await agyPathTest();
      if (mounted.current) setTestResult({ ok: true, text });
    } catch (err) {
      if (mounted.current) setTestResult({ ok: false, text: errorText(err) });
    }
    if (mounted.current) setTesting(false);
  };
  const update = async () => {
    setUpdating(true);
    let ok = false;
    try {
      const text = await agyUpdate();
      ok = true;
      if (mounted.current) setUpdateResult({ ok: true, text });
    } catch (err) {
      if (mounted.current) setUpdateResult({ ok: false, text: errorText(err) });
    }
    if (!mounted.current) return;
    setUpdating(false);
    if (ok) void loadAgyInfo();
    void loadSessions();
  };

  // Group 7
  const blurGateway = () => {
    const url = gatewayDraft.trim();
    setGatewayDraft(url);
    if (url !== baseUrl) void saveTarvik('baseUrl', url);
  };
  const probe = async () => {
    setProbing(true);
    try {
      const version = await tarvikProbe(baseUrl);
      if (!mounted.current) return;
      setProbeResult({ ok: true, text: `已连接 Tarvik ${version}` });
      loadModels(baseUrl);
    } catch (err) {
      if (mounted.current) setProbeResult({ ok: false, text: errorText(err) });
    }
    if (mounted.current) setProbing(false);
  };

  // Group 10
  const phoneSave = async (changes: Partial<Settings>) => {
    setPhoneBusy(true);
    await save(changes);
    if (mounted.current) setPhoneBusy(false);
  };
  const phonePort = readPhonePort(phonePortDraft);
  const blurRelay = () => {
    const url = relayDraft.trim();
    setRelayDraft(url);
    if (url !== (s.mobileRelayUrl ?? '')) void save({ mobileRelayUrl: url });
  };
  const resetToken = () =>
    act(
      () => mobileUnbind(),
      () => readMobile.current(),
    );

  const trusted = config.trustedLinkDirs ?? [];
  const tarvik = s.tarvik ?? { enabled: false, baseUrl: '', model: '' };
  const indexState = (path: string): string => {
    const st = indexMap[path];
    if (!st) return '等待中…';
    if (st.indexing) return '索引中…';
    if (st.lastError) return `出错：${st.lastError}`;
    return `${st.files} 文件 / ${st.symbols} 符号`;
  };
  const enterBlurs = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') e.currentTarget.blur();
  };

  return (
    <div className="pg-page" data-testid="settings-page">
      <div className="pg-column">
        {onReturn && (
          <div className="pg-toolbar">
            <button type="button" className="btn small" onClick={onReturn}>
              {focusSection === 'prototype' ? '返回原型工作台' : '返回文生图'}
            </button>
            <span className="pg-note">{focusSection === 'prototype' ? '完成下方测试服务器配置后可随时返回' : '完成下方文生图配置后可随时返回'}</span>
          </div>
        )}
        <h1 className="pg-title">设置</h1>
        <p className="pg-lead">外观、Antigravity CLI 集成、模型接入、文生图配置、代码索引与移动端远程网关</p>
        <ErrorLine text={error} reserved lines={2} />

        <section className="pg-group">
          <Row label="主题" sub={texts.theme}>
            <select className="select" aria-label="主题" value={String(s.theme)} onChange={(e) => void save({ theme: e.target.value })}>
              <option value="system">跟随系统</option>
              <option value="light">浅色</option>
              <option value="dark">深色</option>
            </select>
          </Row>
          <Row label="发送快捷键" sub="用于底部输入框；默认 Enter 发送、Shift + Enter 换行">
            <input
              className="input"
              aria-label="发送快捷键"
              value={sendDraft}
              onChange={(e) => setSendDraft(e.target.value)}
              onBlur={() => blurShortcut('send')}
              onKeyDown={enterBlurs}
            />
          </Row>
          <Row
            label="加入队列快捷键"
            sub={`同时作用于底部输入框与右侧队列面板；Mod 在 macOS 为 Command，Windows/Linux 为 Ctrl，当前：${formatShortcut(s.queueShortcut ?? '', platformText, 'Mod+Enter')}`}
          >
            <input
              className="input"
              aria-label="加入队列快捷键"
              value={queueDraft}
              onChange={(e) => setQueueDraft(e.target.value)}
              onBlur={() => blurShortcut('queue')}
              onKeyDown={enterBlurs}
            />
          </Row>
          <Row label="关闭按钮最小化到托盘" sub="关闭时不退出，终端会话保持运行；从托盘图标恢复或退出（桌面没有托盘时窗口最小化，再次启动 Velindrox Code 即可恢复）">
            <Switch label="关闭按钮最小化到托盘" on={!!s.closeToTray} onToggle={() => void save({ closeToTray: !s.closeToTray })} />
          </Row>
          <Row
            label="任务运行时防止系统自动睡眠"
            sub={awakeOk ? '终端或自动任务运行期间阻止系统因空闲睡眠，允许屏幕熄灭和手动睡眠。' : '当前平台暂不支持此功能，仅适用于 macOS 和 Windows。'}
          >
            <Switch
              label="任务运行时防止系统自动睡眠"
              on={awakeOk && !!s.preventIdleSleep}
              disabled={!awakeOk}
              onToggle={() => void save({ preventIdleSleep: !s.preventIdleSleep })}
            />
          </Row>
          <Row
            label="合并 Antigravity 桌面版会话历史"
            sub="默认仅显示 CLI 会话库（~/.gemini/antigravity-cli/）；开启后一并列出本机 Antigravity 桌面版会话（~/.gemini/antigravity/）"
          >
            <Switch label="合并 Antigravity 桌面版会话历史" on={!!s.mergeAppSessions} onToggle={() => void save({ mergeAppSessions: !s.mergeAppSessions })} />
          </Row>
        </section>

        <section className="pg-group">
          <Row label="受信任的本地目录" sub="终端链接可直接打开项目、关联工作树、当前会话产物及以下目录内的文件。其他位置每次询问。">
            <button type="button" className="btn small" disabled={trustBusy} onClick={() => void trust(null)}>
              添加目录
            </button>
          </Row>
          {trusted.map((dir) => (
            <Row key={dir} label={<span className="pg-mono">{dir}</span>} testId={`trusted-${dir}`}>
              <button type="button" className="btn small" disabled={trustBusy} onClick={() => void trust(dir)}>
                移除
              </button>
            </Row>
          ))}
        </section>

        <section className="pg-group">
          <Row label={texts.contextMenuLabel} sub={texts.contextMenu}>
            <Badge tone={explorer ? 'ok' : undefined}>{explorer ? '已添加' : '未添加'}</Badge>
            <button
              type="button"
              className="btn small"
              disabled={explorer === null}
              onClick={() => void act(() => (explorer ? uninstallContextMenu() : installContextMenu()), loadExplorer)}
            >
              {explorer ? '移除' : '添加'}
            </button>
          </Row>
        </section>

        <section className="pg-group" id="settings-hooks-section" data-testid="settings-hooks-section">
          <Row
            label="全局会话状态感知（hooks.json）"
            sub="在 ~/.gemini/config/hooks.json 登记 kovra-hook，搭配会话级 statusLine 遥测实时上报权限等待、子代理与配额状态。KOVRA 未运行时自动静默放行，不阻塞外部 agy 会话。"
          >
            <Badge tone={hooks ? 'ok' : undefined}>{hooks ? '已登记' : '未登记'}</Badge>
            <button
              type="button"
              className="btn small"
              disabled={hooks === null}
              onClick={() => void act(() => (hooks ? uninstallHooks() : installHooks()), loadHooks)}
            >
              {hooks ? '移除' : '登记'}
            </button>
          </Row>
          <Row label="状态上报端口" sub="默认 45913；修改后需重启 KOVRA 并重新登记 hooks">
            <input
              className="input"
              aria-label="状态上报端口"
              style={{ width: 90 }}
              value={hookPortDraft}
              onChange={(e) => setHookPortDraft(e.target.value)}
              onBlur={blurHookPort}
              onKeyDown={enterBlurs}
            />
          </Row>
          <Row label="等待输入时通知" sub="窗口失焦时，会话等待工具审批、回答提问或制品评审则发送系统通知">
            <Switch label="等待输入时通知" on={!!s.notifyOnAttention} onToggle={() => void save({ notifyOnAttention: !s.notifyOnAttention })} />
          </Row>
          <Row label="回合结束时通知" sub="窗口失焦时，会话完成一轮任务且后台子代理全部空闲时发送系统通知">
            <Switch label="回合结束时通知" on={!!s.notifyOnDone} onToggle={() => void save({ notifyOnDone: !s.notifyOnDone })} />
          </Row>
          <Row label="失败/异常退出时通知" sub="窗口失焦时，回合失败或 agy 进程意外退出则发送系统通知">
            <Switch label="失败/异常退出时通知" on={s.notifyOnError !== false} onToggle={() => void save({ notifyOnError: !(s.notifyOnError !== false) })} />
          </Row>
        </section>

        <section className="pg-group" data-testid="settings-cli-engines">
          <CliEngineSettings projects={config.projects.map((p) => ({ path: p.path, name: p.name }))} agyPath={s.agyPath ?? ''} />
        </section>

        <section className="pg-group">
          <Row label="agy 可执行文件" sub={texts.agyDetection}>
            <input
              className="input"
              aria-label="agy 可执行文件"
              style={{ width: 280 }}
              placeholder="自动检测"
              value={agyPathDraft}
              onChange={(e) => setAgyPathDraft(e.target.value)}
              onBlur={blurAgyPath}
              onKeyDown={enterBlurs}
            />
            <button type="button" className="btn small" onClick={() => void browse()}>
              浏览
            </button>
          </Row>
          <Row
            label="当前解析结果"
            sub={<span className="pg-mono">{agyInfo ? agyInfo.display : '解析中…'}</span>}
            slot={<OutcomeLine outcome={testResult} prefix={['可用：', '不可用：']} />}
          >
            {agyInfo && <Badge tone={agyInfo.source === 'manual-invalid' ? 'warn' : 'accent'}>{agyInfo.source === 'fallback' ? texts.agyFallback : (AGY_SOURCE_BADGES[agyInfo.source] ?? agyInfo.source)}</Badge>}
            <button type="button" className="btn small" disabled={testing} onClick={() => void test()}>
              {testing ? '检测中…' : '检测'}
            </button>
          </Row>
          <Row
            label="Antigravity CLI 更新"
            sub="调用 agy update 升级 CLI 至最新版本；更新前请先关闭当前打开的终端标签以免二进制被占用。"
            slot={<OutcomeLine outcome={updateResult} lines={2} />}
          >
            {sessions > 0 && <Badge tone="warn">{`${sessions} 个会话运行中`}</Badge>}
            <button type="button" className="btn small" disabled={updating || sessions > 0} onClick={() => void update()}>
              {updating ? '更新中…' : '立即更新'}
            </button>
          </Row>
        </section>

        <section className="pg-group">
          <Row
            label="经由本机 Tarvik 调用模型"
            sub="开启后模型列表同时列出 Antigravity 直连模型与 Tarvik 网关模型：选中 Tarvik 模型（tarvik/ 开头）的会话经本机网关调用 Codex、DeepSeek、Qwen 等；选中直连模型仍走 Google 账号登录。 通道按会话生效，运行中的会话不能跨通道切换。会话若自带 --settings，KOVRA 不再接管。"
          >
            <Switch label="经由本机 Tarvik 调用模型" on={!!tarvik.enabled} onToggle={() => void saveTarvik('enabled', !tarvik.enabled)} />
          </Row>
          <Row label="网关地址" sub="默认 http://127.0.0.1:3425；需先启动 Tarvik 应用" slot={<OutcomeLine outcome={probeResult} lines={2} />}>
            <input
              className="input"
              aria-label="网关地址"
              style={{ width: 240 }}
              value={gatewayDraft}
              onChange={(e) => setGatewayDraft(e.target.value)}
              onBlur={blurGateway}
              onKeyDown={enterBlurs}
            />
            <button type="button" className="btn small" disabled={probing} onClick={() => void probe()}>
              {probing ? '探测中…' : '探测'}
            </button>
          </Row>
          <Row
            label="默认模型（新建会话未指定时）"
            sub={models.length > 0 ? `Tarvik 当前可用 ${models.length} 个模型；留空则默认走 agy 原生模型` : '未能读取模型清单，请先启动 Tarvik 并点击探测'}
          >
            <select
              className="select"
              aria-label="默认模型（新建会话未指定时）"
              disabled={models.length === 0}
              value={tarvik.model ?? ''}
              onChange={(e) => void saveTarvik('model', e.target.value)}
            >
              <option value="">不指定（走 agy 原生模型）</option>
              {models.map((m) => (
                <option key={m.id} value={m.id}>
                  {`${m.displayName}（${m.id}）`}
                </option>
              ))}
            </select>
          </Row>
        </section>

        <section className="pg-group">
          <Row
            label="模型单价表（用量估算）"
            sub={
              <>
                每百万 Token 的输入 / 输出 / 缓存读取单价，由你自行填写；不内置任何价格。 Tarvik 聚合档键名为 <code className="pg-code">tarvik</code>
                。未配置的模型在用量面板显示「未定价」，总额按已定价模型求和并标为下限。
              </>
            }
          />
          <div className="pg-row">
            <ModelPriceEditor prices={s.modelPrices ?? {}} onSave={(modelPrices) => save({ modelPrices })} />
          </div>
        </section>

        <section className="pg-group" data-testid="settings-index">
          <Row
            label="代码索引（符号图谱）"
            sub="用 tree-sitter 为项目建立符号/引用/导入索引，并在 项目/.agents/mcp_config.json 注册 kovra-index 服务器供 Antigravity CLI 调用。首次为每个项目后台全量扫描，之后随文件改动增量更新。"
          >
            <Switch label="代码索引（符号图谱）" on={!!s.indexEnabled} onToggle={() => void save({ indexEnabled: !s.indexEnabled })} />
          </Row>
          {s.indexEnabled && config.projects.length === 0 && <p className="pg-empty">尚无项目；添加项目后将自动建立索引。</p>}
          {s.indexEnabled &&
            config.projects.map((p) => {
              const st = indexMap[p.path];
              return (
                <Row key={p.path} label={p.name || p.path} sub={indexState(p.path)} testId={`index-${p.path}`}>
                  <button
                    type="button"
                    className="btn small"
                    disabled={!!st?.indexing}
                    onClick={() => void act(() => indexRebuild(p.path))}
                  >
                    {st?.indexing ? '索引中' : '重建'}
                  </button>
                </Row>
              );
            })}
        </section>

        <section className="pg-group" data-testid="settings-mobile">
          <Row
            label="移动端 App 远程映射"
            sub={`开启后在局域网提供 WebSocket 网关（默认端口 45920），手机 App 连上即可实时镜像终端、遥控会话； ${texts.remoteWindow}`}
          >
            <Switch label="移动端 App 远程映射" on={!!s.mobileEnabled} disabled={phoneBusy} onToggle={() => void phoneSave({ mobileEnabled: !s.mobileEnabled })} />
          </Row>
          <Row label="网关端口" sub="取值 1024–65535。关闭远程映射后可修改，重新开启时生效。">
            <input
              className={phonePort === null ? 'input pg-invalid' : 'input'}
              aria-label="网关端口"
              aria-invalid={phonePort === null}
              inputMode="numeric"
              style={{ width: 90 }}
              disabled={!!s.mobileEnabled || phoneBusy}
              value={phonePortDraft}
              onChange={(e) => setPhonePortDraft(e.target.value)}
            />
            <button
              type="button"
              className="btn small"
              disabled={!!s.mobileEnabled || phoneBusy || phonePort === null || phonePort === s.mobilePort}
              onClick={() => phonePort !== null && void phoneSave({ mobilePort: phonePort })}
            >
              保存
            </button>
          </Row>
          {s.mobileEnabled && (
            <Row
              label="连接地址"
              testId="mobile-addresses"
              sub={
                <span style={{ userSelect: 'text' }}>
                  在手机 App 中填入以下地址与配对令牌（需同一 WiFi）
                  <br />
                  {`令牌：${mobile?.token ?? ''}`}
                  <br />
                  {`本机自测：ws://127.0.0.1:${mobile?.port ?? s.mobilePort}`}
                  {(mobile?.localIps ?? []).map((ip) => (
                    <span key={ip}>
                      <br />
                      {`手机（同 WiFi）：ws://${ip}:${mobile?.port ?? s.mobilePort}`}
                    </span>
                  ))}
                </span>
              }
            >
              <button type="button" className="btn small" onClick={() => void resetToken()}>
                重置令牌
              </button>
            </Row>
          )}
          {s.mobileEnabled && (
            <Row label="已连接设备" sub="当前实时连接到本机的移动端数量">
              <span data-testid="mobile-conn-count">{mobile?.connCount ?? 0}</span>
            </Row>
          )}
          <Row
            label="移动端文件管理"
            sub="开启后手机端出现「文件」入口，可管理电脑文件：新建 / 重命名 / 编辑 / 复制 / 移动 / 打包解压 / 删除（一律进回收站）。默认关闭，按需开启。"
          >
            <Switch label="移动端文件管理" on={!!s.mobileFsEnabled} onToggle={() => void save({ mobileFsEnabled: !s.mobileFsEnabled })} />
          </Row>
          <Row
            label="允许手机端跳过权限确认"
            sub="开启后手机端新建或恢复会话时可选择「跳过权限确认」模式，编码工具将不再逐项询问。默认关闭。"
          >
            <Switch
              label="允许手机端跳过权限确认"
              on={!!s.mobileSkipPermissionsAllowed}
              onToggle={() => void save({ mobileSkipPermissionsAllowed: !s.mobileSkipPermissionsAllowed })}
            />
          </Row>
          <Row
            label="公网中继（外网访问）"
            sub="KOVRA 主动连到自建 VPS 中继，手机在外网即可远程访问，电脑无需开放入站端口。终端内容对中继服务器可见，请部署在受信任的自有服务器上。"
          >
            <Switch
              label="公网中继（外网访问）"
              on={!!s.mobileRelayEnabled}
              disabled={phoneBusy}
              onToggle={() => void phoneSave({ mobileRelayEnabled: !s.mobileRelayEnabled })}
            />
          </Row>
          {s.mobileRelayEnabled && (
            <Row label="中继地址" sub="形如 wss://你的域名/（改后自动重连）">
              <input
                className="input"
                aria-label="中继地址"
                style={{ width: 280 }}
                placeholder="wss://你的域名/"
                value={relayDraft}
                onChange={(e) => setRelayDraft(e.target.value)}
                onBlur={blurRelay}
                onKeyDown={enterBlurs}
              />
            </Row>
          )}
          {s.mobileRelayEnabled && (
            <Row
              label="手机配对"
              testId="mobile-pairing"
              sub={
                <span style={{ userSelect: 'text' }}>
                  手机浏览器打开下方配对链接即自动连回本机；也可在手机端手动填入域名、房间号与令牌
                  <br />
                  {`房间号：${mobile?.relayRoom || '-'}`}
                  <br />
                  {`令牌：${mobile?.token ?? ''}`}
                  <br />
                  {`配对链接：${pairing}`}
                </span>
              }
            >
              <span>{mobile?.relayOnline ? '已拨通' : '未连接'}</span>
            </Row>
          )}
        </section>

        <section className="pg-group" id="settings-imagen-section" data-testid="settings-imagen-section">
          <ImagenChannelSettings
            gatewayUrl={baseUrl}
            onReturn={focusSection === 'imagen' ? onReturn : undefined}
            onSaved={(imagen) => {
              const next = { ...configRef.current, settings: { ...configRef.current.settings, imagen } };
              configRef.current = next;
              onConfigChange(next);
            }}
          />
        </section>

        <section className="pg-group" id="settings-prototype-section" data-testid="settings-prototype-section">
          <PrototypeServerSettings />
        </section>
      </div>
    </div>
  );
}

/** The page as the shell shows it: the view names the section to focus. */
export function SettingsPageEntry(props: SettingsPageEntryProps) {
  const focusSection = props.view?.kind === 'settings' ? props.view.focusSection : undefined;
  return <SettingsPage config={props.config} onConfigChange={props.onConfigChange} focusSection={focusSection} onReturn={props.onReturn} />;
}

export default SettingsPage;
