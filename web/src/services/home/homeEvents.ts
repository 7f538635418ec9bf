// What the main window does with each real-time event raised on its bus.
import { ImUrlEnum } from '@/services/imUrl'
import { api } from '@/services/api'
import { imRequest } from '@/services/imRequest'
import { sessionPreview, type PreviewTranslate } from '@/services/chat/preview'
import { RoomTypeEnum, type MessageRecord } from '@/services/chat/types'
import { WsMsgTypeEnum } from '@/services/realtime/wsEvents'
import { useChatStore } from '@/stores/chat'
import { useAnnouncementStore } from '@/stores/announcement'
import { useContactStore } from '@/stores/contacts'
import { useFeedStore } from '@/stores/feed'
import { useFeedNotificationStore } from '@/stores/feedNotification'
import { useGlobalStore } from '@/stores/global'
import { useGroupStore } from '@/stores/group'
import { useUserStore } from '@/stores/user'
import { useSettingStore } from '@/stores/setting'
import { shouldPlayAlert } from '@/services/shell/alert'
import { mentions, shouldNotify, type DesktopNote } from '@/services/shell/desktopNotify'
import { openIncomingCall } from '@/windows/useAppWindows'
import { handleTokenExpired, type TokenExpiredPayload } from '@/services/login'

/** Subscribes a handler to a bus name; answers the unsubscription. */
export type BusOn = (name: string, handler: (payload: never) => void) => () => void

export interface HomeEventHooks {
  /** Whether the reader sees the window right now (shown, not minimised, focused). */
  windowInView: () => boolean
  /** The preview labels in the window's language. */
  translate: PreviewTranslate
  /** Plays the message sound at the volume of the settings. */
  playAlert?: (volume: unknown) => void
  /** Whether the main window is hidden or minimised. */
  windowHidden?: () => boolean
  /** Shows a desktop notification of a message. */
  notify?: (note: DesktopNote, record: MessageRecord) => void
}

type Dict = Record<string, unknown>
const str = (v: unknown) => (v === null || v === undefined ? '' : String(v))

function selfUid(): string {
  return str(useUserStore().userInfo.uid)
}

/** The name a sender shows with in a room: the group name, the name, the record's own name, the uid. */
export function senderName(roomId: string, record: Pick<MessageRecord, 'fromUser'>): string {
  const uid = str(record.fromUser?.uid)
  if (uid && uid === selfUid()) return str(useUserStore().userInfo.name) || uid
  const member = useGroupStore().member(roomId, uid)
  const chat = useChatStore()
  const session = chat.session(roomId)
  if (member) return member.myName || member.name || uid
  if (session && session.type !== RoomTypeEnum.GROUP && session.detailId === uid) return str(session.remark || session.name) || uid
  return str(record.fromUser?.nickname) || str(record.fromUser?.username) || uid
}

/** How long the local cache's background refresh is given before the list is read again. */
export const LIST_AGAIN_MS = 2000
const LIST_AGAIN_TRIES = 2
const roomsAwaited = new Map<string, Promise<boolean>>()

/**
 * Reads the conversation list until it holds the room. The list answers from the local cache and
 * refreshes that cache in the background, so a room new to the cache (a new friend's first
 * message, a group the user was just added to) is in the list only at a later read. Concurrent
 * callers for one room share the wait. Answers whether the room showed up.
 */
export function loadListUntilKnown(roomId: string): Promise<boolean> {
  const known = roomsAwaited.get(roomId)
  if (known) return known
  const waiting = (async () => {
    const chat = useChatStore()
    for (let attempt = 0; ; attempt++) {
      await chat.getSessionList()
      if (chat.session(roomId)) return true
      if (attempt >= LIST_AGAIN_TRIES) return false
      await new Promise((resolve) => setTimeout(resolve, LIST_AGAIN_MS))
    }
  })().finally(() => roomsAwaited.delete(roomId))
  roomsAwaited.set(roomId, waiting)
  return waiting
}

/** A message pushed by the server: stored, counted and shown in its conversation. */
export function onReceiveMessage(record: MessageRecord, hooks: HomeEventHooks): void {
  const chat = useChatStore()
  if (!chat.receiveMessage(record)) return
  const stored = chat.findMessage(String(record.message.id), String(record.message.roomId))
  if (!stored) return
  const roomId = stored.message.roomId
  const session = chat.session(roomId)
  if (!session) {
    // A conversation this window does not list yet: the list brings it with its counts.
    void loadListUntilKnown(roomId)
    return
  }
  const preview = sessionPreview(stored.message.type, stored.message.body, {
    isGroup: session.type === RoomTypeEnum.GROUP,
    senderName: senderName(roomId, stored),
  }, hooks.translate)
  chat.touchSession(roomId, preview, stored.message.sendTime || Date.now())
  const fromOther = str(stored.fromUser?.uid) !== selfUid()
  if (fromOther) {
    const inView = hooks.windowInView()
    const notification = useSettingStore().notification
    const alert = shouldPlayAlert({
      fromOther,
      listed: true,
      muted: session.muteNotification === 1,
      soundOn: notification?.messageSound !== false,
      windowInView: inView,
    })
    if (alert) hooks.playAlert?.(notification?.volume)
    const sender = senderName(roomId, stored)
    const notify = shouldNotify({
      fromOther,
      mentioned: mentions(stored.message.body, selfUid()),
      senderKnown: !!str(stored.fromUser?.uid) && !!sender,
      muted: session.muteNotification === 1,
      windowHidden: hooks.windowHidden?.() ?? false,
    })
    if (notify) {
      const member = useGroupStore().member(roomId, str(stored.fromUser?.uid))
      const icon = str(member?.avatar) || (session.type !== RoomTypeEnum.GROUP ? str(session.avatar) : '')
      const content = sessionPreview(stored.message.type, stored.message.body, { isGroup: false, senderName: sender }, hooks.translate)
      hooks.notify?.({ roomId, title: sender, body: content, icon }, stored)
    }
    const reading = useGlobalStore().currentSessionRoomId === roomId && inView
    if (reading) chat.markSessionRead(roomId)
    else session.unreadCount = (session.unreadCount ?? 0) + 1
  }
  chat.refreshBadge()
}

function setMemberOnline(uid: string, online: boolean): string[] {
  const group = useGroupStore()
  const rooms: string[] = []
  for (const [roomId, members] of Object.entries(group.userListMap)) {
    const at = members.findIndex((m) => str(m.uid) === uid)
    if (at < 0) continue
    members[at] = { ...members[at]!, activeStatus: online ? 1 : 2 }
    group.onlineCount[roomId] = members.filter((m) => m.activeStatus === 1).length
    rooms.push(roomId)
  }
  return rooms
}

function currentOrFirstGroup(): string | undefined {
  const chat = useChatStore()
  const current = useGlobalStore().currentSessionRoomId
  if (current && chat.isGroup(current)) return current
  return chat.sessionList.find((s) => s.type === RoomTypeEnum.GROUP)?.roomId
}

async function openFirstConversation(): Promise<void> {
  const chat = useChatStore()
  const first = chat.sessionList[0]?.roomId
  if (first) await chat.changeRoom(first).catch(() => {})
  else useGlobalStore().updateCurrentSessionRoomId('')
}

async function refreshRequestCounts(): Promise<void> {
  const counts = (await api.noticeUnReadCount()) as Dict | null
  if (!counts) return
  const mark = useGlobalStore().unReadMark
  mark.newFriendUnreadCount = Number(counts.unReadCount4Friend ?? 0) || 0
  mark.newGroupUnreadCount = Number(counts.unReadCount4Group ?? 0) || 0
}

/** Subscribes the main window's reactions to the bus names of the real-time events; answers the unsubscription. */
export function registerHomeEvents(on: BusOn, hooks: HomeEventHooks): () => void {
  const chat = useChatStore()
  const group = useGroupStore()
  const global = useGlobalStore()
  const offs: (() => void)[] = []

  const handle = <T>(name: string, fn: (payload: T) => unknown) =>
    offs.push(
      on(name, ((payload: T) => {
        Promise.resolve()
          .then(() => fn(payload))
          .catch((error) => console.warn(`[home] 处理 ${name} 失败:`, error))
      }) as (payload: never) => void),
    )

  handle<MessageRecord>(WsMsgTypeEnum.RECEIVE_MESSAGE, (record) => onReceiveMessage(record, hooks))
  handle<{ msgId: string; roomId: string; recallUid: string }>(WsMsgTypeEnum.MSG_RECALL, (p) => chat.updateRecallMsg(p))
  handle<Dict>(WsMsgTypeEnum.MSG_MARK_ITEM, (p) => {
    const list = Array.isArray(p?.markList) ? p.markList : [p]
    return chat.updateMarkCount(list as never)
  })

  handle<Dict>(WsMsgTypeEnum.LOGIN_SUCCESS, async (p) => {
    const rooms = setMemberOnline(str(p?.uid), true)
    await Promise.allSettled(rooms.map((roomId) => group.getGroupUserList(roomId, true)))
    const target = currentOrFirstGroup()
    if (target) await group.getGroupUserList(target, true)
  })

  const presence = (delta: 1 | -1) => async (p: Dict) => {
    if (Number(p?.type) !== 1) return
    const roomId = str(p.roomId)
    const given = p.onlineNum === undefined || p.onlineNum === null || p.onlineNum === '' ? NaN : Number(p.onlineNum)
    group.onlineCount[roomId] = Number.isFinite(given) ? given : Math.max(0, (group.onlineCount[roomId] ?? 0) + delta)
    await group.getGroupUserList(roomId, true)
  }
  // Type 2 tells a friend's presence; the friend list follows it.
  const friendPresence = (online: boolean) => (p: Dict) => {
    if (Number(p?.type) === 2) useContactStore().setPresence(str(p.uid), { activeStatus: online ? 1 : 2 })
  }
  handle<Dict>(WsMsgTypeEnum.ONLINE, presence(1))
  handle<Dict>(WsMsgTypeEnum.OFFLINE, presence(-1))
  handle<Dict>(WsMsgTypeEnum.ONLINE, friendPresence(true))
  handle<Dict>(WsMsgTypeEnum.OFFLINE, friendPresence(false))
  handle<Dict>(WsMsgTypeEnum.USER_STATE_CHANGE, async (p) => {
    useContactStore().setPresence(str(p?.uid), { userStateId: p?.userStateId === undefined ? undefined : str(p.userStateId) })
    await group.refreshRoomsOf(str(p?.uid))
  })

  handle<Dict>(WsMsgTypeEnum.REQUEST_NEW_FRIEND, async (p) => {
    global.unReadMark.newFriendUnreadCount = Number(p?.unReadCount4Friend ?? 0) || 0
    global.unReadMark.newGroupUnreadCount = Number(p?.unReadCount4Group ?? 0) || 0
    await useContactStore().requestNoticePage(1)
  })
  handle<Dict>(WsMsgTypeEnum.NOTIFY_EVENT, async () => {
    await refreshRequestCounts()
    const contacts = useContactStore()
    await Promise.allSettled([contacts.requestNoticePage(1), contacts.requestNoticePage(2)])
  })
  const reloadAnnouncements = (p: Dict) => {
    const roomId = str(p?.roomId)
    if (roomId && roomId === global.currentSessionRoomId) return useAnnouncementStore().load(roomId)
  }
  handle<Dict>(WsMsgTypeEnum.ROOM_GROUP_NOTICE_MSG, reloadAnnouncements)
  handle<Dict>(WsMsgTypeEnum.ROOM_EDIT_GROUP_NOTICE_MSG, reloadAnnouncements)
  handle<Dict>(WsMsgTypeEnum.REQUEST_APPROVAL_FRIEND, async () => {
    await useContactStore().getContactList()
    await refreshRequestCounts()
  })
  handle<Dict>(WsMsgTypeEnum.GROUP_SET_ADMIN, (p) => {
    const uids = Array.isArray(p?.uids) ? (p.uids as (string | number)[]) : []
    group.setRole(str(p?.roomId), uids, p?.status === true ? 2 : 3)
  })

  handle<Dict>(WsMsgTypeEnum.WS_MEMBER_CHANGE, async (p) => {
    const roomId = str(p?.roomId)
    const users = Array.isArray(p?.userList) ? (p.userList as (Dict | string)[]) : []
    const leaving = Number(p?.changeType) === 2 || Number(p?.changeType) === 3
    const self = selfUid()
    const isSelf = users.some((u) => str(typeof u === 'object' ? u.uid : u) === self)
    if (leaving && isSelf) {
      chat.sessionList = chat.sessionList.filter((s) => s.roomId !== roomId)
      group.removeRoom(roomId)
      if (global.currentSessionRoomId === roomId) await openFirstConversation()
      chat.refreshBadge()
      return
    }
    if (!leaving && isSelf) await loadListUntilKnown(roomId)
    await group.getGroupUserList(roomId, true)
    const detail = await imRequest<Dict | null>({ url: ImUrlEnum.GROUP_DETAIL, params: { id: roomId } }, { showError: false }).catch(() => null)
    if (detail) {
      const known = group.detail(roomId)
      const next = { ...(known ?? {}), ...detail, roomId, memberNum: Number(p?.totalNum ?? detail.memberNum ?? 0), onlineNum: Number(p?.onlineNum ?? detail.onlineNum ?? 0) }
      group.groupDetails = [...group.groupDetails.filter((d) => str(d.roomId) !== roomId), next]
    }
  })

  handle<Dict>(WsMsgTypeEnum.ROOM_INFO_CHANGE, (p) => {
    const roomId = str(p?.roomId)
    const known = group.detail(roomId)
    if (known) {
      if (p.name !== undefined) known.groupName = str(p.name)
      if (p.avatar !== undefined) known.avatar = str(p.avatar)
      if (p.description !== undefined) known.description = str(p.description)
    }
    // A friend's one-to-one room tells of their own new name or avatar.
    const changes: { name?: string; avatar?: string } = {}
    if (p.name !== undefined) changes.name = str(p.name)
    if (p.avatar !== undefined) changes.avatar = str(p.avatar)
    useContactStore().setProfileByRoom(roomId, changes)
    const session = chat.session(roomId)
    if (!session) return
    if (p.name !== undefined) session.name = str(p.name)
    if (p.avatar !== undefined) session.avatar = str(p.avatar)
  })
  handle<Dict>(WsMsgTypeEnum.MY_ROOM_INFO_CHANGE, (p) => group.getGroupUserList(str(p?.roomId), true))
  handle<unknown>(WsMsgTypeEnum.ROOM_DISSOLUTION, async (roomId) => {
    const id = str(roomId)
    chat.sessionList = chat.sessionList.filter((s) => s.roomId !== id)
    group.removeRoom(id)
    if (global.currentSessionRoomId === id) await openFirstConversation()
    chat.refreshBadge()
  })
  handle<Dict>(WsMsgTypeEnum.INVALID_USER, () => {
    const current = global.currentSessionRoomId
    return current ? group.getGroupUserList(current, true) : undefined
  })

  handle<Dict>(WsMsgTypeEnum.VIDEO_CALL_REQUEST, (p) =>
    openIncomingCall(str(p?.callerUid), p?.isVideo ? 2 : 1, str(p?.roomId)),
  )

  handle<TokenExpiredPayload>(WsMsgTypeEnum.TOKEN_EXPIRED, (p) => handleTokenExpired(p))

  handle<Dict>(WsMsgTypeEnum.FEED_SEND_MSG, (p) => {
    if (str(p?.uid) === selfUid()) return
    useFeedStore().unreadCount += 1
  })
  handle<Dict>(WsMsgTypeEnum.FEED_NOTIFY, (p) => {
    try {
      const notifications = useFeedNotificationStore()
      if (p?.isUnlike) {
        notifications.unreadCount = Math.max(0, notifications.unreadCount - 1)
        return
      }
      notifications.unreadCount += 1
      const operator = str(p?.operatorUid)
      const base = {
        feedId: p?.feedId,
        feedContent: p?.feedContent,
        operatorUid: operator,
        operatorName: str(p?.operatorName) || '未知用户',
        operatorAvatar: p?.operatorAvatar,
        createTime: p?.createTime,
        isRead: false,
      }
      const comment = p?.comment
      notifications.notifications.unshift(
        comment
          ? { id: `${str(p?.feedId)}_${operator}_comment_${Date.now()}`, type: 'comment', commentContent: p?.commentContent ?? comment, ...base }
          : { id: `${str(p?.feedId)}_${operator}_like_${Date.now()}`, type: 'like', ...base },
      )
    } catch (error) {
      console.error('处理朋友圈通知失败:', error)
    }
  })
  return () => {
    for (const off of offs) off()
  }
}
