import { defineStore } from 'pinia'

// The server's configuration ("initConfig").
export const useConfigStore = defineStore('config', {
  state: () => ({
    config: null as Record<string, unknown> | null,
  }),
  actions: {
    setConfig(config: Record<string, unknown> | null) {
      this.config = config
    },
  },
})
