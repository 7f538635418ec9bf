// Merged records: the messages one record carries, and the window that shows them.

import { emitTo, windowApi } from '@/bridge'
import { i18n } from '@/i18n'
import { messageBar } from '@/services/messageBar'
import { isDesktop } from '@/services/platform'
import { withoutLocalPaths } from '@/services/safeText'
import { multiMsgLabel } from '@/windows/catalog'
import { openWindow, sendWindowPayload } from '@/windows/useAppWindows'
import { MsgEnum, type MessageBody, type MessageRecord } from './types'

/** One message of a merged record, as the record carries it. */
export interface MergedEntry {
  id: string
  uid: string
  nickname: string
  avatar: string
  sendTime: number
  type: number
  body: MessageBody | null
}

/** What the window of a record receives: the record's id and its messages. */
export interface MergedPayload {
  messageId: string
  messages: MergedEntry[]
}

/** The event an open record window takes a new record from. */
export const MULTI_MSG_UPDATED = 'update-multi-msg'

const str = (v: unknown) => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '')

/** The messages of a merged body, oldest first; entries that are no message are left out. */
export function mergedEntries(body: unknown): MergedEntry[] {
  const list = body && typeof body === 'object' ? (body as { body?: unknown }).body : null
  if (!Array.isArray(list)) return []
  const out: MergedEntry[] = []
  for (const item of list) {
    if (!item || typeof item !== 'object') continue
    const e = item as Record<string, unknown>
    const type = Number(e.type)
    if (!Number.isInteger(type)) continue
    out.push({
      id: str(e.id),
      uid: str(e.uid),
      nickname: str(e.nickname),
      avatar: str(e.avatar),
      sendTime: Number(e.sendTime) || 0,
      type,
      // The record's messages come from outside: their bodies name no local file.
      body: e.body && typeof e.body === 'object' ? withoutLocalPaths(e.body as MessageBody) : null,
    })
  }
  return out.sort((a, b) => a.sendTime - b.sendTime)
}

/** A payload as a record window reads it: either form the senders use, or nothing usable. */
export function readPayload(value: unknown): MergedPayload | null {
  if (Array.isArray(value)) return { messageId: '', messages: mergedEntries({ body: value }) }
  if (!value || typeof value !== 'object') return null
  const v = value as { messageId?: unknown; messages?: unknown }
  if (!Array.isArray(v.messages)) return null
  return { messageId: str(v.messageId), messages: mergedEntries({ body: v.messages }) }
}

/**
 * Opens the window of a merged record ("multiMsg" and the message id). A window already open
 * for it is brought to the front with the record again.
 */
export async function openMergedRecord(messageId: string, body: unknown): Promise<void> {
  if (!isDesktop()) return
  const label = multiMsgLabel(messageId)
  const payload: MergedPayload = { messageId, messages: mergedEntries(body) }
  try {
    if (await windowApi.exists(label)) {
      await emitTo(label, MULTI_MSG_UPDATED, payload)
      await windowApi.show(label)
      await windowApi.setFocus(label)
      return
    }
    await sendWindowPayload(label, payload)
    await openWindow('multiMsg', { label, query: { key: label } })
  } catch (error) {
    console.error('创建聊天记录窗口失败:', error)
    messageBar().error(i18n.global.t('windowFactory.multiMsgFailed'))
  }
}

/** Opens the record a merged message carries. */
export function openMergedMessage(record: Pick<MessageRecord, 'message'>): Promise<void> {
  if (record.message.type !== MsgEnum.MERGE) return Promise.resolve()
  return openMergedRecord(record.message.id, record.message.body)
}
