// The plugin management view's actions on the plugins store.
import { PluginState, type MenuEntry } from '@/stores/menuTop'

export const PIN_DELAY_MS = 300
export const INSTALL_STEP_MS = 500
export const INSTALL_STEP = 50
export const UNINSTALL_MS = 2000

export interface PluginsLike {
  plugins: MenuEntry[]
  updatePlugin(url: string, changes: Partial<MenuEntry>): void
  removePlugin(url: string): void
}

/** Pins or unpins a plugin 300 ms after the click, then asks the left bar to lay itself out again. */
export function setPinned(store: PluginsLike, url: string, pinned: boolean, relayout: () => void): void {
  setTimeout(() => {
    store.updatePlugin(url, { isAdd: pinned, ...(pinned ? {} : { miniShow: false }) })
    relayout()
  }, PIN_DELAY_MS)
}

/** Counts the download up by 50 every 500 ms; at 100 the plugin is installed and shown. */
export function install(store: PluginsLike, url: string): Promise<void> {
  store.updatePlugin(url, { state: PluginState.DOWNLOADING, progress: 0 })
  return new Promise((resolve) => {
    const timer = setInterval(() => {
      const plugin = store.plugins.find((p) => p.url === url)
      const progress = Math.min(100, (plugin?.progress ?? 0) + INSTALL_STEP)
      store.updatePlugin(url, { progress })
      if (progress >= 100) {
        clearInterval(timer)
        store.updatePlugin(url, { state: PluginState.INSTALLED, isAdd: true })
        resolve()
      }
    }, INSTALL_STEP_MS)
  })
}

/** Shows "卸载中" for two seconds, then removes the plugin. Built-in plugins stay. */
export function uninstall(store: PluginsLike, url: string): Promise<boolean> {
  const plugin = store.plugins.find((p) => p.url === url)
  if (!plugin || plugin.state === PluginState.BUILTIN) return Promise.resolve(false)
  store.updatePlugin(url, { state: PluginState.UNINSTALLING })
  return new Promise((resolve) =>
    setTimeout(() => {
      store.removePlugin(url)
      resolve(true)
    }, UNINSTALL_MS),
  )
}
