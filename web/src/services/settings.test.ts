import { afterEach, describe, expect, it, vi } from 'vitest'
import { FakeBridge } from '@/bridge/testing/fakeBridge'
import { useSettingStore } from '@/stores/setting'
import { settle, simulatedWorld } from '@/stores/testing/windows'
import { setMenuNames } from './settings'

afterEach(() => {
  FakeBridge.uninstall()
  vi.restoreAllMocks()
})

describe('menu names', () => {
  it.each([
    [true, 1, 505],
    [false, 0, 423],
  ])('shown %s: every window gets showMode %i and the main window is asked for %i px', async (shown, mode, height) => {
    const bridge = new FakeBridge('settings').install()
    bridge.on('set_height', () => null)
    const world = simulatedWorld()
    const home = useSettingStore(world.openWindow())
    // The settings window opens last and is the active one.
    useSettingStore(world.openWindow())
    await settle()
    await setMenuNames(shown)
    await settle()
    expect(home.showMode).toBe(mode)
    expect(bridge.callsOf('set_height').map((c) => c.args)).toEqual([{ height }])
  })

  it('keeps the choice when the main window cannot grow', async () => {
    const bridge = new FakeBridge('settings').install()
    bridge.on('set_height', () => {
      throw '未找到 home 窗口'
    })
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    simulatedWorld().openWindow()
    await expect(setMenuNames(true)).resolves.toBeUndefined()
    expect(useSettingStore().showMode).toBe(1)
  })
})
