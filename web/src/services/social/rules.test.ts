import { describe, expect, it } from 'vitest'
import {
  canAnswer,
  canManage,
  canPublish,
  canRemove,
  canSetAdmin,
  isEmail,
  matches,
  mergeNotices,
  onlineCount,
  passwordWeakness,
  presenceOf,
  Role,
  unreadNotices,
  type RequestNotice,
} from './rules'

describe('presence', () => {
  it.each([
    [1, null, 'online'],
    [1, '2', 'busy'],
    [1, '3', 'leave'],
    [1, '4', 'dnd'],
    [1, '5', 'invisible'],
    [2, '2', 'offline'],
    [2, null, 'offline'],
    [null, '1', 'offline'],
    [1, 'unknown', 'online'],
  ])('activeStatus %s with state %s shows %s', (active, state, shown) => {
    expect(presenceOf(active, state)).toBe(shown)
  })

  it('counts only people others can see online', () => {
    const people = [
      { activeStatus: 1 },
      { activeStatus: 1, userStateId: '2' },
      { activeStatus: 1, userStateId: '5' },
      { activeStatus: 2, userStateId: '1' },
      {},
    ]
    expect(onlineCount(people)).toBe(2)
  })
})

describe('group rights', () => {
  it('lets owners and administrators publish and manage', () => {
    expect([Role.OWNER, Role.ADMIN, Role.MEMBER, undefined].map(canPublish)).toEqual([true, true, false, false])
    expect(canManage('2')).toBe(true)
  })

  it.each([
    [Role.OWNER, Role.ADMIN, false, true],
    [Role.OWNER, Role.MEMBER, false, true],
    [Role.OWNER, Role.OWNER, true, false],
    [Role.ADMIN, Role.MEMBER, false, true],
    [Role.ADMIN, Role.ADMIN, false, false],
    [Role.ADMIN, Role.OWNER, false, false],
    [Role.MEMBER, Role.MEMBER, false, false],
    [Role.ADMIN, Role.MEMBER, true, false],
  ])('role %s removing role %s (self: %s) is %s', (mine, theirs, self, allowed) => {
    expect(canRemove(mine, theirs, self)).toBe(allowed)
  })

  it('lets only the owner name administrators, never itself', () => {
    expect(canSetAdmin(Role.OWNER, Role.MEMBER)).toBe(true)
    expect(canSetAdmin(Role.OWNER, Role.ADMIN)).toBe(true)
    expect(canSetAdmin(Role.OWNER, Role.OWNER)).toBe(false)
    expect(canSetAdmin(Role.ADMIN, Role.MEMBER)).toBe(false)
  })
})

describe('request notices', () => {
  const notice = (id: string, createTime: number, extra: Partial<RequestNotice> = {}): RequestNotice => ({
    id,
    type: 1,
    eventType: 1,
    senderId: '10002',
    applyId: `a${id}`,
    status: 0,
    isRead: false,
    createTime,
    ...extra,
  })

  it('counts the unread ones', () => {
    expect(unreadNotices([notice('1', 1), notice('2', 2, { isRead: true }), notice('3', 3)])).toBe(2)
  })

  it('offers answers only for waiting requests addressed to the user', () => {
    expect(canAnswer(notice('1', 1))).toBe(true)
    expect(canAnswer(notice('1', 1, { status: 1 }))).toBe(false)
    expect(canAnswer(notice('1', 1, { eventType: 2 }))).toBe(false)
    expect(canAnswer(notice('1', 1, { applyId: null }))).toBe(false)
  })

  it('keeps each notice once, newest first, the reloaded copy winning', () => {
    const merged = mergeNotices([notice('1', 10), notice('2', 20)], [notice('2', 20, { status: 1 }), notice('3', 5)])
    expect(merged.map((n) => n.id)).toEqual(['2', '1', '3'])
    expect(merged[0]!.status).toBe(1)
  })
})

describe('matching and account rules', () => {
  it('matches a keyword in any text, ignoring case and blanks', () => {
    expect(matches('  ', 'x')).toBe(true)
    expect(matches('BOB', null, 'bob')).toBe(true)
    expect(matches('博文', '李博文')).toBe(true)
    expect(matches('carol', 'bob', undefined)).toBe(false)
  })

  it.each([
    ['Ab1!', 'short'],
    ['abcdefgh', 'classes'],
    ['abcdefg1', 'classes'],
    ['Abcdefg1', null],
    ['abcdefg1!', null],
    ['A'.repeat(30) + 'a'.repeat(30) + '12345', 'long'],
  ])('password %s is %s', (password, weakness) => {
    expect(passwordWeakness(password)).toBe(weakness)
  })

  it.each([
    ['frank@example.com', true],
    [' frank@example.com ', true],
    ['frank@', false],
    ['frank@example', false],
    ['a b@example.com', false],
  ])('%s is an address: %s', (text, ok) => {
    expect(isEmail(text)).toBe(ok)
  })
})
