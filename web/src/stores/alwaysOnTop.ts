import { defineStore } from 'pinia'

// Always-on-top flags of the windows with a pin button, by label.
export const useAlwaysOnTopStore = defineStore('alwaysOnTop', {
  state: () => ({
    windowTopMap: {} as Record<string, boolean>,
  }),
  actions: {
    setWindowTop(label: string, top: boolean) {
      this.windowTopMap[label] = top
    },
    getWindowTop(label: string): boolean {
      return this.windowTopMap[label] ?? false
    },
  },
})
