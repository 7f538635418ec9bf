import { defineStore } from 'pinia'
import { defaultPlugins, type MenuEntry, type PluginState } from './menuTop'

export const usePluginsStore = defineStore('plugins', {
  state: () => ({
    plugins: defaultPlugins(),
    viewMode: 'card' as 'card' | 'list',
  }),
  actions: {
    updatePlugin(url: string, changes: Partial<MenuEntry>) {
      const at = this.plugins.findIndex((p) => p.url === url)
      if (at >= 0) this.plugins[at] = { ...this.plugins[at]!, ...changes }
    },
    addPlugin(plugin: MenuEntry) {
      if (!this.plugins.some((p) => p.url === plugin.url)) this.plugins.push(plugin)
    },
    removePlugin(url: string) {
      this.plugins = this.plugins.filter((p) => p.url !== url)
    },
    setState(url: string, state: PluginState) {
      this.updatePlugin(url, { state })
    },
    setViewMode(mode: 'card' | 'list') {
      this.viewMode = mode
    },
  },
  share: true,
})
