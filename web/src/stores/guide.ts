import { defineStore } from 'pinia'

export const useGuideStore = defineStore('guide', {
  state: () => ({
    /** The login window's first-run tour. */
    isGuideCompleted: false,
  }),
  actions: {
    markGuideCompleted() {
      this.isGuideCompleted = true
    },
    resetGuide() {
      this.isGuideCompleted = false
    },
  },
  share: true,
})
