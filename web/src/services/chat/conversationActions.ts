// What the conversation menu does (pin, notification mode, shield, removal, deleting the
// history), and opening the conversation with a contact or a group from anywhere in the window.

import { ErrorType, invokeWithErrorHandler, NativeCommand } from '@/bridge'
import { i18n } from '@/i18n'
import { imRequest } from '@/services/imRequest'
import { ImUrlEnum, type ImUrl } from '@/services/imUrl'
import { messageBar } from '@/services/messageBar'
import { useChatStore } from '@/stores/chat'
import { useGlobalStore } from '@/stores/global'
import { useGroupStore } from '@/stores/group'
import { RoomTypeEnum, type SessionItem } from './types'

const t = (key: string, values?: Record<string, unknown>) => i18n.global.t(key, values ?? {})

/** Notification modes of a room: alert, receive silently, block. */
export const NotificationMode = { ALLOW: 0, SILENT: 1, BLOCK: 2 } as const
export type NotificationMode = (typeof NotificationMode)[keyof typeof NotificationMode]

async function request(url: ImUrl, body: Record<string, unknown>): Promise<boolean> {
  try {
    await imRequest({ url, body })
    return true
  } catch {
    return false
  }
}

/** Opens a room in the main window's chat column (its members too, for a group). */
export async function openRoom(roomId: string): Promise<void> {
  const chat = useChatStore()
  const switching = chat.changeRoom(roomId)
  if (chat.isGroup(roomId)) void useGroupStore().getGroupUserList(roomId, true)
  await switching.catch(() => {})
}

export async function setPinned(roomId: string, top: boolean): Promise<boolean> {
  if (!(await request(ImUrlEnum.SET_SESSION_TOP, { roomId, top }))) return false
  useChatStore().patchSession(roomId, { top })
  return true
}

/** The room's notification mode; the shown conversation follows the server's answer. */
export async function setNotificationMode(roomId: string, mode: NotificationMode): Promise<boolean> {
  if (!(await request(ImUrlEnum.NOTIFICATION, { roomId, type: mode }))) return false
  useChatStore().patchSession(roomId, { muteNotification: mode })
  return true
}

export async function setShielded(roomId: string, shield: boolean): Promise<boolean> {
  if (!(await request(ImUrlEnum.SHIELD, { roomId, state: shield }))) return false
  useChatStore().patchSession(roomId, { shield })
  return true
}

/**
 * Takes the conversation off the list (it comes back with its next message). When it was open,
 * the conversation now at its place (or the last one) opens.
 */
export async function removeConversation(roomId: string): Promise<void> {
  const chat = useChatStore()
  const global = useGlobalStore()
  const wasCurrent = global.currentSessionRoomId === roomId
  const index = chat.removeSession(roomId)
  try {
    await invokeWithErrorHandler('hide_contact_command', { data: { roomId, hide: true } })
  } catch (error) {
    console.error('[session] 隐藏会话失败:', error)
  }
  if (!wasCurrent) return
  const next = chat.sessionList[Math.min(Math.max(index, 0), chat.sessionList.length - 1)]
  if (next) await openRoom(next.roomId)
  else global.updateCurrentSessionRoomId('')
}

/** Deletes the room's history from this computer; the server keeps it. */
export async function deleteRoomHistory(roomId: string): Promise<boolean> {
  try {
    await invokeWithErrorHandler(NativeCommand.DELETE_ROOM_MESSAGES, { roomId }, { errorType: ErrorType.Client })
  } catch {
    return false
  }
  const chat = useChatStore()
  chat.clearRoom(roomId)
  const session = chat.session(roomId)
  if (session) session.text = ''
  messageBar().success(t('sessionMenu.historyDeleted'))
  return true
}

/**
 * Opens the conversation with a friend (`roomType` 2, the uid) or of a group (`roomType` 1, the
 * room id): the server names the room, the conversation is shown again when it was removed from
 * the list, and it becomes the open one. Answers the room id, or '' when it could not be opened.
 */
export async function openConversationWithFriend(id: string, roomType: number = RoomTypeEnum.SINGLE): Promise<string> {
  let detail: SessionItem | null = null
  try {
    detail = await imRequest<SessionItem | null>({ url: ImUrlEnum.SESSION_DETAIL_WITH_FRIENDS, params: { id, roomType } })
  } catch {
    return ''
  }
  const roomId = detail?.roomId ? String(detail.roomId) : ''
  if (!roomId) return ''
  try {
    await invokeWithErrorHandler('hide_contact_command', { data: { roomId, hide: false } }, { customErrorMessage: t('sessionMenu.showFailed') })
  } catch (error) {
    console.error('[session] 显示会话失败:', error)
  }
  const chat = useChatStore()
  if (!chat.session(roomId)) {
    chat.sessionList.unshift({ ...detail!, roomId, hide: false, activeTime: Date.now() })
    await chat.getSessionList()
    if (!chat.session(roomId)) chat.sessionList.unshift({ ...detail!, roomId, hide: false, activeTime: Date.now() })
  }
  await openRoom(roomId)
  return roomId
}
