import { afterEach, describe, expect, it, vi } from 'vitest'
import { FakeBridge } from '@/bridge/testing/fakeBridge'
import { i18n, setLocale } from '@/i18n'
import { freeEntries, leftBarWindowHeight, onWindowGone, rebalance } from './leftBar'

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

describe('plugin windows of the left bar', () => {
  afterEach(() => FakeBridge.uninstall())

  it('notices a plugin window that was destroyed without a close request it could hear, once', async () => {
    const bridge = new FakeBridge('home').install()
    const gone = vi.fn()
    await onWindowGone('mail', gone)
    bridge.deliver('veko://destroyed', { label: 'robot' }, null)
    expect(gone).not.toHaveBeenCalled()
    bridge.deliver('veko://destroyed', { label: 'mail' }, null)
    bridge.deliver('veko://destroyed', { label: 'mail' }, null)
    expect(gone).toHaveBeenCalledTimes(1)
    await vi.waitFor(() => expect(bridge.listeners).toHaveLength(0))
  })

  it('stops listening when cleaned up', async () => {
    const bridge = new FakeBridge('home').install()
    const gone = vi.fn()
    const stop = await onWindowGone('dynamic', gone)
    stop()
    bridge.deliver('veko://destroyed', { label: 'dynamic' }, null)
    expect(gone).not.toHaveBeenCalled()
  })

  it('says that an entry is open right after its title', async () => {
    const cases: [string, string, string][] = [
      ['zh-CN', '动态列表', '动态列表已打开'],
      ['en', 'Moments', 'Moments (open)'],
    ]
    for (const [locale, title, tooltip] of cases) {
      await setLocale(locale as 'zh-CN' | 'en')
      expect(i18n.global.t('home.leftBar.opened', { title })).toBe(tooltip)
    }
    await setLocale('zh-CN')
  })
})
