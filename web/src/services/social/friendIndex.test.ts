import { describe, expect, it } from 'vitest'
import { NameRanks, orderFriends, searchKey } from './friendIndex'

const f = (uid: string, name: string, activeStatus = 2, extra: Record<string, unknown> = {}) => ({ uid, name, activeStatus, ...extra })

describe('friend order', () => {
  it('puts who counts as online first, then collates shown names, the uid breaking ties', () => {
    const list = [
      f('1', '赵大伟'),
      f('2', '陈佳琪', 1),
      f('3', '艾丽'),
      f('4', '李博文', 1, { userStateId: '5' }), // invisible counts as offline
      f('5', '王小丽', 1, { remark: '阿丽' }),
      f('7', '赵大伟'),
      f('6', '赵大伟'),
    ]
    expect(orderFriends(list, new NameRanks()).map((x) => x.uid)).toEqual(['5', '2', '3', '4', '1', '6', '7'])
  })

  it('follows presence and renames without stale ranks', () => {
    const ranks = new NameRanks()
    const list = [f('1', 'b'), f('2', 'c'), f('3', 'a')]
    expect(orderFriends(list, ranks).map((x) => x.uid)).toEqual(['3', '1', '2'])
    // Same names: only presence moves people.
    expect(orderFriends([f('1', 'b'), f('2', 'c', 1), f('3', 'a')], ranks).map((x) => x.uid)).toEqual(['2', '3', '1'])
    // A name the ranks have not seen is placed where it collates.
    expect(orderFriends([f('1', 'b'), f('2', 'c'), f('3', 'a'), f('4', 'bb')], ranks).map((x) => x.uid)).toEqual(['3', '1', '4', '2'])
  })
})

describe('search keys', () => {
  it.each([
    ['bob', true],
    ['BOB'.toLowerCase(), true],
    ['博文', true],
    ['同学', true],
    // A keyword never matches across two fields.
    ['bob\n博', false],
    ['文同', false],
  ])('%s in name, remark and account: %s', (keyword, found) => {
    expect(searchKey('李博文', 'Bob同学', 'bob').includes(keyword)).toBe(found)
  })

  it('leaves out missing fields', () => {
    expect(searchKey(undefined, null, '', 'X')).toBe('x\n')
  })
})
