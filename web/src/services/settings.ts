// Changes the settings views make that reach beyond the shared settings store.

import { invoke, isDesktopApp } from '@/bridge'
import { useSettingStore } from '@/stores/setting'
import { leftBarWindowHeight } from './home/leftBar'

/**
 * Shows or hides the names under the main window's menu icons: the left bar follows the shared
 * store, and the main window grows tall enough for the longer menu (it never shrinks here).
 */
export async function setMenuNames(showNames: boolean): Promise<void> {
  const mode = showNames ? 1 : 0
  useSettingStore().setShowMode(mode)
  if (!isDesktopApp()) return
  try {
    await invoke('set_height', { height: leftBarWindowHeight(mode) })
  } catch (error) {
    // No main window (or none that can grow): the left bar asks again when it mounts.
    console.warn('[settings] set_height 失败:', error)
  }
}

/** Whether the program starts with the system, as the desktop says; kept in `login.autoStartup`. */
export async function readAutoStartup(): Promise<boolean> {
  const setting = useSettingStore()
  if (!isDesktopApp()) return setting.login.autoStartup
  const enabled = (await invoke<boolean>('plugin:autostart|is_enabled')) === true
  setting.toggleLogin(setting.login.autoLogin, enabled)
  return enabled
}

/** Starts the program with the system, or stops doing so; the setting follows only on success. */
export async function setAutoStartup(enabled: boolean): Promise<void> {
  const setting = useSettingStore()
  if (isDesktopApp()) await invoke(enabled ? 'plugin:autostart|enable' : 'plugin:autostart|disable')
  setting.toggleLogin(setting.login.autoLogin, enabled)
}
