import { defineStore } from 'pinia'

// Moments (feed) of the signed-in user's circle.
export const useFeedStore = defineStore('feed', {
  state: () => ({
    feedList: [] as Record<string, unknown>[],
    unreadCount: 0,
  }),
  share: true,
})
