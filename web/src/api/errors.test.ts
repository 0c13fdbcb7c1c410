import { describe, expect, it } from 'vitest';
import { errorText, isAccountSwitchBusy, isWriteConflict } from './errors';

describe('account-switch busy text', () => {
  it.each<[unknown, boolean]>([
    ['正在切换账号，请稍候', true],
    ['  正在切换账号，请稍候  ', true],
    ['Error: 正在切换账号，请稍候.', true],
    ['Error:正在切换账号，请稍候', true],
    ['Error:   正在切换账号，请稍候。', true],
    ['正在切换账号，请稍候。。', true],
    ['正在切换账号，请稍候...', true],
    [new Error('正在切换账号，请稍候'), true],
    ['error: 正在切换账号，请稍候', false],
    ['正在切换账号，请稍候！', false],
    ['正在切换账号', false],
    ['启动失败：正在切换账号，请稍候', false],
    ['本机 agy 账号切换期间暂缓应用代发输入。', false],
    [null, false],
  ])('%j → %s', (err, busy) => {
    expect(isAccountSwitchBusy(err)).toBe(busy);
  });
});

describe('write conflict', () => {
  it.each<[unknown, boolean]>([
    ['conflict', true],
    ['write failed: conflict', true],
    ['Conflict', false],
    ['权限不足 (os error 13)', false],
  ])('%j → %s', (err, conflict) => {
    expect(isWriteConflict(err)).toBe(conflict);
  });
});

describe('errorText', () => {
  it.each<[unknown, string]>([
    ['移除失败', '移除失败'],
    [new Error('boom'), 'boom'],
    [{ code: 1 }, '{"code":1}'],
    [undefined, ''],
  ])('%j → %j', (err, text) => {
    expect(errorText(err)).toBe(text);
  });
});
