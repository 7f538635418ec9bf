import { describe, expect, it, vi } from 'vitest'
import { badgeText, ReadReporter, reconcileSessions, sortSessions, unreadTotal } from './conversations'
import type { SessionItem } from './types'

const s = (roomId: string, activeTime: number | null, unreadCount = 0, extra: Partial<SessionItem> = {}): SessionItem => ({
  id: `c${roomId}`,
  detailId: roomId,
  roomId,
  activeTime,
  unreadCount,
  ...extra,
})

describe('sortSessions', () => {
  it('orders by activity, newest first, with one entry per room', () => {
    const sorted = sortSessions([s('1', 10), s('2', 30), s('3', null), s('2', 20, 5), s('4', 20)])
    expect(sorted.map((x) => [x.roomId, x.activeTime])).toEqual([
      ['2', 30],
      ['4', 20],
      ['1', 10],
      ['3', null],
    ])
  })

  it('keeps pinned conversations above newer activity elsewhere', () => {
    const pinned = { top: true }
    const sorted = sortSessions([s('1', 50), s('2', 10, 0, pinned), s('3', 90), s('4', null, 0, pinned), s('5', 30, 0, pinned)])
    expect(sorted.map((x) => x.roomId)).toEqual(['5', '2', '4', '3', '1'])
  })
})

describe('reconcileSessions', () => {
  it.each<{ name: string; before?: SessionItem; after: SessionItem; lastRead?: number; count: number; reported: boolean }>([
    { name: 'new unread without new activity is stale', before: s('1', 100, 0), after: s('1', 100, 3), count: 0, reported: true },
    { name: 'new unread with new activity stays', before: s('1', 100, 0), after: s('1', 200, 3), count: 3, reported: false },
    { name: 'unread that was already unread stays', before: s('1', 100, 2), after: s('1', 100, 3), count: 3, reported: false },
    { name: 'a room new to the list keeps its count', after: s('1', 100, 3), count: 3, reported: false },
    { name: 'activity not after the last read is read', after: s('1', 100, 3), lastRead: 100, count: 0, reported: true },
    { name: 'activity after the last read stays', after: s('1', 101, 3), lastRead: 100, count: 3, reported: false },
    { name: 'missing activity with a read time is read', after: s('1', null, 3), lastRead: 100, count: 0, reported: true },
    { name: 'missing activity without a read time stays', after: s('1', null, 3), count: 3, reported: false },
    { name: 'nothing unread reports nothing', before: s('1', 100, 0), after: s('1', 100, 0), lastRead: 500, count: 0, reported: false },
  ])('$name', ({ before, after, lastRead, count, reported }) => {
    const result = reconcileSessions({
      previous: before ? [before] : [],
      fetched: [after],
      lastRead: lastRead === undefined ? {} : { '1': lastRead },
    })
    expect(result.sessions[0]!.unreadCount).toBe(count)
    expect(result.readReports).toEqual(reported ? ['1'] : [])
  })

  it('applies remembered counts unless the server saw newer activity', () => {
    const { sessions } = reconcileSessions({
      previous: [],
      fetched: [s('1', 100, 5), s('2', 300, 5)],
      remembered: { '1': { count: 0, activeTime: 100 }, '2': { count: 1, activeTime: 200 } },
    })
    expect(Object.fromEntries(sessions.map((x) => [x.roomId, x.unreadCount]))).toEqual({ '1': 0, '2': 5 })
  })

  it('does not change the lists it was given', () => {
    const fetched = [s('1', 100, 3)]
    reconcileSessions({ previous: [s('1', 100, 0)], fetched })
    expect(fetched[0]!.unreadCount).toBe(3)
  })
})

describe('unread total and badges', () => {
  it('leaves out do-not-disturb rooms', () => {
    expect(unreadTotal([s('1', 1, 3), s('2', 1, 4, { muteNotification: 1 }), s('3', 1, 2, { muteNotification: 0 }), s('4', 1, 0)])).toBe(5)
  })
  it.each([
    [0, ''],
    [1, '1'],
    [99, '99'],
    [100, '99+'],
  ])('badge %i is "%s"', (n, text) => expect(badgeText(n)).toBe(text))
})

describe('ReadReporter', () => {
  it('sends one report at a time and ignores a room marked again within 500 ms', async () => {
    let now = 0
    let running = 0
    let most = 0
    const sent: string[] = []
    const reporter = new ReadReporter(async (room) => {
      running++
      most = Math.max(most, running)
      await new Promise((r) => setTimeout(r, 1))
      sent.push(room)
      running--
    }, () => now)
    expect(reporter.mark('1')).toBe(true)
    expect(reporter.mark('2')).toBe(true)
    now = 499
    expect(reporter.mark('1')).toBe(false)
    now = 500
    expect(reporter.mark('1')).toBe(true)
    await reporter.idle()
    expect(sent).toEqual(['1', '2', '1'])
    expect(most).toBe(1)
  })

  it('goes on after a failed report', async () => {
    const send = vi.fn().mockRejectedValueOnce('offline').mockResolvedValue(null)
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const reporter = new ReadReporter(send)
    reporter.mark('1')
    reporter.mark('2')
    await reporter.idle()
    expect(send.mock.calls.map((c) => c[0])).toEqual(['1', '2'])
    warn.mockRestore()
  })
})
