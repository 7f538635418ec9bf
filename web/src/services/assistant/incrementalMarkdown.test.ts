import { describe, expect, it } from 'vitest'
import { IncrementalMarkdown } from './incrementalMarkdown'

// A renderer that shows what it was given, so the tests see the cut points.
const rendered: string[] = []
const render = (md: string) => {
  rendered.push(md)
  return `[${md.trim()}]`
}

function feed(text: string, size: number) {
  rendered.length = 0
  const m = new IncrementalMarkdown(render)
  // A frame after every chunk: the most rendering a stream can cause.
  for (let i = 0; i < text.length; i += size) {
    m.append(text.slice(i, i + size))
    m.flush()
  }
  return m
}

describe('IncrementalMarkdown', () => {
  it.each([1, 3, 7, 50])('settles paragraphs at blank lines whatever the chunk size (%i)', (size) => {
    const m = feed('one\n\ntwo\nmore\n\nthree', size)
    expect(rendered.filter((md) => md.endsWith('\n\n')).join('')).toBe('one\n\ntwo\nmore\n\n')
    expect(m.tailHtml).toBe('[three]')
    expect(m.text).toBe('one\n\ntwo\nmore\n\nthree')
  })

  it('keeps a code block with blank lines together until its fence closes', () => {
    const m = feed('```py\na = 1\n\nb = 2\n```\n\nafter', 4)
    expect(m.blocks.map((b) => b.html)).toEqual(['[```py\na = 1\n\nb = 2\n```]'])
    expect(m.tailHtml).toBe('[after]')
  })

  it('renders each settled block once; only the tail is rendered per chunk', () => {
    const paragraph = 'word '.repeat(40) + '\n\n'
    const m = feed(paragraph.repeat(50), 20)
    expect(m.blocks).toHaveLength(50)
    const settledRenders = rendered.filter((md) => md.endsWith('\n\n'))
    expect(settledRenders).toHaveLength(50)
    expect(Math.max(...rendered.map((md) => md.length))).toBeLessThanOrEqual(paragraph.length)
  })

  it('renders nothing until flushed, then a burst of chunks once', () => {
    rendered.length = 0
    const m = new IncrementalMarkdown(render)
    for (const c of ['a', 'b', '\n\n', 'c', 'd']) m.append(c)
    expect(rendered).toEqual([])
    m.flush()
    expect(rendered).toEqual(['ab\n\n', 'cd'])
    m.flush()
    expect(rendered).toHaveLength(2)
    for (const c of ['e\n\n', 'f\n\n', 'g']) m.append(c)
    m.flush()
    expect(rendered.slice(2)).toEqual(['cde\n\nf\n\n', 'g'])
    m.flush()
    expect(rendered).toHaveLength(4) // nothing new: nothing rendered again
  })

  it('starts over with a stored text', () => {
    const m = new IncrementalMarkdown(render)
    m.append('old\n\nold tail')
    m.flush()
    m.reset('new')
    expect(m.blocks).toEqual([])
    expect(m.tailHtml).toBe('[new]')
  })
})
