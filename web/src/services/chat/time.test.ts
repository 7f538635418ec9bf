import { describe, expect, it } from 'vitest'
import { listTime, separatorTime, toMillis } from './time'

// Wednesday 12 June 2024, 15:30 local time.
const now = new Date(2024, 5, 12, 15, 30).getTime()
const at = (month: number, day: number, h = 9, m = 5, year = 2024) => new Date(year, month - 1, day, h, m).getTime()

describe('listTime', () => {
  it.each([
    [at(6, 12), 'zh-CN', '09:05'],
    [at(6, 11, 23, 59), 'zh-CN', '昨天'],
    [at(6, 11), 'en', 'Yesterday'],
    [at(6, 7), 'zh-CN', '星期五'],
    [at(6, 6), 'en', 'Thursday'],
    [at(6, 5), 'zh-CN', '06/05'],
    [at(12, 30, 9, 5, 2023), 'zh-CN', '2023/12/30'],
  ] as const)('%s in %s', (time, locale, expected) => {
    expect(listTime(time, now, locale)).toBe(expected)
  })

  it('gives nothing for a missing time', () => {
    expect(listTime(null, now, 'en')).toBe('')
    expect(listTime(0, now, 'en')).toBe('')
  })
})

describe('separatorTime', () => {
  it.each([
    [at(6, 12, 8, 1), 'zh-CN', '08:01'],
    [at(6, 11, 8, 1), 'zh-CN', '昨天 08:01'],
    [at(6, 8, 8, 1), 'en', 'Saturday 08:01'],
    [at(5, 1, 8, 1), 'zh-CN', '5月1日 08:01'],
    [at(5, 1, 8, 1), 'en', '05/01 08:01'],
    [at(5, 1, 8, 1, 2023), 'zh-CN', '2023年5月1日 08:01'],
  ] as const)('%s in %s', (time, locale, expected) => {
    expect(separatorTime(time, now, locale)).toBe(expected)
  })
})

describe('toMillis', () => {
  it.each([
    [1718000000000, 1718000000000],
    [1718000000, 1718000000000],
    ['1718000000000', 1718000000000],
    ['2024-06-10T06:13:20.000Z', 1718000000000],
  ])('%s', (value, expected) => expect(toMillis(value)).toBe(expected))
})
