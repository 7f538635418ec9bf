import { describe, expect, it } from 'vitest'
import { noteIcon, releaseNoteEntries, releaseNoteLines } from './notes'

describe('release notes', () => {
  const icons: [string, string][] = [
    ['feat(chat): voice messages', 'comet'],
    ['FIX: crash', 'bug'],
    ['docs: readme', 'memo'],
    ['style: spacing', 'lipstick'],
    ['refactor: store', 'recycling-symbol'],
    ['perf: list', 'rocket'],
    ['test: more', 'test-tube'],
    ['build: deps', 'package'],
    ['ci: cache', 'gear'],
    ['revert: x', 'right-arrow-curving-left'],
    ['chore: tidy', 'hammer-and-wrench'],
    ['新增表情包', 'alien-monster'],
  ]
  it.each(icons)('"%s" gets the icon %s', (line, icon) => {
    expect(noteIcon(line)).toBe(icon)
  })

  it('makes an entry of every "* " up to the end of its line, after the type of the line', () => {
    const body = '## v3.0.10\r\n* feat(chat): 语音消息\n* fix: 12:30 的消息时间与 https://veko.example 链接\n- not an entry\n* 直接写的说明\n'
    expect(releaseNoteEntries(body)).toEqual([
      { text: '语音消息', icon: 'comet' },
      { text: '12:30 的消息时间与 https://veko.example 链接', icon: 'bug' },
      { text: '直接写的说明', icon: 'alien-monster' },
    ])
    expect(releaseNoteEntries('')).toEqual([])
  })

  it('lists for the installing window only the lines that start with "* "', () => {
    expect(releaseNoteLines('intro * not this\n* feat: a\r\n  * indented\n* fix: b')).toEqual(['feat: a', 'fix: b'])
  })
})
