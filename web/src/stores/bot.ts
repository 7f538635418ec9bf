import { defineStore } from 'pinia'

// State of the assistant's window.
export const useBotStore = defineStore('bot', {
  state: () => ({
    currentConversationId: '',
  }),
})
