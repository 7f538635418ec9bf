import { defineStore } from 'pinia'

// Badges and user details cached by the home window.
export const useCachedStore = defineStore('cached', {
  state: () => ({
    badgeList: [] as Record<string, unknown>[],
    userCachedList: {} as Record<string, Record<string, unknown>>,
  }),
})
