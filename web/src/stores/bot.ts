import { defineStore } from 'pinia'
import { assistantApi, type AssistantModel, type ChatRole, type Conversation } from '@/services/assistant/api'

/** Pinned first, then the most recently active. */
export function sortConversations(list: Conversation[]): Conversation[] {
  return [...list].sort((a, b) => Number(b.pinned) - Number(a.pinned) || b.updateTime - a.updateTime || Number(b.id) - Number(a.id))
}

// State of the assistant's window: its conversations, the chosen one, and the models and roles
// a conversation can take.
export const useBotStore = defineStore('bot', {
  state: () => ({
    currentConversationId: '',
    conversations: [] as Conversation[],
    loaded: false,
    models: [] as AssistantModel[],
    roles: [] as ChatRole[],
  }),
  getters: {
    current(state): Conversation | undefined {
      return state.conversations.find((c) => c.id === state.currentConversationId)
    },
  },
  actions: {
    async loadConversations() {
      const page = await assistantApi.conversations()
      this.conversations = sortConversations(page?.list ?? [])
      this.loaded = true
    },
    async refreshConversation(id: string) {
      const fresh = await assistantApi.conversation(id)
      const at = this.conversations.findIndex((c) => c.id === id)
      if (at >= 0) this.conversations[at] = fresh
      else this.conversations.push(fresh)
      this.conversations = sortConversations(this.conversations)
    },
    async create(body: { roleId?: string; modelId?: string; title?: string } = {}) {
      const id = await assistantApi.createConversation(body)
      await this.refreshConversation(id)
      this.currentConversationId = id
      return id
    },
    async update(id: string, changes: Partial<Conversation>) {
      await assistantApi.updateConversation({ id, ...changes })
      await this.refreshConversation(id)
    },
    async remove(id: string) {
      await assistantApi.deleteConversation(id)
      this.conversations = this.conversations.filter((c) => c.id !== id)
      if (this.currentConversationId === id) this.currentConversationId = ''
    },
    async loadChoices() {
      const [models, roles] = await Promise.all([assistantApi.chatModels(), assistantApi.roles()])
      this.models = models ?? []
      this.roles = roles?.list ?? []
    },
  },
})
