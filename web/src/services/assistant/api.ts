// The assistant's server requests, typed as the devserver answers them.

import { imRequest } from '@/services/imRequest'
import { ImUrlEnum } from '@/services/imUrl'

export interface Page<T> {
  list: T[]
  total: number
}

export interface Conversation {
  id: string
  title: string
  pinned: boolean
  roleId: string | null
  roleName: string | null
  roleAvatar: string | null
  modelId: string | null
  modelName: string | null
  model: string | null
  systemMessage: string
  temperature: number
  maxTokens: number
  maxContexts: number
  createTime: number
  updateTime: number
  messageCount: number
}

export interface AssistantMessage {
  id: string
  conversationId: string
  type: 'user' | 'assistant'
  content: string
  reasoningContent: string
  createTime: number
}

export interface ChatRole {
  id: string
  name: string
  avatar: string
  category: string
  description: string
  systemMessage: string
  modelId: string | null
  sort: number
  publicStatus: boolean
  own: boolean
}

export interface AssistantModel {
  id: string
  name: string
  model: string
  platform: string
  type: number
  keyId: string | null
  sort: number
  status: number
  temperature: number
  maxTokens: number
  maxContexts: number
  own: boolean
  usageLimit: number
  remainingUsage: number
}

export interface ApiKey {
  id: string
  name: string
  platform: string
  /** Always masked: the server never answers a key in full. */
  apiKey: string
  url: string
  status: number
  createTime: number
}

export interface Platform {
  platform: string
  label: string
}

export const assistantApi = {
  conversations: (pageNo = 1, pageSize = 100) =>
    imRequest<Page<Conversation>>({ url: ImUrlEnum.CONVERSATION_PAGE, params: { pageNo, pageSize } }),
  conversation: (id: string) => imRequest<Conversation>({ url: ImUrlEnum.CONVERSATION_GET_MY, params: { id } }),
  createConversation: (body: { roleId?: string; modelId?: string; title?: string }) =>
    imRequest<string>({ url: ImUrlEnum.CONVERSATION_CREATE_MY, body }),
  updateConversation: (body: Partial<Conversation> & { id: string }) =>
    imRequest<boolean>({ url: ImUrlEnum.CONVERSATION_UPDATE_MY, body }),
  deleteConversation: (id: string) => imRequest<boolean>({ url: ImUrlEnum.CONVERSATION_DELETE_MY, params: { id } }),

  messages: (conversationId: string) =>
    imRequest<AssistantMessage[]>({ url: ImUrlEnum.MESSAGE_LIST_BY_CONVERSATION_ID, params: { conversationId } }),
  deleteMessage: (id: string) => imRequest<boolean>({ url: ImUrlEnum.MESSAGE_DELETE, params: { id } }),
  clearMessages: (conversationId: string) =>
    imRequest<boolean>({ url: ImUrlEnum.MESSAGE_DELETE_BY_CONVERSATION_ID, params: { conversationId } }),

  roles: (params: { pageNo?: number; pageSize?: number; category?: string; name?: string } = {}) =>
    imRequest<Page<ChatRole>>({ url: ImUrlEnum.CHAT_ROLE_PAGE, params: { pageNo: 1, pageSize: 100, ...params } }),
  roleCategories: () => imRequest<string[]>({ url: ImUrlEnum.CHAT_ROLE_CATEGORY_LIST }),
  saveRole: (role: Partial<ChatRole>) =>
    imRequest<string | boolean>({ url: role.id ? ImUrlEnum.CHAT_ROLE_UPDATE : ImUrlEnum.CHAT_ROLE_CREATE, body: role }),
  deleteRole: (id: string) => imRequest<boolean>({ url: ImUrlEnum.CHAT_ROLE_DELETE, params: { id } }),

  chatModels: () => imRequest<AssistantModel[]>({ url: ImUrlEnum.GET_ASSISTANT_MODEL_LIST }),
  models: (pageNo = 1, pageSize = 100) => imRequest<Page<AssistantModel>>({ url: ImUrlEnum.MODEL_PAGE, params: { pageNo, pageSize } }),
  remainingUsage: (id: string) => imRequest<number>({ url: ImUrlEnum.MODEL_REMAINING_USAGE, params: { id } }),
  saveModel: (model: Partial<AssistantModel>) =>
    imRequest<string | boolean>({ url: model.id ? ImUrlEnum.MODEL_UPDATE : ImUrlEnum.MODEL_CREATE, body: model }),
  deleteModel: (id: string) => imRequest<boolean>({ url: ImUrlEnum.MODEL_DELETE, params: { id } }),

  platforms: () => imRequest<Platform[]>({ url: ImUrlEnum.PLATFORM_LIST }),
  addPlatformModel: (platform: string, model: string) =>
    imRequest<string>({ url: ImUrlEnum.PLATFORM_ADD_MODEL, body: { platform, model } }),

  apiKeys: () => imRequest<Page<ApiKey>>({ url: ImUrlEnum.API_KEY_PAGE, params: { pageNo: 1, pageSize: 100 } }),
  saveApiKey: (key: Partial<ApiKey> & { name: string; platform: string }) =>
    imRequest<string | boolean>({ url: key.id ? ImUrlEnum.API_KEY_UPDATE : ImUrlEnum.API_KEY_CREATE, body: key }),
  deleteApiKey: (id: string) => imRequest<boolean>({ url: ImUrlEnum.API_KEY_DELETE, params: { id } }),
  apiKeyBalance: (id: string) => imRequest<{ balance: number; currency: string }>({ url: ImUrlEnum.API_KEY_BALANCE, params: { id } }),
}

/** A key as the views may show it: whatever it holds, never more than its ends. */
export function maskSecret(text: string): string {
  if (!text) return ''
  if (text.includes('*')) return text
  if (text.length < 12) return '********'
  return `${text.slice(0, 3)}********${text.slice(-4)}`
}
