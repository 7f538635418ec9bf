// @vitest-environment jsdom
import { describe, expect, it } from 'vitest'
import { renderMarkdown, sanitizeHtml } from './markdown'

describe('renderMarkdown', () => {
  it('renders tables, lists and highlighted code with a copy button', () => {
    const html = renderMarkdown('| a | b |\n|---|---|\n| 1 | 2 |\n\n- one\n- two\n\n```ts\nconst x: number = 1\n```')
    expect(html).toContain('<table>')
    expect(html).toContain('<li>one</li>')
    expect(html).toContain('data-md-copy')
    expect(html).toContain('hljs-keyword')
  })

  it.each([
    ['a script tag', '<script>alert(1)</script>hi', '<script'],
    ['an event handler', '<img src="https://x/y.png" onerror="alert(1)">', 'onerror'],
    ['a javascript link', '[x](javascript:alert(1))', 'javascript:'],
    ['an iframe', '<iframe src="https://x"></iframe>', '<iframe'],
    ['inline styles', '<p style="position:fixed">x</p>', 'position:fixed'],
  ])('removes %s', (_, markdown, forbidden) => {
    expect(renderMarkdown(markdown)).not.toContain(forbidden)
  })

  it('keeps web links for the opener and never lets them navigate the window', () => {
    const html = renderMarkdown('[site](https://example.com/a?b=1) <a href="https://e.com" target="_blank">e</a>')
    expect(html).toContain('data-md-link="https://example.com/a?b=1"')
    expect(html).not.toContain('target=')
  })

  it('escapes code in an unknown language', () => {
    expect(renderMarkdown('```weird\n<b>x</b>\n```')).toContain('&lt;b&gt;x&lt;/b&gt;')
  })

  it('sanitises HTML handed in whole', () => {
    expect(sanitizeHtml('<h1 id="t">T</h1><script>x()</script>')).toBe('<h1 id="t">T</h1>')
  })
})
