/// <reference types="vitest/config" />
import { fileURLToPath, URL } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { viewPreload } from './viewPreload.ts'

// Every file lands under /static/<kind>/ with an 8-character content hash, so the built-in asset
// table can be served with long-lived names and a changed file never reuses an old path.
function assetFileName(info: { names?: readonly string[] }): string {
  const name = info.names?.[0] ?? ''
  const ext = name.includes('.') ? name.slice(name.lastIndexOf('.') + 1).toLowerCase() : 'misc'
  return `static/${ext}/[name]-[hash:8][extname]`
}

export default defineConfig({
  plugins: [
    vue(),
    viewPreload({
      routerFile: fileURLToPath(new URL('./src/router/index.ts', import.meta.url)),
      sourceRoot: fileURLToPath(new URL('./src', import.meta.url)),
    }),
  ],
  base: '/',
  // The pages use the composition API of vue-i18n only; leaving out the rest makes a smaller entry.
  define: {
    __VUE_I18N_LEGACY_API__: 'false',
    __VUE_I18N_FULL_INSTALL__: 'false',
    __INTLIFY_PROD_DEVTOOLS__: 'false',
    // Messages are compiled by src/i18n/messageCompiler.ts.
    __INTLIFY_DROP_MESSAGE_COMPILER__: 'true',
  },
  resolve: {
    alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // WebKitGTK 2.50 is the only browser that loads these pages.
    target: 'safari16',
    // Assets are compiled into the program; inlining them as data URLs would only grow the scripts.
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2048,
    rolldownOptions: {
      output: {
        entryFileNames: 'static/js/[name]-[hash:8].js',
        chunkFileNames: 'static/js/[name]-[hash:8].js',
        assetFileNames: assetFileName,
      },
    },
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts', 'viewPreload.test.ts'],
  },
})
