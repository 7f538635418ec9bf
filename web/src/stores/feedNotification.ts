import { defineStore } from 'pinia'

// Likes and comments on the user's moments.
export const useFeedNotificationStore = defineStore('feedNotification', {
  state: () => ({
    notifications: [] as Record<string, unknown>[],
    unreadCount: 0,
  }),
  // The home window hears the pushes; the feed window shows them.
  share: true,
})
