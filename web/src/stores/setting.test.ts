import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeBridge } from '@/bridge/testing/fakeBridge'
import { useSettingStore } from './setting'
import { settle, simulatedWorld } from './testing/windows'

let dark = false

beforeEach(() => {
  dark = false
  const documentElement = { dataset: {} as Record<string, string> }
  vi.stubGlobal('document', { documentElement })
  new FakeBridge('settings').install()
  ;(globalThis as unknown as { window: Record<string, unknown> }).window.matchMedia = () => ({ matches: dark })
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})

afterEach(() => {
  FakeBridge.uninstall()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

function store() {
  simulatedWorld().openWindow()
  return useSettingStore()
}

function bridge(): FakeBridge {
  return (globalThis as unknown as { window: { __VEKO_INTERNALS__: FakeBridge } }).window.__VEKO_INTERNALS__
}

describe('settings store', () => {
  it('has the documented defaults', () => {
    const s = store()
    expect(s.$state).toEqual({
      themes: { content: '', pattern: 'os', versatile: 'default' },
      escClose: true,
      showMode: 0,
      lockScreen: { enable: false, password: '' },
      tips: { type: 'hide', notTips: false },
      login: { autoLogin: false, autoStartup: false },
      chat: { sendKey: 'Enter', isDouble: true, translate: 'youdao' },
      shortcuts: { screenshot: 'Ctrl+Alt+H', openMainPanel: 'Ctrl+Alt+P', globalEnabled: false },
      page: { shadow: true, fonts: 'PingFang', blur: true, lang: 'AUTO' },
      update: { dismiss: '' },
      screenshot: { isConceal: false },
      notification: { messageSound: true, volume: 80 },
    })
  })

  it.each([
    [130, 100],
    [-5, 0],
    [49.6, 50],
    [49.4, 49],
    [Number.NaN, 80],
  ])('setNotificationVolume(%s) stores %s', (value, stored) => {
    const s = store()
    s.setNotificationVolume(value)
    expect(s.notification.volume).toBe(stored)
  })

  it('a saved state without notification gains its defaults when sound or volume is set', () => {
    const s = store()
    ;(s.$state as unknown as Record<string, unknown>).notification = undefined
    s.setMessageSoundEnabled(false)
    expect(s.notification).toEqual({ messageSound: false, volume: 80 })

    ;(s.$state as unknown as Record<string, unknown>).notification = undefined
    s.setNotificationVolume(30)
    expect(s.notification).toEqual({ messageSound: true, volume: 30 })
  })

  it.each([
    ['os', false, { pattern: 'os', content: 'light' }, null],
    ['os', true, { pattern: 'os', content: 'dark' }, null],
    ['dark', false, { pattern: 'dark', content: 'dark' }, 'dark'],
    ['purple', true, { pattern: 'light', content: 'light' }, 'light'],
  ])('initTheme(%s) with a dark system %s', async (theme, systemDark, expected, told) => {
    const s = store()
    dark = systemDark
    s.initTheme(theme)
    expect({ pattern: s.themes.pattern, content: s.themes.content }).toEqual(expected)
    expect(document.documentElement.dataset.theme).toBe(expected.content)
    await settle()
    expect(bridge().callsOf('plugin:app|set_app_theme').at(-1)?.args).toEqual({ theme: told })
  })

  it('follows the system only while the pattern is "os"', () => {
    const s = store()
    s.toggleTheme('os')
    dark = true
    s.syncOsTheme()
    expect(s.themes.content).toBe('dark')
    s.toggleTheme('light')
    dark = false
    s.syncOsTheme()
    dark = true
    s.syncOsTheme()
    expect(s.themes).toMatchObject({ pattern: 'light', content: 'light' })
  })

  it('normalizeThemeState repairs a pattern or content it does not know', () => {
    const s = store()
    s.themes.pattern = 'dark'
    s.themes.content = 'sepia' as never
    s.normalizeThemeState()
    expect(s.themes).toMatchObject({ pattern: 'dark', content: 'dark' })
  })

  it('login and shortcut setters change only their key', () => {
    const s = store()
    s.toggleLogin(true, true)
    s.closeAutoLogin()
    s.setScreenshotShortcut('Ctrl+Shift+A')
    s.setSendMessageShortcut('⌘+Enter')
    expect(s.login).toEqual({ autoLogin: false, autoStartup: true })
    expect(s.shortcuts).toEqual({ screenshot: 'Ctrl+Shift+A', openMainPanel: 'Ctrl+Alt+P', globalEnabled: false })
    expect(s.chat.sendKey).toBe('⌘+Enter')
  })

  it('a second window opened while the first changes the theme shows the new theme', async () => {
    const world = simulatedWorld()
    world.openWindow()
    const first = useSettingStore()
    first.toggleTheme('dark')
    world.storage.removeItem('setting')
    world.openWindow()
    const second = useSettingStore()
    await settle()
    expect(second.themes.content).toBe('dark')
  })
})
