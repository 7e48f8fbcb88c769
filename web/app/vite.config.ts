import { svelte } from '@sveltejs/vite-plugin-svelte';
import { defineConfig } from 'vitest/config';

// The bundle is embedded in kestrune-agent and served under its own scheme: relative addresses,
// no module preload shim (the policy needs no inline script), one stable set of file names.
export default defineConfig({
  base: './',
  plugins: [svelte()],
  build: {
    outDir: process.env.KESTRUNE_PAGE_OUT ?? 'dist',
    emptyOutDir: true,
    modulePreload: false,
    assetsInlineLimit: 0,
    target: 'safari16',
    reportCompressedSize: false,
    rollupOptions: { output: { entryFileNames: 'assets/[name].js', chunkFileNames: 'assets/[name].js', assetFileNames: 'assets/[name][extname]' } },
  },
  test: {
    include: ['test/**/*.test.ts'],
    environment: 'node',
  },
});
