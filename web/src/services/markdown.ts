// Markdown from outside (assistant answers, feed texts, the README) as HTML that is safe to put
// on the page: rendered first, then sanitised, always in that order. Links never navigate the
// window; a click hands http(s) and mail addresses to the system's opener.

import DOMPurify from 'dompurify'
import { Marked, type Tokens } from 'marked'
import hljs from 'highlight.js/lib/core'
import bash from 'highlight.js/lib/languages/bash'
import cpp from 'highlight.js/lib/languages/cpp'
import css from 'highlight.js/lib/languages/css'
import go from 'highlight.js/lib/languages/go'
import java from 'highlight.js/lib/languages/java'
import javascript from 'highlight.js/lib/languages/javascript'
import json from 'highlight.js/lib/languages/json'
import python from 'highlight.js/lib/languages/python'
import rust from 'highlight.js/lib/languages/rust'
import sql from 'highlight.js/lib/languages/sql'
import typescript from 'highlight.js/lib/languages/typescript'
import xml from 'highlight.js/lib/languages/xml'
import yaml from 'highlight.js/lib/languages/yaml'
import { invoke } from '@/bridge'

const languages = { bash, cpp, css, go, java, javascript, json, python, rust, sql, typescript, xml, yaml }
for (const [name, lang] of Object.entries(languages)) hljs.registerLanguage(name, lang)
hljs.registerAliases(['sh', 'shell'], { languageName: 'bash' })
hljs.registerAliases(['js'], { languageName: 'javascript' })
hljs.registerAliases(['ts'], { languageName: 'typescript' })
hljs.registerAliases(['html', 'vue'], { languageName: 'xml' })
hljs.registerAliases(['c', 'c++', 'h'], { languageName: 'cpp' })
hljs.registerAliases(['py'], { languageName: 'python' })
hljs.registerAliases(['yml'], { languageName: 'yaml' })

const escapeHtml = (text: string) =>
  text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;')

function highlight(code: string, lang: string): string {
  const name = lang.trim().split(/\s+/)[0]?.toLowerCase() ?? ''
  if (name && hljs.getLanguage(name)) return hljs.highlight(code, { language: name, ignoreIllegals: true }).value
  return escapeHtml(code)
}

const marked = new Marked({
  gfm: true,
  breaks: true,
  renderer: {
    code({ text, lang }: Tokens.Code) {
      const label = escapeHtml((lang ?? '').trim().split(/\s+/)[0] || 'text')
      return (
        `<div class="md-code"><div class="md-code__bar"><span>${label}</span>` +
        `<button type="button" class="md-code__copy" data-md-copy>复制</button></div>` +
        `<pre><code class="hljs">${highlight(text, lang ?? '')}</code></pre></div>`
      )
    },
  },
})

const SAFE_LINK = /^(https?:|mailto:)/i

function linkHook(node: Element): void {
  if (node.tagName === 'A') {
    const href = node.getAttribute('href') ?? ''
    if (SAFE_LINK.test(href)) node.setAttribute('data-md-link', href)
    node.removeAttribute('target')
    node.setAttribute('href', SAFE_LINK.test(href) ? href : '#')
  }
  if (node.tagName === 'IMG') {
    const src = node.getAttribute('src') ?? ''
    if (!/^(https?:|data:image\/)/i.test(src)) node.removeAttribute('src')
    node.setAttribute('loading', 'lazy')
  }
}

let hooked = false
function purifier(): typeof DOMPurify {
  if (!hooked) {
    DOMPurify.addHook('afterSanitizeAttributes', linkHook)
    hooked = true
  }
  return DOMPurify
}

/** Markdown → sanitised HTML. */
export function renderMarkdown(markdown: string): string {
  const html = marked.parse(markdown ?? '', { async: false }) as string
  return sanitizeHtml(html)
}

/** HTML from elsewhere (the native README renderer) → sanitised HTML. */
export function sanitizeHtml(html: string): string {
  return purifier().sanitize(html, {
    ADD_ATTR: ['data-md-copy', 'data-md-link'],
    FORBID_TAGS: ['style', 'form', 'input', 'textarea', 'select', 'iframe', 'object', 'embed'],
    FORBID_ATTR: ['style', 'title'],
  })
}

export async function openExternal(url: string): Promise<void> {
  if (!SAFE_LINK.test(url)) return
  await invoke('plugin:opener|open_url', { url })
}

export async function copyText(text: string): Promise<void> {
  await invoke('plugin:clipboard-manager|write_text', { text })
}

/**
 * One click handler for a rendered block: links go to the opener, a code block's button copies
 * its code. Answers true when it took the click.
 */
export function handleMarkdownClick(event: MouseEvent, onCopied?: () => void): boolean {
  const target = event.target as HTMLElement | null
  if (!target) return false
  const copy = target.closest('[data-md-copy]')
  if (copy) {
    event.preventDefault()
    const code = copy.closest('.md-code')?.querySelector('code')?.textContent ?? ''
    void copyText(code).then(() => onCopied?.())
    return true
  }
  const link = target.closest('a')
  if (link) {
    event.preventDefault()
    const href = link.getAttribute('data-md-link')
    if (href) void openExternal(href)
    return true
  }
  return false
}
