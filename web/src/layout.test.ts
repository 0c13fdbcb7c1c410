// @vitest-environment node
// The folders under src stand on floors: a file imports only from its own
// floor or lower ones. This reads every file's imports and checks them.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, posix, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';
import { describe, expect, it } from 'vitest';

/** Each top-level folder of src and its floor, lowest first. */
const FLOORS: Record<string, number> = {
  bridge: 1,
  api: 2,
  theme: 3,
  storage: 3,
  ui: 3,
  terminal: 4,
  model: 5,
  components: 6,
  features: 6,
  shell: 7,
};

/** Files directly in src: the entry points (and this check). */
const ENTRY_FLOOR = 8;
const ENTRY_FILES = new Set(['main.tsx', 'preview.tsx', 'layout.test.ts']);

/** Test helpers: any test may import them, and they may import anything. */
const TEST_FOLDER = 'test';

const SOURCE = /\.(ts|tsx)$/;
const TEST_FILE = /\.test\.(ts|tsx)$/;
const MOCKS = new Set(['mock', 'doMock', 'unmock', 'doUnmock', 'importActual', 'importMock']);

/** Every module a source names: imports, re-exports, `import()`, `vi.mock()`. */
function moduleNames(fileName: string, text: string): string[] {
  const source = ts.createSourceFile(fileName, text, ts.ScriptTarget.Latest, false, fileName.endsWith('x') ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
  const out: string[] = [];
  const literal = (node: ts.Node | undefined) => {
    if (node && ts.isStringLiteralLike(node)) out.push(node.text);
  };
  const visit = (node: ts.Node) => {
    if (ts.isImportDeclaration(node) || ts.isExportDeclaration(node)) literal(node.moduleSpecifier);
    else if (ts.isImportEqualsDeclaration(node) && ts.isExternalModuleReference(node.moduleReference)) literal(node.moduleReference.expression);
    else if (ts.isImportTypeNode(node) && ts.isLiteralTypeNode(node.argument)) literal(node.argument.literal);
    else if (ts.isCallExpression(node)) {
      const callee = node.expression;
      const dynamic = callee.kind === ts.SyntaxKind.ImportKeyword;
      const mock =
        ts.isPropertyAccessExpression(callee) && ts.isIdentifier(callee.expression) && callee.expression.text === 'vi' && MOCKS.has(callee.name.text);
      if (dynamic || mock) literal(node.arguments[0]);
    }
    ts.forEachChild(node, visit);
  };
  visit(source);
  return out;
}

type Place = { kind: 'folder'; name: string } | { kind: 'entry'; name: string };

/**
 * The top-level folder or entry file a path inside src belongs to; null
 * outside src. A bare top-level name is an entry file when one is there
 * (or it has an extension), else a folder's index.
 */
function placeOf(path: string, files: Record<string, string>): Place | null {
  if (path === '' || path === '.' || path.startsWith('..')) return null;
  const parts = path.split('/');
  if (parts.length > 1) return { kind: 'folder', name: parts[0] };
  const name = parts[0];
  if (/\.[a-z]+$/i.test(name)) return { kind: 'entry', name };
  const file = [`${name}.ts`, `${name}.tsx`].find((f) => f in files);
  return file ? { kind: 'entry', name: file } : { kind: 'folder', name };
}

function floorOf(place: Place): number | undefined {
  if (place.kind === 'entry') return ENTRY_FILES.has(place.name) ? ENTRY_FLOOR : undefined;
  if (place.name === TEST_FOLDER) return Infinity;
  return FLOORS[place.name];
}

const label = (p: Place) => (p.kind === 'entry' ? p.name : `${p.name}/`);

/**
 * The breaches in a tree of sources, keyed by their path relative to src
 * ('/'-separated): unknown top-level entries, imports from a higher floor,
 * and cycles between folders of one floor.
 */
function layoutViolations(files: Record<string, string>, folders: string[] = []): string[] {
  const problems: string[] = [];
  const unknown = new Set<string>();
  const noteUnknown = (p: Place) => {
    if (floorOf(p) === undefined && !unknown.has(label(p))) {
      unknown.add(label(p));
      problems.push(`${label(p)} has no floor: add it to FLOORS in layout.test.ts`);
    }
  };
  for (const f of folders) noteUnknown({ kind: 'folder', name: f });

  const sameFloor = new Map<string, Set<string>>();
  for (const [file, text] of Object.entries(files).sort(([a], [b]) => a.localeCompare(b))) {
    const from = placeOf(file, files)!;
    noteUnknown(from);
    const fromFloor = floorOf(from);
    if (fromFloor === undefined || fromFloor === Infinity) continue;
    const isTest = TEST_FILE.test(file);
    for (const name of moduleNames(file, text)) {
      // Relative, or from the root the way Vite serves it ('/src/…').
      let target: string;
      if (name.startsWith('.')) target = posix.join(posix.dirname(file), name);
      else if (name.startsWith('/src/')) target = posix.normalize(name.slice('/src/'.length));
      else continue;
      const to = placeOf(target, files);
      if (!to) continue;
      if (to.kind === from.kind && to.name === from.name) continue;
      if (to.kind === 'folder' && to.name === TEST_FOLDER && isTest) continue;
      const toFloor = floorOf(to);
      if (toFloor === undefined) {
        problems.push(`${file} imports '${name}' from ${label(to)}, which has no floor`);
      } else if (toFloor > fromFloor) {
        const where = toFloor === Infinity ? 'test helpers' : `floor ${toFloor}`;
        problems.push(`${file} (floor ${fromFloor}) imports '${name}' from ${label(to)} (${where})`);
      } else if (toFloor === fromFloor && from.kind === 'folder' && to.kind === 'folder') {
        const set = sameFloor.get(from.name) ?? new Set<string>();
        set.add(to.name);
        sameFloor.set(from.name, set);
      }
    }
  }

  // Folders of one floor may use each other, but never round in a cycle.
  const state = new Map<string, 'open' | 'done'>();
  const path: string[] = [];
  const walk = (node: string) => {
    state.set(node, 'open');
    path.push(node);
    for (const next of [...(sameFloor.get(node) ?? [])].sort()) {
      if (state.get(next) === 'open') problems.push(`cycle between folders of one floor: ${[...path.slice(path.indexOf(next)), next].join('/ → ')}/`);
      else if (!state.has(next)) walk(next);
    }
    path.pop();
    state.set(node, 'done');
  };
  for (const node of [...sameFloor.keys()].sort()) if (!state.has(node)) walk(node);
  return problems;
}

const SRC = resolve(dirname(fileURLToPath(import.meta.url)));

function readTree(): { files: Record<string, string>; folders: string[] } {
  const files: Record<string, string> = {};
  const folders: string[] = [];
  const walk = (dir: string) => {
    for (const name of readdirSync(dir)) {
      const full = join(dir, name);
      if (statSync(full).isDirectory()) {
        if (dir === SRC) folders.push(name);
        walk(full);
      } else if (SOURCE.test(name) && !name.endsWith('.d.ts')) {
        files[relative(SRC, full).split(sep).join('/')] = readFileSync(full, 'utf8');
      }
    }
  };
  walk(SRC);
  return { files, folders };
}

describe('layout', () => {
  it('every file imports only from its own floor or lower ones', () => {
    const { files, folders } = readTree();
    expect(Object.keys(files).length).toBeGreaterThan(0);
    expect(layoutViolations(files, folders)).toEqual([]);
  });

  it('finds every kind of module reference', () => {
    const text = [
      "import type { A } from './a';",
      'import {',
      '  B,',
      '  type C,',
      "} from '../b';",
      "export { D } from './d';",
      "export type { E } from '../e/e';",
      "export * from './f';",
      "import './g.css';",
      "// import x from '../commented';",
      "const s = 'import y from \"../in-string\"';",
      "const L = lazy(() => import('../lazy').then((m) => m));",
      "vi.mock('../mocked', () => ({}));",
      "type T = typeof import('../typed');",
      "const el = <div>{import('../in-jsx')}</div>;",
    ].join('\n');
    expect(moduleNames('x.tsx', text)).toEqual(['./a', '../b', './d', '../e/e', './f', './g.css', '../lazy', '../mocked', '../typed', '../in-jsx']);
  });

  it('names the file and the import that reaches a higher floor', () => {
    const problems = layoutViolations({
      'terminal/View.tsx': "import { Dialog } from '../components/Dialog';",
      'components/Page.tsx': "const S = lazy(() => import('../shell/AppShell'));",
      'api/x.ts': "export { y } from '../model/y';",
      'model/m.ts': "import { a } from '../api/a';\nimport { t } from '../terminal/t';\nimport { q } from './q';",
    });
    expect(problems).toEqual([
      "api/x.ts (floor 2) imports '../model/y' from model/ (floor 5)",
      "components/Page.tsx (floor 6) imports '../shell/AppShell' from shell/ (floor 7)",
      "terminal/View.tsx (floor 4) imports '../components/Dialog' from components/ (floor 6)",
    ]);
  });

  it('lets only tests use the test helpers, and the helpers use anything', () => {
    expect(
      layoutViolations({
        'api/x.test.ts': "import { FakeTransport } from '../test/fakeTransport';",
        'test/fixtures.ts': "import { ShellModel } from '../model/model';\nimport { AppShell } from '../shell/AppShell';",
      }),
    ).toEqual([]);
    expect(layoutViolations({ 'api/x.ts': "import { FakeTransport } from '../test/fakeTransport';" })).toEqual([
      "api/x.ts (floor 2) imports '../test/fakeTransport' from test/ (test helpers)",
    ]);
  });

  it('holds tests to the floor of their folder', () => {
    expect(layoutViolations({ 'ui/Dialog.test.tsx': "import { ShellModel } from '../model/model';" })).toEqual([
      "ui/Dialog.test.tsx (floor 3) imports '../model/model' from model/ (floor 5)",
    ]);
  });

  it('fails on a top-level folder or file without a floor', () => {
    expect(layoutViolations({ 'widgets/a.ts': "import { b } from '../api/b';" }, ['widgets', 'api'])).toEqual([
      'widgets/ has no floor: add it to FLOORS in layout.test.ts',
    ]);
    expect(layoutViolations({ 'helpers.ts': '' })).toEqual(['helpers.ts has no floor: add it to FLOORS in layout.test.ts']);
    expect(layoutViolations({ 'api/a.ts': "import { h } from '../helpers';" })).toEqual(["api/a.ts imports '../helpers' from helpers/, which has no floor"]);
    expect(layoutViolations({ 'api/a.ts': "import { w } from '../widgets/w';" })).toEqual(["api/a.ts imports '../widgets/w' from widgets/, which has no floor"]);
    expect(layoutViolations({}, ['empty'])).toEqual(['empty/ has no floor: add it to FLOORS in layout.test.ts']);
  });

  it('lets the entry points import any floor but nothing import them', () => {
    const main = "import { AppShell } from './shell/AppShell';\nimport { invoke } from './bridge';\nimport './theme/theme.css';";
    expect(layoutViolations({ 'main.tsx': main })).toEqual([]);
    expect(layoutViolations({ 'main.tsx': main, 'shell/AppShell.tsx': "import '../main';" })).toEqual([
      "shell/AppShell.tsx (floor 7) imports '../main' from main.tsx (floor 8)",
    ]);
    expect(layoutViolations({ 'api/a.ts': "import { invoke } from '../bridge';\nimport { b } from '../bridge/';" })).toEqual([]);
    expect(layoutViolations({ 'bridge/a.ts': "import { x } from '../api';" })).toEqual(["bridge/a.ts (floor 1) imports '../api' from api/ (floor 2)"]);
    expect(layoutViolations({ 'ui/a.tsx': "import { m } from '/src/model/model';\nimport React from 'react';" })).toEqual([
      "ui/a.tsx (floor 3) imports '/src/model/model' from model/ (floor 5)",
    ]);
  });

  it('allows folders of one floor to use each other, but not in a cycle', () => {
    expect(layoutViolations({ 'ui/a.tsx': "import { t } from '../theme/t';", 'theme/t.ts': "import { s } from '../storage/s';" })).toEqual([]);
    expect(
      layoutViolations({
        'ui/a.tsx': "import { t } from '../theme/t';",
        'theme/t.ts': "import { s } from '../storage/s';",
        'storage/s.ts': "import { a } from '../ui/a';",
      }),
    ).toEqual(['cycle between folders of one floor: storage/ → ui/ → theme/ → storage/']);
  });
});
