import { describe, expect, it } from 'vitest'
import { mentions, notificationId, shouldNotify, type NotifyFacts } from './desktopNotify'

const base: NotifyFacts = { fromOther: true, mentioned: false, senderKnown: true, muted: false, windowHidden: false }

describe('desktop notification rule', () => {
  it.each<[string, Partial<NotifyFacts>, boolean]>([
    ['an ordinary message while the window shows', {}, false],
    ['an ordinary message while the window is hidden', { windowHidden: true }, true],
    ['a muted room while hidden', { windowHidden: true, muted: true }, false],
    ['a mention while the window shows', { mentioned: true }, true],
    ['a mention in a muted room', { mentioned: true, muted: true }, true],
    ['a mention from an unknown sender', { mentioned: true, senderKnown: false }, false],
    ['the user\'s own message', { fromOther: false, mentioned: true, windowHidden: true }, false],
  ])('%s', (_name, change, expected) => {
    expect(shouldNotify({ ...base, ...change })).toBe(expected)
  })

  it('finds the user in the @-list, whatever the ids are written as', () => {
    expect(mentions({ atUidList: [10002, '10001'] }, '10001')).toBe(true)
    expect(mentions({ atUidList: ['100011'] }, '10001')).toBe(false)
    expect(mentions({ content: '@10001' }, '10001')).toBe(false)
    expect(mentions(null, '10001')).toBe(false)
    expect(mentions({ atUidList: ['10001'] }, '')).toBe(false)
  })

  it('gives each room one stable positive id', () => {
    expect(notificationId('20001')).toBe(notificationId('20001'))
    expect(notificationId('20001')).not.toBe(notificationId('20002'))
    for (const room of ['', '1', '9999999999999999999', '房间']) {
      expect(notificationId(room)).toBeGreaterThan(0)
      expect(notificationId(room)).toBeLessThanOrEqual(0x7fffffff)
    }
  })
})
