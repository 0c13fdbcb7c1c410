import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';
import { viteSingleFile } from 'vite-plugin-singlefile';

// The native build writes into its own build folder.
const outDir = process.env.KOVRA_WEB_OUT_DIR || 'dist';

// One self-contained page: script, styles and libraries inlined.
export default defineConfig({
  plugins: [viteSingleFile()],
  base: './',
  build: {
    outDir,
    emptyOutDir: true,
    target: 'es2020',
    chunkSizeWarningLimit: 4096,
    rollupOptions: { input: fileURLToPath(new URL('mobile.html', import.meta.url)) },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
  },
});
