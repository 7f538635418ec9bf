// The conversation list: how a freshly loaded list is sorted and reconciled with what this window
// knew before, the unread total, and the read reports sent to the server.
import type { SessionItem } from './types'

/** An unread count this window remembers for a room, with the activity time it was counted at. */
export interface RememberedUnread {
  count: number
  activeTime: number | null
}

export interface ReconcileInput {
  /** The list shown before the load. */
  previous: readonly SessionItem[]
  /** The list the load answered. */
  fetched: readonly SessionItem[]
  /** Unread counts remembered for the signed-in user, by room id. */
  remembered?: Readonly<Record<string, RememberedUnread>>
  /** When each room was last marked read here, by room id (milliseconds). */
  lastRead?: Readonly<Record<string, number>>
}

export interface ReconcileResult {
  sessions: SessionItem[]
  /** Rooms whose count was set to 0 here and must be reported read to the server. */
  readReports: string[]
}

const unread = (s: SessionItem) => s.unreadCount ?? 0

/**
 * Pinned conversations above the others, then newest activity first; a conversation without an
 * activity time goes last in its part.
 */
export function compareSessions(a: SessionItem, b: SessionItem): number {
  const pinned = Number(!!b.top) - Number(!!a.top)
  return pinned || (b.activeTime ?? Number.NEGATIVE_INFINITY) - (a.activeTime ?? Number.NEGATIVE_INFINITY) || 0
}

/** Sorts pinned first, then by activity, keeping one entry per room (the first in that order). */
export function sortSessions(sessions: readonly SessionItem[]): SessionItem[] {
  const sorted = [...sessions].sort(compareSessions)
  const seen = new Set<string>()
  return sorted.filter((s) => {
    if (seen.has(s.roomId)) return false
    seen.add(s.roomId)
    return true
  })
}

/**
 * Applies remembered counts, sorts, and clears counts that are already read: a room that had no
 * unread message before this load and gains some without any new activity (the server has not
 * seen the read report yet), and a room whose last activity is not after the time it was last read
 * here. Each cleared room is listed for a read report.
 */
export function reconcileSessions(input: ReconcileInput): ReconcileResult {
  const previous = new Map(input.previous.map((s) => [s.roomId, s]))
  const remembered = input.remembered ?? {}
  const lastRead = input.lastRead ?? {}

  const applied = input.fetched.map((s) => {
    const copy = { ...s }
    const memo = remembered[s.roomId]
    // Local knowledge wins only while the server has seen no newer activity than it counted.
    if (memo && memo.activeTime !== null && (s.activeTime ?? 0) <= memo.activeTime) copy.unreadCount = memo.count
    return copy
  })
  const sessions = sortSessions(applied)

  const readReports: string[] = []
  for (const s of sessions) {
    if (unread(s) <= 0) continue
    const before = previous.get(s.roomId)
    const readAt = lastRead[s.roomId]
    const staleCount = before !== undefined && unread(before) === 0 && (s.activeTime ?? null) === (before.activeTime ?? null)
    const readSince = readAt !== undefined && (s.activeTime === null || s.activeTime === undefined || s.activeTime <= readAt)
    if (staleCount || readSince) {
      s.unreadCount = 0
      readReports.push(s.roomId)
    }
  }
  return { sessions, readReports }
}

/** The total for the message badge: every conversation except those set to do-not-disturb. */
export function unreadTotal(sessions: readonly SessionItem[]): number {
  let total = 0
  for (const s of sessions) if (s.muteNotification !== 1) total += Math.max(0, unread(s))
  return total
}

/** A badge's text: at most "99+"; nothing for 0. */
export function badgeText(count: number): string {
  if (!(count > 0)) return ''
  return count > 99 ? '99+' : String(Math.floor(count))
}

/**
 * Sends read reports one at a time, and ignores a room marked again within `interval` ms of its
 * last mark.
 */
export class ReadReporter {
  #last = new Map<string, number>()
  #queue: Promise<void> = Promise.resolve()

  constructor(
    private readonly send: (roomId: string) => Promise<unknown>,
    private readonly now: () => number = Date.now,
    private readonly interval = 500,
  ) {}

  /** Queues a report; false when the room was marked within the interval. */
  mark(roomId: string): boolean {
    const now = this.now()
    const last = this.#last.get(roomId)
    if (last !== undefined && now - last < this.interval) return false
    this.#last.set(roomId, now)
    this.#queue = this.#queue.then(
      () => this.send(roomId).then(
        () => undefined,
        (error) => console.warn('[chat] 上报已读失败:', roomId, error),
      ),
    )
    return true
  }

  /** Resolves when every queued report has been sent. */
  idle(): Promise<void> {
    return this.#queue
  }
}
