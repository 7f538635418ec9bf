import { afterEach, describe, expect, it, vi } from 'vitest'
import { FakeBridge } from '@/bridge/testing/fakeBridge'
import { useSettingStore } from '@/stores/setting'
import { settle, simulatedWorld } from '@/stores/testing/windows'
import { readAutoStartup, setAutoStartup, setMenuNames } from './settings'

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

describe('start with the system', () => {
  it('reads the desktop state into the setting when the section opens', async () => {
    const bridge = new FakeBridge('settings').install()
    bridge.on('plugin:autostart|is_enabled', () => true)
    simulatedWorld().openWindow()
    expect(await readAutoStartup()).toBe(true)
    expect(useSettingStore().login).toEqual({ autoLogin: false, autoStartup: true })
  })

  it.each([
    [true, 'plugin:autostart|enable'],
    [false, 'plugin:autostart|disable'],
  ])('switched to %s calls %s and keeps the choice', async (enabled, cmd) => {
    const bridge = new FakeBridge('settings').install()
    bridge.on(cmd, () => null)
    simulatedWorld().openWindow()
    useSettingStore().toggleLogin(true, !enabled)
    await setAutoStartup(enabled)
    expect(bridge.calls.map((c) => c.cmd)).toEqual([cmd])
    expect(useSettingStore().login).toEqual({ autoLogin: true, autoStartup: enabled })
  })

  it('a refused change leaves the setting as it was', async () => {
    const bridge = new FakeBridge('settings').install()
    bridge.on('plugin:autostart|enable', () => {
      throw 'failed to write the autostart entry'
    })
    simulatedWorld().openWindow()
    await expect(setAutoStartup(true)).rejects.toBe('failed to write the autostart entry')
    expect(useSettingStore().login.autoStartup).toBe(false)
  })
})
