import { describe, expect, it } from 'vitest'
import { dayRange, highlightParts, historyQuery } from './history'

const at = (y: number, m: number, d: number, h = 0, min = 0, s = 0, ms = 0) => new Date(y, m - 1, d, h, min, s, ms).getTime()

describe('historyQuery', () => {
  it('carries exactly the search parameters, leaving out an empty keyword and no range', () => {
    expect(historyQuery('20001', 'all', '  ', null, 1)).toEqual({
      roomId: '20001',
      messageType: 'all',
      sortOrder: 'desc',
      pagination: { page: 1, pageSize: 50 },
    })
    expect(historyQuery('20001', 'file', ' report ', [at(2026, 3, 1, 9), at(2026, 3, 4, 8)], 3)).toEqual({
      roomId: '20001',
      messageType: 'file',
      searchKeyword: 'report',
      sortOrder: 'desc',
      dateRange: { startTime: at(2026, 3, 1, 9), endTime: at(2026, 3, 4, 23, 59, 59, 999) },
      pagination: { page: 3, pageSize: 50 },
    })
  })
})

describe('dayRange', () => {
  it.each<[string, [number, number], { startTime: number; endTime: number }]>([
    ['one day covers that whole day', [at(2026, 5, 2, 10), at(2026, 5, 2, 11)], { startTime: at(2026, 5, 2), endTime: at(2026, 5, 2, 23, 59, 59, 999) }],
    ['the same instant twice', [at(2026, 5, 2), at(2026, 5, 2)], { startTime: at(2026, 5, 2), endTime: at(2026, 5, 2, 23, 59, 59, 999) }],
    ['several days: the end moves to the end of its day', [at(2026, 5, 2, 10), at(2026, 5, 5)], { startTime: at(2026, 5, 2, 10), endTime: at(2026, 5, 5, 23, 59, 59, 999) }],
    ['a reversed pick is put in order', [at(2026, 5, 5), at(2026, 5, 2)], { startTime: at(2026, 5, 2), endTime: at(2026, 5, 5, 23, 59, 59, 999) }],
  ])('%s', (_name, range, expected) => {
    expect(dayRange(range)).toEqual(expected)
  })
})

describe('highlightParts', () => {
  it('marks every occurrence, whatever its case', () => {
    expect(highlightParts('Hello hello', 'HELLO')).toEqual([
      { text: 'Hello', hit: true },
      { text: ' ', hit: false },
      { text: 'hello', hit: true },
    ])
    expect(highlightParts('abc', '')).toEqual([{ text: 'abc', hit: false }])
  })
})
