import { describe, expect, it } from 'vitest';
import {
  type Annotation, base64ToBytes, diffPlaceholder, engineeringLine, injectionText, joinPath, parentPath, progressText,
  queueAddRequest, quotaCells, quotaStatusLine, reconnectDelay, referencePath, relayBase, resetText, reviewPrompt,
  saveAnnotation, scaledSize, snapshotIsStale, snippetTitle, stripEscapes, tunnelPort, tunnelPrefix, utf8ToBase64,
  formatSize, breadcrumbs, isTranscriptNoise, parseStored, savedText, validConn,
} from './logic';

describe('relay base', () => {
  it.each([
    ['', ''],
    ['   ', ''],
    ['relay.example.com', 'wss://relay.example.com/'],
    ['HTTPS://relay.example.com/x/y?z=1', 'wss://relay.example.com/'],
    ['http://10.0.0.2:8080/', 'ws://10.0.0.2:8080/'],
    ['ws://host:9/path', 'ws://host:9/'],
    ['  wss://host  ', 'wss://host/'],
    ['wss://bad host//', 'wss://bad host/'],
  ])('%j -> %j', (addr, base) => {
    expect(relayBase(addr)).toBe(base);
  });
});

describe('stored values', () => {
  it('reads a broken or foreign value as the default', () => {
    expect(parseStored('{nope', [], Array.isArray)).toEqual([]);
    expect(parseStored('{"a":1}', [], Array.isArray)).toEqual([]);
    expect(parseStored(null, 'x', () => true)).toBe('x');
  });
  it('accepts LAN and relay records, refuses others', () => {
    expect(validConn({ name: '', addr: 'ws://a', token: '' })).toBe(true);
    expect(validConn({ name: '', kind: 'relay', addr: 'r', room: 'abc', token: 't' })).toBe(true);
    expect(validConn({ name: '', kind: 'relay', addr: 'r', token: 't' })).toBe(false);
    expect(validConn({ name: '', kind: 'other', addr: 'r', token: 't' })).toBe(false);
  });
});

it('backs off 960, 1536, 2458, 3932, 6291, then 10066 ms', () => {
  expect([1, 2, 3, 4, 5, 6, 7, 8].map(reconnectDelay)).toEqual([960, 1536, 2458, 3932, 6291, 10066, 10066, 10066]);
});

it('Base64 carries UTF-8 bytes both ways', () => {
  expect(utf8ToBase64('你好\r')).toBe('5L2g5aW9DQ==');
  expect(new TextDecoder().decode(base64ToBytes('5L2g5aW9DQ=='))).toBe('你好\r');
  const big = new Uint8Array(100000).map((_, i) => i % 251);
  expect(base64ToBytes(btoa(String.fromCharCode(...big.subarray(0, 1000))))).toEqual(big.subarray(0, 1000));
});

describe('quota bar', () => {
  it('states a non-ok status in one line', () => {
    expect(quotaStatusLine(undefined)).toBeNull();
    expect(quotaStatusLine('ok')).toBeNull();
    expect(quotaStatusLine('no_credentials')).toBe('打开任意 agy 会话后同步配额');
    expect(quotaStatusLine('expired')).toBe('凭据过期，请在电脑端重新登录');
    expect(quotaStatusLine('error')).toBe('额度查询失败');
    expect(quotaStatusLine('weird')).toBe('额度不可用');
  });
  it('sorts by rank then name and shows four of five tiers', () => {
    const cells = quotaCells({
      tiers: [
        { name: 'seven_day', utilization: 10 },
        { name: 'zz_custom-x', utilization: 1 },
        { name: 'claude-weekly', utilization: 61.26, resetsAt: '2019-05-01T00:00:00Z' },
        { name: 'gemini-five-hour', utilization: 85 },
        { name: '3p-5h', utilization: 59.5 },
      ],
    });
    expect(cells.map((c) => c.label)).toEqual(['Gemini 5h', '第三方 5h', 'Claude 周限', '本周']);
    expect(cells.map((c) => c.color)).toEqual(['#f6685e', '#5899d6', '#e0a33e', '#5899d6']);
    expect(cells[1].percent).toBe('60%');
    expect(cells[2].reset).toBe('未开始计时');
    expect(cells[2].tooltip).toBe('Claude 周限 已用 61.3%');
  });
  it('labels unknown names with spaces and clamps the bar', () => {
    const [c] = quotaCells({ tiers: [{ name: 'my-tier_x', utilization: 140 }] });
    expect(c.label).toBe('my tier x');
    expect(c.fill).toBe(100);
  });
  it('writes the reset time in local MM-DD HH:mm', () => {
    const d = new Date(2026, 0, 5, 7, 3);
    expect(resetText(d.toISOString())).toBe('01-05 07:03 重置');
    expect(resetText('not a time')).toBe('未开始计时');
  });
});

it('engineering line joins the parts that apply', () => {
  expect(engineeringLine(undefined)).toBe('');
  expect(engineeringLine({ mode: 'strict', approved: true, hookSeen: false, writeDenied: true, verification: 'passed', review: 'nope' }))
    .toBe('strict · 已审批 · 未收到 Hook · 写入已拦截 · 验收 通过 · 评审 待执行');
  expect(engineeringLine({ approved: false, hookSeen: true, verification: 'canceled', review: 'completed' }))
    .toBe('待审批 · 验收 已取消 · 评审 已交付');
});

describe('snapshots', () => {
  it('strips control, OSC and two-byte escapes', () => {
    expect(stripEscapes('\x1b[1;31mred\x1b[0m \x1b]0;title\x07ok\x1b]8;;u\x1b\\ \x1bMx\x1b7')).toBe('red ok x7');
  });
  it('is stale when a recent line is wider than the columns plus four', () => {
    const fits = Array.from({ length: 10 }, () => '\x1b[32m' + 'x'.repeat(84) + '\x1b[0m').join('\r\n');
    expect(snapshotIsStale(fits, 80)).toBe(false);
    expect(snapshotIsStale(fits + '\n' + 'y'.repeat(85), 80)).toBe(true);
    // A wide line older than the last 60 lines does not count.
    expect(snapshotIsStale('y'.repeat(200) + '\n' + Array(61).fill('ok').join('\n'), 80)).toBe(false);
    // Wide CJK text counts characters, not bytes.
    expect(snapshotIsStale('你'.repeat(84), 80)).toBe(false);
  });
});

describe('history', () => {
  it('drops transcript noise', () => {
    expect(isTranscriptNoise({ role: 'user', text: '   ' })).toBe(true);
    expect(isTranscriptNoise({ role: 'assistant', text: 'Created At:  2026-01-02T10:00' })).toBe(true);
    expect(isTranscriptNoise({ role: 'user', text: 'Created At: 2026-01-02T10:00' })).toBe(false);
    expect(isTranscriptNoise({ role: 'user', text: '<SYSTEM_MESSAGE>x' })).toBe(true);
    expect(isTranscriptNoise({ role: 'tool', text: 'The following is a <SYSTEM_MESSAGE> y' })).toBe(true);
    expect(isTranscriptNoise({ role: 'user', text: 'hello' })).toBe(false);
  });
  it('injects at most 40 messages of at most 300 characters', () => {
    const msgs = Array.from({ length: 45 }, (_, i) => ({ role: i % 2 ? 'assistant' : 'user', text: `m${i}\n\n  ` + 'z'.repeat(i === 44 ? 400 : 3) }));
    msgs.push({ role: 'tool', text: 'tool output' });
    const text = injectionText(msgs);
    expect(text.startsWith('\x1b[90m┄┄ 早前对话记录（完整版见顶栏「历史」）┄┄\x1b[0m\r\n\r\n')).toBe(true);
    expect(text.endsWith('\x1b[90m┄┄ 以下为终端实时画面 ┄┄\x1b[0m\r\n')).toBe(true);
    expect(text.match(/【(你|Antigravity)】/g)?.length).toBe(40);
    expect(text).not.toContain('m4 ');
    expect(text).toContain('\x1b[90m【你】\x1b[0m m44 ' + 'z'.repeat(296) + ' …\r\n');
    expect(text).not.toContain('tool output');
    expect(injectionText([{ role: 'tool', text: 'x' }, { role: 'user', text: ' ' }])).toBe('');
  });
});

describe('diff review', () => {
  const add = { file: 'a.ts', kind: 'add', num: 3, code: '  let x = 1;  ' };
  it('keeps one annotation per place, moving a re-saved one to the end', () => {
    let list: Annotation[] = [];
    list = saveAnnotation(list, add, ' first ');
    list = saveAnnotation(list, { file: 'a.ts', kind: 'del', num: 3, code: 'old' }, 'gone');
    list = saveAnnotation(list, { file: 'a.ts', kind: 'ctx', num: 3, code: 'ctx' }, 'ctx note');
    expect(list.map((a) => a.kind)).toEqual(['add', 'del', 'ctx']);
    list = saveAnnotation(list, add, 'second');
    expect(list.map((a) => a.comment)).toEqual(['gone', 'ctx note', 'second']);
    expect(saveAnnotation(list, add, '   ').map((a) => a.kind)).toEqual(['del', 'ctx']);
  });
  it('writes the review prompt with numbered items', () => {
    const list: Annotation[] = [
      { ...add, comment: 'use const' },
      { file: 'b/c.rs', kind: 'del', num: 7, code: 'fn old()', comment: 'keep it' },
      { file: 'b/c.rs', kind: 'ctx', num: 9, code: '}', comment: 'why' },
    ];
    expect(reviewPrompt(list)).toBe([
      '我对当前未提交改动做了逐行评审，请逐条理解并按意见修改（不要动无关代码；某条不适用时说明原因）：',
      '',
      '1. 文件「a.ts」第 3 行（新增）：', '   let x = 1;', '   评审意见：use const',
      '',
      '2. 文件「b/c.rs」删除的行（原第 7 行）：', '   fn old()', '   评审意见：keep it',
      '',
      '3. 文件「b/c.rs」第 9 行（上下文）：', '   }', '   评审意见：why',
    ].join('\n'));
  });
  it('says why no files are shown', () => {
    expect(diffPlaceholder(null)).toBe('正在读取 git diff…');
    expect(diffPlaceholder({ isGitRepo: false, error: '响应为空' })).toBe('读取失败：响应为空');
    expect(diffPlaceholder({ isGitRepo: false })).toBe('当前目录不是 Git 仓库');
    expect(diffPlaceholder({ isGitRepo: true, files: [] })).toBe('工作区干净，没有未提交改动');
    expect(diffPlaceholder({ isGitRepo: true, files: [{ path: 'a' }] })).toBeNull();
  });
});

describe('session tools', () => {
  it('queues with a send time only for a delay', () => {
    expect(queueAddRequest('t1', '  do it ', 30, 1000)).toEqual({ type: 'queueAdd', tabId: 't1', text: 'do it', sendAt: 1801000 });
    expect(queueAddRequest('t1', 'now', 0, 1000)).toEqual({ type: 'queueAdd', tabId: 't1', text: 'now' });
    expect(queueAddRequest('t1', '   ', 10, 1000)).toBeNull();
  });
  it('names a snippet by its label or its first 18 characters', () => {
    expect(snippetTitle({ label: '', text: '一二三四五六七八九十一二三四五六七八九十', direct: false })).toBe('一二三四五六七八九十一二三四五六七八');
    expect(snippetTitle({ label: 'L', text: 'x', direct: true })).toBe('L');
  });
  it('scales images to at most 1600 pixels', () => {
    expect(scaledSize(4000, 3000)).toEqual([1600, 1200]);
    expect(scaledSize(1200, 800)).toEqual([1200, 800]);
    expect(scaledSize(1000, 3001)).toEqual([533, 1600]);
  });
  it.each([
    ['demo', 'demo'], ['DeMo-1 ', 'demo-1'], ['-x', null], ['x-', null], ['a'.repeat(63), 'a'.repeat(63)],
    ['a'.repeat(64), null], ['a_b', null], ['', null],
  ])('tunnel prefix %j', (raw, want) => {
    expect(tunnelPrefix(raw)).toBe(want);
  });
  it.each([['5173', 5173], ['0', null], ['70000', null], ['65535', 65535], ['12a', null], ['1.5', null]])('port %j', (raw, want) => {
    expect(tunnelPort(raw)).toBe(want);
  });
});

describe('files', () => {
  it('references paths relative to the root with forward slashes', () => {
    expect(referencePath('/w/p', '/w/p')).toBe('.');
    expect(referencePath('/w/p/src/a/b.ts', '/w/p')).toBe('src/a/b.ts');
    expect(referencePath('C:\\w\\p\\src\\b.ts', 'C:\\w\\p')).toBe('src/b.ts');
    expect(referencePath('/w/px/b.ts', '/w/p')).toBe('/w/px/b.ts');
    expect(referencePath('/etc/hosts', null)).toBe('/etc/hosts');
  });
  it('joins and finds parents', () => {
    expect(joinPath('/a', 'b')).toBe('/a/b');
    expect(joinPath('/', 'b')).toBe('/b');
    expect(joinPath('C:\\x', 'y')).toBe('C:\\x\\y');
    expect(parentPath('/a/b/')).toBe('/a');
    expect(parentPath('/a')).toBe('/');
    expect(parentPath('/')).toBeNull();
    expect(parentPath('C:\\')).toBeNull();
    expect(parentPath('C:\\x')).toBe('C:');
    expect(parentPath('name')).toBeNull();
  });
  it('breaks a folder into breadcrumbs', () => {
    expect(breadcrumbs('/home/u')).toEqual([{ label: '/', path: '/' }, { label: 'home', path: '/home' }, { label: 'u', path: '/home/u' }]);
    expect(breadcrumbs('')).toEqual([]);
  });
  it('formats sizes and progress', () => {
    expect([0, 1023, 1536, 1048576 * 2.5, 1073741824 * 3].map((n) => formatSize(n))).toEqual(['0 B', '1023 B', '1.5 KB', '2.5 MB', '3.00 GB']);
    expect(progressText('a.bin', 512, 0)).toBe('下载 a.bin：512 B…');
    expect(progressText('a.bin', 1000, 1000)).toBe('下载 a.bin：1000 B / 1000 B（99%）');
    expect(progressText('a.bin', 1024, 4096)).toBe('下载 a.bin：1.0 KB / 4.0 KB（25%）');
  });
});

describe('editor line breaks', () => {
  it.each([
    ['a file of CR LF breaks gets them back, new lines too', 'a\r\nb\r\n', 'a!\nb\nc\n', 'a!\r\nb\r\nc\r\n'],
    ['a file of LF breaks stays so', 'a\nb\n', 'a!\nb\n', 'a!\nb\n'],
    ['a file of mixed breaks is saved as edited', 'a\r\nb\n', 'a!\nb\n', 'a!\nb\n'],
    ['a file without breaks is saved as edited', 'a', 'a!\nb', 'a!\nb'],
  ])('%s', (_what, loaded, edited, saved) => {
    expect(savedText(edited, loaded)).toBe(saved);
  });
});
