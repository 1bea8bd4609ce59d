import { readFileSync } from 'node:fs';
import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { svelteTesting } from '@testing-library/svelte/vite';

// The development server's address and the build folder come from the application
// configuration, so the two cannot drift apart.
const appConfig = JSON.parse(
  readFileSync(new URL('../config/quarnel.json', import.meta.url), 'utf8'),
);
const devPort = Number(new URL(appConfig.build.devUrl).port);

export default defineConfig({
  plugins: [svelte(), svelteTesting()],
  clearScreen: false,
  server: { port: devPort, strictPort: true },
  build: {
    // Relative to config/, where the configuration lives.
    outDir: new URL(appConfig.build.frontendDist, new URL('../config/', import.meta.url)).pathname,
    emptyOutDir: true,
    // The page is exactly three files: the document, one script and one style sheet.
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    target: 'safari16',
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.js', 'shell/**/*.test.js'],
  },
});
