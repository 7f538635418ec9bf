import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { FakeBridge } from '@/bridge/testing/fakeBridge'
import { bus } from '@/services/bus'
import { isNarrowWidth, shrinkHome } from './shrink'

describe('narrow main window', () => {
  let bridge: FakeBridge
  beforeEach(() => {
    setActivePinia(createPinia())
    bridge = new FakeBridge('home').install()
    bridge.on('plugin:window|primary_monitor', () => ({ size: { width: 1920, height: 1080 }, scaleFactor: 1 }))
    bridge.on('plugin:window|set_size', () => null)
  })
  afterEach(() => FakeBridge.uninstall())

  it('narrows to 310 x 720 and restores 960 x 720, telling the columns each time', async () => {
    const heard = vi.fn()
    bus.on('windowShrink', heard)
    await shrinkHome(true)
    await shrinkHome(false)
    bus.off('windowShrink', heard)
    expect(bridge.callsOf('plugin:window|set_size').map((c) => c.args)).toEqual([
      { label: 'home', value: { width: 310, height: 720 } },
      { label: 'home', value: { width: 960, height: 720 } },
    ])
    expect(heard.mock.calls).toEqual([[true], [false]])
  })

  it('has no room for the chat column below 660 px, down to the 330 px minimum', () => {
    expect([330, 480, 659].map(isNarrowWidth)).toEqual([true, true, true])
    expect([660, 960].map(isNarrowWidth)).toEqual([false, false])
  })
})
