import { describe, expect, it } from 'vitest';
import { buildAgyArgs, buildResumeArgs, defaultWorktreeBranch, emptyLaunchOptions, permissionLabel, phoneMode, routeSwitchArgs } from './launch';

const opts = (o: Partial<ReturnType<typeof emptyLaunchOptions>>) => ({ ...emptyLaunchOptions(), ...o });

describe('agy launch arguments', () => {
  it.each([
    [{}, []],
    [{ model: 'm', effort: 'high', mode: 'plan', sandbox: true, agent: 'rev' }, ['--model', 'm', '--effort', 'high', '--mode', 'plan', '--sandbox', '--agent', 'rev']],
    [{ mode: 'skip-permissions' }, ['--dangerously-skip-permissions']],
    [{ addDirs: [' /a ', '  ', '/b'] }, ['--add-dir', '/a', '--add-dir', '/b']],
    [{ extraArgs: '   --remote-control    --x  ' }, ['--remote-control', '--x']],
    [{ model: 'm', extraArgs: '--kovra-expert=e1:3' }, ['--kovra-expert=e1:3']],
  ])('%o → %o', (o, args) => {
    expect(buildAgyArgs(opts(o))).toEqual(args);
  });

  it('builds the resume arguments', () => {
    expect(buildResumeArgs('s1', '', false)).toEqual(['--resume', 's1']);
    expect(buildResumeArgs('s1', 'skip-permissions', true)).toEqual(['--resume', 's1', '--dangerously-skip-permissions', '--sandbox']);
    expect(buildResumeArgs('s1', 'auto', false)).toEqual(['--resume', 's1', '--mode', 'auto']);
  });

  it.each([
    [[], '默认权限'],
    [['--mode', 'plan'], 'plan'],
    [['--dangerously-skip-permissions', '--mode', 'plan'], '跳过权限'],
    [['--sandbox'], '默认权限 · 沙箱'],
  ])('permission label of %o is %s', (args, label) => {
    expect(permissionLabel(args)).toBe(label);
  });

  it('drops the model and resume flags for a route switch and appends the new ones', () => {
    expect(
      routeSwitchArgs(['--model', 'a', '--settings=x', '-r', 'old', '-c', '--continue', '--conversation', 'c', '--sandbox', '--resume=z', '--mode', 'plan'], 's9', 'tarvik/m'),
    ).toEqual(['--sandbox', '--mode', 'plan', '--resume', 's9', '--model', 'tarvik/m']);
  });

  it('maps the phone mode words', () => {
    expect(['auto', 'acceptEdits', 'accept-edits', 'plan', 'bypassPermissions', 'skip-permissions', 'default', undefined].map(phoneMode)).toEqual([
      'auto',
      'accept-edits',
      'accept-edits',
      'plan',
      'skip-permissions',
      'skip-permissions',
      '',
      '',
    ]);
  });

  it('names the default worktree branch by date and time', () => {
    expect(defaultWorktreeBranch(new Date(2025, 0, 5, 7, 9))).toBe('agy/task-0105-0709');
  });
});
