// Global shortcuts: how the settings capture one, and the main window's registrations.
import { Channel, emitTo, invoke, isDesktopApp, windowApi } from '@/bridge'

export type ShortcutKey = 'screenshot' | 'openMainPanel'

export const SHORTCUT_DEFAULTS: Record<ShortcutKey, string> = {
  screenshot: 'Ctrl+Alt+H',
  openMainPanel: 'Ctrl+Alt+P',
}
export const UPDATE_EVENTS: Record<ShortcutKey, string> = {
  screenshot: 'shortcut-updated',
  openMainPanel: 'open-main-panel-shortcut-updated',
}
export const REGISTRATION_EVENTS: Record<ShortcutKey, string> = {
  screenshot: 'shortcut-registration-updated',
  openMainPanel: 'open-main-panel-shortcut-registration-updated',
}
export const ENABLED_EVENT = 'global-shortcut-enabled-changed'
export const MAIN_PANEL_DEBOUNCE_MS = 500
const FOCUS_DELAY_MS = 50

const MODIFIER_KEYS = new Set(['Control', 'Alt', 'Shift', 'Meta', 'AltGraph', 'OS', 'Super', 'Hyper', 'CapsLock'])

export interface KeyPress {
  key: string
  ctrlKey: boolean
  altKey: boolean
  shiftKey: boolean
}

/** Ctrl, Alt and Shift in that order, then the key in upper case; null for fewer than two parts. */
export function captureAccelerator(press: KeyPress): string | null {
  const parts: string[] = []
  if (press.ctrlKey) parts.push('Ctrl')
  if (press.altKey) parts.push('Alt')
  if (press.shiftKey) parts.push('Shift')
  if (press.key && !MODIFIER_KEYS.has(press.key)) parts.push(press.key === ' ' ? 'SPACE' : press.key.toUpperCase())
  return parts.length >= 2 ? parts.join('+') : null
}

/** "Ctrl+Alt+H" as the settings show it: "ctrl + alt + h". */
export function displayAccelerator(accelerator: string): string {
  return accelerator
    .split('+')
    .map((p) => p.trim().toLowerCase())
    .join(' + ')
}

export interface ShortcutBackend {
  register(accelerator: string, onPress: () => void): Promise<void>
  unregister(accelerator: string): Promise<void>
  isRegistered(accelerator: string): Promise<boolean>
}

export const nativeShortcuts: ShortcutBackend = {
  async register(accelerator, onPress) {
    const handler = new Channel<{ state?: string }>((event) => {
      if (!event?.state || event.state === 'Pressed') onPress()
    })
    await invoke('plugin:global-shortcut|register', { shortcuts: [accelerator], handler })
  },
  async unregister(accelerator) {
    await invoke('plugin:global-shortcut|unregister', { shortcuts: [accelerator] })
  },
  async isRegistered(accelerator) {
    return (await invoke<boolean>('plugin:global-shortcut|is_registered', { shortcut: accelerator })) === true
  },
}

/** The main window's shortcuts: what is registered for which key, and changing it. */
export class ShortcutRegistry {
  readonly recorded = new Map<ShortcutKey, string>()

  constructor(
    private readonly backend: ShortcutBackend,
    private readonly actions: Record<ShortcutKey, () => void>,
  ) {}

  /** Registers `accelerator` for `key`; false when the system refused it. */
  async register(key: ShortcutKey, accelerator: string): Promise<boolean> {
    const old = this.recorded.get(key)
    if (old) {
      await this.backend.unregister(old).catch((error) => console.warn('[shortcut] 注销旧快捷键失败:', error))
      this.recorded.delete(key)
    } else {
      // Another owner (an earlier page of this window) may have left it registered.
      await this.backend.unregister(accelerator).catch((error) => console.warn('[shortcut] 预先注销快捷键失败:', error))
    }
    try {
      await this.backend.register(accelerator, this.actions[key])
      this.recorded.set(key, accelerator)
      return true
    } catch (error) {
      console.error(`[shortcut] 注册快捷键 ${accelerator} 失败:`, error)
      return false
    }
  }

  /** A new accelerator from the settings: the old one comes back when the new one is refused. */
  async change(key: ShortcutKey, next: string): Promise<boolean> {
    const old = this.recorded.get(key)
    if (old) await this.backend.unregister(old).catch(() => {})
    this.recorded.delete(key)
    await this.backend.unregister(next).catch(() => {})
    try {
      await this.backend.register(next, this.actions[key])
      this.recorded.set(key, next)
      return true
    } catch (error) {
      console.error(`[shortcut] 注册快捷键 ${next} 失败:`, error)
      if (old) {
        await this.backend
          .register(old, this.actions[key])
          .then(() => this.recorded.set(key, old))
          .catch((again) => console.error('[shortcut] 恢复旧快捷键失败:', again))
      }
      return false
    }
  }

  async unregisterAll(): Promise<void> {
    const all = [...this.recorded.values()]
    this.recorded.clear()
    for (const accelerator of all) await this.backend.unregister(accelerator).catch(() => {})
  }
}

/** Show or hide the main window; presses within 500 ms of the last accepted one are ignored. */
export function mainPanelToggle(now: () => number = Date.now) {
  let last = -Infinity
  let focusTimer: ReturnType<typeof setTimeout> | null = null
  return async () => {
    const at = now()
    if (at - last < MAIN_PANEL_DEBOUNCE_MS) return
    last = at
    if (!isDesktopApp()) return
    try {
      if (!(await windowApi.exists('home'))) {
        console.warn('Home window not found')
        return
      }
      const visible = await windowApi.isVisible('home')
      const minimised = await windowApi.isMinimized('home')
      if (visible && !minimised) {
        await windowApi.hide('home')
        return
      }
      if (minimised) await windowApi.unminimize('home')
      await windowApi.show('home')
      if (focusTimer) clearTimeout(focusTimer)
      focusTimer = setTimeout(() => {
        focusTimer = null
        void windowApi.setFocus('home').catch(() => {})
      }, FOCUS_DELAY_MS)
    } catch (error) {
      console.error('[shortcut] 切换主窗口失败:', error)
    }
  }
}

/** The screenshot shortcut needs a "capture" window, which this program never opens. */
export async function screenshotAction(): Promise<void> {
  if (!isDesktopApp()) return
  const labels = await windowApi.labels().catch(() => [] as string[])
  if (!labels.includes('home') || !labels.includes('capture')) return
  await windowApi.show('capture').catch(() => {})
}

export async function tellSettings(key: ShortcutKey, shortcut: string, registered: boolean): Promise<void> {
  if (!isDesktopApp()) return
  await emitTo('settings', REGISTRATION_EVENTS[key], { shortcut, registered }).catch(() => {})
}

export interface ShortcutSettings {
  screenshot?: string
  openMainPanel?: string
  globalEnabled?: boolean
}

type Listen = (event: string, handler: (payload: unknown) => void) => Promise<() => void>

/**
 * The main window's part: registers both shortcuts when global shortcuts are on, follows the
 * settings' events, and releases everything when it ends. Answers the clean-up.
 */
export function startHomeShortcuts(
  settings: () => ShortcutSettings,
  listen: Listen,
  registry = new ShortcutRegistry(nativeShortcuts, { screenshot: () => void screenshotAction(), openMainPanel: mainPanelToggle() }),
): () => void {
  const keys: ShortcutKey[] = ['screenshot', 'openMainPanel']
  const accelerator = (key: ShortcutKey) => settings()[key] || SHORTCUT_DEFAULTS[key]
  const stops: Array<() => void> = []
  let ended = false

  const registerBoth = async () => {
    for (const key of keys) await tellSettings(key, accelerator(key), await registry.register(key, accelerator(key)))
  }

  void (async () => {
    if (settings().globalEnabled) await registerBoth()
    const add = async (event: string, handler: (payload: unknown) => void) => {
      const stop = await listen(event, handler)
      if (ended) stop()
      else stops.push(stop)
    }
    await add(ENABLED_EVENT, (payload) => {
      const enabled = (payload as { enabled?: unknown } | null)?.enabled
      if (typeof enabled !== 'boolean') {
        console.warn('[shortcut] 忽略无效的全局快捷键开关事件:', payload)
        return
      }
      void (async () => {
        if (enabled) await registerBoth()
        else {
          await registry.unregisterAll()
          for (const key of keys) await tellSettings(key, accelerator(key), false)
        }
      })()
    })
    for (const key of keys) {
      await add(UPDATE_EVENTS[key], (payload) => {
        const next = String((payload as { shortcut?: unknown } | null)?.shortcut ?? '')
        if (!settings().globalEnabled) {
          console.info('[shortcut] 全局快捷键已关闭，忽略快捷键更新')
          return
        }
        if (!next) return
        void registry.change(key, next).then((ok) => tellSettings(key, next, ok))
      })
    }
  })()

  return () => {
    ended = true
    for (const stop of stops.splice(0)) stop()
    void registry.unregisterAll()
  }
}
