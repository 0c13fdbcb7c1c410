import { describe, expect, it } from 'vitest';
import { recolorBackgrounds } from './recolor';

const sgr = (p: string) => `\x1b[${p}m`;
const DARK = '48;2;45;44;50';
const LIGHT = '48;2;241;243;247';

describe('recolorBackgrounds', () => {
  it.each([
    // [parameters, dark, expected parameters]
    ['48;5;231', true, DARK],
    ['48;5;15', true, DARK],
    ['48;5;252', true, DARK],
    ['48;5;100', true, '48;5;100'],
    ['48;5;236', false, LIGHT],
    ['48;5;231', false, '48;5;231'],
    ['48;2;250;250;250', true, DARK],
    ['48;2;250;100;250', true, '48;2;250;100;250'],
    ['48;2;20;20;30', false, LIGHT],
    ['48;2;20;20;30', true, '48;2;20;20;30'],
    ['47', true, DARK],
    ['107', true, DARK],
    ['47', false, '47'],
    ['1;48;5;231;31', true, `1;${DARK};31`],
    ['48;5', true, '48;5'],
    ['48;2;1;2', false, '48;2;1;2'],
    ['38;5;231', true, '38;5;231'],
  ])('%s (dark %s) → %s', (params, dark, out) => {
    expect(recolorBackgrounds(`x${sgr(params)}y`, dark)).toBe(`x${sgr(out)}y`);
  });

  it('leaves text without CSI alone and keeps unchanged sequences byte for byte', () => {
    expect(recolorBackgrounds('plain \x1b]0;t\x07', true)).toBe('plain \x1b]0;t\x07');
    expect(recolorBackgrounds('\x1b[m\x1b[0;;1m', true)).toBe('\x1b[m\x1b[0;;1m');
  });

  it('turns the dark replacement into the light one after a scheme switch, and back', () => {
    const painted = recolorBackgrounds(sgr('48;5;231'), true);
    expect(recolorBackgrounds(painted, false)).toBe(sgr(LIGHT));
    expect(recolorBackgrounds(sgr(LIGHT), true)).toBe(sgr(DARK));
    expect(recolorBackgrounds(painted, true)).toBe(painted);
  });
});
