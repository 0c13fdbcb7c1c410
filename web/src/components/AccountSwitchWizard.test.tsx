import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AccountSwitchRecord, VaultView } from '../api/types';
import { setTransport } from '../bridge';
import { FakeTransport } from '../test/fakeTransport';
import { accountSnapshot, sessionTab, switchRecord, switchSource, verifiedHost } from '../test/shellFixtures';
import { ShellModel } from '../model/model';
import { useModel } from '../model/useModel';
import { AccountPanelEntry, AccountSwitchDialog, quotaSummary, splitTags, type AccountSwitchDialogProps } from './AccountSwitchWizard';

let fake: FakeTransport;

const UNSUPPORTED: VaultView = { supported: false, entries: [], recovery: null };

const snap = accountSnapshot;
const record = (over: Partial<AccountSwitchRecord> = {}) =>
  switchRecord({ detail: '当前没有运行中的本机 agy 会话，请打开官方换登终端完成登录。', ...over });
const source = switchSource;
const tab = sessionTab;
const verified = verifiedHost();

function show(over: Partial<AccountSwitchDialogProps> = {}) {
  const props: AccountSwitchDialogProps = {
    snapshot: snap(),
    source: null,
    queue: [],
    tabs: [],
    loginRunning: false,
    projectName: (p) => (p === '/p' ? 'Proj' : p),
    busy: false,
    error: '',
    refreshing: false,
    refreshNote: '',
    onRefresh: vi.fn(),
    onRetryStatus: vi.fn(),
    onRetryQueue: vi.fn(),
    onBegin: vi.fn(),
    onVaultSwitch: vi.fn(),
    onOpenLogin: vi.fn(),
    onResume: vi.fn(),
    onConfirm: vi.fn(),
    onBack: vi.fn(),
    onNewSession: vi.fn(),
    onCancel: vi.fn(),
    onDismiss: vi.fn(),
    onViewSource: vi.fn(),
    onJump: vi.fn(),
    onEndSession: vi.fn(),
    onSelectRecovery: vi.fn(),
    onClose: vi.fn(),
    ...over,
  };
  const view = render(<AccountSwitchDialog {...props} />);
  return { props, ...view };
}

const button = (name: string) => screen.getByRole('button', { name });
const stepItems = () => screen.getAllByRole('listitem').filter((li) => li.closest('[data-testid=account-step]')).map((li) => li.textContent);

beforeEach(() => {
  fake = new FakeTransport();
  fake.answers = { account_vault_list: UNSUPPORTED, agy_env_conflicts: [] };
  setTransport(fake);
  localStorage.clear();
});
afterEach(() => {
  cleanup();
  setTransport(null);
});

describe('without a switch record', () => {
  it('with an unsupported vault shows the account slots and no vault card', async () => {
    show({ snapshot: snap({ hostAccount: verified }) });
    await screen.findByText('常用账号');
    expect(screen.queryByText('账号库（本机钥匙串）')).toBeNull();
    expect(screen.queryByText('保存当前登录')).toBeNull();
    expect(screen.getByLabelText('常用账号 A')).toHaveProperty('placeholder', '例如当前登录 me@example.com');
    expect(screen.getByLabelText('常用账号 B')).toHaveProperty('placeholder', 'Google 登录邮箱');
    expect(screen.getByText('me@example.com')).toBeTruthy();
    expect(screen.getByText('已核验（官方命令）')).toBeTruthy();
    expect(screen.getByText('如需切换并接续，请打开有历史记录的本机 agy 会话，从会话「更多」选择「本机换登后恢复会话…」。')).toBeTruthy();
  });

  it('stores the slots as typed, but not two equal addresses', async () => {
    show({ snapshot: snap({ hostAccount: verified }) });
    const a = await screen.findByLabelText('常用账号 A');
    fireEvent.change(a, { target: { value: 'me@example.com' } });
    fireEvent.change(screen.getByLabelText('常用账号 B'), { target: { value: 'other@example.com' } });
    expect(JSON.parse(localStorage.getItem('kovra.agyAccountSlots')!)).toEqual({ A: 'me@example.com', B: 'other@example.com' });
    expect(screen.getByText('当前登录')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('常用账号 B'), { target: { value: ' ME@example.com ' } });
    expect(screen.getByText('A 和 B 需要填写不同的邮箱。')).toBeTruthy();
    expect(JSON.parse(localStorage.getItem('kovra.agyAccountSlots')!)).toEqual({ A: 'me@example.com', B: 'other@example.com' });

    const setB = screen.getAllByRole('button', { name: '设为目标' })[1];
    fireEvent.click(setB);
    expect(screen.getByPlaceholderText('切换并接续必填；仅切换本机登录可留空')).toHaveProperty('value', 'ME@example.com');
    // The slot equals the current login: both begins are refused.
    expect(button('切换本机登录').getAttribute('title')).toBe('目标已是当前登录，无需切换');
  });

  it('shows a failed vault read outside the card', async () => {
    delete fake.answers.account_vault_list;
    fake.failures.account_vault_list = '钥匙串不可用';
    show();
    expect(await screen.findByText('账号库暂不可用：钥匙串不可用')).toBeTruthy();
  });

  it('gives each begin button the first reason it is disabled', async () => {
    const { rerender, props } = show({ snapshot: null, error: '读取失败' });
    await screen.findByText('常用账号');
    expect(button('切换本机登录').getAttribute('title')).toBe('正在读取本机登录和切换状态');
    expect(screen.getByText('正在读取本机登录和切换状态。')).toBeTruthy();
    fireEvent.click(button('重试读取状态'));
    expect(props.onRetryStatus).toHaveBeenCalled();

    rerender(<AccountSwitchDialog {...props} snapshot={snap()} error="" source={source({ sessionId: '' })} />);
    expect((button('切换并接续') as HTMLButtonElement).disabled).toBe(true);
    expect(button('切换并接续').getAttribute('title')).toBe('原会话还没有会话记录，不能接续');
    expect((button('切换本机登录') as HTMLButtonElement).disabled).toBe(false);
    expect(screen.getByText('原会话还没有会话记录，请先发送首条消息；也可以仅切换本机登录。')).toBeTruthy();

    rerender(<AccountSwitchDialog {...props} snapshot={snap()} error="" source={source()} />);
    expect(button('切换并接续').getAttribute('title')).toBe('请先填写目标账号');
    fireEvent.change(screen.getByPlaceholderText('切换并接续必填；仅切换本机登录可留空'), { target: { value: ' new@example.com ' } });
    fireEvent.click(button('切换并接续'));
    expect(props.onBegin).toHaveBeenCalledWith('handoff', 'new@example.com');

    rerender(<AccountSwitchDialog {...props} snapshot={snap()} busy source={source()} />);
    expect(button('切换并接续').getAttribute('title')).toBe('操作进行中，请稍候');
  });

  it('lists the running sessions with the note to end them', async () => {
    const tabs = [tab(), tab({ id: 't2', title: '第二个', status: 'attention', waitingKind: 'permission' }), tab({ id: 't3', title: '旧的', status: 'exited', ptyDead: true })];
    const { props } = show({ tabs, source: source(), queue: [{ text: 'a' }, { text: 'b' }], snapshot: snap({ pausedTabIds: ['t1'] }) });
    await screen.findByText('常用账号');
    expect(screen.getAllByTestId('account-tab').map((r) => r.textContent)).toEqual(['Proj · 修复登录运行中结束进程', 'Proj · 第二个等待授权结束进程', 'Proj · 旧的已退出']);
    expect(screen.getByText(/当前有 2 个本机 agy 会话在运行。开始换登后，需要先到每个会话里执行/).textContent).toBe(
      '当前有 2 个本机 agy 会话在运行。开始换登后，需要先到每个会话里执行 /exit（保留会话标签）， 点下方会话名即可跳转；之后在侧边栏再次点「切换 agy 账号」回到此面板。',
    );
    expect(screen.getByText('2 条 · 已暂停')).toBeTruthy();
    expect(screen.getByText('Proj · /p')).toBeTruthy();
    expect(stepItems()).toEqual(['结束受影响的会话', '在浏览器完成官方登录', '自动核验']);
    expect(screen.getByTestId('account-stage').textContent).toBe('准备');
    fireEvent.click(button('Proj · 第二个'));
    expect(props.onJump).toHaveBeenCalledWith('t2');
    fireEvent.click(button('查看原输出'));
    expect(props.onViewSource).toHaveBeenCalledWith(source());
  });

  it('notes API key variables that the login terminal ignores', async () => {
    fake.answers.agy_env_conflicts = ['GEMINI_API_KEY', 'GOOGLE_API_KEY'];
    show();
    expect(
      await screen.findByText('应用环境里带有 GEMINI_API_KEY、GOOGLE_API_KEY 这类 API Key 变量，换登终端已自动忽略它们，不影响浏览器登录。'),
    ).toBeTruthy();
  });
});

describe('the steps of a switch', () => {
  it('awaiting login with nothing running: the login step, and the logout confirmation before the login terminal', async () => {
    const { props } = show({ snapshot: snap({ active: record() }) });
    await waitFor(() => expect(fake.calls.some((c) => c.cmd === 'account_vault_list')).toBe(true));
    expect(screen.getByTestId('account-stage').textContent).toBe('登录');
    expect(stepItems()).toEqual(['结束受影响的会话（已完成）', '在浏览器完成官方登录', '自动核验']);
    expect(screen.getByRole('listitem', { current: 'step' }).textContent).toBe('在浏览器完成官方登录');
    expect(screen.getByText('当前没有运行中的本机 agy 会话，请打开官方换登终端完成登录。')).toBeTruthy();
    expect(screen.getByText(/点「打开换登终端」后/).textContent).toBe(
      '点「打开换登终端」后，终端会运行官方 agy login，请在浏览器里选择目标账号完成登录。 浏览器提示完成后回到本应用即可：换登终端退出后本面板会自动打开并用官方命令核验，无需手动输入任何命令。',
    );
    expect(screen.queryByText('常用账号')).toBeNull();
    expect(screen.getByPlaceholderText('切换并接续必填；仅切换本机登录可留空')).toHaveProperty('readOnly', true);
    expect(screen.queryByRole('button', { name: '切换并接续' })).toBeNull();
    expect(screen.queryByRole('button', { name: '核验当前登录' })).toBeNull();

    fireEvent.click(button('打开换登终端'));
    expect(props.onOpenLogin).not.toHaveBeenCalled();
    expect(screen.getByRole('alertdialog').textContent).toBe(
      '继续会先执行 agy logout，清除本机已保存的 agy 登录凭据；该登录由本机 Antigravity App、IDE 与 CLI 共享， 它们也会同时退出登录。随后终端运行 agy login，请在浏览器完成登录。 若中途放弃，本机会保持未登录，可在此面板重新登录或取消切换。返回清除登录并打开换登终端',
    );
    expect((button('打开换登终端') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(button('清除登录并打开换登终端'));
    expect(props.onOpenLogin).toHaveBeenCalledTimes(1);

    fireEvent.click(button('取消'));
    expect(props.onCancel).toHaveBeenCalledTimes(1);
  });

  it('focuses a running login terminal without asking, and disables it while sessions run', async () => {
    const { props, rerender } = show({ snapshot: snap({ active: record({ loginTerminalOpened: true, loginTabId: 'L1', logoutDone: true }) }), loginRunning: true });
    fireEvent.click(button('聚焦换登终端'));
    expect(props.onOpenLogin).toHaveBeenCalledTimes(1);
    rerender(<AccountSwitchDialog {...props} tabs={[tab()]} />);
    expect((button('聚焦换登终端') as HTMLButtonElement).disabled).toBe(true);
  });

  it('asks before cancelling once the login terminal opened', async () => {
    const { props } = show({ snapshot: snap({ active: record({ loginTerminalOpened: true, loginExitCode: 1 }) }) });
    expect(screen.getByText('官方换登终端进程退出码：1。')).toBeTruthy();
    fireEvent.click(button('取消'));
    expect(screen.getByText('本机 agy 登录可能已变更。取消只结束本次事务，原会话的待发消息不会自动发送。')).toBeTruthy();
    fireEvent.click(button('保留事务'));
    expect(props.onCancel).not.toHaveBeenCalled();
    fireEvent.click(button('取消'));
    fireEvent.click(button('确认取消'));
    expect(props.onCancel).toHaveBeenCalledTimes(1);
  });

  it('awaiting exits: ends every running session, and a start whose answer was lost, and tells how', async () => {
    const tabs = [
      tab(),
      tab({ id: 't2', title: '第二个' }),
      tab({ id: 't3', status: 'exited', ptyDead: true }),
      tab({ id: 't4', title: '未确认', status: 'exited', ptyDead: true, startUnconfirmed: true }),
    ];
    const { props } = show({ tabs, snapshot: snap({ active: record({ stage: 'awaiting_exits', detail: '等待 2 个受共享登录影响的本机 agy 会话退出后，再打开官方换登终端。' }) }) });
    expect(screen.getByTestId('account-stage').textContent).toBe('等待会话退出');
    expect(screen.getByRole('listitem', { current: 'step' }).textContent).toBe('结束受影响的会话');
    expect(screen.getByText(/请先结束受影响的本机会话的进程/).textContent).toBe(
      '请先结束受影响的本机会话的进程：可点上方「结束运行中的会话」， 或点会话旁的「结束进程」，或跳到终端输入 /exit。标签与输出会保留；换登期间不能直接摘掉标签。',
    );
    expect(screen.getAllByTestId('account-tab').map((r) => r.textContent)[3]).toBe('Proj · 未确认启动未确认结束进程');
    expect(screen.getAllByRole('button', { name: '结束进程' })).toHaveLength(3);
    fireEvent.click(button('结束运行中的会话'));
    expect((props.onEndSession as ReturnType<typeof vi.fn>).mock.calls).toEqual([['t1'], ['t2'], ['t4']]);
  });

  // Each row: the record, a control offered only while held, one offered only once free.
  it.each([
    ['awaiting exits', record({ stage: 'awaiting_exits' }), '结束运行中的会话', null],
    [
      'a reused login',
      record({ stage: 'identity_unverified', reusedExistingLogin: true, mode: 'handoff', targetAccount: 'me@example.com', source: source() }),
      '结束进程',
      '恢复原会话',
    ],
  ])('%s: a start whose answer was lost still holds the switch', (_what, active, whileHeld, onceFree) => {
    const lost = tab({ status: 'exited', ptyDead: true, startUnconfirmed: true });
    const { rerender, props } = show({ tabs: [lost], source: source(), snapshot: snap({ hostAccount: verified, active }) });
    const offered = (name: string | null) => !!name && screen.queryAllByRole('button', { name }).length > 0;
    expect([!!screen.queryByText(/^请先结束/), offered(whileHeld), offered(onceFree)]).toEqual([true, true, false]);
    // Once its end is answered, the tab is an ordinary dead one.
    rerender(<AccountSwitchDialog {...props} tabs={[{ ...lost, startUnconfirmed: false }]} />);
    expect([!!screen.queryByText(/^请先结束/), offered(whileHeld), offered(onceFree)]).toEqual([false, false, !!onceFree]);
  });

  it('resuming while the resume tab runs: no note to end sessions, the wait note instead', () => {
    show({
      tabs: [tab()],
      source: source(),
      snapshot: snap({ active: record({ mode: 'handoff', stage: 'resuming', targetAccount: 'new@example.com', resumeTabId: 't1', source: source() }) }),
    });
    expect(screen.queryByText(/请先结束/)).toBeNull();
    expect(screen.getByText('等待本次恢复进程提供实测身份、原会话 ID 和输入就绪信号。')).toBeTruthy();
    expect(screen.queryByRole('button', { name: '恢复原会话' })).toBeNull();
    expect(stepItems()).toEqual(['结束受影响的会话（已完成）', '在浏览器完成官方登录（已完成）', '自动核验并恢复原会话']);
  });

  it('offers the resume once the login is verified and the login terminal ended', () => {
    const { props } = show({
      source: source(),
      snapshot: snap({
        hostAccount: { ...verified, email: 'new@example.com' },
        active: record({ mode: 'handoff', targetAccount: 'new@example.com', loginTerminalOpened: true, loginExitCode: 0, source: source() }),
      }),
    });
    expect(screen.getByText('登录已核验，正在自动恢复原会话；若未拉起，可点「恢复原会话」。')).toBeTruthy();
    fireEvent.click(button('恢复原会话'));
    expect(props.onResume).toHaveBeenCalled();
  });

  it('a login-only switch whose identity is unverified can be confirmed', () => {
    const { props } = show({ snapshot: snap({ active: record({ stage: 'identity_unverified', loginTerminalOpened: true }) }), refreshNote: '未登录' });
    expect(screen.getByText('系统以官方命令与状态栏上报的邮箱为准，点击核验不表示已登录。')).toBeTruthy();
    expect(screen.getByText('刷新登录状态未能确认：未登录')).toBeTruthy();
    fireEvent.click(button('核验当前登录'));
    expect(props.onConfirm).toHaveBeenCalled();
  });

  it('a completed switch: verified note, paused source note and the dismissal', () => {
    const { props } = show({
      source: source(),
      snapshot: snap({
        hostAccount: verified,
        pausedTabIds: ['t1'],
        active: record({ stage: 'completed', targetAccount: 'me@example.com' }),
        recoveries: [
          { id: 'old', pauseReason: 'new_session', source: source({ title: '旧任务', queuedItems: [{ text: 'x' }, { text: 'y' }] }) },
          { id: 'none', pauseReason: null, source: source({ tabId: 'zz' }) },
        ],
      }),
    });
    expect(screen.getByText(/^本机登录已核验为 me@example.com；换登终端会自动关闭/)).toBeTruthy();
    expect(screen.getByText('原会话的待发队列仍保持暂停。')).toBeTruthy();
    expect(stepItems()).toEqual(['结束受影响的会话（已完成）', '在浏览器完成官方登录（已完成）', '自动核验（已完成）']);
    expect(screen.getByText('已交接，原队列暂停')).toBeTruthy();
    fireEvent.click(button('旧任务 · 2 条待发'));
    expect(props.onSelectRecovery).toHaveBeenCalledWith(expect.objectContaining({ title: '旧任务' }));
    expect(screen.queryByRole('button', { name: '取消' })).toBeNull();
    fireEvent.click(button('完成并清除记录'));
    expect(props.onDismiss).toHaveBeenCalled();
  });

  it('an inaccessible session goes back to the typed source account or to a new session', () => {
    const { props } = show({
      source: source({ inFlightText: '发了一半' }),
      queue: [{ text: '待发一' }],
      snapshot: snap({ active: record({ mode: 'handoff', stage: 'session_inaccessible', targetAccount: 'new@example.com', source: source() }) }),
    });
    expect(screen.getByText('原会话无法接续')).toBeTruthy();
    expect(screen.getByText('核对交接内容（1 条待发消息）')).toBeTruthy();
    expect(screen.getByText('在途未确认消息 · 不会自动重发')).toBeTruthy();
    expect(screen.getByText('发了一半')).toBeTruthy();
    expect((button('回原账号继续') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(screen.getByLabelText('原账号邮箱（仅用于指定回退目标，仍需官方核验）'), { target: { value: ' old@example.com ' } });
    fireEvent.click(button('回原账号继续'));
    expect(props.onBack).toHaveBeenCalledWith('old@example.com');
    fireEvent.click(button('核对交接摘要后开启新会话'));
    expect(props.onNewSession).toHaveBeenCalled();
  });

  it('shows the shell error with the queue retry when a recovery holds the source tab', () => {
    const { props } = show({
      source: source(),
      error: '待发队列未能保存，已暂停发送：磁盘已满',
      snapshot: snap({ recoveries: [{ id: 'r1', pauseReason: 'switching', source: source() }] }),
    });
    expect(screen.getByRole('alert').textContent).toContain('待发队列未能保存，已暂停发送：磁盘已满');
    fireEvent.click(button('重试保存待发队列'));
    expect(props.onRetryQueue).toHaveBeenCalledWith('t1');
  });
});

describe('a supported vault', () => {
  const entries = [
    { email: 'me@example.com', savedAtMs: new Date(2025, 0, 2, 3, 4).getTime(), fingerprint: 'abcdef0123456789', note: '', tags: [] },
    { email: 'work@example.com', savedAtMs: 0, fingerprint: 'ffff', note: '公司', tags: ['主力', '付费'], lastQuota: null },
  ];

  it('refuses the current login, routes a vault address to the entry and asks before a browser switch', async () => {
    fake.answers.account_vault_list = { supported: true, entries, recovery: null };
    const { props } = show({ snapshot: snap({ hostAccount: verified }) });
    const rows = await screen.findAllByTestId('vault-entry');
    const [mine, work] = rows.map((r) => r.querySelector('button') as HTMLButtonElement);
    expect(mine.disabled).toBe(true);
    expect(mine.title).toBe('已是当前账号');
    expect(rows[0].textContent).toContain('2025-01-02 03:04');
    expect(rows[0].textContent).toContain('abcdef01');
    expect(rows[0].textContent).toContain('无备注');
    expect(rows[1].textContent).toContain('公司 · 主力 / 付费');
    expect(screen.queryByText('常用账号')).toBeNull();
    expect(screen.getByText('已入库账号请用下方「切换」。未入库账号先填目标，再走底部浏览器换登。')).toBeTruthy();

    const target = screen.getByPlaceholderText('切换并接续必填；仅切换本机登录可留空');
    fireEvent.change(target, { target: { value: 'WORK@example.com' } });
    expect(button('切换本机登录').getAttribute('title')).toBe('该账号已在账号库，请在下方点「切换」免浏览器换登');
    expect(screen.getByText('WORK@example.com 已在账号库。请到下方账号库点「切换」，免开浏览器；底部按钮已禁用。')).toBeTruthy();

    fireEvent.click(work);
    expect(props.onVaultSwitch).toHaveBeenCalledWith('work@example.com', 'login_only');

    fireEvent.change(target, { target: { value: 'new@example.com' } });
    fireEvent.click(button('切换本机登录'));
    expect(props.onBegin).not.toHaveBeenCalled();
    expect(screen.getByText(/^new@example.com 不在账号库，将走浏览器换登/)).toBeTruthy();
    fireEvent.click(button('仍要切换本机登录'));
    expect(props.onBegin).toHaveBeenCalledWith('login_only', 'new@example.com');
  });

  it('saves the current login after the confirmation and shows the result', async () => {
    fake.answers.account_vault_list = { supported: true, entries: [entries[1]], recovery: null };
    show({ snapshot: snap({ hostAccount: verified }) });
    fireEvent.click(await screen.findByRole('button', { name: '保存当前登录' }));
    expect(screen.getByText('将把当前登录凭据保存到本机钥匙串，仅 KOVRA 用于一键切换。账号：me@example.com。')).toBeTruthy();
    fake.answers.account_vault_save_current = { supported: true, entries, recovery: null };
    await act(async () => fireEvent.click(button('确认保存')));
    expect(await screen.findByText('已保存 me@example.com 的登录凭据。')).toBeTruthy();
    expect(screen.getAllByTestId('vault-entry')).toHaveLength(2);
  });

  it('keeps the typed note and tags when their save fails, and closes them once it succeeds', async () => {
    fake.answers.account_vault_list = { supported: true, entries, recovery: null };
    show({ snapshot: snap({ hostAccount: verified }) });
    const rows = await screen.findAllByTestId('vault-entry');
    fireEvent.click([...rows[1].querySelectorAll('button')].find((b) => b.textContent === '备注')!);
    fireEvent.change(screen.getByLabelText('备注'), { target: { value: '备用号' } });
    fireEvent.change(screen.getByLabelText('标签，逗号分隔'), { target: { value: '测试，夜间' } });
    await act(async () => fireEvent.click(button('保存')));
    const call = fake.calls.find((c) => c.cmd === 'account_vault_update_meta')!;
    expect(call.args).toEqual({ email: 'work@example.com', note: '备用号', tags: ['测试', '夜间'] });
    await act(async () => call.reject('钥匙串不可用'));
    expect(screen.getByText('钥匙串不可用')).toBeTruthy();
    expect((screen.getByLabelText('备注') as HTMLInputElement).value).toBe('备用号');
    expect((screen.getByLabelText('标签，逗号分隔') as HTMLInputElement).value).toBe('测试，夜间');

    fake.answers.account_vault_update_meta = { supported: true, entries: [entries[0], { ...entries[1], note: '备用号', tags: ['测试', '夜间'] }], recovery: null };
    await act(async () => fireEvent.click(button('保存')));
    expect(await screen.findByText('已更新备注与标签。')).toBeTruthy();
    expect(screen.queryByLabelText('备注')).toBeNull();
    expect(screen.getAllByTestId('vault-entry')[1].textContent).toContain('备用号 · 测试 / 夜间');
  });

  it('splits tags at either comma and sums the quota snapshot', () => {
    expect(splitTags(' a, b，,c ')).toEqual(['a', 'b', 'c']);
    const at = new Date(2025, 5, 1, 8, 0).getTime();
    const e = { email: 'x', savedAtMs: 0, fingerprint: '', note: '', tags: [], lastQuota: { plan: ' Pro ', tiers: [{ utilization: 12.4 }, { utilization: 63.5 }], sampledAtMs: at } };
    expect(quotaSummary(e, at + 1000)).toBe('Pro · 峰值 64% · 2025-06-01 08:00');
    expect(quotaSummary(e, at + 86_400_001)).toBe('Pro · 峰值 64% · 2025-06-01 08:00 · 已过期');
    expect(quotaSummary({ ...e, lastQuota: null }, at)).toBe('暂无额度快照');
  });
});

describe('the panel in the shell', () => {
  function Host({ model }: { model: ShellModel }) {
    useModel(model);
    return model.account.panel ? <AccountPanelEntry config={model.config!} onConfigChange={() => {}} model={model} /> : null;
  }

  it('begins a login-only switch through the shell and shows the login step of the snapshot it gets', async () => {
    fake.answers.account_switch_refresh_login_status = { snapshot: snap({ revision: 2 }), error: '未登录' };
    const model = new ShellModel();
    model.setConfig({ projects: [{ path: '/p', name: 'Proj' }], settings: {}, titleOverrides: {} } as never);
    model.account.applySnapshot(snap());
    render(<Host model={model} />);
    act(() => model.account.openPanel('/p'));
    await screen.findByText('刷新登录状态未能确认：未登录');
    fireEvent.click(button('切换本机登录'));
    const begin = fake.calls.find((c) => c.cmd === 'account_switch_begin')!;
    expect(begin.args).toEqual({ req: { mode: 'login_only', targetAccount: '', forceRelogin: false, source: null } });
    await act(async () => begin.resolve(snap({ revision: 3, active: record() })));
    expect(screen.getByTestId('account-stage').textContent).toBe('登录');
    fireEvent.click(button('取消'));
    const cancel = fake.calls.find((c) => c.cmd === 'account_switch_cancel')!;
    await act(async () => cancel.resolve(snap({ revision: 4, active: record({ stage: 'canceled' }) })));
    expect(screen.getByTestId('account-stage').textContent).toBe('已取消');
    fireEvent.click(screen.getByRole('button', { name: '关闭 (Esc)' }));
    expect(screen.queryByTestId('account-switch-dialog')).toBeNull();
  });
});
