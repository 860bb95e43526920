import { defineConfig, type Plugin } from 'vitest/config';

// The bundle is one self-contained file, so it loads as a plain deferred script: no module
// or CORS rules apply, which keeps it working from the native window's own URL scheme.
function classicScript(): Plugin {
  return {
    name: 'tarnwick-classic-script',
    enforce: 'post',
    transformIndexHtml(html) {
      return html
        .replace(/<script type="module" crossorigin src=/g, '<script defer src=')
        .replace(/<link rel="stylesheet" crossorigin href=/g, '<link rel="stylesheet" href=');
    },
  };
}

// The program embeds exactly these files: index.html, brand-mark.svg, assets/app.js and
// assets/app.css. Fixed names keep the embedded table stable from build to build.
export default defineConfig({
  base: './',
  plugins: [classicScript()],
  build: {
    outDir: process.env.TW_FRONTEND_OUT || 'dist',
    emptyOutDir: true,
    target: 'es2022',
    modulePreload: false,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        format: 'iife',
        entryFileNames: 'assets/app.js',
        assetFileNames: 'assets/app[extname]',
        codeSplitting: false,
      },
    },
  },
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    environment: 'node',
    // CI machines are shared; a slow run is not a failure.
    testTimeout: 30000,
  },
});
