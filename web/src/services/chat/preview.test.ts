import { describe, expect, it } from 'vitest'
import { previewOf, sessionPreview, type PreviewLabel } from './preview'
import { MsgEnum } from './types'

const t = (label: PreviewLabel) => `[${label}]`

describe('previewOf', () => {
  it.each([
    [MsgEnum.TEXT, { content: 'hello\n\n  world ' }, 'hello world'],
    [MsgEnum.REPLY, { content: 'ok' }, 'ok'],
    [MsgEnum.RECALL, { content: '对方撤回了一条消息' }, '对方撤回了一条消息'],
    [MsgEnum.IMAGE, { url: 'x' }, '[image]'],
    [MsgEnum.FILE, { fileName: 'a.pdf' }, '[file] a.pdf'],
    [MsgEnum.FILE, {}, '[file]'],
    [MsgEnum.VOICE, { second: 3 }, '[voice]'],
    [MsgEnum.LOCATION, { address: '上海' }, '[location] 上海'],
    [MsgEnum.NOTICE, { content: '明天放假' }, '[notice] 明天放假'],
    [99, {}, '[unsupported]'],
  ])('type %i', (type, body, expected) => {
    expect(previewOf(type, body, t)).toBe(expected)
  })

  it('reads a body that is not an object as empty', () => {
    expect(previewOf(MsgEnum.TEXT, null, t)).toBe('')
    expect(previewOf(MsgEnum.TEXT, 'text' as never, t)).toBe('')
  })
})

describe('sessionPreview', () => {
  it('prefixes the sender in groups, except for notices', () => {
    expect(sessionPreview(MsgEnum.TEXT, { content: 'hi' }, { isGroup: true, senderName: '李博文' }, t)).toBe('李博文: hi')
    expect(sessionPreview(MsgEnum.TEXT, { content: 'hi' }, { isGroup: false, senderName: '李博文' }, t)).toBe('hi')
    expect(sessionPreview(MsgEnum.RECALL, { content: '撤回' }, { isGroup: true, senderName: 'b' }, t)).toBe('撤回')
    expect(sessionPreview(MsgEnum.IMAGE, {}, { isGroup: true, senderName: '' }, t)).toBe('[image]')
  })
})
