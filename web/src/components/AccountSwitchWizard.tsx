// The "agy 账号" panel: the switch record and its next step, the local
// sessions that share the login, the account vault, and the actions that move
// the switch on. The shell carries the actions out.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import {
  accountVaultClear,
  accountVaultList,
  accountVaultRemove,
  accountVaultResolveRecovery,
  accountVaultSaveCurrent,
  accountVaultUpdateMeta,
  agyEnvConflicts,
} from '../api/commands';
import { errorText } from '../api/errors';
import type { AccountSwitchSnapshot, AccountSwitchSource, QueueItem, SwitchMode, VaultEntry, VaultView } from '../api/types';
import { isFinalStage, isRunning, sameEmail, stageLabel } from '../model/accountSwitch';
import { isRegular, type SessionTab } from '../model/tabs';
import { readAgyAccountSlots, writeAgyAccountSlots, type AccountSlots } from '../storage/local';
import { Dialog } from '../ui/Dialog';
import type { AccountPanelEntryProps } from './pageProps';
import './accounts.css';

export interface AccountSwitchDialogProps {
  snapshot: AccountSwitchSnapshot | null;
  source: AccountSwitchSource | null;
  queue: QueueItem[];
  /** Local agy tabs sharing the login: not remote, login or external-engine tabs. */
  tabs: SessionTab[];
  loginRunning: boolean;
  projectName: (path: string) => string;
  busy: boolean;
  error: string;
  refreshing: boolean;
  refreshNote: string;
  onRefresh: () => void;
  onRetryStatus: () => void;
  onRetryQueue: (tabId: string) => void;
  onBegin: (mode: SwitchMode, target: string) => void;
  onVaultSwitch: (email: string, mode: SwitchMode) => void;
  onOpenLogin: () => void;
  onResume: () => void;
  onConfirm: () => void;
  onBack: (sourceEmail: string | null) => void;
  onNewSession: () => void;
  onCancel: () => void;
  onDismiss: () => void;
  onViewSource: (source: AccountSwitchSource) => void;
  onJump: (tabId: string) => void;
  onEndSession: (tabId: string) => void;
  onSelectRecovery: (source: AccountSwitchSource) => void;
  onClose: () => void;
}

const DAY_MS = 86_400_000;
const two = (n: number) => String(n).padStart(2, '0');

/** YYYY-MM-DD HH:mm in local time. */
export function formatStamp(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** The quota line of a vault entry. */
export function quotaSummary(entry: VaultEntry, now: number): string {
  const q = entry.lastQuota;
  if (!q) return '暂无额度快照';
  const parts: string[] = [];
  const plan = (q.plan ?? '').trim();
  if (plan) parts.push(plan);
  const tiers = q.tiers ?? [];
  if (tiers.length > 0) parts.push(`峰值 ${Math.round(Math.max(...tiers.map((t) => Number(t.utilization) || 0)))}%`);
  if (q.sampledAtMs) parts.push(formatStamp(q.sampledAtMs));
  let text = parts.join(' · ');
  if (q.sampledAtMs && now - q.sampledAtMs > DAY_MS) text += ' · 已过期';
  return text;
}

/** Tags typed as text: split at either comma, trimmed, empty ones dropped. */
export const splitTags = (text: string) =>
  text
    .split(/[,，]/)
    .map((t) => t.trim())
    .filter((t) => t !== '');

const Code = ({ children }: { children: ReactNode }) => <code className="pg-code">{children}</code>;

/** One labelled line of the facts list. */
const Fact = ({ label, children }: { label: string; children: ReactNode }) => (
  <div className="acc-fact">
    <span className="acc-label">{label}</span>
    <span>{children}</span>
  </div>
);

/**
 * An inline confirmation: the text, the way back, any other buttons, and the
 * confirming button, which closes the confirmation and then runs `onConfirm`.
 */
function InlineConfirm({
  children,
  back,
  action,
  tone,
  alert = false,
  extra,
  onClose,
  onConfirm,
}: {
  children: ReactNode;
  back: string;
  action: string;
  tone: 'primary' | 'danger';
  /** Shown as an alert dialog section rather than a block inside a card. */
  alert?: boolean;
  extra?: ReactNode;
  onClose: () => void;
  onConfirm: () => void;
}) {
  const body = (
    <>
      <p>{children}</p>
      <div className="pg-tools">
        <button type="button" className="btn" onClick={onClose}>
          {back}
        </button>
        {extra}
        <button
          type="button"
          className={`btn ${tone}`}
          onClick={() => {
            onClose();
            onConfirm();
          }}
        >
          {action}
        </button>
      </div>
    </>
  );
  return alert ? (
    <section className="acc-confirm" role="alertdialog">
      {body}
    </section>
  ) : (
    <div className="acc-confirm">{body}</div>
  );
}

type Confirm = 'browser' | 'logout' | 'cancel' | 'save' | 'clear' | 'recovery' | { unsaved: string } | { remove: string } | null;

export function AccountSwitchDialog(props: AccountSwitchDialogProps) {
  const { snapshot, source, queue, tabs, loginRunning, busy, error, refreshing } = props;
  const active = snapshot?.active ?? null;
  const stage = active?.stage;
  const final = !!active && isFinalStage(stage);
  const open = !!active && !final;
  const host = snapshot?.hostAccount ?? null;

  const [target, setTarget] = useState('');
  const [backEmail, setBackEmail] = useState('');
  const [confirm, setConfirm] = useState<Confirm>(null);
  const closeConfirm = () => setConfirm(null);
  const [browserMode, setBrowserMode] = useState<SwitchMode>('handoff');
  const [radio, setRadio] = useState<SwitchMode>('handoff');
  const [slots, setSlots] = useState<AccountSlots>(readAgyAccountSlots);
  const [slotNote, setSlotNote] = useState('');
  const [envVars, setEnvVars] = useState<string[]>([]);
  const [vault, setVault] = useState<VaultView | null>(null);
  const [vaultRead, setVaultRead] = useState(false);
  const [vaultError, setVaultError] = useState('');
  const [vaultOk, setVaultOk] = useState('');
  const [vaultRunning, setVaultRunning] = useState(false);
  const vaultLock = useRef(false);
  const [editing, setEditing] = useState<{ email: string; note: string; tags: string } | null>(null);

  useEffect(() => {
    agyEnvConflicts().then(
      (names) => setEnvVars(Array.isArray(names) ? names : []),
      () => setEnvVars([]),
    );
  }, []);

  // The vault list, read again when the switch or its vault state changes.
  useEffect(() => {
    let live = true;
    accountVaultList().then(
      (v) => {
        if (!live) return;
        setVault(v);
        setVaultRead(true);
        setVaultError('');
      },
      (err) => {
        if (!live) return;
        setVaultRead(true);
        setVaultError(errorText(err));
      },
    );
    return () => {
      live = false;
    };
  }, [active?.id, active?.vaultOutcome, active?.vaultSwitchInFlight]);

  /** True when the action ran and succeeded. */
  const runVault = async (action: () => Promise<VaultView>, success: string): Promise<boolean> => {
    if (vaultLock.current) return false;
    vaultLock.current = true;
    setVaultRunning(true);
    setVaultOk('');
    setVaultError('');
    try {
      setVault(await action());
      setVaultOk(success);
      return true;
    } catch (err) {
      setVaultError(errorText(err));
      return false;
    } finally {
      vaultLock.current = false;
      setVaultRunning(false);
    }
  };

  // Derived conditions
  const running = (t: SessionTab) => isRunning(t);
  const sourceTab = source ? tabs.find((t) => t.id === source.tabId) : undefined;
  const sessionsRunning = tabs.some(running);
  const blocking = active?.reusedExistingLogin ? !!sourceTab && running(sourceTab) : sessionsRunning;
  const loginStage = stage === 'awaiting_login' || stage === 'paused' || stage === 'identity_mismatch' || stage === 'identity_unverified';
  const probing = !!active?.loginProbing;
  const switching = !!active?.vaultSwitchInFlight;
  const needsLogout =
    loginStage &&
    !loginRunning &&
    !sessionsRunning &&
    !active?.logoutDone &&
    (active?.loginPtyGen === undefined || active?.loginPtyGen === null) &&
    (stage === 'awaiting_login' || stage === 'paused');
  const hasTarget = !!active?.targetAccount?.trim();
  const canResume =
    !!active &&
    !probing &&
    active.mode === 'handoff' &&
    hasTarget &&
    !blocking &&
    (stage === 'resuming' ||
      stage === 'identity_unverified' ||
      (stage === 'paused' && (active.pausedFromStage === 'resuming' || !!active.loginTerminalOpened || !!active.reusedExistingLogin)) ||
      (stage === 'awaiting_login' && !!active.loginTerminalOpened && !loginRunning) ||
      (stage === 'awaiting_login' && active.vaultOutcome === 'switched'));
  const canConfirm =
    !!active &&
    active.mode === 'login_only' &&
    (stage === 'identity_unverified' || stage === 'identity_mismatch' || ((stage === 'awaiting_login' || stage === 'paused') && !!active.loginTerminalOpened));
  const cancelNeedsConfirm =
    !!active?.loginTerminalOpened ||
    !!active?.loginMayHaveChanged ||
    (active?.resumePtyGen !== undefined && active?.resumePtyGen !== null) ||
    stage === 'identity_unverified' ||
    stage === 'identity_mismatch' ||
    stage === 'session_inaccessible' ||
    stage === 'paused';
  const verifiedEmail = host?.verifiedLive && host.email ? host.email : null;
  const hostMatches = !!host?.verifiedLive && !!host.email && (!hasTarget || sameEmail(active?.targetAccount, host.email));
  let step = -1;
  if (stage === 'awaiting_exits') step = 0;
  else if (stage === 'awaiting_login') step = active?.vaultOutcome === 'switched' ? 2 : 1;
  else if (stage === 'paused') step = active?.loginTerminalOpened || active?.reusedExistingLogin ? 2 : 1;
  else if (stage === 'resuming' || stage === 'identity_unverified' || stage === 'identity_mismatch' || stage === 'session_inaccessible') step = 2;
  else if (stage === 'completed') step = 3;
  const mode = active?.mode;
  const steps = [
    '结束受影响的会话',
    active?.vaultSwitchInFlight || active?.vaultOutcome ? '写入账号库凭据并核验' : '在浏览器完成官方登录',
    mode === 'handoff' ? '自动核验并恢复原会话' : '自动核验',
  ];
  const typed = target.trim();
  const supported = !!vault?.supported;
  const entries = vault?.entries ?? [];
  const inVault = !!typed && entries.some((e) => sameEmail(e.email, typed));
  const isCurrent = !!typed && !!verifiedEmail && sameEmail(typed, verifiedEmail);
  const vaultTarget = supported && inVault && !isCurrent;
  const vaultBlocked = switching
    ? '正在切换账号，请稍候'
    : busy || vaultRunning
      ? '操作进行中，请稍候'
      : loginRunning
        ? '换登终端仍在运行，请先结束后再操作账号库'
        : null;
  const saveBlocked =
    vaultBlocked ?? (refreshing ? '正在核验登录状态，请稍候' : !verifiedEmail ? '当前登录没有经官方命令核验的邮箱，无法保存；请先点刷新登录状态' : null);
  const sourceHasSession = !!source?.sessionId?.trim();
  const vaultMode: SwitchMode = open ? active!.mode : radio === 'handoff' && sourceHasSession ? 'handoff' : 'login_only';
  const vaultAlert = (vault?.recovery ?? '').trim() !== '' || active?.vaultOutcome === 'rollback_failed';
  const currentInVault = !!verifiedEmail && entries.some((e) => sameEmail(e.email, verifiedEmail));

  const entryBlocker = (e: VaultEntry): string | null => {
    if (verifiedEmail && sameEmail(e.email, verifiedEmail)) return '已是当前账号';
    if (switching) return '正在切换账号，请稍候';
    if (busy || vaultRunning) return '操作进行中，请稍候';
    if (loginRunning) return '换登终端仍在运行，请先结束后再切换';
    if (vaultAlert) return '存在未处理的凭据告警，需人工处理后才能切换';
    if (open) {
      if (!sameEmail(e.email, active!.targetAccount)) return `已有进行中的账号切换（目标：${active!.targetAccount?.trim() || '未指定'}），请先完成或取消`;
      if (!['awaiting_exits', 'awaiting_login', 'paused', 'identity_mismatch', 'identity_unverified'].includes(stage!)) return '当前阶段不能改用账号库切换';
      if (probing) return '正在核验登录结果，请稍候';
      if (blocking) return '请先结束受影响的会话（执行 /exit，保留标签），再继续切换';
    }
    return null;
  };

  // Footer without a record
  const beginBlocker = (m: SwitchMode): string | null => {
    if (busy) return '操作进行中，请稍候';
    if (!snapshot) return '正在读取本机登录和切换状态';
    if (m === 'handoff' && !sourceHasSession) return '原会话还没有会话记录，不能接续';
    if (m === 'handoff' && !typed) return '请先填写目标账号';
    if (isCurrent) return '目标已是当前登录，无需切换';
    if (vaultTarget) return '该账号已在账号库，请在下方点「切换」免浏览器换登';
    return null;
  };
  const begin = (m: SwitchMode) => {
    if (supported && typed && !inVault) {
      setBrowserMode(m);
      setConfirm('browser');
      return;
    }
    props.onBegin(m, typed);
  };

  const openLogin = () => {
    if (needsLogout) setConfirm('logout');
    else props.onOpenLogin();
  };
  const loginButtonBlocked = busy || sessionsRunning || probing || confirm === 'logout' || switching;
  const browserButtonTitle = switching
    ? '正在切换账号，请稍候'
    : sessionsRunning
      ? '请先结束受影响的会话'
      : probing
        ? '正在核验登录结果，请稍候'
        : undefined;
  const browserBlocked = busy || sessionsRunning || probing || confirm === 'logout';

  const endAll = () => {
    for (const t of tabs) if (running(t)) props.onEndSession(t.id);
  };

  const switchTitle = switching ? '正在切换账号，请稍候' : undefined;

  const footer = (
    <>
      {source && (
        <button type="button" className="btn" onClick={() => props.onViewSource(source)}>
          查看原输出
        </button>
      )}
      <span className="pg-spacer" />
      {!active && (
        <>
          {!snapshot && error && (
            <button type="button" className="btn" onClick={props.onRetryStatus}>
              重试读取状态
            </button>
          )}
          {(['login_only', 'handoff'] as const).map((m) => {
            const why = beginBlocker(m);
            return (
              <button
                key={m}
                type="button"
                className={m === 'handoff' ? 'btn primary' : 'btn'}
                disabled={why !== null}
                title={why ?? undefined}
                onClick={() => begin(m)}
              >
                {m === 'handoff' ? '切换并接续' : '切换本机登录'}
              </button>
            );
          })}
        </>
      )}
      {open && (
        <>
          <button
            type="button"
            className="btn"
            disabled={busy || switching}
            title={switchTitle}
            onClick={() => (cancelNeedsConfirm ? setConfirm('cancel') : props.onCancel())}
          >
            取消
          </button>
          {blocking && sessionsRunning && (
            <button
              type="button"
              className="btn danger"
              disabled={switching}
              title={switchTitle ?? '结束所有仍在运行的本机 agy 进程，保留会话标签与输出，以便继续换登'}
              onClick={endAll}
            >
              结束运行中的会话
            </button>
          )}
          {loginStage && (
            <button type="button" className="btn" disabled={loginButtonBlocked} title={switchTitle} onClick={openLogin}>
              {loginRunning ? '聚焦换登终端' : '打开换登终端'}
            </button>
          )}
          {canResume && (
            <button type="button" className="btn primary" disabled={busy || switching} title={switchTitle} onClick={props.onResume}>
              恢复原会话
            </button>
          )}
          {canConfirm && (
            <button type="button" className="btn primary" disabled={busy || switching} title={switchTitle} onClick={props.onConfirm}>
              核验当前登录
            </button>
          )}
        </>
      )}
      {final && (
        <button type="button" className="btn primary" disabled={busy} onClick={props.onDismiss}>
          完成并清除记录
        </button>
      )}
    </>
  );

  // Slots
  const changeSlot = (key: 'A' | 'B', value: string) => {
    const next = { ...slots, [key]: value };
    setSlots(next);
    if (next.A.trim() && next.B.trim() && sameEmail(next.A, next.B)) {
      setSlotNote('A 和 B 需要填写不同的邮箱。');
      return;
    }
    setSlotNote(writeAgyAccountSlots(next) ? '' : '无法保存常用账号，请检查本地存储。');
  };

  const inFlight = [source?.inFlightText ?? '', ...(source?.inFlightItems ?? [])].filter((x) => !!x);
  const sourceRecovery = source ? snapshot?.recoveries.find((r) => r.source?.tabId === source.tabId) : undefined;
  const pausedSource = !!source && !!snapshot?.pausedTabIds.includes(source.tabId);
  const resumeTabRunning = !!active?.resumeTabId && isRunning(tabs.find((t) => t.id === active.resumeTabId));
  const recoveries = (snapshot?.recoveries ?? []).filter((r) => !!r.pauseReason && (final || !open || r.id !== active!.id));
  const sourceAccount = (source?.sourceAccount ?? '').trim();

  const notes: ReactNode[] = [];
  const note = (key: string, body: ReactNode) => notes.push(<p key={key} className="pg-note">{body}</p>);
  const runningCount = tabs.filter(running).length;
  if (!active && runningCount > 0)
    note(
      'running',
      <>
        {`当前有 ${runningCount} 个本机 agy 会话在运行。开始换登后，需要先到每个会话里执行 `}
        <Code>/exit</Code>
        {'（保留会话标签）， 点下方会话名即可跳转；之后在侧边栏再次点「切换 agy 账号」回到此面板。'}
      </>,
    );
  if (active?.detail) note('detail', active.detail);
  else if (!snapshot) note('detail', '正在读取本机登录和切换状态。');
  else note('detail', '确认上述影响范围后选择操作。需要换登时，请先结束受影响的本机会话。');
  if (active?.loginExitCode !== undefined && active?.loginExitCode !== null) note('login-exit', `官方换登终端进程退出码：${active.loginExitCode}。`);
  if (active?.resumeExitCode !== undefined && active?.resumeExitCode !== null) note('resume-exit', `恢复终端进程退出码：${active.resumeExitCode}。`);
  if (
    blocking &&
    (stage === 'awaiting_exits' || (stage === 'resuming' && !resumeTabRunning) || stage === 'identity_unverified' || stage === 'identity_mismatch')
  )
    note(
      'end',
      <>
        {`请先结束${active?.reusedExistingLogin ? '原会话' : '受影响的本机会话'}的进程：可点上方「结束运行中的会话」， 或点会话旁的「结束进程」，或跳到终端输入 `}
        <Code>/exit</Code>
        {'。标签与输出会保留；换登期间不能直接摘掉标签。'}
      </>,
    );
  if (stage === 'awaiting_login' && !hostMatches && !probing && !switching && !active?.vaultOutcome)
    note(
      'login',
      <>
        {'点「打开换登终端」后，终端会运行官方 '}
        <Code>agy login</Code>
        {`，请在浏览器里选择${hasTarget ? ` ${active!.targetAccount.trim()}` : '目标账号'}完成登录。 浏览器提示完成后回到本应用即可：换登终端退出后本面板会自动打开并用官方命令核验，无需手动输入任何命令。`}
      </>,
    );
  if (probing)
    note(
      'probing',
      <>
        {'正在用官方命令 '}
        <Code>agy login --status</Code>
        {' 核验登录身份，请稍候。'}
      </>,
    );
  if (stage === 'completed' && hostMatches && verifiedEmail)
    note(
      'completed',
      `本机登录已核验为 ${verifiedEmail}；换登终端会自动关闭，并已尝试自动打开新会话（左侧应出现运行中的会话）。 若要以后免浏览器切换，请在上方账号库点「保存当前登录」；确认无误后可点「完成并清除记录」。`,
    );
  if (canResume && stage === 'awaiting_login' && hostMatches) note('auto-resume', '登录已核验，正在自动恢复原会话；若未拉起，可点「恢复原会话」。');
  if (stage === 'resuming' && resumeTabRunning) note('resume-wait', '等待本次恢复进程提供实测身份、原会话 ID 和输入就绪信号。');
  if (canConfirm) note('confirm', '系统以官方命令与状态栏上报的邮箱为准，点击核验不表示已登录。');
  if (props.refreshNote) note('refresh', `刷新登录状态未能确认：${props.refreshNote}`);
  if (final && pausedSource) note('paused', '原会话的待发队列仍保持暂停。');

  const showSteps = !!active || sessionsRunning;
  const currentStep = active ? step : 0;

  const vaultError0 = (active?.vaultError ?? '').trim();
  const colon = vaultError0.indexOf('：');
  const vaultHead = colon >= 0 ? vaultError0.slice(0, colon) : vaultError0;
  const vaultTail = colon >= 0 ? vaultError0.slice(colon + 1) : '';
  const recoverySteps = (
    <div className="acc-steps">
      <p className="pg-note">钥匙串中保留了原登录的备份与意图日志，请勿手动删除。处理完成前不能继续用账号库切换；重启应用会再次尝试自动对账。</p>
      <p className="pg-note">处理步骤：</p>
      <ol>
        <li>
          {'在终端运行 '}
          <Code>agy login --status</Code>
          {'。'}
        </li>
        <li>如果显示已正常登录，点击下方“确认已处理，清除告警”。</li>
        <li>如果显示未登录，先用浏览器完成 agy 登录，再回来点击。</li>
      </ol>
    </div>
  );
  // A failed vault switch: what happened and the way to the browser login.
  const browserBanner = (text: string, action: string, hint: string) => (
    <div className="acc-banner">
      <p>{text}</p>
      <button type="button" className="btn small" disabled={browserBlocked} title={browserButtonTitle ?? hint} onClick={openLogin}>
        {action}
      </button>
    </div>
  );
  // A credential alert that needs a person, with the steps to clear it.
  const recoveryBanner = (title: string, detail: string | null | undefined) => (
    <div className="acc-banner danger">
      <p>{title}</p>
      {detail && <p className="pg-note">{detail}</p>}
      {recoverySteps}
    </div>
  );

  return (
    <Dialog title="agy 账号" width={620} onClose={props.onClose} footer={footer}>
      <div className="acc-root" data-testid="account-switch-dialog">
        <section className="acc-facts">
          <div className="acc-fact">
            <span className="acc-label">当前本机登录</span>
            <span>
              {verifiedEmail ? (
                <>
                  {verifiedEmail}
                  {host?.source === 'cli_status' && <span className="pg-badge accent">已核验（官方命令）</span>}
                </>
              ) : (
                <>
                  未确认
                  {host?.email ? `（${host.email}；历史记录，未核验）` : ''}
                </>
              )}
              {(refreshing || probing) && <span className="pg-badge">核验中</span>}
            </span>
            <button
              type="button"
              className="btn small"
              disabled={refreshing}
              title="用官方命令 agy login --status 读取本机当前登录；不会改变换登进度"
              onClick={props.onRefresh}
            >
              {refreshing ? '正在刷新…' : '刷新登录状态'}
            </button>
          </div>
          <Fact label="原会话">{source?.title || '未选择'}</Fact>
          <Fact label="来源项目">{source ? `${props.projectName(source.projectPath)} · ${source.projectPath}` : '—'}</Fact>
          <Fact label="Worktree 分支">{source?.worktreeBranch || '—'}</Fact>
          <Fact label="工作目录">{source?.worktreePath || source?.projectPath || '—'}</Fact>
          <Fact label="待发消息">{`${queue.length} 条${pausedSource ? ' · 已暂停' : ''}`}</Fact>
          {envVars.length > 0 && (
            <p className="pg-note">{`应用环境里带有 ${envVars.join('、')} 这类 API Key 变量，换登终端已自动忽略它们，不影响浏览器登录。`}</p>
          )}
          <label className="pg-field">
            <span>目标账号（仅表示意图，不代表已登录或已入库）</span>
            <input
              className="input"
              value={active ? active.targetAccount : target}
              readOnly={!!active}
              placeholder="切换并接续必填；仅切换本机登录可留空"
              onChange={(e) => setTarget(e.target.value)}
            />
          </label>
          {!active && supported && (
            <p className="pg-note">
              {vaultTarget
                ? `${typed} 已在账号库。请到下方账号库点「切换」，免开浏览器；底部按钮已禁用。`
                : typed && !isCurrent
                  ? `${typed} 尚未写入账号库，不能一键切换。底部按钮会走浏览器登录； 登录成功后请点「保存当前登录」，以后即可免浏览器切换。`
                  : !typed
                    ? '已入库账号请用下方「切换」。未入库账号先填目标，再走底部浏览器换登。'
                    : null}
            </p>
          )}
        </section>

        {confirm === 'browser' && (
          <InlineConfirm
            alert
            back="返回"
            action={browserMode === 'handoff' ? '仍要切换并接续' : '仍要切换本机登录'}
            tone="primary"
            onClose={closeConfirm}
            onConfirm={() => props.onBegin(browserMode, typed)}
          >
            {`${typed} 不在账号库，将走浏览器换登：先结束受影响的本机会话，再打开官方登录页。 这不是一键切换。若只想免浏览器换登，请先取消，登录该账号后点「保存当前登录」。`}
          </InlineConfirm>
        )}

        {!active && vaultRead && !supported && (
          <section className="acc-card" data-testid="account-slots">
            <h3 className="acc-head">常用账号</h3>
            {(['A', 'B'] as const).map((key) => {
              const value = slots[key];
              const current = !!verifiedEmail && !!value.trim() && sameEmail(value, verifiedEmail);
              return (
                <div key={key} className="acc-fact">
                  <span className="acc-label">{key}</span>
                  <input
                    className="input"
                    aria-label={`常用账号 ${key}`}
                    value={value}
                    placeholder={key === 'A' && verifiedEmail ? `例如当前登录 ${verifiedEmail}` : 'Google 登录邮箱'}
                    onChange={(e) => changeSlot(key, e.target.value)}
                  />
                  {current && <span className="pg-badge accent">当前登录</span>}
                  <button
                    type="button"
                    className="btn small"
                    disabled={!value.trim()}
                    title={current ? '本机当前已登录该账号' : '填入目标账号，不代表已登录'}
                    onClick={() => setTarget(value.trim())}
                  >
                    设为目标
                  </button>
                </div>
              );
            })}
            {slotNote && <p className="pg-error">{slotNote}</p>}
          </section>
        )}

        {!active && !sourceHasSession && (
          <p className="pg-note">
            {source
              ? '原会话还没有会话记录，请先发送首条消息；也可以仅切换本机登录。'
              : '如需切换并接续，请打开有历史记录的本机 agy 会话，从会话「更多」选择「本机换登后恢复会话…」。'}
          </p>
        )}

        {supported && (
          <section className="acc-card" data-testid="account-vault">
            <div className="pg-toolbar">
              <h3 className="acc-head">账号库（本机钥匙串）</h3>
              <span className="pg-spacer" />
              <button type="button" className="btn small" disabled={saveBlocked !== null} title={saveBlocked ?? undefined} onClick={() => setConfirm('save')}>
                保存当前登录
              </button>
            </div>
            {switching && <p className="pg-note acc-warn">正在切换账号，请稍候。写入钥匙串并核验期间无法取消，其他操作已禁用。</p>}
            {active?.vaultOutcome === 'rolled_back' &&
              browserBanner(
                `${vaultHead.startsWith('切换已中止') ? '切换已中止，登录凭据未改动' : '切换失败，已恢复原登录'}${vaultTail ? `：${vaultTail}` : ''}`,
                '改用浏览器登录',
                '改走官方浏览器登录；会先执行 agy logout',
              )}
            {active?.vaultOutcome === 'needs_login' &&
              browserBanner(
                vaultError0.includes('已恢复原登录')
                  ? `切换未成功，已恢复原登录；该账号的登录可能已失效，需要重新用浏览器登录${vaultTail ? `（${vaultTail}）` : ''}`
                  : `该账号的登录已失效，需要重新用浏览器登录${vaultError0 ? `（${vaultError0}）` : ''}`,
                '用浏览器登录并更新',
                '改走官方浏览器登录；登录后可再点保存当前登录更新账号库',
              )}
            {active?.vaultOutcome === 'rollback_failed' && recoveryBanner('回滚未完成，需要人工处理', vaultError0)}
            {(vault?.recovery ?? '').trim() && active?.vaultOutcome !== 'rollback_failed' && recoveryBanner('启动对账发现未处理的凭据告警', vault!.recovery)}
            {(vault?.recovery ?? '').trim() && (
              <div className="pg-tools">
                <button type="button" className="btn small" disabled={vaultRunning} onClick={() => setConfirm('recovery')}>
                  确认已处理，清除告警
                </button>
              </div>
            )}
            {confirm === 'recovery' && (
              <InlineConfirm
                back="返回"
                action="确认清除"
                tone="danger"
                onClose={closeConfirm}
                onConfirm={() => void runVault(accountVaultResolveRecovery, '凭据恢复告警已清除。')}
              >
                清除会删除钥匙串中的备份与意图日志，之后无法再恢复原登录凭据。请确认当前登录已经正常。
              </InlineConfirm>
            )}
            {confirm === 'save' && verifiedEmail && (
              <InlineConfirm
                back="取消"
                action="确认保存"
                tone="primary"
                onClose={closeConfirm}
                onConfirm={() => void runVault(accountVaultSaveCurrent, `已保存 ${verifiedEmail} 的登录凭据。`)}
              >
                {`将把当前登录凭据保存到本机钥匙串，仅 KOVRA 用于一键切换。账号：${verifiedEmail}。${currentInVault ? '账号库中已有该账号，将更新其快照。' : ''}`}
              </InlineConfirm>
            )}
            {confirm && typeof confirm === 'object' && 'unsaved' in confirm && verifiedEmail && (
              <InlineConfirm
                back="返回"
                action="仍然切换"
                tone="primary"
                extra={
                  <button type="button" className="btn" disabled={saveBlocked !== null} onClick={() => setConfirm('save')}>
                    先保存
                  </button>
                }
                onClose={closeConfirm}
                onConfirm={() => props.onVaultSwitch(confirm.unsaved, vaultMode)}
              >
                {`当前账号 ${verifiedEmail} 尚未保存，切换后将无法一键回到它。`}
              </InlineConfirm>
            )}
            {entries.length === 0 && <p className="pg-note">账号库为空。先用浏览器登录一次，再点保存当前登录。</p>}
            {!open && entries.length > 0 && entries.every((e) => verifiedEmail && sameEmail(e.email, verifiedEmail)) && (
              <p className="pg-note">
                账号库里目前只有当前登录，所以「切换」会显示为不可用——这是正常的，不是故障。 要一键切到其他账号：先结束本机会话 → 浏览器登录目标账号 → 点「保存当前登录」→ 再回来点「切换」。
              </p>
            )}
            {entries.map((e) => {
              const blocker = entryBlocker(e);
              const isTarget = open && sameEmail(e.email, active!.targetAccount);
              const current = !!verifiedEmail && sameEmail(e.email, verifiedEmail);
              const tags = e.tags ?? [];
              return (
                <div key={e.email} className={typed && sameEmail(e.email, typed) ? 'acc-entry on' : 'acc-entry'} data-testid="vault-entry">
                  <div className="acc-entry-main">
                    <strong>{e.email}</strong>
                    {current && <span className="pg-badge accent">当前登录</span>}
                    <span className="pg-note">{formatStamp(e.savedAtMs)}</span>
                    <span className="pg-mono" title="凭据指纹前 8 位，仅用于区分快照">
                      {(e.fingerprint ?? '').slice(0, 8)}
                    </span>
                  </div>
                  <div className="pg-note">{quotaSummary(e, Date.now())}</div>
                  <div className="pg-note">
                    {e.note || (tags.length === 0 ? '无备注' : '')}
                    {tags.length > 0 ? `${e.note ? ' · ' : ''}${tags.join(' / ')}` : ''}
                  </div>
                  <div className="pg-tools">
                    <button
                      type="button"
                      className="btn small"
                      disabled={blocker !== null}
                      title={blocker ?? (isTarget ? '直接写入目标账号，不打开浏览器' : '写入该账号的登录凭据并用官方命令核验，不打开浏览器')}
                      onClick={() => {
                        if (!open && verifiedEmail && !currentInVault) setConfirm({ unsaved: e.email });
                        else props.onVaultSwitch(e.email, vaultMode);
                      }}
                    >
                      {isTarget && switching ? '切换中' : isTarget ? '继续切换' : '切换'}
                    </button>
                    <button
                      type="button"
                      className="btn small"
                      disabled={vaultBlocked !== null}
                      onClick={() => setEditing({ email: e.email, note: e.note ?? '', tags: tags.join(', ') })}
                    >
                      备注
                    </button>
                    <button type="button" className="btn small" disabled={vaultBlocked !== null} onClick={() => setConfirm({ remove: e.email })}>
                      移除
                    </button>
                  </div>
                  {editing?.email === e.email && (
                    <div className="acc-confirm">
                      <input className="input" aria-label="备注" placeholder="备注" value={editing.note} onChange={(ev) => setEditing({ ...editing, note: ev.target.value })} />
                      <input
                        className="input"
                        aria-label="标签，逗号分隔"
                        placeholder="标签，逗号分隔"
                        value={editing.tags}
                        onChange={(ev) => setEditing({ ...editing, tags: ev.target.value })}
                      />
                      <div className="pg-tools">
                        <button
                          type="button"
                          className="btn primary small"
                          onClick={async () => {
                            const edit = editing;
                            // The inputs stay open until the save is through, so a failure keeps what was typed.
                            if (await runVault(() => accountVaultUpdateMeta(edit.email, edit.note, splitTags(edit.tags)), '已更新备注与标签。'))
                              setEditing((now) => (now?.email === edit.email ? null : now));
                          }}
                        >
                          保存
                        </button>
                        <button type="button" className="btn small" onClick={() => setEditing(null)}>
                          取消
                        </button>
                      </div>
                    </div>
                  )}
                  {confirm && typeof confirm === 'object' && 'remove' in confirm && confirm.remove === e.email && (
                    <InlineConfirm
                      back="取消"
                      action="移除"
                      tone="danger"
                      onClose={closeConfirm}
                      onConfirm={() => void runVault(() => accountVaultRemove(e.email), `已移除 ${e.email}。`)}
                    >
                      确认移除？
                    </InlineConfirm>
                  )}
                </div>
              );
            })}
            {!open && (
              <div className="acc-radio" role="radiogroup" aria-label="切换后：">
                <span>切换后：</span>
                <label title={sourceHasSession ? undefined : '原会话还没有会话记录，只能仅切换本机登录'}>
                  <input type="radio" name="acc-mode" checked={vaultMode === 'handoff'} disabled={!sourceHasSession} onChange={() => setRadio('handoff')} />
                  {`接续原会话${source?.title ? `（${source.title}）` : ''}`}
                </label>
                <label>
                  <input type="radio" name="acc-mode" checked={vaultMode === 'login_only'} onChange={() => setRadio('login_only')} />
                  仅切换本机登录
                </label>
              </div>
            )}
            {(() => {
              const missing = [slots.A, slots.B].map((x) => x.trim()).filter((x) => x && !entries.some((e) => sameEmail(e.email, x)));
              if (missing.length === 0) return null;
              return (
                <div>
                  <p className="pg-note">以前记录过但未写入账号库（不能一键切换）：</p>
                  {missing.map((m) => (
                    <div key={m} className="acc-fact">
                      <span>{m}</span>
                      <button type="button" className="btn small" disabled={!!active} onClick={() => setTarget(m)}>
                        设为目标（浏览器）
                      </button>
                    </div>
                  ))}
                  <p className="pg-note">登录其中某个账号并核验后，点「保存当前登录」即可加入账号库。</p>
                </div>
              );
            })()}
            <p className="pg-note">账号库只保存在本机钥匙串，界面不显示任何凭据内容。</p>
            {entries.length > 0 && (
              <button type="button" className="btn small danger" disabled={vaultBlocked !== null} onClick={() => setConfirm('clear')}>
                清空账号库
              </button>
            )}
            {confirm === 'clear' && (
              <InlineConfirm back="取消" action="确认清空" tone="danger" onClose={closeConfirm} onConfirm={() => void runVault(accountVaultClear, '已清空账号库。')}>
                {`将删除账号库中全部 ${entries.length} 个账号的钥匙串快照，之后无法再一键切换到它们；不影响当前本机登录。`}
              </InlineConfirm>
            )}
            {vaultOk && <p className="pg-ok">{vaultOk}</p>}
            {vaultError && <p className="pg-error">{vaultError}</p>}
          </section>
        )}
        {!supported && vaultRead && vaultError && <p className="pg-error">{`账号库暂不可用：${vaultError}`}</p>}

        {inFlight.length > 0 && (
          <details open className="acc-card">
            <summary>在途未确认消息 · 不会自动重发</summary>
            <ul>
              {inFlight.map((text, i) => (
                <li key={i} className="pg-pre">
                  {text}
                </li>
              ))}
            </ul>
          </details>
        )}

        <section className="acc-card">
          <h3 className="acc-head">受共享登录影响的本机 agy 会话</h3>
          {tabs.length === 0 && <p className="pg-note">当前没有打开的本机 agy 会话。</p>}
          {tabs.map((t) => {
            const live = running(t);
            const badge = t.startUnconfirmed ? '启动未确认' : !live ? '已退出' : t.status === 'attention' ? (t.waitingKind === 'permission' ? '等待授权' : '等待处理') : '运行中';
            return (
              <div key={t.id} className="acc-fact" data-testid="account-tab">
                <button type="button" className="btn ghost small" onClick={() => props.onJump(t.id)}>
                  {`${props.projectName(t.projectPath)} · ${t.title}`}
                </button>
                <span className="pg-badge">{badge}</span>
                {((blocking && live) || t.startUnconfirmed) && (
                  <button
                    type="button"
                    className="btn small"
                    title="结束该会话的 agy 进程，保留标签；用于推进换登，不必再手动输入 /exit"
                    onClick={() => props.onEndSession(t.id)}
                  >
                    结束进程
                  </button>
                )}
              </div>
            );
          })}
        </section>

        <section className="acc-card" data-testid="account-step">
          <div className="pg-toolbar">
            <h3 className="acc-head">当前步骤</h3>
            <span className="pg-badge" data-testid="account-stage">
              {stageLabel(stage)}
            </span>
            {active?.reusedExistingLogin && <span className="pg-badge accent">复用已核验登录</span>}
          </div>
          {showSteps && (
            <ol className="acc-step-list">
              {steps.map((label, i) => {
                const done = i < currentStep;
                const current = i === currentStep;
                return (
                  <li key={i} className={current ? 'current' : done ? 'done' : ''} aria-current={current ? 'step' : undefined}>
                    {label}
                    {done ? '（已完成）' : ''}
                  </li>
                );
              })}
            </ol>
          )}
          {notes}
        </section>

        {recoveries.length > 0 && (
          <section className="acc-card">
            <h3 className="acc-head">保留的恢复记录</h3>
            {recoveries.map((r) => (
              <div key={r.id} className="acc-fact">
                <button type="button" className="btn ghost small" onClick={() => props.onSelectRecovery(r.source)}>
                  {`${r.source.title} · ${(r.source.queuedItems ?? []).length} 条待发`}
                </button>
                <span className="pg-badge">
                  {r.pauseReason === 'new_session' ? '已交接，原队列暂停' : r.pauseReason === 'canceled' ? '切换取消，身份未确认' : '待重新核验'}
                </span>
              </div>
            ))}
          </section>
        )}

        {stage === 'session_inaccessible' && (
          <section className="acc-card">
            <h3 className="acc-head">原会话无法接续</h3>
            {!sourceAccount && (
              <label className="pg-field">
                <span>原账号邮箱（仅用于指定回退目标，仍需官方核验）</span>
                <input className="input" value={backEmail} onChange={(e) => setBackEmail(e.target.value)} />
              </label>
            )}
            <details>
              <summary>{`核对交接内容（${queue.length} 条待发消息）`}</summary>
              <ul>
                {queue.map((q, i) => (
                  <li key={i} className="pg-pre">
                    {q.text}
                  </li>
                ))}
              </ul>
              <p className="pg-note">原输出保留，交接内容只填入新会话草稿，不会自动发送。</p>
            </details>
            <div className="pg-tools">
              <button
                type="button"
                className="btn"
                disabled={busy || (!sourceAccount && !backEmail.trim())}
                onClick={() => props.onBack(sourceAccount || backEmail.trim() || null)}
              >
                回原账号继续
              </button>
              <button type="button" className="btn primary" disabled={busy} onClick={props.onNewSession}>
                核对交接摘要后开启新会话
              </button>
            </div>
          </section>
        )}

        {confirm === 'logout' && (
          <InlineConfirm alert back="返回" action="清除登录并打开换登终端" tone="primary" onClose={closeConfirm} onConfirm={props.onOpenLogin}>
            {'继续会先执行 '}
            <Code>agy logout</Code>
            {'，清除本机已保存的 agy 登录凭据；该登录由本机 Antigravity App、IDE 与 CLI 共享， 它们也会同时退出登录。随后终端运行 '}
            <Code>agy login</Code>
            {'，请在浏览器完成登录。 若中途放弃，本机会保持未登录，可在此面板重新登录或取消切换。'}
          </InlineConfirm>
        )}

        {confirm === 'cancel' && (
          <InlineConfirm alert back="保留事务" action="确认取消" tone="danger" onClose={closeConfirm} onConfirm={props.onCancel}>
            本机 agy 登录可能已变更。取消只结束本次事务，原会话的待发消息不会自动发送。
          </InlineConfirm>
        )}

        {error && (
          <div className="acc-error" role="alert">
            <p className="pg-error">{error}</p>
            {sourceRecovery && source && (
              <button type="button" className="btn small" disabled={busy} onClick={() => props.onRetryQueue(source.tabId)}>
                重试保存待发队列
              </button>
            )}
          </div>
        )}
      </div>
    </Dialog>
  );
}

/** The panel as the shell shows it: inputs and actions from the shell's model. */
export function AccountPanelEntry({ model }: AccountPanelEntryProps) {
  if (!model.account.panel) return null;
  const { source, queue } = model.account.panelSource();
  return (
    <AccountSwitchDialog
      snapshot={model.queue.snapshot}
      source={source}
      queue={queue}
      tabs={model.tabs.filter(isRegular)}
      loginRunning={model.account.loginRunning()}
      projectName={(p) => model.projectName(p)}
      busy={model.account.busy}
      error={model.account.error}
      refreshing={model.account.refreshing}
      refreshNote={model.account.refreshNote}
      onRefresh={() => void model.account.refreshLoginStatus(false)}
      onRetryStatus={() => model.account.retryStatus()}
      onRetryQueue={(id) => void model.account.retryQueue(id)}
      onBegin={(mode, target) => void model.account.begin(mode, target)}
      onVaultSwitch={(email, mode) => void model.account.vaultSwitch(email, mode)}
      onOpenLogin={() => void model.account.openLogin()}
      onResume={() => void model.account.resumeAfterSwitch()}
      onConfirm={() => void model.account.confirmLoginOnly()}
      onBack={(email) => void model.account.backToSource(email)}
      onNewSession={() => void model.account.handoffNewSession()}
      onCancel={() => void model.account.cancel()}
      onDismiss={() => void model.account.dismiss()}
      onViewSource={(s) => void model.account.viewSource(s)}
      onJump={(id) => model.account.jumpFromPanel(id)}
      onEndSession={(id) => model.endTabProcess(id)}
      onSelectRecovery={(s) => model.account.selectRecovery(s)}
      onClose={() => model.account.closePanel()}
    />
  );
}

export default AccountSwitchDialog;
