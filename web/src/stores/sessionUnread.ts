import { defineStore } from 'pinia'
import type { RememberedUnread } from '@/services/chat/conversations'
import type { SessionItem } from '@/services/chat/types'

// Unread bookkeeping per signed-in uid, kept by the home window.
export const useSessionUnreadStore = defineStore('sessionUnread', {
  state: () => ({
    /** uid → roomId → unread count remembered for that conversation, with the activity it counted. */
    unreadByUser: {} as Record<string, Record<string, RememberedUnread>>,
    /** uid → roomId → time the room was last marked read. */
    readTimesByUser: {} as Record<string, Record<string, number>>,
  }),
  actions: {
    rememberedFor(uid: string): Record<string, RememberedUnread> {
      return this.unreadByUser[uid] ?? {}
    },
    readTimesFor(uid: string): Record<string, number> {
      return this.readTimesByUser[uid] ?? {}
    },
    remember(uid: string, sessions: readonly SessionItem[]) {
      const next: Record<string, RememberedUnread> = {}
      for (const s of sessions) next[s.roomId] = { count: s.unreadCount ?? 0, activeTime: s.activeTime ?? null }
      this.unreadByUser[uid] = next
    },
    setReadTime(uid: string, roomId: string, time: number) {
      ;(this.readTimesByUser[uid] ??= {})[roomId] = time
    },
  },
})
