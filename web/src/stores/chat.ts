import { markRaw } from 'vue'
import { defineStore } from 'pinia'
import { AppException, Channel, ErrorType, invoke, invokeSilently, invokeWithErrorHandler, NativeCommand } from '@/bridge'
import { ImUrlEnum } from '@/services/imUrl'
import { imRequestSilently } from '@/services/imRequest'
import { tempMessageId } from '@/services/chat/compose'
import { compareSessions, ReadReporter, reconcileSessions, unreadTotal } from '@/services/chat/conversations'
import { TIME_BLOCK_GAP_MS, compareRecords, isServerId } from '@/services/chat/messages'
import { toMillis } from '@/services/chat/time'
import { withoutLocalPaths } from '@/services/safeText'
import { MsgEnum, RoomTypeEnum, type MessageBody, type MessagePage, type MessageRecord, type MessageStatus, type SessionItem } from '@/services/chat/types'
import { useGlobalStore } from './global'
import { useGroupStore } from './group'
import { useSessionUnreadStore } from './sessionUnread'
import { useUserStore } from './user'

// Conversations and messages of the window "home".

export const PAGE_SIZE = 20
/** Messages a room keeps while another room is shown. */
export const KEEP_OUT_OF_VIEW = 40
const ALL_SESSIONS_CONCURRENCY = 5
const KEEP_ON_SWITCH: ReadonlySet<MessageStatus> = new Set(['pending', 'sending', 'failed'])

export interface RoomPaging {
  isLast: boolean
  isLoading: boolean
  cursor: string
}

export interface UpdateMsgParams {
  msgId: string
  status: MessageStatus
  newMsgId?: string
  body?: MessageBody | null
  timeBlock?: number | null
}

/** The text of a failure as the native side gave it, for showing where it happened. */
export function failureReason(error: unknown): string {
  if (error instanceof AppException) {
    const original = error.details?.originalError
    if (typeof original === 'string' && original) return original
    if (original instanceof Error && original.message) return original.message
    return error.message
  }
  if (typeof error === 'string') return error
  if (error instanceof Error) return error.message
  return String(error)
}

// Per-window bookkeeping that is no state of its own.
let sessionLoad: Promise<void> | null = null
const remoteFetches = new Set<string>()
let reporter: ReadReporter | null = null

function readReporter(): ReadReporter {
  reporter ??= new ReadReporter((roomId) => imRequestSilently({ url: ImUrlEnum.MARK_MSG_READ, body: { roomId } }))
  return reporter
}

/** A record as the native side keeps it: without what only this window tracks. */
export function storedForm(record: MessageRecord): MessageRecord {
  const { clientKey: _key, loading: _loading, ...rest } = record
  const { status: _status, ...message } = record.message
  return { ...rest, message }
}

function withStatus(record: MessageRecord, status: MessageStatus): MessageRecord {
  return { ...record, message: { ...record.message, status } }
}

/**
 * Records enter the store as plain objects that Vue does not make reactive: a long room holds
 * thousands, and tracking every field of every one made each page cost time in proportion to the
 * room. A change replaces the record, which the room's own map reports.
 */
function frozen(record: MessageRecord): MessageRecord {
  return markRaw(record)
}

/** Remembers which messages quote which, so a recall can update the quotes. */
function noteReply(mapping: Record<string, Record<string, string[]>>, roomId: string, record: MessageRecord): void {
  const quoted = record.message.body?.replyMsgId
  if (typeof quoted !== 'string' || !quoted) return
  const room = (mapping[roomId] ??= {})
  const list = (room[quoted] ??= [])
  if (!list.includes(record.message.id)) list.push(record.message.id)
}

export const useChatStore = defineStore('chat', {
  state: () => ({
    /** Conversation records as list_contacts_command answers them, newest activeTime first. */
    sessionList: [] as SessionItem[],
    /** roomId → message id → message record. */
    messageMap: {} as Record<string, Record<string, MessageRecord>>,
    /** roomId → paging state. */
    messageOptions: {} as Record<string, RoomPaging>,
    /** roomId → message id → ids of the messages that quote it. */
    replyMapping: {} as Record<string, Record<string, string[]>>,
    /** roomId → id of the message the composer is replying to (set from the message menu). */
    replyTarget: {} as Record<string, string>,
    syncLoading: false,
    /** Why the last conversation-list load failed ('' when it did not). */
    sessionListError: '',
    /** A conversation-list load has answered in this window. */
    sessionListLoaded: false,
    /** roomId → why its first page could not be loaded. */
    roomErrors: {} as Record<string, string>,
  }),
  getters: {
    currentRoomId: () => useGlobalStore().currentSessionRoomId,
    currentSession(state): SessionItem | undefined {
      const roomId = useGlobalStore().currentSessionRoomId
      return state.sessionList.find((s) => s.roomId === roomId)
    },
    /** The current room's messages in the order they are shown. */
    currentMessages(state): MessageRecord[] {
      const room = state.messageMap[useGlobalStore().currentSessionRoomId]
      return room ? Object.values(room).sort(compareRecords) : []
    },
    currentPaging(state): RoomPaging | undefined {
      return state.messageOptions[useGlobalStore().currentSessionRoomId]
    },
  },
  actions: {
    session(roomId: string): SessionItem | undefined {
      return this.sessionList.find((s) => s.roomId === roomId)
    },

    isGroup(roomId: string): boolean {
      return this.session(roomId)?.type === RoomTypeEnum.GROUP
    },

    /** Empties conversations and messages (the start of the home window). */
    clearAll() {
      this.sessionList = []
      this.messageMap = {}
      this.messageOptions = {}
      this.replyMapping = {}
      this.replyTarget = {}
      this.sessionListError = ''
      this.sessionListLoaded = false
      this.roomErrors = {}
      remoteFetches.clear()
    },

    /** Chooses (or with null clears) the message the next send in the room replies to. */
    setReplyTarget(roomId: string, msgId: string | null) {
      if (msgId) this.replyTarget[roomId] = msgId
      else delete this.replyTarget[roomId]
    },

    /** Recomputes the message badge and remembers each room's count for this user. */
    refreshBadge() {
      useGlobalStore().unReadMark.newMsgUnreadCount = unreadTotal(this.sessionList)
      const uid = useUserStore().userInfo.uid
      if (uid) useSessionUnreadStore().remember(uid, this.sessionList)
    },

    /** Loads the conversation list; a load in flight is shared, not repeated. */
    getSessionList(): Promise<void> {
      sessionLoad ??= this.loadSessions().finally(() => {
        sessionLoad = null
      })
      return sessionLoad
    },

    async loadSessions() {
      const global = useGlobalStore()
      global.setUnreadReady(false)
      const previous = this.sessionList.slice()
      let list: SessionItem[] | null = null
      try {
        list = await invokeWithErrorHandler<SessionItem[]>(NativeCommand.LIST_CONTACTS, {}, {
          customErrorMessage: '获取会话列表失败',
          errorType: ErrorType.Network,
        })
      } catch (error) {
        this.sessionListError = failureReason(error)
      }
      if (!Array.isArray(list)) {
        global.setUnreadReady(true)
        this.refreshBadge()
        return
      }
      this.sessionListError = ''
      this.sessionListLoaded = true
      const uid = useUserStore().userInfo.uid ?? ''
      const unread = useSessionUnreadStore()
      const { sessions, readReports } = reconcileSessions({
        previous,
        fetched: list.filter((s) => s && typeof s.roomId === 'string' && !s.hide),
        remembered: unread.rememberedFor(uid),
        lastRead: unread.readTimesFor(uid),
      })
      this.sessionList = sessions
      for (const roomId of readReports) readReporter().mark(roomId)
      const current = global.currentSessionRoomId
      if (current && (this.session(current)?.unreadCount ?? 0) > 0) this.markSessionRead(current)
      global.setUnreadReady(true)
      this.refreshBadge()
    },

    /** Marks a room read here and reports it to the server (not again within 500 ms). */
    markSessionRead(roomId: string) {
      const session = this.session(roomId)
      if (session) session.unreadCount = 0
      const uid = useUserStore().userInfo.uid
      if (uid) useSessionUnreadStore().setReadTime(uid, roomId, Date.now())
      readReporter().mark(roomId)
      this.refreshBadge()
    },

    /**
     * Stores records of a room under their message ids, keeping what this window added to known ones.
     * A stored row still under a local id never reached the server: it stays as this window's send
     * left it, or shows as failed (with its retry) when no send of this window is behind it.
     */
    putRecords(roomId: string, records: readonly MessageRecord[]) {
      const room = (this.messageMap[roomId] ??= {})
      for (const record of records) {
        const id = record?.message?.id
        if (!id) continue
        const known = room[id]
        const status: MessageStatus = isServerId(id) ? 'success' : (known?.message.status ?? 'failed')
        room[id] = frozen({
          ...record,
          message: { ...record.message, roomId: record.message.roomId ?? roomId, status },
          clientKey: known?.clientKey ?? record.clientKey,
        })
        noteReply(this.replyMapping, roomId, room[id]!)
      }
    },

    /** One page of a room from the local cache; a failure is thrown to the caller. */
    async loadPage(roomId: string, cursor: string, async: boolean): Promise<MessagePage> {
      const page = await invokeWithErrorHandler<MessagePage>(
        NativeCommand.PAGE_MSG,
        { param: { pageSize: PAGE_SIZE, cursor, roomId, async } },
        { customErrorMessage: '获取消息列表失败', errorType: ErrorType.Network },
      )
      this.messageOptions[roomId] = { isLast: page?.isLast ?? true, isLoading: false, cursor: page?.cursor ?? '' }
      this.putRecords(roomId, page?.list ?? [])
      return page
    },

    /** Opens a room: other rooms keep only unsent messages, the room's first page loads, then it is read. */
    async changeRoom(roomId: string) {
      const global = useGlobalStore()
      global.updateCurrentSessionRoomId(roomId)
      for (const [room, messages] of Object.entries(this.messageMap)) {
        if (room === roomId) continue
        for (const [id, record] of Object.entries(messages)) {
          if (!KEEP_ON_SWITCH.has(record.message.status ?? 'success')) delete messages[id]
        }
      }
      this.messageOptions[roomId] = { isLast: false, isLoading: true, cursor: '' }
      this.replyMapping[roomId] = {}
      try {
        await this.loadPage(roomId, '', false)
        delete this.roomErrors[roomId]
      } catch (error) {
        console.error('无法加载消息:', error)
        this.messageOptions[roomId] = { isLast: false, isLoading: false, cursor: '' }
        this.roomErrors[roomId] = failureReason(error)
        throw error
      }
      if (global.currentSessionRoomId === roomId && (this.session(roomId)?.unreadCount ?? 0) > 0) this.markSessionRead(roomId)
    },

    /** The next older page of the current room, unless it has none. */
    async loadMore() {
      const roomId = useGlobalStore().currentSessionRoomId
      const paging = this.messageOptions[roomId]
      if (!roomId || !paging || paging.isLast || paging.isLoading) return
      paging.isLoading = true
      try {
        await this.loadPage(roomId, paging.cursor, true)
      } catch (error) {
        paging.isLoading = false
        throw error
      }
    },

    /** The first page of every conversation, newest first, at most five loads at a time. */
    async setAllSessionMsgList(size = PAGE_SIZE) {
      void size
      const rooms = [...this.sessionList].sort((a, b) => (b.activeTime ?? 0) - (a.activeTime ?? 0)).map((s) => s.roomId)
      let next = 0
      let ok = 0
      let failed = 0
      const worker = async () => {
        while (next < rooms.length) {
          const roomId = rooms[next++]!
          try {
            await this.loadPage(roomId, '', true)
            ok++
          } catch {
            failed++
          }
        }
      }
      await Promise.all(Array.from({ length: Math.min(ALL_SESSIONS_CONCURRENCY, rooms.length) }, worker))
      console.info(`会话消息加载完成: 成功 ${ok}/${rooms.length}, 失败 ${failed}`)
    },

    /** The current room's first page again, never twice at once for one room. */
    async fetchCurrentRoomRemoteOnce(size = PAGE_SIZE) {
      void size
      const roomId = useGlobalStore().currentSessionRoomId
      if (!roomId || remoteFetches.has(roomId)) return
      remoteFetches.add(roomId)
      try {
        await this.loadPage(roomId, '', true)
      } finally {
        remoteFetches.delete(roomId)
      }
    },

    async resetAndRefreshCurrentRoomMessages() {
      const roomId = useGlobalStore().currentSessionRoomId
      if (!roomId) return
      this.messageMap[roomId] = {}
      await this.loadPage(roomId, '', true)
    },

    pushMsg(record: MessageRecord) {
      const roomId = record.message.roomId
      const room = (this.messageMap[roomId] ??= {})
      room[record.message.id] = frozen(record)
      noteReply(this.replyMapping, roomId, record)
    },

    /** A message's send outcome; a new id re-keys it (the row keeps its client key). */
    updateMsg({ msgId, status, newMsgId, body, timeBlock }: UpdateMsgParams) {
      for (const room of Object.values(this.messageMap)) {
        const record = room[msgId]
        if (!record) continue
        const message = { ...record.message, status, ...(body !== undefined ? { body } : {}) }
        const updated: MessageRecord = { ...record, message, ...(timeBlock !== undefined ? { timeBlock } : {}) }
        if (newMsgId && newMsgId !== msgId) {
          delete room[msgId]
          updated.message.id = newMsgId
          room[newMsgId] = frozen({ ...updated, clientKey: record.clientKey ?? msgId })
          noteReply(this.replyMapping, updated.message.roomId, room[newMsgId]!)
        } else {
          room[msgId] = frozen(updated)
        }
        return
      }
    },

    /** The conversation's last message and activity after a message of this window or a received one. */
    touchSession(roomId: string, text: string, activeTime: number) {
      const session = this.session(roomId)
      if (!session) return false
      session.text = text
      session.activeTime = activeTime
      this.sessionList.sort(compareSessions)
      return true
    },

    /** Sends a text to the current room: shown at once, then settled by the send's outcome. */
    async sendText(content: string, preview: string) {
      const roomId = useGlobalStore().currentSessionRoomId
      if (!roomId) return
      const user = useUserStore().userInfo
      const now = Date.now()
      const id = tempMessageId(now)
      const body: MessageBody = { content, replyMsgId: undefined, reply: undefined, atUidList: [] }
      this.pushMsg({
        fromUser: { uid: String(user.uid ?? 0), username: user.name ?? '', avatar: user.avatar ?? '', locPlace: '' },
        message: { id, roomId, sendTime: now, status: 'sending', type: MsgEnum.TEXT, body, messageMarks: {} },
        sendTime: now,
        loading: false,
        clientKey: id,
      })
      this.touchSession(roomId, preview, now)
      await this.sendWithTracking(id, roomId, MsgEnum.TEXT, body)
    },

    /** Sends a failed message of this window again, under its own temporary id. */
    async retry(clientKey: string) {
      for (const [roomId, room] of Object.entries(this.messageMap)) {
        const record = Object.values(room).find((r) => (r.clientKey ?? r.message.id) === clientKey)
        if (!record || record.message.status !== 'failed') continue
        room[record.message.id] = frozen(withStatus(record, 'sending'))
        await this.sendWithTracking(record.message.id, roomId, record.message.type, record.message.body ?? {})
        return
      }
    },

    /**
     * send_msg with a success and an error channel; the first message on either settles the send.
     * A success record that still carries the temporary id was not accepted by the server.
     */
    async sendWithTracking(id: string, roomId: string, msgType: number, body: MessageBody) {
      let settle: ((outcome: { record?: MessageRecord; failedId?: string }) => void) | null = null
      const outcome = new Promise<{ record?: MessageRecord; failedId?: string }>((resolve) => (settle = resolve))
      const success = new Channel<MessageRecord>()
      const failure = new Channel<string>()
      const once = (value: { record?: MessageRecord; failedId?: string }) => {
        success.onmessage = () => {}
        failure.onmessage = () => {}
        settle?.(value)
      }
      success.onmessage = (record) => once({ record })
      failure.onmessage = (failedId) => once({ failedId: typeof failedId === 'string' ? failedId : '' })
      try {
        await invoke(NativeCommand.SEND_MSG, { data: { id, roomId, msgType, body }, successChannel: success, errorChannel: failure })
        const result = await outcome
        const record = result.record
        if (record && record.message && isServerId(record.message.id) && record.message.id !== id) {
          this.updateMsg({
            msgId: record.oldMsgId || id,
            status: 'success',
            newMsgId: record.message.id,
            body: record.message.body,
            timeBlock: record.timeBlock ?? null,
          })
        } else {
          const failedId = result.failedId || record?.oldMsgId || ''
          if (failedId && failedId !== id) this.updateMsg({ msgId: failedId, status: 'failed' })
          throw new Error(failedId || 'send_msg_failed')
        }
      } catch (error) {
        this.updateMsg({ msgId: id, status: 'failed' })
        console.error('消息发送失败:', error)
      } finally {
        const session = this.session(roomId)
        if (session) session.activeTime = Date.now()
      }
    },

    /**
     * A message pushed by the server: added unless known, its send time in milliseconds, stored
     * through save_msg. Answers false for a message already known.
     */
    receiveMessage(incoming: MessageRecord): boolean {
      const message = incoming?.message
      if (!message?.id || !message.roomId) return false
      const roomId = String(message.roomId)
      if (this.messageMap[roomId]?.[message.id]) return false
      const record: MessageRecord = {
        ...incoming,
        message: { ...message, roomId, body: withoutLocalPaths(message.body), sendTime: toMillis(message.sendTime), status: 'success' },
      }
      // A push carries no time block; after a long quiet spell it opens one, as a reopened room
      // would show it.
      if (record.timeBlock === undefined || record.timeBlock === null) {
        const room = Object.values(this.messageMap[roomId] ?? {})
        const newest = room.reduce((t, r) => Math.max(t, r.message.sendTime ?? 0), 0)
        const gap = (record.message.sendTime ?? 0) - newest
        if (room.length && gap >= TIME_BLOCK_GAP_MS) record.timeBlock = gap
      }
      this.pushMsg(record)
      void invokeSilently(NativeCommand.SAVE_MSG, { data: storedForm(record) })
      if (useGlobalStore().currentSessionRoomId !== roomId) this.trimRoom(roomId)
      return true
    },

    /** Merges fields into a message's body and stores the record again; undefined when it is gone. */
    patchBody(roomId: string, msgId: string, patch: Partial<MessageBody>): MessageRecord | undefined {
      const record = this.messageMap[roomId]?.[msgId]
      if (!record) return undefined
      const body = { ...(record.message.body ?? {}), ...patch }
      const updated = frozen({ ...record, message: { ...record.message, body } })
      this.messageMap[roomId]![msgId] = updated
      if (isServerId(msgId)) void invokeSilently(NativeCommand.SAVE_MSG, { data: storedForm(updated) })
      return updated
    },

    findMessage(msgId: string, roomId?: string): MessageRecord | undefined {
      if (roomId) return this.messageMap[roomId]?.[msgId]
      for (const room of Object.values(this.messageMap)) if (room[msgId]) return room[msgId]
      return undefined
    },

    /** A recall notice: the message becomes the recall line, in the view and in the local database. */
    async updateRecallMsg(payload: { msgId: string; roomId: string; recallUid: string }) {
      const msgId = String(payload?.msgId ?? '')
      const roomId = String(payload?.roomId ?? '')
      if (!msgId) return
      const self = String(useUserStore().userInfo.uid ?? '')
      const record = this.findMessage(msgId, roomId || undefined)
      const author = record ? String(record.fromUser?.uid ?? '') : ''
      const recaller = String(payload.recallUid ?? '')
      const group = useGroupStore()
      const ownMessage = author !== '' && author === self
      let text: string
      if (recaller === self) {
        if (ownMessage) {
          text = '你撤回了一条消息'
        } else {
          const member = group.member(roomId, author)
          const name = member?.myName || member?.name || record?.fromUser?.nickname || record?.fromUser?.username || author
          text = `你撤回了${name}的一条消息`
        }
      } else if (this.isGroup(roomId)) {
        const member = group.member(roomId, recaller)
        const name = member?.myName || member?.name || recaller || '对方'
        text = ownMessage ? `${name}撤回了你的一条消息` : `${name}撤回了一条消息`
      } else {
        text = ownMessage ? '对方撤回了你的一条消息' : '对方撤回了一条消息'
      }
      if (record) {
        const room = this.messageMap[record.message.roomId]!
        room[record.message.id] = frozen({ ...record, message: { ...record.message, type: MsgEnum.RECALL, body: { content: text } } })
        for (const quoting of this.replyMapping[record.message.roomId]?.[msgId] ?? []) {
          const reply = room[quoting]
          const body = reply?.message.body
          if (reply && body && typeof body === 'object' && body.reply) {
            room[quoting] = frozen({ ...reply, message: { ...reply.message, body: { ...body, reply: { ...body.reply, body: '原消息已被撤回' } } } })
          }
        }
      }
      const session = this.session(roomId)
      if (session) session.text = text
      try {
        await invokeWithErrorHandler(NativeCommand.UPDATE_MESSAGE_RECALL_STATUS, { messageId: msgId, messageType: MsgEnum.RECALL, messageBody: text }, {
          customErrorMessage: '更新撤回消息状态失败',
          errorType: ErrorType.Client,
        })
        console.info(`[RECALL] Successfully updated message recall status in database, message_id: ${msgId}`)
      } catch (error) {
        console.warn('[RECALL] 更新撤回状态失败:', error)
      }
    },

    /** Mark notices: each is stored, then the shown message's counter follows. */
    async updateMarkCount(list: { msgId: string | number; markType: number; markCount: number; actType: number; uid: string | number }[]) {
      const self = String(useUserStore().userInfo.uid ?? '')
      for (const mark of list) {
        const msgId = String(mark.msgId)
        try {
          await invokeWithErrorHandler(
            NativeCommand.SAVE_MESSAGE_MARK,
            { data: { msgId, markType: mark.markType, markCount: mark.markCount, actType: mark.actType, uid: String(mark.uid) } },
            { customErrorMessage: '保存消息标记', errorType: ErrorType.Client },
          )
        } catch {
          // The view follows the notice even when the local database could not.
        }
        const record = this.findMessage(msgId)
        if (!record) continue
        const marks = { ...(record.message.messageMarks ?? {}) }
        const key = String(mark.markType)
        const entry = { ...(marks[key] ?? { count: 0, userMarked: false }) }
        if (String(mark.uid) === self) {
          if (mark.actType === 1) entry.userMarked = true
          else if (mark.actType === 2) entry.userMarked = false
        }
        entry.count = mark.markCount
        marks[key] = entry
        this.messageMap[record.message.roomId]![msgId] = frozen({ ...record, message: { ...record.message, messageMarks: marks } })
      }
    },

    /** Takes messages out of the view (after they were deleted locally). */
    removeMessages(roomId: string, ids: readonly string[]) {
      const room = this.messageMap[roomId]
      if (!room) return
      for (const id of ids) delete room[id]
    },

    /** Empties a room for good: nothing older is left to page in. */
    clearRoom(roomId: string) {
      this.messageMap[roomId] = {}
      this.messageOptions[roomId] = { isLast: true, isLoading: false, cursor: '' }
      this.replyMapping[roomId] = {}
    },

    /** Takes a conversation off the list; answers where it was (-1 when it was not there). */
    removeSession(roomId: string): number {
      const index = this.sessionList.findIndex((s) => s.roomId === roomId)
      if (index >= 0) this.sessionList.splice(index, 1)
      this.refreshBadge()
      return index
    },

    /** Changes a conversation's own flags (pin, notification mode, shield) and keeps the order. */
    patchSession(roomId: string, patch: Partial<Pick<SessionItem, 'top' | 'muteNotification' | 'shield' | 'hide'>>) {
      const session = this.session(roomId)
      if (!session) return
      Object.assign(session, patch)
      this.sessionList.sort(compareSessions)
      this.refreshBadge()
    },

    /** A room not in view keeps its newest messages only, and pages on from the oldest kept. */
    trimRoom(roomId: string, keep = KEEP_OUT_OF_VIEW) {
      const room = this.messageMap[roomId]
      if (!room) return
      const sorted = Object.values(room).sort(compareRecords)
      if (sorted.length <= keep) return
      for (const record of sorted.slice(0, sorted.length - keep)) delete room[record.message.id]
      const oldest = sorted[sorted.length - keep]!.message.id
      this.messageOptions[roomId] = { isLast: false, isLoading: false, cursor: oldest }
    },
  },
  share: true,
  // Messages are paged from the local database at every start of the main window; keeping them
  // out of local storage and of the other windows saves serialising whole rooms on each change.
  localOnly: ['messageMap', 'messageOptions', 'replyMapping', 'replyTarget', 'sessionListError', 'sessionListLoaded', 'roomErrors'],
})
