import { describe, expect, it } from 'vitest'
import { moveSelection, searchLocal } from './localSearch'

describe('local search', () => {
  const source = {
    friends: [
      { uid: '10002', name: '李博文', account: 'bob', remark: '博文同学' },
      { uid: '10003', name: '陈佳琪', account: 'carol' },
    ],
    groups: [{ roomId: '30001', groupName: 'Veko 开发组' }],
    messages: [
      { roomId: '20001', roomName: '李博文', id: '1', text: '明天开发例会' },
      { roomId: '20002', roomName: '陈佳琪', id: '2', text: 'hello' },
    ],
  }

  it('finds friends by name, remark or account, groups by name, and cached messages', () => {
    expect(searchLocal('博文', source).map((h) => [h.kind, h.id])).toEqual([['friend', '10002']])
    expect(searchLocal('CAROL', source).map((h) => h.id)).toEqual(['10003'])
    expect(searchLocal('开发', source).map((h) => [h.kind, h.id])).toEqual([
      ['group', '30001'],
      ['message', '20001'],
    ])
    expect(searchLocal('  ', source)).toEqual([])
  })

  it('shows a friend by remark but with their own name for the avatar', () => {
    const [hit] = searchLocal('bob', source)
    expect(hit).toMatchObject({ title: '博文同学', ownName: '李博文' })
  })

  it('keeps at most twenty hits a section', () => {
    const many = { ...source, friends: Array.from({ length: 50 }, (_, i) => ({ uid: String(i), name: `friend ${i}` })) }
    expect(searchLocal('friend', many).length).toBe(20)
  })

  it('moves the selection with wrap-around', () => {
    expect(moveSelection(-1, 3, 1)).toBe(0)
    expect(moveSelection(-1, 3, -1)).toBe(2)
    expect(moveSelection(2, 3, 1)).toBe(0)
    expect(moveSelection(0, 3, -1)).toBe(2)
    expect(moveSelection(0, 0, 1)).toBe(-1)
  })
})
