import { describe, expect, it } from 'vitest';
import { quotePath, quotePaths } from './quote';

describe('quotePath', () => {
  it.each([
    ['/home/u/a.png', `'/home/u/a.png'`],
    ['/tmp/with space/x', `'/tmp/with space/x'`],
    [`/tmp/it's`, `'/tmp/it'\\''s'`],
    ['/tmp/$(rm -rf ~)`x`"y"', `'/tmp/$(rm -rf ~)\`x\`"y"'`],
    ['/tmp/a\\b', `'/tmp/a\\b'`],
    ['', `''`],
  ])('%s → %s', (path, quoted) => {
    expect(quotePath(path)).toBe(quoted);
  });

  it('joins several quoted paths with spaces', () => {
    expect(quotePaths(['/a b', `/c'd`])).toBe(`'/a b' '/c'\\''d'`);
  });
});

describe('quotePath in a real shell', () => {
  it('gives the shell back exactly the path, whatever it holds', async () => {
    const { execFileSync } = await import('node:child_process');
    for (const path of ['/tmp/a b', `/tmp/it's`, '/tmp/$HOME/`id`/"q"/\\n', `''''`, '/tmp/*?[a]']) {
      expect(execFileSync('/bin/sh', ['-c', `printf %s ${quotePath(path)}`], { encoding: 'utf8' })).toBe(path);
    }
  });
});
