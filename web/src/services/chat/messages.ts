// Ordering of a room's messages and the rows the message list shows: which message opens a time
// separator, which ones continue their sender's group, which ones are centred notices.
import { MsgEnum, type MessageRecord } from './types'

/** Consecutive messages of one sender closer than this share one avatar and name. */
export const GROUP_WINDOW_MS = 5 * 60 * 1000
/** A gap this long between two messages opens a new time block. */
export const TIME_BLOCK_GAP_MS = 600_000

const DIGITS = /^\d+$/

/** True for an id the server gave (a decimal number); local ids of unsent messages are not. */
export function isServerId(id: string | null | undefined): boolean {
  return typeof id === 'string' && DIGITS.test(id)
}

function stripZeros(id: string): string {
  const trimmed = id.replace(/^0+(?=\d)/, '')
  return trimmed
}

/**
 * Orders message ids by their numeric value without losing precision: server ids are longer than
 * a double can hold exactly. Ids that are not numbers (local ids of unsent messages) come after.
 */
export function compareMessageIds(a: string, b: string): number {
  const an = isServerId(a)
  const bn = isServerId(b)
  if (an && bn) {
    const x = stripZeros(a)
    const y = stripZeros(b)
    if (x.length !== y.length) return x.length - y.length
    return x < y ? -1 : x > y ? 1 : 0
  }
  if (an !== bn) return an ? -1 : 1
  return a < b ? -1 : a > b ? 1 : 0
}

/** Server messages by ascending id, then unsent ones by the time they were written. */
export function compareRecords(a: MessageRecord, b: MessageRecord): number {
  const ai = a.message.id
  const bi = b.message.id
  if (!isServerId(ai) && !isServerId(bi)) {
    const t = (a.message.sendTime ?? 0) - (b.message.sendTime ?? 0)
    if (t !== 0) return t
  }
  return compareMessageIds(ai, bi)
}

export function sortRecords(records: MessageRecord[]): MessageRecord[] {
  return records.sort(compareRecords)
}

/** Message types shown as a centred line instead of a bubble. */
export function isNoticeType(type: number): boolean {
  return type === MsgEnum.RECALL || type === MsgEnum.SYSTEM
}

export interface MessageRow {
  /** Stable across a send's re-keying, so the row keeps its element. */
  key: string
  record: MessageRecord
  kind: 'bubble' | 'notice'
  /** The send time to show above the message, or null. */
  separator: number | null
  /** Continues the previous bubble's sender group: no avatar or name of its own. */
  continued: boolean
  own: boolean
}

export function rowKey(record: MessageRecord): string {
  return record.clientKey ?? record.message.id
}

/**
 * The rows of a room's messages (already in display order). A message opens a time separator when
 * it is the first one shown, or when the server marked it as opening a time block and it is at
 * least ten minutes after the message shown before it. The second condition drops the marks that
 * every page's first message carries, which are only page boundaries once older pages are loaded.
 * Messages not yet known to the server carry no mark; the gap alone decides for them.
 */
export function buildRows(records: readonly MessageRecord[], selfUid: string): MessageRow[] {
  const rows: MessageRow[] = []
  let prev: MessageRow | null = null
  for (const record of records) {
    const time = record.message.sendTime ?? 0
    const kind = isNoticeType(record.message.type) ? 'notice' : 'bubble'
    let separator: number | null = null
    if (prev === null) {
      separator = time
    } else {
      const gap = time - (prev.record.message.sendTime ?? 0)
      const marked = record.timeBlock !== undefined && record.timeBlock !== null
      const unknownToServer = !isServerId(record.message.id)
      if (gap >= TIME_BLOCK_GAP_MS && (marked || unknownToServer)) separator = time
    }
    const uid = String(record.fromUser?.uid ?? '')
    const continued =
      prev !== null &&
      separator === null &&
      kind === 'bubble' &&
      prev.kind === 'bubble' &&
      String(prev.record.fromUser?.uid ?? '') === uid &&
      time - (prev.record.message.sendTime ?? 0) < GROUP_WINDOW_MS
    const row: MessageRow = { key: rowKey(record), record, kind, separator, continued, own: uid === selfUid }
    rows.push(row)
    prev = row
  }
  return rows
}
