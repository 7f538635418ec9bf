import { describe, expect, it } from 'vitest'
import { buildRows, compareMessageIds, sortRecords, GROUP_WINDOW_MS, TIME_BLOCK_GAP_MS } from './messages'
import { MsgEnum, type MessageRecord } from './types'

function rec(id: string, uid: string, sendTime: number, extra: Partial<MessageRecord> & { type?: number } = {}): MessageRecord {
  const { type, ...rest } = extra
  return {
    fromUser: { uid },
    message: { id, roomId: '1', type: type ?? MsgEnum.TEXT, body: { content: id }, sendTime },
    ...rest,
  }
}

describe('compareMessageIds', () => {
  it.each([
    ['100000000001', '100000000002', -1],
    ['99', '100', -1], // numeric, not text order
    ['9007199254740993', '9007199254740992', 1], // beyond double precision
    ['007', '7', 0],
    ['100', 'T1700000000000', -1], // local ids after server ids
    ['T1', 'T2', -1],
  ])('%s vs %s', (a, b, sign) => {
    expect(Math.sign(compareMessageIds(a, b))).toBe(sign)
    expect(Math.sign(compareMessageIds(b, a))).toBe(-sign || 0)
  })

  it('sorts unsent messages after sent ones, by the time they were written', () => {
    const list = [rec('T5', 'a', 50), rec('12', 'a', 10), rec('T3', 'a', 30), rec('11', 'a', 99)]
    expect(sortRecords(list).map((r) => r.message.id)).toEqual(['11', '12', 'T3', 'T5'])
  })
})

describe('buildRows', () => {
  const t0 = 1_700_000_000_000
  const min = 60_000

  it('opens with a separator and groups one sender within the window', () => {
    const rows = buildRows([rec('1', 'a', t0), rec('2', 'a', t0 + min), rec('3', 'b', t0 + 2 * min), rec('4', 'b', t0 + 2 * min + GROUP_WINDOW_MS)], 'a')
    expect(rows.map((r) => [r.separator !== null, r.continued, r.own])).toEqual([
      [true, false, true],
      [false, true, true],
      [false, false, false],
      [false, false, false], // exactly the window apart: a new group
    ])
  })

  it('shows a separator for a marked gap and drops page-boundary marks inside one block', () => {
    const rows = buildRows(
      [
        rec('1', 'a', t0),
        rec('2', 'a', t0 + min, { timeBlock: 1 }), // the first message of a later page
        rec('3', 'a', t0 + min + TIME_BLOCK_GAP_MS, { timeBlock: TIME_BLOCK_GAP_MS }),
        rec('4', 'a', t0 + 3 * TIME_BLOCK_GAP_MS), // a long gap the server did not mark
      ],
      'x',
    )
    expect(rows.map((r) => r.separator)).toEqual([t0, null, t0 + min + TIME_BLOCK_GAP_MS, null])
    expect(rows[2]!.continued).toBe(false)
  })

  it('lets the gap alone open a block for a message the server has not seen', () => {
    const rows = buildRows([rec('1', 'a', t0), rec('T9', 'a', t0 + TIME_BLOCK_GAP_MS)], 'a')
    expect(rows[1]!.separator).toBe(t0 + TIME_BLOCK_GAP_MS)
  })

  it('shows recalls and system messages as notices that never group', () => {
    const rows = buildRows(
      [rec('1', 'a', t0), rec('2', 'a', t0 + 1, { type: MsgEnum.RECALL }), rec('3', 'a', t0 + 2), rec('4', 'a', t0 + 3, { type: MsgEnum.SYSTEM })],
      'a',
    )
    expect(rows.map((r) => [r.kind, r.continued])).toEqual([
      ['bubble', false],
      ['notice', false],
      ['bubble', false],
      ['notice', false],
    ])
  })

  it('keys a row by the id it entered the window with', () => {
    const [row] = buildRows([rec('777', 'a', t0, { clientKey: 'T1' })], 'a')
    expect(row!.key).toBe('T1')
  })
})
