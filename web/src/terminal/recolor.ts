// Backgrounds that tools paint for the other scheme (a white block in the
// dark theme, a near-black one in the light theme) are swapped for a soft
// background of the shown scheme.

const DARK_BG = [45, 44, 50];
const LIGHT_BG = [241, 243, 247];

const SGR = /\x1b\[([0-9;]*)m/g;

function softBackground(dark: boolean): string[] {
  return ['48', '2', ...(dark ? DARK_BG : LIGHT_BG).map(String)];
}

function replace256(n: number, dark: boolean): boolean {
  if (dark) return n === 15 || n === 188 || n === 189 || n === 231 || (n >= 250 && n <= 255);
  return n >= 234 && n <= 240;
}

function replaceRgb(r: number, g: number, b: number, dark: boolean): boolean {
  const max = Math.max(r, g, b);
  const min = Math.min(r, g, b);
  return dark ? min >= 180 && max - min <= 45 : max <= 72 && max - min <= 28;
}

function rewriteParams(params: string[], dark: boolean): string[] | null {
  const out: string[] = [];
  let changed = false;
  for (let i = 0; i < params.length; i++) {
    const p = params[i];
    if (p === '48' && params[i + 1] === '5' && i + 2 < params.length) {
      if (replace256(Number(params[i + 2]), dark)) {
        out.push(...softBackground(dark));
        changed = true;
      } else out.push(p, params[i + 1], params[i + 2]);
      i += 2;
      continue;
    }
    if (p === '48' && params[i + 1] === '2' && i + 4 < params.length) {
      const [r, g, b] = [params[i + 2], params[i + 3], params[i + 4]].map(Number);
      if (replaceRgb(r, g, b, dark)) {
        out.push(...softBackground(dark));
        changed = true;
      } else out.push(...params.slice(i, i + 5));
      i += 4;
      continue;
    }
    if (dark && (p === '47' || p === '107')) {
      out.push(...softBackground(true));
      changed = true;
      continue;
    }
    out.push(p);
  }
  return changed ? out : null;
}

export function recolorBackgrounds(text: string, dark: boolean): string {
  if (!text.includes('\x1b[')) return text;
  return text.replace(SGR, (whole, body: string) => {
    if (body === '') return whole;
    const next = rewriteParams(body.split(';'), dark);
    return next ? `\x1b[${next.join(';')}m` : whole;
  });
}
