import { defineStore } from 'pinia'

// Recently used emojis, most recent first.
export const useHistoryStore = defineStore('history', {
  state: () => ({
    emoji: [] as string[],
  }),
})
