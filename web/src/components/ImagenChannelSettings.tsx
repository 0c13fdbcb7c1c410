// The image channels on the settings page: independently stored provider
// channels (one active), the shared preferences, the kovra-image MCP switch
// and the style presets. Keys stay on the native side: the view carries
// only `hasApiKey` and a mask.
import { useEffect, useId, useRef, useState } from 'react';
import {
  imagenMcpStatus,
  imagenProfileActivate,
  imagenProfileDelete,
  imagenProfileUpsert,
  imagenSettingsGet,
  imagenSettingsSave,
  imagenTestConnection,
  tarvikModels,
  tarvikProbe,
} from '../api/commands';
import { errorText } from '../api/errors';
import type { ImagenSettingsView } from '../api/types';
import { useSizeHint } from '../model/sizeHint';
import { KEYS, readText, writeJson } from '../storage/local';
import { Badge, MessageSlot, Switch, useConfirmDelete, useKeptInView, useMounted } from '../ui/common';
import { ConfirmDialog, isConfirmingEnter } from '../ui/Dialog';

export type ChannelMode = 'gemini' | 'sync' | 'async';

export interface Channel {
  id: string;
  name: string;
  baseUrl: string;
  apiKey: string;
  hasApiKey: boolean;
  apiKeyMask: string;
  model: string;
  mode: string;
  proxyUrl: string;
  extraBody: string;
}

export interface StylePreset {
  id: string;
  name: string;
  category: string;
  promptFragment: string;
  enabled: boolean;
}

interface View {
  profiles: Channel[];
  activeProfileId: string;
  size: string;
  defaultN: number;
  port: number;
  token: string;
  mcpEnabled: boolean;
  stylePresets: StylePreset[];
  [key: string]: unknown;
}

interface McpStatus {
  registered: boolean;
  serverOk: boolean;
  boundPort: number;
  serverError: string | null;
}

interface TestResult {
  ok: boolean;
  message: string;
  latencyMs: number;
}

export const GEMINI_ENDPOINT = 'https://generativelanguage.googleapis.com/v1beta';
export const VERTEX_ENDPOINT = 'https://aiplatform.googleapis.com/v1/projects/你的项目ID/locations/global/publishers/google';
export const TARVIK_DEFAULT = 'http://127.0.0.1:3425';
export const TARVIK_TOKEN = 'brondu-vek';

export const MODE_LABELS: Record<string, string> = { gemini: 'Gemini / Vertex', sync: 'OpenAI 同步', async: '异步轮询' };
export const modeLabel = (mode: string) => MODE_LABELS[mode] ?? mode;

const GEMINI_MODELS = ['gemini-2.5-flash-image', 'gemini-3-pro-image-preview', 'gemini-2.5-flash-image-preview'];
const IMAGE_API_MODELS = ['gpt-image-2', 'gpt-image-2.5-flare', 'gpt-image-2.5-sunburst'];
const DEFAULT_SIZE_HINT = { invalid: '格式不合法（支持比例 如 16:9、像素 如 2048x2048、auto）', auto: '由上游决定尺寸' };
const SIZE_SUGGESTIONS = ['1:1', '3:2', '2:3', '16:9', '9:16', '4:3', '3:4', '21:9', '1024x1024', '2048x2048', '3840x2160', 'auto'];

export function blankChannel(mode: ChannelMode): Channel {
  return {
    id: '',
    name: '',
    baseUrl: '',
    apiKey: '',
    hasApiKey: false,
    apiKeyMask: '',
    model: mode === 'gemini' ? 'gemini-2.5-flash-image' : 'gpt-image-2',
    mode,
    proxyUrl: '',
    extraBody: '',
  };
}

const draftOf = (mode: ChannelMode, name: string, baseUrl: string, model: string, apiKey = ''): Channel => ({
  ...blankChannel(mode),
  name,
  baseUrl,
  model,
  apiKey,
});

/** The model after a change of mode in the editor. */
export function modelForMode(mode: string, model: string): string {
  if (mode === 'gemini' && (model === '' || model.startsWith('gpt-image'))) return 'gemini-2.5-flash-image';
  if (mode !== 'gemini' && model.includes('gemini')) return 'gpt-image-2';
  return model;
}

/** What a channel save reports. */
export function saveMessage(name: string, model: string, activate: boolean, cleared: boolean, newKey: boolean): string {
  if (activate) return `已保存并启用「${name}」，文生图页默认模型已同步为 ${model}（其他渠道配置完好保留）。`;
  if (cleared && !newKey) return `已保存「${name}」并清空该渠道密钥。`;
  if (newKey) return `已保存「${name}」（已更新本渠道密钥，其他渠道不受影响）。`;
  return `已保存「${name}」（已保留本渠道原密钥，其他渠道不受影响）。`;
}

/** The image page forgets its model and follows the active channel. */
export function resetComposerMemory(activeId: string): void {
  try {
    const text = readText(KEYS.imagenComposer);
    let memory: Record<string, unknown> = {};
    if (text !== null) {
      const parsed: unknown = JSON.parse(text);
      if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return;
      memory = parsed as Record<string, unknown>;
    }
    writeJson(KEYS.imagenComposer, { ...memory, model: '', profileId: activeId });
  } catch {
    // not valid JSON or no storage: nothing is written
  }
}

const activeOf = (v: View): Channel | undefined => v.profiles.find((p) => p.id === v.activeProfileId) ?? v.profiles[0];

const isLoopback = (url: string) => /127\.0\.0\.1|localhost/i.test(url);

export interface ImagenChannelSettingsProps {
  /** The gateway address (`tarvik.baseUrl`). */
  gatewayUrl: string;
  onReturn?: () => void;
  onSaved?: (view: ImagenSettingsView) => void;
}

export function ImagenChannelSettings({ gatewayUrl, onReturn, onSaved }: ImagenChannelSettingsProps) {
  const mounted = useMounted();
  const [view, setView] = useState<View | null>(null);
  const [loadError, setLoadError] = useState('');
  const [mcp, setMcp] = useState<McpStatus | null>(null);
  const [editor, setEditor] = useState<Channel>(() => blankChannel('gemini'));
  const [draft, setDraft] = useState(true);
  const [clearKey, setClearKey] = useState(false);
  const [askClear, setAskClear] = useState(false);
  const [test, setTest] = useState<TestResult | null>(null);
  const [testing, setTesting] = useState(false);
  const [gatewayModels, setGatewayModels] = useState<string[]>([]);
  const [probing, setProbing] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [info, setInfo] = useState('');
  // What the last save of the shared preferences reported, beside its buttons.
  const [sharedInfo, setSharedInfo] = useState('');
  // Shared preferences being edited.
  const [size, setSize] = useState('');
  const sizeHint = useSizeHint(size.trim() || null, 260, DEFAULT_SIZE_HINT);
  const [defaultN, setDefaultN] = useState(1);
  const [portText, setPortText] = useState('');
  const [preset, setPreset] = useState({ name: '', category: '', promptFragment: '' });
  const viewRef = useRef<View | null>(null);
  // A saved channel's card comes in above the editor: the editor stays where it was on the screen.
  const [editorBox, holdEditor] = useKeptInView<HTMLDivElement>(view);
  // Likewise an added preset's row above the fields that add it.
  const [presetForm, holdPresetForm] = useKeptInView<HTMLDivElement>(view);
  const keyId = useId();

  const load = (channel: Channel, isDraft: boolean) => {
    setEditor({ ...channel, apiKey: isDraft ? channel.apiKey : '' });
    setDraft(isDraft);
    setClearKey(false);
    setTest(null);
  };

  const refreshMcp = () =>
    imagenMcpStatus().then(
      (s) => mounted.current && setMcp(s),
      () => {},
    );

  const showShared = (v: View) => {
    setSize(v.size ?? '');
    setDefaultN(v.defaultN || 1);
    setPortText(String(v.port));
  };

  /** Stores a reply; resets the image page's memory when the active channel may have changed. */
  const apply = (reply: ImagenSettingsView, resetComposer: boolean): View => {
    const v = reply as unknown as View;
    viewRef.current = v;
    setView(v);
    showShared(v);
    onSaved?.(reply);
    if (resetComposer) resetComposerMemory(v.activeProfileId);
    void refreshMcp();
    return v;
  };

  useEffect(() => {
    Promise.all([imagenSettingsGet(), imagenMcpStatus().catch(() => null)]).then(
      ([reply, status]) => {
        if (!mounted.current) return;
        const v = reply as unknown as View;
        viewRef.current = v;
        setView(v);
        showShared(v);
        setMcp(status);
        const active = activeOf(v);
        if (active) load(active, false);
        else load(draftOf('gemini', 'Google Gemini 官方', GEMINI_ENDPOINT, 'gemini-2.5-flash-image'), true);
      },
      (e) => mounted.current && setLoadError(errorText(e)),
    );
  }, []);

  const begin = () => {
    setError('');
    setInfo('');
    setSharedInfo('');
  };

  /** Runs one change; false when it was refused. */
  const run = async (step: () => Promise<void>): Promise<boolean> => {
    begin();
    setBusy(true);
    try {
      await step();
      return true;
    } catch (e) {
      if (mounted.current) setError(errorText(e));
      return false;
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const saveChannel = (activate: boolean, thenReturn = false) =>
    run(async () => {
      const c = editor;
      if (!c.name.trim() || !c.baseUrl.trim() || !c.model.trim()) {
        setError('请填写渠道名称、接口地址与该渠道默认模型');
        return;
      }
      const newKey = c.apiKey.trim() !== '';
      const profile = {
        id: draft ? '' : c.id,
        name: c.name.trim(),
        baseUrl: c.baseUrl.trim(),
        apiKey: c.apiKey,
        model: c.model.trim(),
        mode: c.mode,
        proxyUrl: c.proxyUrl.trim(),
        extraBody: c.extraBody,
      };
      const reply = (await imagenProfileUpsert(profile, activate, clearKey)) as unknown as View;
      if (!mounted.current) return;
      holdEditor();
      const saved =
        (!draft ? reply.profiles.find((p) => p.id === c.id) : undefined) ??
        (activate ? activeOf(reply) : reply.profiles[reply.profiles.length - 1]);
      apply(reply as unknown as ImagenSettingsView, activate || saved?.id === reply.activeProfileId);
      if (saved) load(saved, false);
      setInfo(saveMessage(profile.name, profile.model, activate, clearKey, newKey));
      if (thenReturn) onReturn?.();
    });

  const activate = (c: Channel) =>
    run(async () => {
      const reply = apply(await imagenProfileActivate(c.id), true);
      const now = reply.profiles.find((p) => p.id === c.id) ?? c;
      load(now, false);
      setInfo(`已切换启用「${now.name}」，文生图页默认模型已同步为 ${now.model}（其他渠道密钥完好保留）。`);
    });

  const [askDelete, deleteDialog] = useConfirmDelete<Channel>({
    title: '删除渠道配置',
    message: (c) => `确认删除渠道「${c.name}」及其独立保存的密钥？`,
    confirmText: '删除渠道',
    onConfirm: (c) =>
      void run(async () => {
        const wasActive = viewRef.current?.activeProfileId === c.id;
        const reply = apply(await imagenProfileDelete(c.id), wasActive);
        const next = activeOf(reply);
        if (next) load(next, false);
        else load(blankChannel('gemini'), true);
        setInfo(`已删除渠道「${c.name}」。`);
      }),
  });

  const newDraft = (channel: Channel, message: string) => {
    begin();
    load(channel, true);
    setInfo(message);
  };

  const probeGateway = async () => {
    begin();
    setProbing(true);
    const address = gatewayUrl.trim().replace(/\/+$/, '') || TARVIK_DEFAULT;
    try {
      const version = await tarvikProbe(address);
      let ids: string[] = [];
      try {
        ids = (await tarvikModels(address)).map((m: { id: string }) => m.id);
      } catch {
        // the model list is optional
      }
      if (!mounted.current) return;
      setGatewayModels(ids);
      const model = ids.find((id) => /image|imagen|banana/i.test(id)) ?? 'gemini-2.5-flash-image';
      load(draftOf('gemini', '本机 Tarvik 网关', address, model, TARVIK_TOKEN), true);
      setInfo(
        ids.length > 0
          ? `已探测到本机 Tarvik（v${version}，共 ${ids.length} 个模型），并创建新渠道草稿（不会覆盖你已保存的 Google 渠道）。`
          : `已探测到本机 Tarvik（v${version}）并创建新渠道草稿，确认模型后点击保存即可。`,
      );
    } catch (e) {
      if (mounted.current) setError(`连接本机 Tarvik 失败：${errorText(e)}`);
    } finally {
      if (mounted.current) setProbing(false);
    }
  };

  const testChannel = async () => {
    setTesting(true);
    setTest(null);
    try {
      const r = await imagenTestConnection(editor.baseUrl, editor.apiKey, editor.mode, editor.proxyUrl, draft ? '' : editor.id);
      if (mounted.current) setTest(r);
    } catch (e) {
      if (mounted.current) setTest({ ok: false, message: errorText(e), latencyMs: 0 });
    } finally {
      if (mounted.current) setTesting(false);
    }
  };

  /** Saves the shared preferences with `changes` laid over the edited ones. */
  const saveShared = (changes: Partial<View>, thenReturn = false, addsPreset = false) =>
    run(async () => {
      const current = viewRef.current;
      if (!current) return;
      const settings = {
        ...current,
        size: size.trim(),
        defaultN,
        port: /^\d+$/.test(portText.trim()) ? Number(portText.trim()) : current.port,
        ...changes,
      };
      const saved = await imagenSettingsSave(settings as unknown as ImagenSettingsView, false);
      if (addsPreset && mounted.current) holdPresetForm();
      const reply = apply(saved, false);
      const status = await imagenMcpStatus().catch(() => null);
      if (!mounted.current) return;
      setSharedInfo(
        status && status.serverOk && status.boundPort !== reply.port
          ? '全局偏好已保存。服务端口变更将在重启应用后生效。'
          : '全局偏好已保存（各渠道配置保持不变）。',
      );
      if (thenReturn) onReturn?.();
    });

  if (!view) {
    return (
      <div className="pg-row" data-testid="imagen-loading">
        <div className="pg-row-text">
          <div className="pg-row-label">文生图设置</div>
          <div className="pg-row-sub">{loadError || '正在读取设置…'}</div>
        </div>
      </div>
    );
  }

  const active = activeOf(view);
  const editingActive = !draft && editor.id === view.activeProfileId;
  const storedKey = !draft && editor.hasApiKey && !clearKey;
  const modelSuggestions = editor.mode === 'gemini' ? [...new Set([...GEMINI_MODELS, ...gatewayModels])] : IMAGE_API_MODELS;
  const presets = view.stylePresets ?? [];

  return (
    <div className="imagen-settings" data-testid="imagen-channel-settings">
      <div className="pg-group-head">
        <div>
          <div className="pg-row-label">文生图 · 渠道与接口配置（多套独立保存）</div>
          <div className="pg-row-sub">每套渠道独立保存接口地址、密钥、默认模型与代理；切换启用渠道不会覆盖其他渠道记录，并自动同步文生图页默认模型</div>
        </div>
        {view.profiles.length > 0 ? (
          <Badge tone={active && active.baseUrl && active.hasApiKey ? 'ok' : undefined}>
            {`已保存 ${view.profiles.length} 套${active ? ` · 当前：${active.name}` : ''}`}
          </Badge>
        ) : (
          <Badge>未配置</Badge>
        )}
      </div>
      <MessageSlot text={error || info} tone={error ? 'danger' : 'ok'} lines={2} className="pg-message inset" testId="imagen-banner" />

      {view.profiles.map((p) => {
        const isActive = p.id === view.activeProfileId;
        return (
          <div key={p.id} className="pg-item" data-testid={`imagen-channel-${p.id}`} onClick={() => load(p, false)}>
            <div className="pg-item-main">
              <div className="pg-item-title">
                <span title={isActive ? '当前启用渠道' : '未启用'}>{isActive ? '◉' : '○'}</span> {p.name}{' '}
                {isActive && <Badge tone="ok">当前启用</Badge>} <Badge>{modeLabel(p.mode)}</Badge>{' '}
                {p.hasApiKey ? <Badge>{`密钥 ${p.apiKeyMask || '已保存'}`}</Badge> : <Badge tone="danger">未填密钥</Badge>}{' '}
                {isLoopback(p.baseUrl) ? <Badge>回环直连</Badge> : p.proxyUrl ? <Badge>{`代理 ${p.proxyUrl}`}</Badge> : null}
              </div>
              <div className="pg-item-sub pg-mono">{p.baseUrl}</div>
              <div className="pg-item-sub">{`模型：${p.model}`}</div>
            </div>
            <div className="pg-item-actions" onClick={(e) => e.stopPropagation()}>
              {!isActive && (
                <button type="button" className="btn small" disabled={busy} onClick={() => void activate(p)}>
                  启用
                </button>
              )}
              <button type="button" className="btn small" disabled={busy} onClick={() => load(p, false)}>
                编辑
              </button>
              <button type="button" className="btn small" disabled={busy} onClick={() => askDelete(p)}>
                删除
              </button>
            </div>
          </div>
        );
      })}

      <div className="pg-row">
        <div className="pg-row-text">
          <div className="pg-row-label">新增渠道配置：</div>
        </div>
        <div className="pg-row-control" style={{ flexWrap: 'wrap' }}>
          <button
            type="button"
            className="btn small"
            onClick={() =>
              newDraft(
                draftOf('gemini', 'Google Cloud Vertex AI', VERTEX_ENDPOINT, 'gemini-2.5-flash-image'),
                '已新建 Vertex AI 渠道草稿：把「你的项目ID」替换为 Google Cloud 项目 ID 并填入 Vertex API Key，可直接优先消耗 Google Cloud 迎新赠金。',
              )
            }
          >
            + Google Cloud Vertex AI（迎新赠金）
          </button>
          <button
            type="button"
            className="btn small"
            onClick={() =>
              newDraft(
                draftOf('gemini', 'Google Gemini 官方', GEMINI_ENDPOINT, 'gemini-2.5-flash-image'),
                '已新建 Google Gemini 官方渠道草稿，填入 Google AI Studio API Key 后点击保存即可，不会覆盖已有渠道。',
              )
            }
          >
            + Google Gemini 官方
          </button>
          <button
            type="button"
            className="btn small"
            onClick={() =>
              newDraft(
                draftOf('sync', '自定义 OpenAI / 中转', 'https://你的接口地址/v1', 'gpt-image-2'),
                '已新建 OpenAI 兼容渠道草稿，填入接口地址与密钥后保存即可。',
              )
            }
          >
            + 自定义 OpenAI / 中转
          </button>
          <button type="button" className="btn small" disabled={probing} onClick={() => void probeGateway()}>
            {probing ? '探测 Tarvik…' : '+ 本机 Tarvik'}
          </button>
        </div>
      </div>

      <div className="pg-form" data-testid="imagen-channel-editor" ref={editorBox}>
        <div className="pg-group-head holds-button">
          <div className="pg-row-label">{draft ? '新建渠道配置' : `编辑渠道 · ${editor.name || '未命名'}`}</div>
          {draft && <Badge tone="warn">新建草稿 · 未保存</Badge>}
          {editingActive && <Badge tone="ok">当前启用</Badge>}
          {draft && active && (
            <button
              type="button"
              className="btn small"
              onClick={() => {
                begin();
                load(active, false);
              }}
            >
              取消新建
            </button>
          )}
        </div>
        <label className="pg-field">
          <span>渠道名称</span>
          <input
            className="input"
            placeholder="例如：Google Vertex AI（公司账单）"
            value={editor.name}
            onChange={(e) => setEditor({ ...editor, name: e.target.value })}
          />
        </label>
        <label className="pg-field">
          <span>协议模式</span>
          <select
            className="input"
            value={editor.mode}
            onChange={(e) => setEditor({ ...editor, mode: e.target.value, model: modelForMode(e.target.value, editor.model) })}
          >
            <option value="gemini">Gemini 原生 / Vertex AI（generateContent）</option>
            <option value="sync">同步（OpenAI 兼容，有参考图自动走 edits）</option>
            <option value="async">异步（提交 + 轮询，多米风格）</option>
          </select>
        </label>
        <label className="pg-field">
          <span>接口地址</span>
          <input
            className="input"
            placeholder={editor.mode === 'gemini' ? `${GEMINI_ENDPOINT} 或 ${VERTEX_ENDPOINT}` : 'https://你的接口地址（可含 /v1）'}
            value={editor.baseUrl}
            onChange={(e) => setEditor({ ...editor, baseUrl: e.target.value })}
          />
        </label>
        <div className="pg-field">
          <span>
            <label htmlFor={keyId}>密钥（本渠道独立保存）</label>{' '}
            {storedKey ? <Badge tone="ok">{`已存：${editor.apiKeyMask || '已保存'}`}</Badge> : <Badge>未保存</Badge>}
          </span>
          <div className="pg-field-inline">
            <input
              id={keyId}
              className="input"
              type="password"
              autoComplete="off"
              placeholder={
                storedKey
                  ? '留空保存将保留本渠道原密钥'
                  : editor.mode === 'gemini'
                    ? `Google / Vertex API Key（本机 Tarvik 填 ${TARVIK_TOKEN}）`
                    : 'API Key'
              }
              value={editor.apiKey}
              onChange={(e) => {
                setEditor({ ...editor, apiKey: e.target.value });
                setClearKey(false);
              }}
            />
            {storedKey && (
              <button type="button" className="btn small" onClick={() => setAskClear(true)}>
                清空
              </button>
            )}
          </div>
        </div>
        <label className="pg-field">
          <span>该渠道默认模型</span>
          <input
            className="input"
            list="imagen-model-suggestions"
            placeholder="gemini-2.5-flash-image"
            value={editor.model}
            onChange={(e) => setEditor({ ...editor, model: e.target.value })}
          />
          <datalist id="imagen-model-suggestions">
            {modelSuggestions.map((m) => (
              <option key={m} value={m} />
            ))}
          </datalist>
        </label>
        <label className="pg-field">
          <span>代理地址（本渠道可选；留空自动跟随系统代理 / 环境变量，本机地址始终直连）</span>
          <input
            className="input"
            placeholder="留空自动检测；如需指定请填如 http://127.0.0.1:7890 或 socks5://127.0.0.1:7890"
            value={editor.proxyUrl}
            onChange={(e) => setEditor({ ...editor, proxyUrl: e.target.value })}
          />
        </label>
        <label className="pg-field">
          <span>自定义请求体（高级：JSON 对象，浅合并进请求；留空不用）</span>
          <textarea
            className="input"
            rows={2}
            placeholder={editor.mode === 'gemini' ? '{"generationConfig":{"imageConfig":{"imageSize":"2K"}}}' : '{"quality":"high"}'}
            value={editor.extraBody}
            onChange={(e) => setEditor({ ...editor, extraBody: e.target.value })}
          />
        </label>
        <div className="pg-toolbar">
          <button type="button" className="btn small primary" disabled={busy} onClick={() => void saveChannel(false)}>
            {busy ? '保存中…' : '保存此渠道'}
          </button>
          <button type="button" className="btn small" disabled={busy} onClick={() => void saveChannel(true)}>
            保存并设为当前启用
          </button>
          {onReturn && (
            <button type="button" className="btn small" disabled={busy} onClick={() => void saveChannel(true, true)}>
              启用并返回文生图
            </button>
          )}
          <button type="button" className="btn small" disabled={testing} onClick={() => void testChannel()}>
            {testing ? '测试中…' : '测试此渠道连接'}
          </button>
          <MessageSlot result={test && { ok: test.ok, text: test.message }} lines={2} className="pg-note own-line" testId="imagen-test-result" />
        </div>
      </div>

      <div className="pg-group-head">
        <div>
          <div className="pg-row-label">文生图 · 全局画幅与本地服务</div>
          <div className="pg-row-sub">以下偏好跨渠道共用，保存不会影响上方已保存的各渠道密钥与配置</div>
        </div>
      </div>
      <div className="pg-row slotted">
        <div className="pg-row-text">
          <div className="pg-row-label">默认尺寸</div>
        </div>
        <div className="pg-row-control">
          <input
            className="input"
            aria-label="默认尺寸"
            list="imagen-size-suggestions"
            placeholder="比例 如 16:9，像素 如 2048x2048，或 auto"
            value={size}
            onChange={(e) => setSize(e.target.value)}
          />
          <datalist id="imagen-size-suggestions">
            {SIZE_SUGGESTIONS.map((s) => (
              <option key={s} value={s} />
            ))}
          </datalist>
        </div>
        <div className={`pg-row-sub pg-slot end${sizeHint?.bad ? ' danger' : ''}`} title={sizeHint?.text} data-testid="imagen-size-hint">
          {sizeHint?.text}
        </div>
      </div>
      <div className="pg-row">
        <div className="pg-row-text">
          <div className="pg-row-label">默认生成张数</div>
        </div>
        <div className="pg-row-control">
          <select
            className="input"
            aria-label="默认生成张数"
            value={defaultN}
            onChange={(e) => setDefaultN(Number.parseInt(e.target.value, 10) || 1)}
          >
            {[1, 2, 3, 4].map((n) => (
              <option key={n} value={n}>{`${n} 张`}</option>
            ))}
          </select>
        </div>
      </div>
      <div className="pg-row">
        <div className="pg-row-text">
          <div className="pg-row-label">本机服务端口（修改后重启生效）</div>
        </div>
        <div className="pg-row-control">
          <input
            className="input"
            aria-label="本机服务端口（修改后重启生效）"
            value={portText}
            onChange={(e) => setPortText(e.target.value)}
            onBlur={() => {
              if (!/^\d+$/.test(portText.trim())) setPortText(String(view.port));
            }}
          />
        </div>
      </div>
      <div className="pg-row">
        <div className="pg-row-text">
          <div className="pg-row-label">服务 token（MCP 桥鉴权，自动生成）</div>
        </div>
        <div className="pg-row-control">
          <span className="pg-mono">{view.token ? `${view.token.slice(0, 8)}…` : '（保存时生成）'}</span>
        </div>
      </div>
      <div className="pg-toolbar">
        <button type="button" className="btn small primary" disabled={busy} onClick={() => void saveShared({})}>
          {busy ? '保存中…' : '保存全局偏好'}
        </button>
        {onReturn && (
          <button type="button" className="btn small" disabled={busy} onClick={() => void saveShared({}, true)}>
            保存并返回文生图
          </button>
        )}
        <MessageSlot text={sharedInfo} tone="ok" className="pg-note" />
      </div>

      <div className="pg-row" data-testid="imagen-mcp-row">
        <div className="pg-row-text">
          <div className="pg-row-label">文生图 MCP 服务器（kovra-image）</div>
          <div className="pg-row-sub">全局注册于 ~/.gemini/config/mcp_config.json；会话中可调用 generate_image（支持 refImages）与 get_image_result</div>
        </div>
        <div className="pg-row-control">
          <Badge tone={mcp?.registered ? 'ok' : undefined}>{mcp?.registered ? '已注册' : '未注册'}</Badge>
          <Badge tone={mcp?.serverOk ? 'ok' : 'warn'}>{mcp?.serverOk ? `服务运行中 · 端口 ${mcp.boundPort}` : '服务未运行'}</Badge>
          {mcp && !mcp.serverOk && mcp.serverError && <span className="pg-note">{mcp.serverError}</span>}
          <Switch
            on={view.mcpEnabled}
            label={view.mcpEnabled ? '注销 kovra-image MCP' : '注册 kovra-image MCP'}
            disabled={busy}
            onToggle={() => void saveShared({ mcpEnabled: !view.mcpEnabled })}
          />
        </div>
      </div>

      <div className="pg-group-head">
        <div>
          <div className="pg-row-label">文生图 · 风格预设</div>
          <div className="pg-row-sub">启用项会显示在文生图底部「风格」菜单中，生图时自动追加至提示词末尾</div>
        </div>
      </div>
      {presets.length === 0 && <div className="pg-empty">暂无风格预设，可在下方添加。</div>}
      {presets.map((p) => (
        <div key={p.id} className="pg-item" data-testid={`imagen-preset-${p.id}`}>
          <div className="pg-item-main">
            <div className="pg-item-title">
              {p.name} <Badge>{p.category}</Badge>
            </div>
            <div className="pg-item-sub">{p.promptFragment}</div>
          </div>
          <div className="pg-item-actions">
            <Switch
              on={p.enabled}
              label={`${p.enabled ? '停用' : '启用'} ${p.name}`}
              disabled={busy}
              onToggle={() => void saveShared({ stylePresets: presets.map((q) => (q.id === p.id ? { ...q, enabled: !q.enabled } : q)) })}
            />
            <button
              type="button"
              className="btn small"
              disabled={busy}
              onClick={() => void saveShared({ stylePresets: presets.filter((q) => q.id !== p.id) })}
            >
              删除
            </button>
          </div>
        </div>
      ))}
      <div className="pg-toolbar" ref={presetForm}>
        <input
          className="input"
          placeholder="风格名称"
          aria-label="风格名称"
          value={preset.name}
          onChange={(e) => setPreset({ ...preset, name: e.target.value })}
        />
        <input
          className="input"
          placeholder="分类"
          aria-label="分类"
          value={preset.category}
          onChange={(e) => setPreset({ ...preset, category: e.target.value })}
        />
        <input
          className="input"
          placeholder="追加提示词片段，如 editorial photo, soft light"
          aria-label="追加提示词片段"
          value={preset.promptFragment}
          onChange={(e) => setPreset({ ...preset, promptFragment: e.target.value })}
          onKeyDown={(e) => {
            if (isConfirmingEnter(e.nativeEvent)) addPreset();
          }}
        />
        <button
          type="button"
          className="btn small"
          disabled={busy || !preset.name.trim() || !preset.promptFragment.trim()}
          onClick={() => addPreset()}
        >
          添加预设
        </button>
      </div>

      {askClear && (
        <ConfirmDialog
          title="清空本渠道密钥"
          message={`确认清空渠道「${editor.name || '当前渠道'}」的已保存密钥？不会影响其他渠道。`}
          confirmText="清空密钥"
          danger
          onCancel={() => setAskClear(false)}
          onConfirm={() => {
            setAskClear(false);
            setClearKey(true);
            setEditor({ ...editor, apiKey: '' });
          }}
        />
      )}
      {deleteDialog}
    </div>
  );

  function addPreset() {
    if (!preset.name.trim() || !preset.promptFragment.trim()) {
      begin();
      setError('请填写风格名称和提示词片段');
      return;
    }
    const added: StylePreset = {
      id: `sp_${Date.now().toString(36)}`,
      name: preset.name.trim(),
      category: preset.category.trim() || '通用',
      promptFragment: preset.promptFragment.trim(),
      enabled: true,
    };
    // The fields empty only once the preset is saved; a refused one stays to be corrected.
    void saveShared({ stylePresets: [...presets, added] }, false, true).then((saved) => {
      if (saved && mounted.current) setPreset({ name: '', category: '', promptFragment: '' });
    });
  }
}
