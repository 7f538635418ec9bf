import { defineStore } from 'pinia'
import { ImUrlEnum } from '@/services/imUrl'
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
      const list = await imRequest<Record<string, unknown>[] | null>({ url: ImUrlEnum.GET_BADGE_LIST })
      this.badgeList = Array.isArray(list) ? list : []
    },
  },
})
