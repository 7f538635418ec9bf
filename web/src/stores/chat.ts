import { defineStore } from 'pinia'

// Conversations and messages of the window "home". The message and conversation logic (sending,
// receiving, paging, reconciling) is added with the home window.
export const useChatStore = defineStore('chat', {
  state: () => ({
    /** Conversation records as list_contacts_command answers them, newest activeTime first. */
    sessionList: [] as Record<string, unknown>[],
    /** roomId → message id → message record. */
    messageMap: {} as Record<string, Record<string, Record<string, unknown>>>,
    /** roomId → paging state. */
    messageOptions: {} as Record<string, { isLast: boolean; isLoading: boolean; cursor: string }>,
    /** roomId → message id → ids of the messages that quote it. */
    replyMapping: {} as Record<string, Record<string, string[]>>,
    syncLoading: false,
  }),
  share: true,
})
