// What the root view of every window sets up, apart from rendering.

import { watch, type WatchStopHandle } from 'vue'
import { currentWindowLabel, invoke, listen, windowApi, type UnlistenFn } from '@/bridge'
import { i18n, resolveLocale, setLocale } from '@/i18n'
import { applyTheme, systemScheme, useSettingStore } from '@/stores/setting'
import { bus } from './bus'
import { messageBar } from './messageBar'
import { applyProxySettings, readProxySettings, rememberProgramAddresses } from './proxySettings'
import { startNetworkStatus } from './networkStatus'
import { listenWebsocketEvents } from './wsState'
import { followLockFile } from './shell/lockFile'

const FONT_FAMILIES: Record<string, string> = {
  PingFang: `'PingFang SC', 'WenQuanYi Micro Hei', 'Noto Sans CJK SC', system-ui, sans-serif`,
  AliFangYuan: `'Alimama FangYuanTi VF', 'WenQuanYi Micro Hei', 'Noto Sans CJK SC', system-ui, sans-serif`,
}

/** Re-applies the server addresses kept in "proxySettings", before the first view mounts. */
export async function applyStoredProxySettings(): Promise<void> {
  const settings = readProxySettings()
  if (!settings) return
  try {
    await rememberProgramAddresses(settings)
    await applyProxySettings(settings)
  } catch (error) {
    messageBar().error(i18n.global.t('network.failed', { error: String(error) }))
  }
}

/** The language of `page.lang` ("AUTO": the web view's). */
export async function applyLanguage(setting: string): Promise<void> {
  await setLocale(resolveLocale(setting || 'AUTO', typeof navigator === 'undefined' ? '' : navigator.language))
}

const versatileSheets = import.meta.glob('../styles/versatile/*.css')

async function applyVersatile(name: string, previous?: string): Promise<void> {
  const root = document.documentElement
  if (previous) root.classList.remove(previous)
  const variant = name === 'simple' ? 'simple' : 'default'
  root.classList.add(variant)
  await versatileSheets[`../styles/versatile/${variant}.css`]?.()
}

const BLOCKED_KEYS = new Set(['f', 'r', 'g', 'j'])

function blockBrowserDefaults(): () => void {
  const onDragStart = (event: DragEvent) => {
    const target = event.target as HTMLElement | null
    if (target && (target.tagName === 'IMG' || target.tagName === 'INPUT')) event.preventDefault()
  }
  const onContextMenu = (event: MouseEvent) => event.preventDefault()
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.ctrlKey && !event.altKey && BLOCKED_KEYS.has(event.key.toLowerCase())) event.preventDefault()
  }
  window.addEventListener('dragstart', onDragStart)
  window.addEventListener('contextmenu', onContextMenu)
  window.addEventListener('keydown', onKeyDown)
  return () => {
    window.removeEventListener('dragstart', onDragStart)
    window.removeEventListener('contextmenu', onContextMenu)
    window.removeEventListener('keydown', onKeyDown)
  }
}

/**
 * Theme, language, page settings and window rules of every window. Returns the clean-up.
 */
export function startRootView(): () => void {
  const setting = useSettingStore()
  const stops: WatchStopHandle[] = []
  const unlistens: Promise<UnlistenFn | void>[] = []
  const root = document.documentElement

  // Theme: normalise a saved one, else follow the system.
  if (setting.themes?.content) setting.normalizeThemeState()
  else setting.initTheme('os')
  applyTheme(setting.themes.content || 'light')

  const media = typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-color-scheme: dark)') : null
  const onSchemeChange = () => setting.syncOsTheme()
  let watchingSystem = false
  const followSystem = (on: boolean) => {
    if (!media || on === watchingSystem) return
    watchingSystem = on
    if (on) media.addEventListener('change', onSchemeChange)
    else media.removeEventListener('change', onSchemeChange)
  }
  followSystem(setting.themes.pattern === 'os')
  stops.push(
    watch(
      () => setting.themes.pattern,
      (pattern) => {
        followSystem(pattern === 'os')
        if (pattern !== 'os') setting.normalizeThemeState()
        else setting.syncOsTheme()
      },
    ),
    watch(
      () => setting.themes.content,
      (content) => {
        if (content !== 'light' && content !== 'dark') setting.normalizeThemeState()
        else applyTheme(content)
      },
    ),
    watch(() => setting.page.lang, (lang) => void applyLanguage(lang)),
    watch(
      () => setting.page.shadow,
      (shadow) => root.style.setProperty('--shadow-enabled', shadow === false ? '1' : '0'),
      { immediate: true },
    ),
    watch(() => setting.page.blur, (blur) => (root.dataset.blur = blur === false ? '0' : '1'), { immediate: true }),
    watch(
      () => setting.page.fonts,
      (fonts) => root.style.setProperty('--font-family', FONT_FAMILIES[fonts] ?? FONT_FAMILIES.PingFang!),
      { immediate: true },
    ),
    watch(
      () => setting.themes.versatile,
      (name, previous) => void applyVersatile(name, previous),
      { immediate: true },
    ),
  )
  // A theme changed while the system scheme was read elsewhere still lands here.
  if (setting.themes.pattern === 'os' && setting.themes.content !== systemScheme()) setting.syncOsTheme()

  const unblock = blockBrowserDefaults()
  startNetworkStatus()

  const label = currentWindowLabel()
  unlistens.push(
    listenWebsocketEvents().catch((error) => console.warn('[root] 监听 websocket-event 失败:', error)),
  )
  unlistens.push(
    listen('exit', () => void invoke('plugin:process|exit', { code: 0 })).catch((error) =>
      console.warn('[root] 监听 exit 失败:', error),
    ),
  )

  // An optional update shows the declared "checkupdate" window; a forced one opens "update" and
  // closes the window that checked.
  const onCheckUpdate = () => {
    void windowApi.show('checkupdate').catch((error) => console.warn('[root] 显示更新提示失败:', error))
  }
  const onDoUpdate = async (payload: { close: string } | undefined) => {
    const { openWindow } = await import('@/windows/useAppWindows')
    await openWindow('update', { closeLabel: payload?.close })
  }
  bus.on('checkUpdate', onCheckUpdate)
  bus.on('doUpdate', onDoUpdate)
  // The sign-in and main windows look for updates; loaded apart so the first paint waits for nothing.
  const stopUpdateChecks =
    label === 'login' || label === 'home'
      ? import('./update/check')
          .then(({ scheduleUpdateChecks }) => scheduleUpdateChecks(label))
          .catch((error) => {
            console.warn('[root] 安排更新检查失败:', error)
            return () => {}
          })
      : Promise.resolve(() => {})

  if (label === 'home') {
    unlistens.push(
      import('@/windows/closeRules')
        .then(({ installHomeCloseGuard }) => installHomeCloseGuard(label))
        .catch((error) => console.warn('[root] 监听主窗口关闭失败:', error)),
      import('./login')
        .then(({ installReloginListener }) => installReloginListener())
        .catch((error) => console.warn('[root] 监听 relogin 失败:', error)),
    )
  }

  const stopLockFile = followLockFile().catch(() => () => {})

  return () => {
    stops.forEach((stop) => stop())
    void stopLockFile.then((stop) => stop())
    followSystem(false)
    unblock()
    bus.off('checkUpdate', onCheckUpdate)
    bus.off('doUpdate', onDoUpdate)
    void stopUpdateChecks.then((stop) => stop())
    for (const pending of unlistens) void pending.then((unlisten) => unlisten?.())
  }
}
