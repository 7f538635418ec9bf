import { describe, expect, it } from 'vitest'
import { VirtualLayout } from './virtualLayout'

const keys = (n: number, prefix = 'k') => Array.from({ length: n }, (_, i) => `${prefix}${i}`)

describe('VirtualLayout', () => {
  it('adds up estimates and measured heights', () => {
    const layout = new VirtualLayout(() => 50)
    layout.setKeys(keys(4))
    expect(layout.totalHeight).toBe(200)
    expect(layout.setHeight('k1', 80)).toBe(true)
    expect(layout.setHeight('k1', 80)).toBe(false)
    expect(layout.setHeight('gone', 10)).toBe(false)
    expect([0, 1, 2, 3, 4].map((i) => layout.offsetOf(i))).toEqual([0, 50, 130, 180, 230])
    expect([0, 49, 50, 129, 130, 999].map((y) => layout.indexAt(y))).toEqual([0, 0, 1, 1, 2, 3])
  })

  it('keeps what it knows of a row that measures nothing while its list is hidden', () => {
    const layout = new VirtualLayout(() => 50)
    layout.setKeys(keys(3))
    layout.setHeight('k0', 80)
    expect(layout.setHeight('k0', 0)).toBe(false)
    expect(layout.setHeight('k1', 0)).toBe(false)
    expect(layout.totalHeight).toBe(180)
  })

  it('draws a bounded number of rows at any position of a 10,000-row list', () => {
    const layout = new VirtualLayout(() => 60)
    layout.setKeys(keys(10_000))
    for (const top of [0, 300_000, layout.totalHeight - 700]) {
      const { start, end } = layout.range(top, 700, 400)
      expect(end - start).toBeLessThanOrEqual(Math.ceil((700 + 800) / 60) + 2)
      expect(layout.offsetOf(start)).toBeLessThanOrEqual(Math.max(0, top - 400))
      expect(layout.offsetOf(end)).toBeGreaterThanOrEqual(Math.min(layout.totalHeight, top + 700 + 400))
    }
    expect(layout.range(0, 700, 0)).toEqual({ start: 0, end: 12 })
  })

  it('keeps the row in view in place when an older page is added above', () => {
    const layout = new VirtualLayout(() => 40)
    layout.setKeys(keys(20, 'b'))
    layout.setHeight('b3', 100)
    const anchor = layout.anchorAt(layout.offsetOf(3) + 25)!
    expect(anchor).toEqual({ key: 'b3', delta: 25 })
    layout.setKeys([...keys(20, 'a'), ...keys(20, 'b')])
    expect(layout.scrollTopFor(anchor)).toBe(20 * 40 + 3 * 40 + 25)
    // A row above, measured taller than its estimate, moves the anchor down by the difference.
    layout.setHeight('a0', 140)
    expect(layout.scrollTopFor(anchor)).toBe(20 * 40 + 3 * 40 + 25 + 100)
    // Measured heights of rows that stay are kept.
    expect(layout.heightOf(layout.indexOf('b3'))).toBe(100)
  })

  it('forgets rows that left and handles an empty list', () => {
    const layout = new VirtualLayout(() => 10)
    layout.setKeys(['x'])
    layout.setHeight('x', 99)
    layout.setKeys([])
    expect(layout.totalHeight).toBe(0)
    expect(layout.range(0, 100, 10)).toEqual({ start: 0, end: 0 })
    expect(layout.anchorAt(0)).toBeNull()
    layout.setKeys(['x'])
    expect(layout.totalHeight).toBe(10)
    expect(layout.scrollTopFor({ key: 'gone', delta: 0 })).toBeNull()
  })
})
