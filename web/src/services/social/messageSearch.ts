// Messages holding a keyword anywhere in the local cache, not only in what the window has loaded:
// each conversation's history search, a few rooms at a time, merged newest first.
import { invoke } from '@/bridge'
import { NativeCommand } from '@/bridge/commands'
import { MsgEnum, type MessageRecord } from '@/services/chat/types'

export interface MessageHit {
  roomId: string
  roomName: string
  avatar?: string | null
  group?: boolean
  id: string
  text: string
  sendTime: number
}

/** Hits shown in all. */
export const MESSAGE_HIT_LIMIT = 20
/** Newest hits asked of each room; more could not be shown anyway. */
const PER_ROOM = MESSAGE_HIT_LIMIT
/** Rooms searched at once. */
const PARALLEL = 4

/**
 * What a hit shows of a message: the text of a text, mention or reply, the name of a file;
 * nothing for the rest (a match in a picture's address or a recalled message is no hit).
 */
export function hitText(record: MessageRecord): string {
  const body = record.message.body
  switch (Number(record.message.type)) {
    case MsgEnum.TEXT:
    case MsgEnum.AIT:
    case MsgEnum.REPLY:
      return typeof body?.content === 'string' ? body.content : ''
    case MsgEnum.FILE:
      return typeof body?.fileName === 'string' ? body.fileName : ''
    default:
      return ''
  }
}

/** Adds a room's answer to the hits: only what visibly holds the keyword, newest first, one entry per message. */
export interface SearchedRoom {
  roomId: string
  roomName: string
  avatar?: string | null
  group?: boolean
}

export function mergeHits(hits: readonly MessageHit[], records: readonly MessageRecord[], room: SearchedRoom, keyword: string): MessageHit[] {
  const needle = keyword.trim().toLowerCase()
  if (!needle) return [...hits]
  const seen = new Set(hits.map((h) => `${h.roomId}/${h.id}`))
  const out = [...hits]
  for (const r of records) {
    const text = hitText(r)
    const id = String(r.message.id)
    if (!text.toLowerCase().includes(needle) || seen.has(`${room.roomId}/${id}`)) continue
    seen.add(`${room.roomId}/${id}`)
    out.push({ ...room, id, text, sendTime: Number(r.message.sendTime) || 0 })
  }
  out.sort((a, b) => b.sendTime - a.sendTime)
  return out.slice(0, MESSAGE_HIT_LIMIT)
}

/**
 * Searches the rooms in order, calling `progress` with the hits so far after each room; stops
 * early once `stale()` says a newer search has begun. A room whose search fails is left out.
 */
export async function searchMessages(
  keyword: string,
  rooms: readonly SearchedRoom[],
  progress: (hits: MessageHit[]) => void,
  stale: () => boolean,
): Promise<MessageHit[]> {
  const k = keyword.trim()
  let hits: MessageHit[] = []
  if (!k) return hits
  let next = 0
  const worker = async () => {
    while (next < rooms.length && !stale()) {
      const room = rooms[next++]!
      let records: MessageRecord[] = []
      try {
        const answer = await invoke<{ messages?: MessageRecord[] } | null>(NativeCommand.QUERY_CHAT_HISTORY, {
          param: { roomId: room.roomId, messageType: 'all', searchKeyword: k, sortOrder: 'desc', pagination: { page: 1, pageSize: PER_ROOM } },
        })
        records = Array.isArray(answer?.messages) ? answer!.messages : []
      } catch (error) {
        console.warn('[search] 搜索房间消息失败:', room.roomId, error)
      }
      if (stale()) return
      if (records.length) {
        hits = mergeHits(hits, records, room, k)
        progress(hits)
      }
    }
  }
  await Promise.all(Array.from({ length: Math.min(PARALLEL, rooms.length) }, worker))
  return hits
}
