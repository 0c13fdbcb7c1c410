import { fileURLToPath } from 'node:url';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

const page = (name: string) => fileURLToPath(new URL(name, import.meta.url));

// The native build writes into its own build folder so that several build
// folders never share one output.
const outDir = process.env.KOVRA_WEB_OUT_DIR || 'dist';

// Shared by both pages: the UI library, the native bridge (with the text of
// its rejections) and the theme.
const THEME_MODULES = [
  '/node_modules/react/',
  '/node_modules/react-dom/',
  '/node_modules/scheduler/',
  '/src/bridge/',
  '/src/theme/',
  '/src/api/errors.ts',
];

export default defineConfig({
  plugins: [react()],
  base: '/',
  server: { host: '127.0.0.1', port: 5173, strictPort: true },
  preview: { host: '127.0.0.1' },
  build: {
    outDir,
    emptyOutDir: true,
    manifest: true,
    // Both webviews (WebKitGTK, Chromium) preload modules natively.
    modulePreload: { polyfill: false },
    target: 'es2020',
    chunkSizeWarningLimit: 1024,
    rollupOptions: {
      input: { main: page('index.html'), preview: page('preview.html') },
      output: {
        entryFileNames: 'assets/[name]-[hash:8].js',
        chunkFileNames: 'assets/[name]-[hash:8].js',
        assetFileNames: 'assets/[name]-[hash:8][extname]',
        manualChunks(id) {
          const path = id.replace(/\\/g, '/');
          if (path.includes('/node_modules/@xterm/')) return 'xterm';
          if (THEME_MODULES.some((m) => path.includes(m))) return 'theme';
          return undefined;
        },
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    restoreMocks: true,
  },
});
