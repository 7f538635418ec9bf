import { defineStore } from 'pinia'

// Unread bookkeeping per signed-in uid, kept by the home window.
export const useSessionUnreadStore = defineStore('sessionUnread', {
  state: () => ({
    /** uid → roomId → unread count remembered for that conversation. */
    unreadByUser: {} as Record<string, Record<string, number>>,
    /** uid → roomId → time the room was last marked read. */
    readTimesByUser: {} as Record<string, Record<string, number>>,
  }),
})
