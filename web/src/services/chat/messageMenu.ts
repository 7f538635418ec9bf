// Which actions a message offers: in the hover bar, the right-click menu and multi-select.

import { MsgEnum, type MessageRecord } from './types'

/** How long after sending the sender may recall a message (the server holds the same limit). */
export const RECALL_WINDOW_MS = 2 * 60 * 1000

/** The mark that the hover bar toggles. */
export const LIKE_MARK = 1

export type MessageAction =
  | 'copy'
  | 'reply'
  | 'forward'
  | 'mark'
  | 'recall'
  | 'delete'
  | 'multiSelect'
  | 'saveAs'
  | 'open'
  | 'reveal'
  | 'preview'

/** Group roles as the member list gives them. */
export const ROLE_OWNER = 1
export const ROLE_ADMIN = 2

export interface MenuContext {
  selfUid: string
  now: number
  isGroup: boolean
  /** The user's role in the group and the author's (3 when unknown). */
  selfRole?: number
  authorRole?: number
  /** The message's file is on disk (a download record or a cached copy). */
  hasLocalFile?: boolean
}

const TEXT_TYPES: ReadonlySet<number> = new Set([MsgEnum.TEXT, MsgEnum.AIT, MsgEnum.REPLY, MsgEnum.MIXED])
const PICTURE_TYPES: ReadonlySet<number> = new Set([MsgEnum.IMAGE, MsgEnum.EMOJI])
const FILE_TYPES: ReadonlySet<number> = new Set([MsgEnum.FILE, MsgEnum.VIDEO])
/** Lines of the room, not messages of a person: only deleting applies. */
const NOTICE_TYPES: ReadonlySet<number> = new Set([MsgEnum.RECALL, MsgEnum.SYSTEM, MsgEnum.NOTICE])
/** Records that make no sense elsewhere. */
const NOT_FORWARDABLE: ReadonlySet<number> = new Set([MsgEnum.VIDEO_CALL, MsgEnum.AUDIO_CALL, MsgEnum.BOT, MsgEnum.AI, MsgEnum.UNKNOWN])

export function isSent(record: MessageRecord): boolean {
  return (record.message.status ?? 'success') === 'success'
}

export function isOwn(record: MessageRecord, selfUid: string): boolean {
  return selfUid !== '' && String(record.fromUser?.uid ?? '') === selfUid
}

/**
 * The sender within the time limit; in a group the owner for anyone's message and an
 * administrator for an ordinary member's, at any time.
 */
export function canRecall(record: MessageRecord, ctx: MenuContext): boolean {
  if (!isSent(record) || NOTICE_TYPES.has(record.message.type)) return false
  if (isOwn(record, ctx.selfUid)) return ctx.now - Number(record.message.sendTime ?? 0) <= RECALL_WINDOW_MS
  if (!ctx.isGroup) return false
  if (ctx.selfRole === ROLE_OWNER) return true
  return ctx.selfRole === ROLE_ADMIN && (ctx.authorRole ?? 3) > ROLE_ADMIN
}

/** The text that copying takes from a text-like message ('' when it has none). */
export function copyableText(record: MessageRecord): string {
  const body = record.message.body
  if (!TEXT_TYPES.has(record.message.type) || !body) return ''
  return typeof body.content === 'string' ? body.content : ''
}

export function canCopy(record: MessageRecord): boolean {
  if (PICTURE_TYPES.has(record.message.type)) return !!record.message.body?.url || !!record.message.body?.thumbnailPath
  return copyableText(record) !== ''
}

/** The actions of one message, in the order the menu lists them. */
export function messageActions(record: MessageRecord, ctx: MenuContext): MessageAction[] {
  const type = record.message.type
  if (NOTICE_TYPES.has(type)) return ['delete']
  const sent = isSent(record)
  const actions: MessageAction[] = []
  if (canCopy(record)) actions.push('copy')
  if (sent) {
    actions.push('reply')
    if (!NOT_FORWARDABLE.has(type)) actions.push('forward')
    actions.push('mark')
  }
  if (type === MsgEnum.MERGE) actions.push('open')
  if (PICTURE_TYPES.has(type) || FILE_TYPES.has(type)) {
    if (type !== MsgEnum.EMOJI) actions.push('preview')
    if (FILE_TYPES.has(type)) actions.push('open')
    actions.push('saveAs')
    if (ctx.hasLocalFile) actions.push('reveal')
  }
  if (sent) actions.push('multiSelect')
  if (canRecall(record, ctx)) actions.push('recall')
  actions.push('delete')
  return actions
}

/** The hover bar's quick actions: a subset of the menu, the rest under "more". */
export function hoverActions(record: MessageRecord, ctx: MenuContext): MessageAction[] {
  const all = messageActions(record, ctx)
  return (['reply', 'mark', 'copy', 'recall', 'delete'] as const).filter((a) => all.includes(a))
}

/** Messages that can go into a merged forward or a one-by-one forward. */
export function forwardable(record: MessageRecord): boolean {
  return isSent(record) && !NOTICE_TYPES.has(record.message.type) && !NOT_FORWARDABLE.has(record.message.type)
}

/** Whether the user's own mark of `markType` is set on the message. */
export function userMarked(record: MessageRecord, markType = LIKE_MARK): boolean {
  return !!record.message.messageMarks?.[String(markType)]?.userMarked
}
