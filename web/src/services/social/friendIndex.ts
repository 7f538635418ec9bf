// Ordering and searching a friend list of many thousands without redoing the costly parts on
// every change: names are collated once (a presence change only moves a friend between the online
// and offline runs), and each friend's searchable text is lowered once. Fields are read from the
// plain objects behind reactive ones: a reactive read per field of ten thousand friends costs more
// than the rest of the work, and the lists change by replacing friends, which the iteration sees.
import { toRaw } from 'vue'
import { countsOnline } from './rules'

interface Friendish {
  uid: string
  name?: string
  remark?: string
  account?: string
  activeStatus?: unknown
  userStateId?: unknown
}

const collator = new Intl.Collator('zh-CN')

/** The name a list shows for a friend: the remark, else their own name. */
export function shownName(f: { name?: unknown; remark?: unknown }): string {
  return String(f.remark || f.name || '')
}

/** The lowered texts a keyword is looked for in, one per line so no hit spans two of them. */
export function searchKey(...texts: unknown[]): string {
  let out = ''
  for (const t of texts) if (t !== null && t !== undefined && t !== '') out += `${String(t).toLowerCase()}\n`
  return out
}

/**
 * Collation ranks of names. Collating is the expensive step of ordering, so the ranks are kept
 * and computed again only when a name they do not know shows up.
 */
export class NameRanks {
  private ranks = new Map<string, number>()

  of(names: readonly string[]): ReadonlyMap<string, number> {
    if (names.some((n) => !this.ranks.has(n))) {
      const sorted = [...new Set(names)].sort(collator.compare)
      this.ranks = new Map(sorted.map((n, i) => [n, i]))
    }
    return this.ranks
  }
}

/** Online friends first, then by shown name in collation order; the uid breaks ties. */
export function orderFriends<T extends Friendish>(list: readonly T[], ranks: NameRanks): T[] {
  const raws = list.map((f) => toRaw(f))
  const names = raws.map(shownName)
  const rank = ranks.of(names)
  const keyed = list.map((f, i) => {
    const raw = raws[i]!
    return { f, uid: String(raw.uid), online: countsOnline(raw.activeStatus, raw.userStateId) ? 0 : 1, r: rank.get(names[i]!) ?? 0 }
  })
  keyed.sort((a, b) => a.online - b.online || a.r - b.r || (a.uid < b.uid ? -1 : a.uid > b.uid ? 1 : 0))
  return keyed.map((k) => k.f)
}

export interface IndexedFriend {
  uid: string
  name?: string
  remark?: string
  account?: string
  avatar?: string
  key: string
}

/** Each friend with its search key, in the list's order (only what a search shows). */
export function indexFriends(list: readonly (Friendish & { avatar?: string })[]): IndexedFriend[] {
  return list.map((f) => {
    const raw = toRaw(f)
    return { uid: raw.uid, name: raw.name, remark: raw.remark, account: raw.account, avatar: raw.avatar, key: searchKey(raw.name, raw.remark, raw.account) }
  })
}

export interface IndexedGroup {
  roomId: string
  groupName?: string
  remark?: string
  avatar?: string
  key: string
}

/** Each group with its search key (shown name, own name and number). */
export function indexGroups(list: readonly { roomId: string; groupName?: string; remark?: string; avatar?: string }[]): IndexedGroup[] {
  return list.map((g) => {
    const raw = toRaw(g)
    return { roomId: String(raw.roomId), groupName: raw.groupName, remark: raw.remark, avatar: raw.avatar, key: searchKey(raw.groupName, raw.remark, raw.roomId) }
  })
}
