// Each window opens one route, and that route's view is a chunk of its own that the router only asks
// for after the entry script has run. This plugin writes a small script into the page that, while
// the entry script is still arriving, starts fetching the current window's view chunk, the chunks
// it imports and its style sheets, so they are ready when the router needs them.
import { readFileSync } from 'node:fs'
import type { Plugin } from 'vite'

interface BundleChunk {
  type: 'chunk'
  fileName: string
  imports: string[]
  facadeModuleId: string | null
  isEntry: boolean
  viteMetadata?: { importedCss: Set<string> }
}

/**
 * Route paths and the source file (below the source root) each one's view is imported from, as the
 * route table writes them: `path: '/x', ... component: () => import('@/views/...')`.
 */
export function routeViews(routerSource: string): Map<string, string> {
  const views = new Map<string, string>()
  const record = /path:\s*'([^']+)'[^{}]*?component:\s*\(\)\s*=>\s*import\('@\/([^']+)'\)/g
  for (const [, path, file] of routerSource.matchAll(record)) {
    if (path && file && !views.has(path)) views.set(path, file)
  }
  return views
}

/** A chunk's file, every chunk it imports statically (the entry excepted) and their style sheets. */
function closure(start: BundleChunk, chunks: Map<string, BundleChunk>): { scripts: string[]; styles: string[] } {
  const scripts: string[] = []
  const styles = new Set<string>()
  const seen = new Set<string>()
  const visit = (chunk: BundleChunk) => {
    if (seen.has(chunk.fileName) || chunk.isEntry) return
    seen.add(chunk.fileName)
    scripts.push(chunk.fileName)
    for (const css of chunk.viteMetadata?.importedCss ?? []) styles.add(css)
    for (const name of chunk.imports) {
      const next = chunks.get(name)
      if (next) visit(next)
    }
  }
  visit(start)
  return { scripts, styles: [...styles] }
}

export function viewPreload(options: { routerFile: string; sourceRoot: string }): Plugin {
  return {
    name: 'veko-view-preload',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html, context) {
        if (!context.bundle) return html
        const chunks = new Map<string, BundleChunk>()
        for (const item of Object.values(context.bundle)) {
          if (item.type === 'chunk') chunks.set(item.fileName, item as unknown as BundleChunk)
        }
        const root = options.sourceRoot.replace(/\/$/, '') + '/'
        const table: Record<string, [string[], string[]]> = {}
        for (const [path, file] of routeViews(readFileSync(options.routerFile, 'utf8'))) {
          const chunk = [...chunks.values()].find((c) => c.facadeModuleId === root + file)
          if (!chunk) continue
          const { scripts, styles } = closure(chunk, chunks)
          table[path] = [scripts, styles]
        }
        const script =
          `(function(){var t=${JSON.stringify(table)}[location.pathname];if(!t)return;` +
          `function a(r,f){var l=document.createElement('link');l.rel=r;l.href='/'+f;l.crossOrigin='';document.head.appendChild(l)}` +
          `t[0].forEach(function(f){a('modulepreload',f)});t[1].forEach(function(f){a('stylesheet',f)})})()`
        return { html, tags: [{ tag: 'script', children: script, injectTo: 'head' }] }
      },
    },
  }
}
