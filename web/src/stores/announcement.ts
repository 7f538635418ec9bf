import { defineStore } from 'pinia'

// Group announcements by room id.
export const useAnnouncementStore = defineStore('announcement', {
  state: () => ({
    byRoom: {} as Record<string, Record<string, unknown>[]>,
  }),
})
