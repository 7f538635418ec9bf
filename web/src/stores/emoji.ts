import { defineStore } from 'pinia'

// The user's custom emojis.
export const useEmojiStore = defineStore('emoji', {
  state: () => ({
    emojiList: [] as Record<string, unknown>[],
  }),
})
