import { defineStore } from 'pinia'
import { invoke, isDesktopApp } from '@/bridge'

export type ThemeContent = 'light' | 'dark'
export type ThemePattern = ThemeContent | 'os'
export type LanguageSetting = 'AUTO' | 'zh-CN' | 'en'

export const SEND_KEY_ENTER = 'Enter'
export const SEND_KEY_META_ENTER = '⌘+Enter'
export const DEFAULT_VOLUME = 80

export function settingDefaults() {
  return {
    themes: { content: '' as ThemeContent | '', pattern: 'os' as ThemePattern, versatile: 'default' as 'default' | 'simple' },
    escClose: true,
    showMode: 0 as 0 | 1,
    lockScreen: { enable: false, password: '' },
    tips: { type: 'hide' as 'hide' | 'close', notTips: false },
    login: { autoLogin: false, autoStartup: false },
    chat: { sendKey: SEND_KEY_ENTER as string, isDouble: true, translate: 'youdao' as 'youdao' | 'tencent' },
    shortcuts: { screenshot: 'Ctrl+Alt+H', openMainPanel: 'Ctrl+Alt+P', globalEnabled: false },
    page: { shadow: true, fonts: 'PingFang' as 'PingFang' | 'AliFangYuan', blur: true, lang: 'AUTO' as LanguageSetting },
    update: { dismiss: '' },
    screenshot: { isConceal: false },
    notification: { messageSound: true, volume: DEFAULT_VOLUME },
  }
}

export type SettingState = ReturnType<typeof settingDefaults>

/** The colour scheme the system prefers right now. */
export function systemScheme(): ThemeContent {
  if (typeof window === 'undefined' || typeof window.matchMedia !== 'function') return 'light'
  return window.matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light'
}

function normalize(theme: unknown): ThemeContent {
  return theme === 'dark' ? 'dark' : 'light'
}

/** Sets `data-theme` on the document's root element. */
export function applyTheme(content: ThemeContent): void {
  if (typeof document !== 'undefined') document.documentElement.dataset.theme = content
}

function tellFramework(pattern: ThemePattern): void {
  if (!isDesktopApp()) return
  // null: follow the system.
  const theme = pattern === 'os' ? null : pattern
  invoke('plugin:app|set_app_theme', { theme }).catch((error) => console.warn('[setting] 设置应用主题失败:', error))
}

// A saved state from an older version may lack a whole group; setters create it with its defaults.
function group<K extends keyof SettingState>(state: SettingState, key: K): SettingState[K] {
  if (!state[key] || typeof state[key] !== 'object') state[key] = settingDefaults()[key]
  return state[key]
}

export const useSettingStore = defineStore('setting', {
  state: settingDefaults,
  actions: {
    initTheme(theme: string) {
      const themes = group(this, 'themes')
      if (theme === 'os') {
        themes.pattern = 'os'
        themes.content = systemScheme()
      } else {
        themes.pattern = normalize(theme)
        themes.content = themes.pattern
      }
      applyTheme(themes.content)
      tellFramework(themes.pattern)
    },
    toggleTheme(theme: string) {
      const themes = group(this, 'themes')
      const pattern: ThemePattern = theme === 'os' ? 'os' : normalize(theme)
      tellFramework(pattern)
      themes.pattern = pattern
      themes.content = pattern === 'os' ? systemScheme() : pattern
      applyTheme(themes.content)
    },
    syncOsTheme() {
      const themes = group(this, 'themes')
      if (themes.pattern !== 'os') return
      const scheme = systemScheme()
      if (themes.content !== scheme) themes.content = scheme
      applyTheme(themes.content)
    },
    normalizeThemeState() {
      const themes = group(this, 'themes')
      if (themes.pattern === 'os') {
        this.syncOsTheme()
        return
      }
      const theme = normalize(themes.pattern || themes.content)
      themes.pattern = theme
      themes.content = theme
      applyTheme(theme)
    },
    toggleLogin(autoLogin: boolean, autoStartup: boolean) {
      const login = group(this, 'login')
      login.autoLogin = autoLogin
      login.autoStartup = autoStartup
    },
    setAutoLogin(flag: boolean) {
      group(this, 'login').autoLogin = flag
    },
    closeAutoLogin() {
      group(this, 'login').autoLogin = false
    },
    setShowMode(mode: 0 | 1) {
      this.showMode = mode
    },
    setScreenshotShortcut(accelerator: string) {
      group(this, 'shortcuts').screenshot = accelerator
    },
    setOpenMainPanelShortcut(accelerator: string) {
      group(this, 'shortcuts').openMainPanel = accelerator
    },
    setSendMessageShortcut(key: string) {
      group(this, 'chat').sendKey = key
    },
    setGlobalShortcutEnabled(flag: boolean) {
      group(this, 'shortcuts').globalEnabled = flag
    },
    setScreenshotConceal(flag: boolean) {
      group(this, 'screenshot').isConceal = flag
    },
    setMessageSoundEnabled(flag: boolean) {
      const notification = group(this, 'notification')
      if (typeof notification.volume !== 'number' || Number.isNaN(notification.volume)) notification.volume = DEFAULT_VOLUME
      notification.messageSound = flag
    },
    setNotificationVolume(value: number) {
      const notification = group(this, 'notification')
      const rounded = Math.round(Number(value))
      notification.volume = Number.isFinite(rounded) ? Math.min(100, Math.max(0, rounded)) : DEFAULT_VOLUME
    },
  },
  share: true,
})
