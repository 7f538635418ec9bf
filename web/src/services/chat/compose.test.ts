import { describe, expect, it } from 'vitest'
import { isSendKey, normalizeText, tempMessageId, textLength } from './compose'

describe('normalizeText', () => {
  it.each([
    ['  hello  ', 'hello'],
    ['a\u00a0b', 'a b'],
    ['one\n\n\ntwo\nthree', 'one two three'],
    ['> quoted line\nmy answer', 'my answer'],
    ['\n\n', ''],
  ])('%j → %j', (raw, text) => expect(normalizeText(raw)).toBe(text))
})

describe('textLength', () => {
  it('counts code points, not UTF-16 units', () => {
    expect(textLength('😂😂')).toBe(2)
    expect(textLength('你好')).toBe(2)
  })
})

describe('isSendKey', () => {
  const key = (over: Partial<{ key: string; shiftKey: boolean; ctrlKey: boolean; metaKey: boolean; altKey: boolean; isComposing: boolean }>) => ({
    key: 'Enter',
    shiftKey: false,
    ctrlKey: false,
    metaKey: false,
    altKey: false,
    ...over,
  })
  it.each([
    ['Enter', key({}), true],
    ['Enter', key({ shiftKey: true }), false],
    ['Enter', key({ ctrlKey: true }), false],
    ['Enter', key({ isComposing: true }), false],
    ['Enter', key({ key: 'a' }), false],
    ['⌘+Enter', key({}), false],
    ['⌘+Enter', key({ ctrlKey: true }), true],
    ['⌘+Enter', key({ metaKey: true }), true],
  ])('%s with %j', (setting, event, sends) => expect(isSendKey(event, setting)).toBe(sends))
})

describe('tempMessageId', () => {
  it('never repeats within one millisecond', () => {
    expect(tempMessageId(1000)).toBe('T1000')
    expect(tempMessageId(1000)).toBe('T1001')
    expect(tempMessageId(5000)).toBe('T5000')
  })
})
