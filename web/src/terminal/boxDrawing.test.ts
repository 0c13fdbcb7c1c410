import { describe, expect, it } from 'vitest';
import { BOX_CLASS, stretchRow, watchBoxDrawing } from './boxDrawing';

const row = (html: string) => {
  const div = document.createElement('div');
  div.innerHTML = html;
  return div;
};

describe('box drawing runs', () => {
  it.each([
    ['plain text stays', '<span>ready$ ls</span>', '<span>ready$ ls</span>'],
    ['a frame line', '<span>╭──╮ 标题</span>', `<span><span class="${BOX_CLASS}">╭──╮</span> 标题</span>`],
    ['runs inside text', '<span>a│b┃c</span>', `<span>a<span class="${BOX_CLASS}">│</span>b<span class="${BOX_CLASS}">┃</span>c</span>`],
    ['blocks', '<span>▐▛███▜▌</span>', `<span><span class="${BOX_CLASS}">▐▛███▜▌</span></span>`],
    ['styled spans each', '<span>│</span><span class="xterm-bold">x─</span>', `<span><span class="${BOX_CLASS}">│</span></span><span class="xterm-bold">x<span class="${BOX_CLASS}">─</span></span>`],
    ['symbols that are no box drawing stay', '<span>⏵⏵ accept ⎿ ●</span>', '<span>⏵⏵ accept ⎿ ●</span>'],
  ])('%s', (_what, html, out) => {
    const r = row(html);
    stretchRow(r);
    expect(r.innerHTML).toBe(out);
    expect(r.textContent).toBe(row(html).textContent);
    stretchRow(r);
    expect(r.innerHTML).toBe(out); // once only
  });

  it('follows the rows the renderer draws again, until stopped', async () => {
    const host = document.createElement('div');
    host.innerHTML = '<div class="xterm-rows"><div><span>a</span></div><div><span>b</span></div></div>';
    const rows = host.querySelector('.xterm-rows')!;
    const stop = watchBoxDrawing(host);
    const settle = () => new Promise((r) => setTimeout(r, 0));
    const draw = (y: number, text: string) => {
      const span = document.createElement('span');
      span.textContent = text;
      rows.children[y].replaceChildren(span);
    };
    draw(1, '├──┤');
    await settle();
    expect(rows.children[1].innerHTML).toBe(`<span><span class="${BOX_CLASS}">├──┤</span></span>`);
    draw(1, '└┘ x');
    const added = document.createElement('div');
    added.innerHTML = '<span>│</span>';
    rows.append(added);
    await settle();
    expect(rows.children[1].innerHTML).toBe(`<span><span class="${BOX_CLASS}">└┘</span> x</span>`);
    expect(rows.children[2].innerHTML).toBe(`<span><span class="${BOX_CLASS}">│</span></span>`);
    stop();
    draw(0, '──');
    await settle();
    expect(rows.children[0].innerHTML).toBe('<span>──</span>');
  });
});
