// The prototype workbench of one project: a .sketch design file inspected and
// turned into an aggregate page of pixel HTML pages, a template instantiated
// or an existing folder mounted; previewed through the local preview server,
// with overview, screenshot self-checks, statistics and design tokens, and
// handed to a session as a prompt. Sharing and publishing: PrototypeShare.
import { useEffect, useRef, useState, type CSSProperties } from 'react';
import {
  openExternal,
  prototypeInitTemplate,
  prototypeMountDir,
  prototypePreviewCheck,
  prototypePreviewClose,
  revealInExplorer,
  sketchEnv,
  sketchGenerateHtml,
  sketchInspect,
  sketchShoot,
} from '../api/commands';
import { errorText } from '../api/errors';
import { openDialog } from '../bridge/framework';
import {
  artboardGroups,
  enqueue,
  envReady,
  envTitle,
  frameSize,
  handoverPrompt,
  holdPort,
  mappingScope,
  portInUse,
  prototypeSlug,
  recommended,
  releasePort,
  shootWidth,
  type Device,
  type MountedPrototype,
  type ProtoPage,
  type SketchEnvInfo,
  type SketchGeneration,
  type SketchInspection,
  type SketchShots,
} from '../model/sketch';
import { Badge, pickFolder, platformName } from '../ui/common';
import { Dialog } from '../ui/Dialog';
import { copyText } from './MessageStream';
import type { SketchWorkbenchEntryProps } from './pageProps';
import { LEFT_WORKBENCH, SharePopup, usePrototypeShare } from './PrototypeShare';
import './sketch.css';

export interface SketchWorkbenchProps {
  active: boolean;
  projectPath: string | null;
  /** A .sketch file another view asked to open here. */
  pendingFilePath?: string | null;
  onConsumePendingFile?: () => void;
  onOpenSkills?: () => void;
  onOpenTunnels?: () => void;
  onOpenServerSettings?: () => void;
  /** The prompt and the source path for a session of the project. */
  onHandoffToSession?: (prompt: string, file: string) => void;
}

type Tab = 'single' | 'overview' | 'shots' | 'stats';
type BusyKey = 'inspecting' | 'generating' | 'shooting' | 'mounting';

const NO_FILE_DIALOG = '当前预览环境不支持系统文件选择，请在桌面客户端中使用';
const NO_FOLDER_DIALOG = '当前预览环境不支持系统目录选择';
const CLOSE_FAILED = '旧预览关闭失败，请检查隧道管理';

const deviceOf = (p: ProtoPage | undefined): Device => (p?.deviceKind === 'pc' || p?.deviceKind === 'tablet' ? p.deviceKind : 'phone');
const deviceBadge = (kind: string) => (kind === 'pc' ? <Badge tone="accent">PC</Badge> : kind === 'tablet' ? <Badge>平板</Badge> : <Badge>手机</Badge>);
const pageName = (file: string) => file.replace(/\.html$/, '');

async function chooseFolder(title: string): Promise<string | null> {
  try {
    return await pickFolder(title);
  } catch {
    throw NO_FOLDER_DIALOG;
  }
}

async function chooseSketchFile(): Promise<string | null> {
  let chosen: string | string[] | null;
  try {
    chosen = await openDialog({ title: '选择 .sketch 设计稿', multiple: false, filters: [{ name: 'Sketch 设计稿', extensions: ['sketch'] }] });
  } catch {
    throw NO_FILE_DIALOG;
  }
  return (Array.isArray(chosen) ? chosen[0] : chosen) || null;
}

export function SketchWorkbenchPage(props: SketchWorkbenchProps) {
  const { active, projectPath } = props;
  const activeRef = useRef(active);
  activeRef.current = active;
  const [env, setEnv] = useState<SketchEnvInfo | null>(null);
  const [inspection, setInspection] = useState<SketchInspection | null>(null);
  const [selected, setSelected] = useState<Set<number>>(new Set());
  const [outDir, setOutDir] = useState('');
  const [filter, setFilter] = useState('');
  const [generation, setGeneration] = useState<SketchGeneration | null>(null);
  const [mounted, setMounted] = useState<MountedPrototype | null>(null);
  const [selectedFile, setSelectedFile] = useState<string | null>(null);
  const [shots, setShots] = useState<SketchShots | null>(null);
  const [enlarged, setEnlarged] = useState<SketchShots['shots'][number] | null>(null);
  const [tab, setTab] = useState<Tab>('single');
  const [device, setDevice] = useState<Device>('phone');
  const [zoom, setZoom] = useState(1);
  const [tokens, setTokens] = useState(false);
  const [sourceOpen, setSourceOpen] = useState(false);
  const [handover, setHandover] = useState<'hub' | 'mobile' | null>(null);
  const [busy, setBusy] = useState<Record<BusyKey, boolean>>({ inspecting: false, generating: false, shooting: false, mounting: false });
  const [error, setError] = useState('');
  const [info, setInfo] = useState('');
  const [recheck, setRecheck] = useState(0);
  const [ready, setReady] = useState(false);
  const lastPending = useRef<string | null>(null);
  const loadSeq = useRef(0);
  const shareButton = useRef<HTMLButtonElement>(null);

  const port = generation?.previewPort || mounted?.previewPort || 0;
  const servedDir = generation?.htmlDir ?? mounted?.serveDir ?? '';
  const indexUrl = generation?.indexUrl ?? mounted?.indexUrl ?? '';
  const pages = generation?.pages ?? mounted?.pages ?? [];
  const current = pages.find((p) => p.file === selectedFile) ?? pages[0];
  const ownBusy = Object.values(busy).some(Boolean);

  const shareInput = {
    active,
    port,
    servedDir,
    ready,
    busy: ownBusy,
    scope: mappingScope(projectPath, inspection?.srcPath ?? '', servedDir),
    setError,
    setInfo,
  };
  const share = usePrototypeShare(shareInput);
  // Publishing or switching the preview also holds the page's own operations back.
  const anyBusy = ownBusy || share.publishing || share.switching;

  const setBusyFlag = (key: BusyKey, on: boolean) => setBusy((b) => ({ ...b, [key]: on }));
  const gone = useRef(false);
  useEffect(() => {
    gone.current = false;
    return () => {
      gone.current = true;
    };
  }, []);
  const left = () => gone.current || !activeRef.current;
  const leftCheck = () => {
    if (left()) throw LEFT_WORKBENCH;
  };
  /** After an operation that started a server: when the user has left, a server nobody shows is closed. */
  const leftCheckServed = async (served: number) => {
    if (!left()) return;
    if (served && !portInUse(served)) await prototypePreviewClose(served).catch(() => console.warn(CLOSE_FAILED));
    throw LEFT_WORKBENCH;
  };

  const setSlug = (slug: string) => {
    share.setSubdomain(slug);
    share.setFolder(slug);
  };

  const load = () => {
    const n = ++loadSeq.current;
    const currentLoad = () => activeRef.current && loadSeq.current === n;
    void sketchEnv(projectPath).then(
      (e) => currentLoad() && setEnv(e as SketchEnvInfo),
      (err) => currentLoad() && setError(errorText(err)),
    );
    void share.load(n, currentLoad);
  };

  // Activation and leaving.
  useEffect(() => {
    if (active) {
      load();
      return;
    }
    loadSeq.current++;
    setSourceOpen(false);
    setHandover(null);
    setEnlarged(null);
    share.leave();
    setReady(false);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [active, projectPath]);

  // The local preview must answer before it is shown.
  useEffect(() => {
    if (!active || !port) return;
    let stale = false;
    setReady(false);
    prototypePreviewCheck(servedDir, port).then(
      () => !stale && setReady(true),
      (err) => !stale && setError(errorText(err)),
    );
    return () => {
      stale = true;
    };
  }, [active, port, servedDir, indexUrl, recheck]);

  // While a port is shown this workbench is one of its users.
  const closeMappingRef = useRef(share.closeMapping);
  closeMappingRef.current = share.closeMapping;
  const mappingRef = share.mapping;
  useEffect(() => {
    if (!port) return;
    holdPort(port);
    return () => {
      const last = releasePort(port);
      void enqueue(async () => {
        if (mappingRef.current?.port === port) await closeMappingRef.current();
        if (last) await prototypePreviewClose(port);
      }).catch(() => console.warn(CLOSE_FAILED));
    };
  }, [port, mappingRef]);

  /** The reset before a new source, inside the queue. */
  const reset = async () => {
    leftCheck();
    await share.closeMapping();
    share.setOpen(false);
    share.setPlan(null);
    setEnlarged(null);
    setHandover(null);
    setSourceOpen(false);
    setFilter('');
    setShots(null);
  };

  const fail = (err: unknown) => setError(errorText(err));

  const inspect = async (raw: string) => {
    const path = raw.trim();
    if (!path) return;
    setError('');
    setBusyFlag('inspecting', true);
    try {
      await enqueue(async () => {
        await reset();
        setGeneration(null);
        setMounted(null);
        setInspection(null);
        setSelected(new Set());
        setOutDir('');
        setSelectedFile(null);
        const got = (await sketchInspect(path, projectPath)) as SketchInspection;
        leftCheck();
        setInspection(got);
        share.setResult(null);
        setSlug(prototypeSlug(got.fileName, projectPath, got.srcPath));
        const keep = recommended(got.artboards);
        setSelected(new Set(keep));
        setTab(got.warnings.length > 0 ? 'stats' : 'single');
        const k = got.artboards.some((a) => !a.suggestedSkip) ? keep.length : got.artboards.length;
        setInfo(`已盘点 ${got.fileName}：共 ${got.artboards.length} 个画板，推荐勾选 ${k} 个。`);
      });
    } catch (err) {
      fail(err);
    } finally {
      setBusyFlag('inspecting', false);
    }
  };

  // A design file asked for by another view.
  useEffect(() => {
    const p = props.pendingFilePath;
    // Once the request is taken back, the same file may be asked for again.
    if (!p) {
      lastPending.current = null;
      return;
    }
    if (!active || anyBusy || p === lastPending.current) return;
    lastPending.current = p;
    props.onConsumePendingFile?.();
    void inspect(p);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [active, anyBusy, props.pendingFilePath]);

  const adoptMounted = (m: MountedPrototype) => {
    setInspection(null);
    setGeneration(null);
    setSelected(new Set());
    setMounted(m);
    setOutDir(m.rootDir);
    share.setResult(null);
    setSlug(prototypeSlug(m.title, projectPath, m.rootDir));
    setSelectedFile(m.pages[0]?.file ?? null);
  };

  const chooseDesign = async () => {
    setError('');
    try {
      const path = await chooseSketchFile();
      if (path) await inspect(path);
    } catch (err) {
      fail(err);
    }
  };

  const mountFolder = async () => {
    setError('');
    let dir: string | null;
    try {
      dir = await chooseFolder('选择已有原型目录（含 index.html 或 dist/index.html）');
    } catch (err) {
      return fail(err);
    }
    if (!dir) return;
    setBusyFlag('mounting', true);
    try {
      await enqueue(async () => {
        await reset();
        const m = (await prototypeMountDir(dir!)) as MountedPrototype;
        await leftCheckServed(m.previewPort);
        adoptMounted(m);
        setDevice(m.pages[0] ? deviceOf(m.pages[0]) : 'hub');
        setInfo(`已挂载本地原型「${m.title}」（端口 ${m.previewPort}），可直接预览、开隧道或发布到测试服。`);
      });
    } catch (err) {
      fail(err);
    } finally {
      setBusyFlag('mounting', false);
    }
  };

  const fromTemplate = async (kind: 'html' | 'vue') => {
    setError('');
    let parent: string | null;
    try {
      parent = await chooseFolder(`选择存放「原型聚合页-${kind}」的父目录`);
    } catch (err) {
      return fail(err);
    }
    if (!parent) return;
    const dest = `${parent.replace(/[\\/]+$/, '')}/prototype-${kind}`;
    setBusyFlag('mounting', true);
    try {
      await enqueue(async () => {
        await reset();
        const m = (await prototypeInitTemplate(kind, dest, projectPath)) as MountedPrototype;
        await leftCheckServed(m.previewPort);
        adoptMounted(m);
        setDevice(m.pages.length > 0 ? 'phone' : 'hub');
        setInfo(
          kind === 'vue'
            ? `已实例化 Vue3 聚合原型模板到 ${m.rootDir}（需在会话执行 npm install && npm run build 后预览 dist）。`
            : `已实例化 HTML 聚合原型模板到 ${m.rootDir}，本地预览已就绪。`,
        );
      });
    } catch (err) {
      fail(err);
    } finally {
      setBusyFlag('mounting', false);
    }
  };

  const generate = async () => {
    if (!inspection) return;
    const indices = [...selected].sort((a, b) => a - b);
    if (indices.length === 0) return setError('请至少勾选 1 个画板再生成');
    setError('');
    setShots(null);
    const src = inspection;
    setBusyFlag('generating', true);
    try {
      await enqueue(async () => {
        await reset();
        const out = outDir.trim();
        const g = (await sketchGenerateHtml({
          srcPath: src.srcPath,
          ...(out ? { outDir: out } : {}),
          projectPath,
          title: src.fileName.replace(/\.sketch$/i, ''),
          selectedIndices: indices,
        })) as SketchGeneration;
        await leftCheckServed(g.previewPort);
        setMounted(null);
        setGeneration(g);
        share.setResult(null);
        setOutDir(g.outDir);
        setSelectedFile(g.pages[0]?.file ?? null);
        setDevice(deviceOf(g.pages[0]));
        setInfo(`已生成标准「聚合页」像素 HTML（${g.pages.length} 页 · 端口 ${g.previewPort}），支持单页/画板总览与公网分享。`);
      });
    } catch (err) {
      fail(err);
    } finally {
      setBusyFlag('generating', false);
    }
  };

  const shoot = async () => {
    if (!ready || !generation || generation.pages.length === 0) return;
    const g = generation;
    setError('');
    setBusyFlag('shooting', true);
    try {
      await enqueue(async () => {
        leftCheck();
        const s = (await sketchShoot({
          outDir: g.outDir,
          htmlDir: g.htmlDir,
          projectPath,
          pages: g.pages.map((p) => p.file),
          width: shootWidth(g.pages[0]),
          height: 900,
        })) as SketchShots;
        leftCheck();
        setShots(s);
        setTab('shots');
        setInfo(
          `截图自检完成：${s.shots.length}/${g.pages.length} 页成功` +
            (s.badResponses.length ? `，资源 400+：${s.badResponses.length}` : '') +
            (s.pageErrors.length ? `，JS 异常：${s.pageErrors.length}` : ''),
        );
      });
    } catch (err) {
      fail(err);
    } finally {
      setBusyFlag('shooting', false);
    }
  };

  const chooseOutDir = async () => {
    setError('');
    try {
      const dir = await chooseFolder('选择输出根目录（留空将自动落到当前项目 产出/ 下）');
      if (dir) setOutDir(dir);
    } catch (err) {
      fail(err);
    }
  };

  const copy = async (text: string) => {
    if (await copyText(text)) setInfo(`已复制：${text}`);
    else setError(`复制失败，请手动复制下列内容。\n${text}`);
  };

  const openPage = (p: ProtoPage) => {
    setSelectedFile(p.file);
    setDevice(deviceOf(p));
    setTab('single');
  };

  const hasSource = !!inspection || !!generation || !!mounted;
  const ready_ = envReady(env);
  const showStage = !port || ready;
  const windows = /^win/i.test(platformName());

  // Top bar

  const sourceTag = inspection ? 'Sketch' : mounted?.kind === 'vue-dist' ? 'Vue单文件' : mounted ? '本地原型' : '原型源';
  const sourceName = inspection?.fileName || mounted?.title || '选择或新建原型';

  const topBar = (
    <div className="sk-top">
      <button type="button" className="btn small" title="切换 .sketch 设计稿、实例化聚合页模板或挂载本地目录" onClick={() => setSourceOpen(true)}>
        <Badge>{sourceTag}</Badge> {sourceName}
      </button>
      <button type="button" className="btn small" title={outDir ? `当前输出目录：${outDir}` : '指定输出目录'} onClick={() => void chooseOutDir()}>
        {outDir ? '输出目录已选' : '输出目录'}
      </button>
      <span className="pg-spacer" />
      <Badge tone={ready_ ? 'ok' : 'warn'} title={envTitle(env)}>
        {ready_ ? '环境就绪' : '环境未齐'}
      </Badge>
      <button
        type="button"
        className="btn small"
        title="重新检测环境与测试服"
        aria-label="重新检测环境与测试服"
        onClick={() => {
          setError('');
          setRecheck((n) => n + 1);
          load();
        }}
      >
        ↻
      </button>
      {inspection && (
        <button type="button" className="btn primary small" disabled={selected.size === 0 || anyBusy || !ready_} onClick={() => void generate()}>
          {busy.generating ? '生成中…' : `生成聚合页 (${selected.size})`}
        </button>
      )}
      {generation && (
        <button type="button" className="btn small" disabled={anyBusy || !ready || !env?.playwrightOk} onClick={() => void shoot()}>
          {busy.shooting ? '截图中…' : '截图自检'}
        </button>
      )}
      {hasSource && (
        <button type="button" className="btn small" onClick={() => setHandover('hub')}>
          转交会话做 Vue
        </button>
      )}
      <span className="sk-share-anchor">
        <button
          ref={shareButton}
          type="button"
          className="btn small"
          disabled={!port || busy.mounting || busy.generating}
          onClick={() => {
            const opening = !share.open;
            share.setOpen(opening);
            if (opening) load();
          }}
        >
          {share.url ? (
            <>
              <span className="sk-live-dot" aria-hidden="true" />
              公网预览中
            </>
          ) : (
            '分享 / 发布'
          )}
        </button>
        {share.open && (
          <SharePopup
            share={share}
            input={shareInput}
            selectedFile={selectedFile}
            onCopy={(t) => void copy(t)}
            onOpenTunnels={() => props.onOpenTunnels?.()}
            onOpenServerSettings={() => props.onOpenServerSettings?.()}
            toggle={shareButton.current}
          />
        )}
      </span>
    </div>
  );

  const banners = (
    <>
      {share.others.length > 0 && (
        <div className="sk-banner warn">
          {`其他原型仍启用了公网映射 · ${share.others.map((e) => e.subdomain).join('、')}`}
          <button type="button" className="btn small" onClick={() => props.onOpenTunnels?.()}>
            管理隧道
          </button>
        </div>
      )}
      {/* The line is kept while empty, so the workbench under it stays in place. */}
      <div className={error ? 'sk-banner kept danger' : info ? 'sk-banner kept' : 'sk-banner kept idle'} role={error ? 'alert' : info ? 'status' : undefined}>
        <span className="sk-pre">{error || info}</span>
        {(error || info) && (
          <button type="button" className="link" aria-label="关闭" onClick={() => (error ? setError('') : setInfo(''))}>
            ×
          </button>
        )}
      </div>
    </>
  );

  // Without a source

  const entry = (
    <div className="sk-entry">
      <h2 className="pg-title">原型工作台</h2>
      <p className="pg-lead">统一承接「Sketch 设计稿还原」与「多页聚合原型搭建」，支持画板总览、设计令牌、截图自检、隧道临时预览与测试服发布。</p>
      <div className="sk-cards">
        <button type="button" className="sk-card" disabled={anyBusy || !ready_} onClick={() => void chooseDesign()}>
          <strong>导入 .sketch 设计稿</strong> <Badge tone="accent">推荐</Badge>
          <span>自动盘点全部画板并识别封面/规范板；勾选后一键产出标准「聚合页」像素 HTML 与色板字号令牌。</span>
          <small>{busy.inspecting ? '正在盘点…' : ready_ ? '选择或拖入 .sketch 文件' : '请先完成环境检测'}</small>
        </button>
        <button type="button" className="sk-card" disabled={anyBusy} onClick={() => void fromTemplate('html')}>
          <strong>新建 HTML 聚合原型</strong> <Badge>零依赖</Badge>
          <span>整目录实例化「原型聚合页-html」模板：含共享设计令牌、SVG 图标库与离线聚合壳，双击即开。</span>
          <small>{env && !env.htmlTemplateOk ? '未发现本地模板目录' : '选择目录实例化'}</small>
        </button>
        <button type="button" className="sk-card" disabled={anyBusy} onClick={() => void fromTemplate('vue')}>
          <strong>新建 Vue3 聚合原型</strong> <Badge>单文件交付</Badge>
          <span>整目录实例化「原型聚合页-vue」工程模板：响应式 data.js 底稿，构建产出单一 dist/index.html。</span>
          <small>{env && !env.vueTemplateOk ? '未发现本地模板目录' : '选择目录实例化'}</small>
        </button>
      </div>
      <button type="button" className="btn" disabled={anyBusy} onClick={() => void mountFolder()}>
        打开本地已有原型目录（直接挂载预览、开隧道与发布测试服）
      </button>
      {env && !env.skillOk && (
        <button type="button" className="btn link" onClick={() => props.onOpenSkills?.()}>
          前往 Skills 导入 sketch-to-web 技能
        </button>
      )}
    </div>
  );

  // The list pane

  const f = filter.toLowerCase();
  const list = (
    <aside className="sk-list">
      <div className="sk-list-head">
        {inspection ? (
          <>
            <strong>{`页面清单 (${selected.size}/${inspection.artboards.length})`}</strong>
            <button type="button" className="btn small" onClick={() => setSelected(new Set(inspection.artboards.map((a) => a.index)))}>
              全选
            </button>
            <button type="button" className="btn small" onClick={() => setSelected(new Set(inspection.artboards.filter((a) => !a.suggestedSkip).map((a) => a.index)))}>
              推荐
            </button>
            <button type="button" className="btn small" onClick={() => setSelected(new Set())}>
              清空
            </button>
          </>
        ) : (
          <strong>{`页面清单 (${pages.length})`}</strong>
        )}
      </div>
      <input className="sk-input" placeholder="筛选页面名或分组…" aria-label="筛选页面名或分组…" value={filter} onChange={(e) => setFilter(e.target.value)} />
      {inspection ? (
        artboardGroups(inspection.artboards, filter).map((g) => (
          <div key={g.name} className="sk-group">
            <div className="pg-group-head">{`${g.name} (${g.items.length})`}</div>
            {g.items.map((a) => {
              const made = generation?.pages.find((p) => p.index === a.index);
              return (
                <div
                  key={a.index}
                  className={made && made.file === current?.file ? 'sk-item on' : 'sk-item'}
                  onClick={() => {
                    if (made) openPage(made);
                    else
                      setSelected((s) => {
                        const next = new Set(s);
                        if (!next.delete(a.index)) next.add(a.index);
                        return next;
                      });
                  }}
                >
                  <input
                    type="checkbox"
                    aria-label={`选择画板 ${a.name}`}
                    checked={selected.has(a.index)}
                    onClick={(e) => e.stopPropagation()}
                    onChange={() =>
                      setSelected((s) => {
                        const next = new Set(s);
                        if (!next.delete(a.index)) next.add(a.index);
                        return next;
                      })
                    }
                  />
                  {made && <span className="pg-mono">{pageName(made.file)}</span>}
                  <span className="sk-item-name">{a.name}</span>
                  {deviceBadge(a.deviceKind)}
                  <span className="pg-note">{`${Math.round(a.width)}×${Math.round(a.height)} · ${a.layerCount}层`}</span>
                  {a.isLongPage && <Badge>长页</Badge>}
                  {a.suggestedSkip && <Badge tone="warn">{a.skipReason || '建议跳过'}</Badge>}
                </div>
              );
            })}
          </div>
        ))
      ) : pages.length > 0 ? (
        pages
          .filter((p) => !f || p.title.toLowerCase().includes(f))
          .map((p) => (
            <button key={p.file} type="button" className={p.file === current?.file ? 'sk-item on' : 'sk-item'} onClick={() => openPage(p)}>
              <span className="sk-item-name">{p.title}</span>
              {p.deviceKind === 'pc' ? <Badge tone="accent">PC</Badge> : <Badge>手机</Badge>}
              <span className="pg-mono">{p.file}</span>
            </button>
          ))
      ) : (
        <p className="pg-note">当前为单入口聚合页（index.html），请直接在右侧预览。</p>
      )}
    </aside>
  );

  // The stage

  const frame = frameSize(device, current ?? null);
  const singleView = () => {
    if (!current && !indexUrl)
      return (
        <div className="pg-empty">
          <p>{`已在左侧勾选 ${selected.size} 个画板，点击右上角「生成聚合页」即可在此处实时预览并支持画板总览与公网分享。`}</p>
          {inspection && (
            <button type="button" className="btn primary" disabled={selected.size === 0 || anyBusy || !ready_} onClick={() => void generate()}>
              立即生成聚合页
            </button>
          )}
        </div>
      );
    if (device === 'hub' || !current) return <iframe className="sk-hub" title="聚合页预览" src={indexUrl} />;
    const shell: CSSProperties = {
      width: Math.round(frame.width * zoom + 2),
      height: Math.round(frame.height * zoom + 2),
      borderRadius: device === 'phone' ? 18 : 10,
    };
    return (
      <div className="sk-device" style={shell} data-testid="sketch-device">
        <iframe
          title={current.title}
          src={current.url}
          style={{ width: frame.width, height: frame.height, transform: `scale(${zoom})`, transformOrigin: 'top left' }}
        />
      </div>
    );
  };

  const overview = () =>
    pages.length === 0 ? (
      <p className="pg-empty">请先生成聚合页 HTML，或切到「聚合壳」查看单文件 Vue 内部画板总览。</p>
    ) : (
      <div className="sk-overview">
        {pages.map((p) => {
          const w = Math.max(p.width, 360);
          const h = Math.max(p.height, 812);
          const k = p.deviceKind === 'pc' ? 0.2 : 0.56;
          return (
            <button key={p.file} type="button" className="sk-thumb" onClick={() => openPage(p)}>
              <span className="sk-thumb-box" style={{ width: w * k, height: h * k }}>
                <iframe title={p.title} src={p.url} loading="lazy" tabIndex={-1} style={{ width: w, height: h, transform: `scale(${k})`, transformOrigin: 'top left' }} />
              </span>
              <span>{p.title}</span>
              <span className="pg-note">{`${Math.round(p.width)}×${Math.round(p.height)}`}</span>
            </button>
          );
        })}
      </div>
    );

  const shotsView = () => {
    if (!shots)
      return generation ? (
        <div className="pg-empty">
          <p>点击右上角「截图自检」调用 Playwright 逐页整页截图，并自动检测 404 资源与 JS 异常。</p>
          {env?.playwrightOk && (
            <button type="button" className="btn primary" disabled={anyBusy || !ready} onClick={() => void shoot()}>
              立即截图自检
            </button>
          )}
        </div>
      ) : (
        <p className="pg-empty">请先生成聚合页 HTML，再运行截图自检。</p>
      );
    const tone = (n: number) => (n > 0 ? 'danger' : undefined);
    return (
      <div className="sk-shots">
        <div className="sk-row">
          <Badge tone="ok">{`已截 ${shots.shots.length} 页`}</Badge>
          <Badge tone={tone(shots.badResponses.length)}>{`资源 400+：${shots.badResponses.length}`}</Badge>
          <Badge tone={tone(shots.pageErrors.length)}>{`JS 异常：${shots.pageErrors.length}`}</Badge>
          <Badge tone={tone(shots.failures.length)}>{`截图失败：${shots.failures.length}`}</Badge>
          <button type="button" className="btn small" onClick={() => void revealInExplorer(shots.screensDir).catch(fail)}>
            打开截图目录
          </button>
        </div>
        {shots.badResponses.map((t, i) => <p key={`b${i}`} className="pg-note">{`[资源异常] ${t}`}</p>)}
        {shots.pageErrors.map((t, i) => <p key={`e${i}`} className="pg-note">{`[JS 异常] ${t}`}</p>)}
        {shots.failures.map((t, i) => <p key={`f${i}`} className="pg-error">{`[截图失败] ${t}`}</p>)}
        <div className="sk-overview">
          {shots.shots.map((s) => (
            <button key={s.file} type="button" className="sk-thumb" onClick={() => setEnlarged(s)}>
              <img src={s.url} alt={s.page} />
              <span>{s.page}</span>
              <span className="pg-note">点击放大</span>
            </button>
          ))}
        </div>
      </div>
    );
  };

  const stats = () => {
    if (!inspection) return null;
    const classes = Object.entries(inspection.classes).sort((a, b) => b[1] - a[1]);
    const fonts = Object.entries(inspection.fonts)
      .sort((a, b) => b[1] - a[1])
      .slice(0, 20);
    const log = [generation?.log, shots?.log].filter(Boolean).join('\n\n---\n\n');
    const tiles: [string, number][] = [
      ['画板总数', inspection.artboards.length],
      ['位图素材', inspection.imageCount],
      ['遮罩图层', inspection.maskedCount],
      ['旋转变换', inspection.rotatedCount],
      ['隐藏层', inspection.invisibleCount],
    ];
    return (
      <div className="sk-stats">
        <div className="sk-tiles">
          {tiles.map(([label, n]) => (
            <div key={label} className="sk-tile">
              <strong>{n}</strong>
              <span>{label}</span>
            </div>
          ))}
        </div>
        {inspection.warnings.length > 0 && (
          <section>
            <h4>盘点提醒</h4>
            {inspection.warnings.map((w, i) => <p key={i} className="pg-note">{w}</p>)}
          </section>
        )}
        <section>
          <h4>图层类型分布</h4>
          {classes.map(([c, n]) => <p key={c} className="pg-note">{`${c}${inspection.unknownClasses[c] ? '（未覆盖）' : ''} ${n}`}</p>)}
        </section>
        <section>
          <h4>字体统计</h4>
          {fonts.map(([font, n]) => <p key={font} className="pg-note">{`${font} ${n}`}</p>)}
        </section>
        <details>
          <summary>脚本执行日志</summary>
          <pre className="pg-pre">{log}</pre>
        </details>
      </div>
    );
  };

  const tokenPanel = inspection && tokens && (
    <div className="sk-tokens">
      <div className="sk-row">
        <strong>提取设计令牌（点击色块复制）</strong>
        <span className="pg-spacer" />
        <button type="button" className="link" aria-label="关闭" onClick={() => setTokens(false)}>
          ×
        </button>
      </div>
      <h4>高频色板</h4>
      <div className="sk-swatches">
        {inspection.colors.slice(0, 16).map((c) => (
          <button key={c.color} type="button" className="sk-swatch" style={{ background: c.color }} title={`${c.color} · 出现 ${c.count} 次（点击复制）`} onClick={() => void copy(c.color)} />
        ))}
      </div>
      <h4>高频字号</h4>
      <p className="pg-note">{inspection.fontSizes.map((s) => `${s.size}px(${s.count})`).join(' · ')}</p>
    </div>
  );

  const tabButton = (key: Tab, label: string) => (
    <button type="button" role="tab" aria-selected={tab === key} className={tab === key ? 'pg-seg on' : 'pg-seg'} onClick={() => setTab(key)}>
      {label}
    </button>
  );

  const stage = (
    <section className="sk-stage">
      <div className="sk-tabs" role="tablist">
        {tabButton('single', '单页预览')}
        {tabButton('overview', `画板总览${pages.length ? ` (${pages.length})` : ''}`)}
        {inspection && tabButton('shots', `截图自检${shots ? ` (${shots.shots.length})` : ''}`)}
        {inspection && tabButton('stats', `盘点诊断${inspection.warnings.length ? ` (${inspection.warnings.length})` : ''}`)}
      </div>
      {tab === 'single' && (
        <div className="sk-row sk-controls">
          {current && <span>{`${current.title} ${Math.round(current.width)}×${Math.round(current.height)}`}</span>}
          <span className="pg-twoway" role="group" aria-label="设备">
            {(
              [
                ['phone', '手机'],
                ['tablet', '平板'],
                ['pc', '电脑'],
              ] as [Device, string][]
            ).map(([d, label]) => (
              <button key={d} type="button" className={device === d ? 'pg-seg on' : 'pg-seg'} aria-pressed={device === d} onClick={() => setDevice(d)}>
                {label}
              </button>
            ))}
            <button type="button" className={device === 'hub' ? 'pg-seg on' : 'pg-seg'} aria-pressed={device === 'hub'} title="直接显示生成的完整聚合页 index.html" onClick={() => setDevice('hub')}>
              聚合壳
            </button>
          </span>
          {device !== 'hub' && (
            <select aria-label="缩放" value={String(zoom)} onChange={(e) => setZoom(Number(e.target.value))}>
              <option value="0.75">75%</option>
              <option value="1">100%</option>
            </select>
          )}
          {inspection && (
            <button type="button" className={tokens ? 'btn small on' : 'btn small'} onClick={() => setTokens((t) => !t)}>
              设计令牌
            </button>
          )}
          {ready && indexUrl && (
            <button type="button" className="btn small" onClick={() => void openExternal(indexUrl).catch(fail)}>
              浏览器打开
            </button>
          )}
          {servedDir && (
            <button type="button" className="btn small" onClick={() => void revealInExplorer(servedDir).catch(fail)}>
              打开目录
            </button>
          )}
        </div>
      )}
      {tokenPanel}
      <div className="sk-stage-body">
        {tab === 'stats' ? stats() : !showStage ? null : tab === 'single' ? singleView() : tab === 'overview' ? overview() : shotsView()}
      </div>
    </section>
  );

  const sourceCards: [string, string, () => void][] = [
    ['导入 .sketch 设计稿', '自动盘点画板并生成带聚合外壳的像素 HTML，支持画板总览与截图自检。', () => void chooseDesign()],
    ['从「原型聚合页-html」新建', '零依赖多页 HTML 模板，整目录拷贝到目标目录并立即预览。', () => void fromTemplate('html')],
    ['从「原型聚合页-vue」新建', 'Vue3 + Vite 单文件 dist/index.html 交付，响应式 data.js 底稿跨页一致。', () => void fromTemplate('vue')],
    ['打开本地已有原型目录', '直接挂载 index.html / dist 目录到本地预览服务，支持隧道与测试服发布。', () => void mountFolder()],
  ];

  const selectedBoards = inspection ? inspection.artboards.filter((a) => selected.has(a.index)) : [];
  const prompt = handover
    ? handoverPrompt({ skeleton: handover, inspection, mounted, generation, outDir, projectPath, selected: selectedBoards, pages })
    : '';

  return (
    <div className="sk-page" data-testid="sketch-workbench" style={active ? undefined : { display: 'none' }}>
      {topBar}
      {banners}
      {hasSource ? (
        <div className="sk-body">
          {list}
          {stage}
        </div>
      ) : (
        entry
      )}
      {sourceOpen && (
        <Dialog
          title="切换或新建原型来源"
          width={640}
          onClose={() => setSourceOpen(false)}
          footer={
            <button type="button" className="btn" onClick={() => setSourceOpen(false)}>
              关闭
            </button>
          }
        >
          <div className="sk-cards">
            {sourceCards.map(([title, text, run]) => (
              <button
                key={title}
                type="button"
                className="sk-card"
                disabled={anyBusy}
                onClick={() => {
                  setSourceOpen(false);
                  run();
                }}
              >
                <strong>{title}</strong>
                <span>{text}</span>
              </button>
            ))}
          </div>
        </Dialog>
      )}
      {handover && (
        <Dialog
          title="转交会话生成 Vue3 语义化工程"
          width={640}
          onClose={() => setHandover(null)}
          footer={
            <>
              <button type="button" className="btn" onClick={() => setHandover(null)}>
                取消
              </button>
              <button
                type="button"
                className="btn primary"
                onClick={() => {
                  const src = inspection?.srcPath ?? '';
                  setHandover(null);
                  props.onHandoffToSession?.(prompt, src);
                }}
              >
                跳转会话并预填
              </button>
            </>
          }
        >
          <div className="sk-cards">
            <button type="button" className={handover === 'hub' ? 'sk-card on' : 'sk-card'} aria-pressed={handover === 'hub'} onClick={() => setHandover('hub')}>
              <strong>原型聚合页-vue（推荐）</strong>
              <span>支持多端混合、画板总览与设计令牌面板，build 产单一 dist/index.html 离线交付。</span>
            </button>
            <button type="button" className={handover === 'mobile' ? 'sk-card on' : 'sk-card'} aria-pressed={handover === 'mobile'} onClick={() => setHandover('mobile')}>
              <strong>vue-mobile-workbench</strong>
              <span>sketch-to-web 内置轻量移动端页面栈骨架，适合纯移动端语义化还原。</span>
            </button>
          </div>
          <pre className="pg-pre" data-testid="handover-prompt">
            {prompt}
          </pre>
        </Dialog>
      )}
      {enlarged && (
        <div className="modal-backdrop sk-enlarged" onClick={() => setEnlarged(null)}>
          <div className="sk-enlarged-box" onClick={(e) => e.stopPropagation()}>
            <div className="sk-row">
              <strong>{enlarged.page}</strong>
              <span className="pg-spacer" />
              <button type="button" className="btn small" onClick={() => void revealInExplorer(enlarged.path).catch(fail)}>
                {windows ? '在资源管理器中定位' : '在访达中定位'}
              </button>
              <button type="button" className="btn small" onClick={() => setEnlarged(null)}>
                关闭
              </button>
            </div>
            <img src={enlarged.url} alt={enlarged.page} style={{ maxWidth: '92vw', maxHeight: '86vh' }} />
          </div>
        </div>
      )}
    </div>
  );
}

/**
 * The prototype view: one workbench per project, created on first use and
 * kept mounted (hidden) while another view or project is shown; without a
 * chosen project while projects exist, the choice of one.
 */
export function SketchWorkbenchEntry({ model, shown }: SketchWorkbenchEntryProps) {
  const projects = model.config?.projects ?? [];
  const chosen = model.prototypeProject();
  const choosing = shown && !chosen && projects.length > 0;
  const key = chosen ?? '';
  const [visited, setVisited] = useState<string[]>([]);
  useEffect(() => {
    if (shown && !choosing && !visited.includes(key)) setVisited((v) => [...v, key]);
  }, [shown, choosing, key, visited]);
  const registered = (k: string) => (k === '' ? projects.length === 0 : projects.some((p) => p.path === k));
  const keys = [...visited, ...(shown && !choosing && !visited.includes(key) ? [key] : [])].filter(registered);
  return (
    <>
      {choosing && (
        <div className="sk-choose" data-testid="sketch-choose-project">
          <h2 className="pg-title">选择原型所属项目</h2>
          <p className="pg-note">原型和会话草稿按项目分别保留。</p>
          <div className="sk-cards">
            {projects.map((p) => (
              <button key={p.path} type="button" className="sk-card" onClick={() => model.chooseSketchProject(p.path)}>
                <strong>{p.name || p.path}</strong>
                <span className="pg-mono">{p.path}</span>
              </button>
            ))}
          </div>
        </div>
      )}
      {keys.map((k) => {
        const path = k === '' ? null : k;
        return (
          <SketchWorkbenchPage
            key={k}
            active={shown && !choosing && k === key}
            projectPath={path}
            pendingFilePath={model.sketchPending[k] ?? null}
            onConsumePendingFile={() => {
              const { [k]: _done, ...rest } = model.sketchPending;
              model.sketchPending = rest;
              model.changed();
            }}
            onOpenSkills={() => model.setView({ kind: 'skills' })}
            onOpenTunnels={() => model.setView({ kind: 'tunnels' })}
            onOpenServerSettings={() => model.setView({ kind: 'settings', focusSection: 'prototype', returnTo: 'sketch' })}
            onHandoffToSession={(prompt, file) => model.openDialog('reference', { projectPath: path ?? '', path: file, prompt })}
          />
        );
      })}
    </>
  );
}
