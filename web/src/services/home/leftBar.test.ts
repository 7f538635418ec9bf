import { describe, expect, it } from 'vitest'
import { freeEntries, leftBarWindowHeight, rebalance } from './leftBar'

describe('left bar overflow', () => {
  it('leaves room for two more entries in a 720 px window with names shown', () => {
    // n = 8: (720 - 368 - 70 - 138) / 56 = 2.57
    expect(freeEntries(720, true, { top: 2, plugins: 2, lower: 2 })).toBe(2)
    expect(freeEntries(720, false, { top: 2, plugins: 2, lower: 2 })).toBe(5)
  })

  it('moves the last shown plugin out when one entry is missing, and back when there is room', () => {
    const h = 720 - 3 * 56 // two entries less than fit, plus the fraction: free is -1
    const free = freeEntries(h, true, { top: 2, plugins: 2, lower: 2 })
    expect(free).toBe(-1)
    const plugins = [
      { url: 'dynamic', isAdd: true, miniShow: false },
      { url: 'robot', isAdd: true, miniShow: false },
    ]
    expect(rebalance(plugins, free)).toEqual({ hide: ['robot'], show: [] })
    const after = [plugins[0]!, { ...plugins[1]!, miniShow: true }]
    expect(rebalance(after, 0)).toEqual({ hide: [], show: [] })
    expect(rebalance(after, 1)).toEqual({ hide: [], show: ['robot'] })
    expect(rebalance(after, -3)).toEqual({ hide: ['dynamic'], show: [] })
    expect(rebalance([{ url: 'x', isAdd: false, miniShow: false }], -1)).toEqual({ hide: [], show: [] })
  })

  it('asks for 505 px with names and 423 px without', () => {
    expect(leftBarWindowHeight(1)).toBe(505)
    expect(leftBarWindowHeight(0)).toBe(423)
  })
})
