// Opening a conversation from a contact, a search result or another window ("search_to_msg").
import type { Router } from 'vue-router'
import { loadListUntilKnown } from '@/services/home/homeEvents'
import { RoomTypeEnum } from '@/services/chat/types'
import { useChatStore } from '@/stores/chat'
import { useContactStore } from '@/stores/contacts'
import { useSocialStore } from '@/stores/social'

/** The room of a friend (its one-to-one room) or a group; '' when unknown. */
export function roomOf(uid: string, roomType: 1 | 2): string {
  if (roomType === RoomTypeEnum.GROUP) return uid
  const chat = useChatStore()
  const session = chat.sessionList.find((s) => s.type !== RoomTypeEnum.GROUP && String(s.detailId) === uid)
  if (session) return session.roomId
  return String(useContactStore().friend(uid)?.roomId ?? '')
}

/** Shows the conversation list with the room open; answers whether the room could be opened. */
export async function openConversation(router: Router, uid: string, roomType: 1 | 2): Promise<boolean> {
  const roomId = roomOf(uid, roomType)
  if (!roomId) return false
  const chat = useChatStore()
  if (!chat.session(roomId) && !(await loadListUntilKnown(roomId))) return false
  useSocialStore().select(null)
  await router.push('/message').catch(() => {})
  await chat.changeRoom(roomId).catch(() => {})
  return true
}
