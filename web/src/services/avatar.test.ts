import { describe, expect, it } from 'vitest'
import { AVATAR_COLORS, avatarColor, initials } from './avatar'

describe('initials', () => {
  it.each([
    ['王小丽', '小丽'],
    ['李博', '李博'],
    ['Veko 开发组', '发组'],
    ['alice', 'A'],
    ['Alice Smith', 'AS'],
    ['john_doe', 'JD'],
    ['  ', '?'],
    [null, '?'],
  ])('%s → %s', (name, expected) => expect(initials(name)).toBe(expected))
})

describe('avatarColor', () => {
  it('is stable per id and spreads over the palette', () => {
    expect(avatarColor('10001')).toBe(avatarColor('10001'))
    const used = new Set(Array.from({ length: 200 }, (_, i) => avatarColor(String(10000 + i))))
    expect(used.size).toBe(AVATAR_COLORS.length)
  })
})
