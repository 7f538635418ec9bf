import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { FakeBridge } from '@/bridge/testing/fakeBridge'
import { MsgEnum, type MessageRecord } from '@/services/chat/types'
import { hitText, mergeHits, searchMessages, MESSAGE_HIT_LIMIT } from './messageSearch'

const record = (id: string, type: number, body: Record<string, unknown>, sendTime = Number(id)) =>
  ({ fromUser: { uid: '10002' }, message: { id, roomId: 'r', type, body, sendTime } }) as MessageRecord

describe('what a message hit shows', () => {
  it.each([
    [MsgEnum.TEXT, { content: '周五例会' }, '周五例会'],
    [MsgEnum.AIT, { content: '@李博文 例会' }, '@李博文 例会'],
    [MsgEnum.REPLY, { content: '好的' }, '好的'],
    [MsgEnum.FILE, { fileName: '例会纪要.pdf', url: 'http://x/a.pdf' }, '例会纪要.pdf'],
    [MsgEnum.IMAGE, { url: 'http://x/例会.png' }, ''],
    [MsgEnum.RECALL, { content: '例会' }, ''],
    [MsgEnum.TEXT, null, ''],
  ])('type %s', (type, body, text) => {
    expect(hitText(record('1', type, body as never))).toBe(text)
  })
})

describe('merging the rooms answers', () => {
  const a = { roomId: '20001', roomName: '李博文' }
  const b = { roomId: '30001', roomName: 'Veko 开发组' }

  it('keeps what visibly holds the keyword, newest first across rooms, once each', () => {
    let hits = mergeHits([], [record('5', MsgEnum.TEXT, { content: '例会改到周五' }), record('2', MsgEnum.IMAGE, { url: '/例会.png' })], a, '例会')
    hits = mergeHits(hits, [record('9', MsgEnum.TEXT, { content: '今天的例会' }), record('1', MsgEnum.FILE, { fileName: '例会.pdf' })], b, ' 例会 ')
    hits = mergeHits(hits, [record('5', MsgEnum.TEXT, { content: '例会改到周五' })], a, '例会')
    expect(hits.map((h) => [h.roomId, h.id])).toEqual([
      ['30001', '9'],
      ['20001', '5'],
      ['30001', '1'],
    ])
    expect(hits[0]).toMatchObject({ roomName: 'Veko 开发组', text: '今天的例会' })
  })

  it('matches any case and keeps the newest few', () => {
    const many = Array.from({ length: 30 }, (_, i) => record(String(i + 1), MsgEnum.TEXT, { content: `Hello ${i}` }))
    const hits = mergeHits([], many, a, 'hELLO')
    expect(hits.length).toBe(MESSAGE_HIT_LIMIT)
    expect(hits[0]!.id).toBe('30')
  })
})

describe('searching every room of the cache', () => {
  let bridge: FakeBridge
  beforeEach(() => {
    bridge = new FakeBridge('home').install()
  })
  afterEach(() => FakeBridge.uninstall())

  it('asks each room once with the trimmed keyword and reports as rooms answer', async () => {
    const answers: Record<string, MessageRecord[]> = {
      '20001': [record('3', MsgEnum.TEXT, { content: '旧的例会' })],
      '30001': [record('8', MsgEnum.TEXT, { content: '例会' })],
    }
    bridge.on('query_chat_history', (args) => {
      const param = (args as { param: { roomId: string } }).param
      if (param.roomId === '20002') throw 'database is locked'
      return { messages: answers[param.roomId] ?? [], hasMore: false }
    })
    const seen: number[] = []
    const rooms = ['20001', '20002', '30001', '30002'].map((roomId) => ({ roomId, roomName: roomId }))
    const hits = await searchMessages(' 例会 ', rooms, (h) => seen.push(h.length), () => false)
    expect(hits.map((h) => h.id)).toEqual(['8', '3'])
    expect(seen.at(-1)).toBe(2)
    const params = bridge.callsOf('query_chat_history').map((c) => (c.args as { param: Record<string, unknown> }).param)
    expect(params.map((p) => p.roomId).sort()).toEqual(['20001', '20002', '30001', '30002'])
    expect(params[0]).toMatchObject({ searchKeyword: '例会', messageType: 'all', sortOrder: 'desc', pagination: { page: 1 } })
  })

  it('stops asking once a newer search began, and asks nothing for a blank keyword', async () => {
    bridge.on('query_chat_history', () => ({ messages: [] }))
    const rooms = Array.from({ length: 40 }, (_, i) => ({ roomId: String(i), roomName: '' }))
    let stale = false
    const run = searchMessages('x', rooms, () => {}, () => stale)
    stale = true
    await run
    expect(bridge.callsOf('query_chat_history').length).toBeLessThan(rooms.length)
    await searchMessages('  ', rooms, () => {}, () => false)
    expect(bridge.callsOf('query_chat_history').length).toBeLessThan(rooms.length)
  })
})
