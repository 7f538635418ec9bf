import { describe, expect, it } from 'vitest'
import { mergedEntries, readPayload } from './merged'

const entry = (id: string, sendTime: number, extra: Record<string, unknown> = {}) => ({
  id,
  uid: '10002',
  nickname: '李博文',
  avatar: '',
  sendTime,
  type: 1,
  body: { content: `m${id}` },
  ...extra,
})

describe('merged records', () => {
  it('reads the messages of a body oldest first and leaves out what is no message', () => {
    const body = { fromRoomId: '20001', messageIds: ['2', '1'], body: [entry('2', 20), null, 'x', { id: '9' }, entry('1', 10, { uid: 10003 })] }
    expect(mergedEntries(body).map((e) => [e.id, e.uid])).toEqual([
      ['1', '10003'],
      ['2', '10002'],
    ])
    expect(mergedEntries({ body: 'not a list' })).toEqual([])
    expect(mergedEntries(null)).toEqual([])
  })

  it('keeps no local file a sender named in a message of the record', () => {
    const own = '/home/me/.local/share/veko/userData/10001/20001/private.jpg'
    const body = { body: [entry('1', 1, { type: 2, body: { url: 'https://x/a.jpg', thumbnailPath: own, thumbnail_path: own, localPath: own, path: own } })] }
    expect(mergedEntries(body)[0]!.body).toEqual({ url: 'https://x/a.jpg' })
  })

  it('takes a payload in either form, and nothing else', () => {
    expect(readPayload({ messageId: '5', messages: [entry('1', 1)] })?.messages).toHaveLength(1)
    expect(readPayload([entry('1', 1)])?.messages).toHaveLength(1)
    expect(readPayload({ messages: 'x' })).toBeNull()
    expect(readPayload(null)).toBeNull()
  })
})
