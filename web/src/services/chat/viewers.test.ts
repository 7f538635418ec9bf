import { describe, expect, it } from 'vitest'
import { linkParts, normalizeLink } from './viewers'

describe('links in text', () => {
  it.each([
    ['see https://example.com/a?b=1.', [['see ', false], ['https://example.com/a?b=1', true], ['.', false]]],
    ['打开 www.example.com，然后', [['打开 ', false], ['www.example.com', true], ['，然后', false]]],
    ['(http://x.test/path)', [['(', false], ['http://x.test/path', true], [')', false]]],
    ['no links here', [['no links here', false]]],
    ['javascript:alert(1) file:///etc/passwd', [['javascript:alert(1) file:///etc/passwd', false]]],
  ])('%j', (text, expected) => {
    expect(linkParts(text).map((p) => [p.text, p.link])).toEqual(expected)
  })

  it('a link without a scheme opens as https', () => {
    expect(normalizeLink('www.example.com')).toBe('https://www.example.com')
    expect(normalizeLink('HTTP://x.test')).toBe('HTTP://x.test')
  })
})
