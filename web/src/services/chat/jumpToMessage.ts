// Showing one message of a room in the main window: from the chat history ("search_to_msg" with
// the message) or from other windows that name a conversation.

import { ref } from 'vue'
import { isDesktopApp, listen, windowApi } from '@/bridge'
import { useChatStore } from '@/stores/chat'
import { useGlobalStore } from '@/stores/global'
import { openConversationWithFriend, openRoom } from './conversationActions'
import { RoomTypeEnum } from './types'

/** Older pages read at most while looking for the message. */
const MAX_PAGES = 500

/** The message the chat column should bring into view and flash; `at` tells repeats apart. */
export const jumpTarget = ref<{ roomId: string; msgId: string; at: number } | null>(null)

/** Loads older pages of the open room until the message is there; answers whether it is. */
export async function loadUntil(roomId: string, msgId: string): Promise<boolean> {
  const chat = useChatStore()
  for (let page = 0; page < MAX_PAGES; page++) {
    if (chat.messageMap[roomId]?.[msgId]) return true
    const paging = chat.messageOptions[roomId]
    if (!paging || paging.isLast || useGlobalStore().currentSessionRoomId !== roomId) return false
    if (paging.isLoading) {
      await new Promise((resolve) => setTimeout(resolve, 50))
      continue
    }
    try {
      await chat.loadMore()
    } catch {
      return false
    }
  }
  return !!chat.messageMap[roomId]?.[msgId]
}

export async function jumpToMessage(roomId: string, msgId: string): Promise<boolean> {
  const chat = useChatStore()
  if (useGlobalStore().currentSessionRoomId !== roomId || !chat.messageOptions[roomId]) await openRoom(roomId)
  const found = await loadUntil(roomId, msgId)
  if (found) jumpTarget.value = { roomId, msgId, at: Date.now() }
  return found
}

export interface SearchToMsg {
  uid?: string
  roomType?: number
  /** Set by the chat history: the room and the message to show. */
  roomId?: string
  msgId?: string
}

/** The main window's handler of "search_to_msg". */
export async function onSearchToMsg(payload: SearchToMsg): Promise<void> {
  if (isDesktopApp()) {
    await windowApi.show().catch(() => {})
    await windowApi.unminimize().catch(() => {})
    await windowApi.setFocus().catch(() => {})
  }
  const chat = useChatStore()
  let roomId = payload.roomId && chat.session(String(payload.roomId)) ? String(payload.roomId) : ''
  if (!roomId && payload.uid) roomId = await openConversationWithFriend(String(payload.uid), Number(payload.roomType ?? RoomTypeEnum.SINGLE))
  else if (roomId && useGlobalStore().currentSessionRoomId !== roomId) await openRoom(roomId)
  if (roomId && payload.msgId) await jumpToMessage(roomId, String(payload.msgId))
}

/** Installs the handler in the main window; answers its removal. */
export async function installSearchToMsg(): Promise<() => void> {
  if (!isDesktopApp()) return () => {}
  const stop = await listen<SearchToMsg>('search_to_msg', (event) => void onSearchToMsg(event.payload ?? {}), { target: 'home' })
  return () => void stop()
}
