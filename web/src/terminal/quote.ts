// Paths typed into a terminal on the user's behalf are quoted for a POSIX
// shell: single quotes, and each ' written as '\''.

export function quotePath(path: string): string {
  return `'${path.replace(/'/g, `'\\''`)}'`;
}

/** Several paths, each quoted, joined by spaces. */
export function quotePaths(paths: string[]): string {
  return paths.map(quotePath).join(' ');
}
