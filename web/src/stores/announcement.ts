import { defineStore } from 'pinia'
import { socialApi, type Announcement } from '@/services/social/api'

// Group announcements by room id: the newest (pinned first) that the chat shows.
export const useAnnouncementStore = defineStore('announcement', {
  state: () => ({
    byRoom: {} as Record<string, Announcement[]>,
  }),
  actions: {
    async load(roomId: string) {
      if (!roomId) return
      const page = await socialApi.announcements(roomId, 1, 10).catch(() => null)
      if (page) this.byRoom[roomId] = Array.isArray(page.records) ? page.records : []
    },
    clear(roomId: string) {
      delete this.byRoom[roomId]
    },
    top(roomId: string): Announcement | undefined {
      return this.byRoom[roomId]?.[0]
    },
  },
})
