import { defineStore } from 'pinia'
import { imRequest } from '@/services/imRequest'

// Badges and user details cached by the home window.
export const useCachedStore = defineStore('cached', {
  state: () => ({
    badgeList: [] as Record<string, unknown>[],
    userCachedList: {} as Record<string, Record<string, unknown>>,
  }),
  actions: {
    clearAll() {
      this.badgeList = []
      this.userCachedList = {}
    },
    async getBadgeList() {
      const list = await imRequest<Record<string, unknown>[] | null>({ url: 'getBadgeList' })
      this.badgeList = Array.isArray(list) ? list : []
    },
  },
})
