// The search of the centre column over what this window already holds: friends, groups and
// messages of the local cache. Each section keeps a few best hits.
import { searchKey } from './friendIndex'
import { matches } from './rules'

export interface SearchHit {
  kind: 'friend' | 'group' | 'message'
  /** The uid of a friend, or the room of a group or a message. */
  id: string
  title: string
  detail?: string
  avatar?: string | null
  /** Whose initials an avatar shows. */
  ownName?: string | null
  /** The hit is a group, or a message of one: a group glyph stands in for a missing picture. */
  group?: boolean
  messageId?: string
}

const LIMIT = 20

export function searchLocal(
  keyword: string,
  source: {
    /** `key`: a friend's or group's search key made beforehand (searchKey), else made here. */
    friends: readonly { uid: string; name?: string; remark?: string; account?: string; avatar?: string; key?: string }[]
    groups: readonly { roomId: string; groupName?: string; remark?: string; avatar?: string; key?: string }[]
    messages: readonly { roomId: string; roomName: string; id: string; text: string; avatar?: string | null; group?: boolean }[]
  },
): SearchHit[] {
  const k = keyword.trim()
  if (!k) return []
  const lowered = k.toLowerCase()
  const hits: SearchHit[] = []
  let n = 0
  for (const f of source.friends) {
    if (n >= LIMIT) break
    if (!(f.key ?? searchKey(f.name, f.remark, f.account)).includes(lowered)) continue
    hits.push({ kind: 'friend', id: String(f.uid), title: f.remark || f.name || String(f.uid), detail: f.account, avatar: f.avatar, ownName: f.name })
    n++
  }
  n = 0
  for (const g of source.groups) {
    if (n >= LIMIT) break
    if (!(g.key ?? searchKey(g.groupName, g.remark, g.roomId)).includes(lowered)) continue
    hits.push({ kind: 'group', id: String(g.roomId), title: g.remark || g.groupName || String(g.roomId), avatar: g.avatar, ownName: g.groupName, group: true })
    n++
  }
  n = 0
  for (const m of source.messages) {
    if (n >= LIMIT) break
    if (!matches(k, m.text)) continue
    hits.push({ kind: 'message', id: m.roomId, title: m.roomName, detail: m.text, messageId: m.id, avatar: m.avatar, ownName: m.roomName, group: !!m.group })
    n++
  }
  return hits
}

/** The next selection for an arrow key, wrapping around. */
export function moveSelection(current: number, count: number, step: 1 | -1): number {
  if (count <= 0) return -1
  if (current < 0) return step === 1 ? 0 : count - 1
  return (current + step + count) % count
}
