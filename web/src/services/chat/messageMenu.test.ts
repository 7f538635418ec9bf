import { describe, expect, it } from 'vitest'
import { canRecall, hoverActions, messageActions, RECALL_WINDOW_MS, type MenuContext } from './messageMenu'
import { MsgEnum, type MessageRecord, type MessageStatus } from './types'

const NOW = 1_700_000_000_000
const SELF = '10001'

function record(type: number, opts: { from?: string; age?: number; status?: MessageStatus; body?: Record<string, unknown> } = {}): MessageRecord {
  return {
    fromUser: { uid: opts.from ?? SELF },
    message: {
      id: '100000000001',
      roomId: '20001',
      type,
      body: (opts.body ?? { content: 'hello' }) as MessageRecord['message']['body'],
      sendTime: NOW - (opts.age ?? 0),
      status: opts.status ?? 'success',
    },
  }
}

const single: MenuContext = { selfUid: SELF, now: NOW, isGroup: false }
const group = (selfRole: number, authorRole: number): MenuContext => ({ selfUid: SELF, now: NOW, isGroup: true, selfRole, authorRole })

describe('canRecall', () => {
  it.each<[string, MessageRecord, MenuContext, boolean]>([
    ['own message just sent', record(MsgEnum.TEXT), single, true],
    ['own message at the limit', record(MsgEnum.TEXT, { age: RECALL_WINDOW_MS }), single, true],
    ['own message a moment too old', record(MsgEnum.TEXT, { age: RECALL_WINDOW_MS + 1 }), single, false],
    ['own message still sending', record(MsgEnum.TEXT, { status: 'sending' }), single, false],
    ['own failed message', record(MsgEnum.TEXT, { status: 'failed' }), single, false],
    ['a recall notice', record(MsgEnum.RECALL), single, false],
    ["the peer's message in a one-to-one room", record(MsgEnum.TEXT, { from: '10002' }), single, false],
    ["a member's message, as the owner, long after", record(MsgEnum.TEXT, { from: '10002', age: 86_400_000 }), group(1, 3), true],
    ["an administrator's message, as the owner", record(MsgEnum.TEXT, { from: '10002' }), group(1, 2), true],
    ["a member's message, as an administrator", record(MsgEnum.TEXT, { from: '10002' }), group(2, 3), true],
    ["another administrator's message, as an administrator", record(MsgEnum.TEXT, { from: '10002' }), group(2, 2), false],
    ["the owner's message, as an administrator", record(MsgEnum.TEXT, { from: '10002' }), group(2, 1), false],
    ["a member's message, as a member", record(MsgEnum.TEXT, { from: '10002' }), group(3, 3), false],
  ])('%s', (_name, r, ctx, expected) => {
    expect(canRecall(r, ctx)).toBe(expected)
  })
})

describe('messageActions', () => {
  it.each<[string, MessageRecord, MenuContext, string[]]>([
    ['own text just sent', record(MsgEnum.TEXT), single, ['copy', 'reply', 'forward', 'mark', 'multiSelect', 'recall', 'delete']],
    ["the peer's old text", record(MsgEnum.TEXT, { from: '10002', age: RECALL_WINDOW_MS * 10 }), single, ['copy', 'reply', 'forward', 'mark', 'multiSelect', 'delete']],
    ['a text still sending: copy and delete only', record(MsgEnum.TEXT, { status: 'sending' }), single, ['copy', 'delete']],
    ['a failed text', record(MsgEnum.TEXT, { status: 'failed', age: 10 }), single, ['copy', 'delete']],
    [
      'a received picture',
      record(MsgEnum.IMAGE, { from: '10002', age: RECALL_WINDOW_MS * 2, body: { url: 'http://x/a.png' } }),
      single,
      ['copy', 'reply', 'forward', 'mark', 'preview', 'saveAs', 'multiSelect', 'delete'],
    ],
    [
      'a received file that is on disk',
      record(MsgEnum.FILE, { from: '10002', age: RECALL_WINDOW_MS * 2, body: { url: 'http://x/a.pdf', fileName: 'a.pdf' } }),
      { ...single, hasLocalFile: true },
      ['reply', 'forward', 'mark', 'preview', 'open', 'saveAs', 'reveal', 'multiSelect', 'delete'],
    ],
    [
      'a video not yet downloaded',
      record(MsgEnum.VIDEO, { from: '10002', age: RECALL_WINDOW_MS * 2, body: { url: 'http://x/a.mp4' } }),
      single,
      ['reply', 'forward', 'mark', 'preview', 'open', 'saveAs', 'multiSelect', 'delete'],
    ],
    ['a voice message: no copy', record(MsgEnum.VOICE, { from: '10002', age: RECALL_WINDOW_MS * 2, body: { url: 'x.mp3' } }), single, ['reply', 'forward', 'mark', 'multiSelect', 'delete']],
    ['a call record is not forwarded', record(MsgEnum.AUDIO_CALL, { from: '10002', age: RECALL_WINDOW_MS * 2, body: {} }), single, ['reply', 'mark', 'multiSelect', 'delete']],
    ['an empty text has nothing to copy', record(MsgEnum.TEXT, { from: '10002', age: RECALL_WINDOW_MS * 2, body: { content: '' } }), single, ['reply', 'forward', 'mark', 'multiSelect', 'delete']],
    ['a merged record opens', record(MsgEnum.MERGE, { from: '10002', age: RECALL_WINDOW_MS * 2, body: { body: [] } }), single, ['reply', 'forward', 'mark', 'open', 'multiSelect', 'delete']],
    ['a recall notice', record(MsgEnum.RECALL), single, ['delete']],
    ['a system notice', record(MsgEnum.SYSTEM, { from: '10002' }), single, ['delete']],
  ])('%s', (_name, r, ctx, expected) => {
    expect(messageActions(r, ctx)).toEqual(expected)
  })

  it('the hover bar keeps reply, mark, copy, recall when allowed and delete', () => {
    expect(hoverActions(record(MsgEnum.TEXT), single)).toEqual(['reply', 'mark', 'copy', 'recall', 'delete'])
    expect(hoverActions(record(MsgEnum.TEXT, { age: RECALL_WINDOW_MS + 1 }), single)).toEqual(['reply', 'mark', 'copy', 'delete'])
    expect(hoverActions(record(MsgEnum.FILE, { from: '10002', body: { fileName: 'a' } }), single)).toEqual(['reply', 'mark', 'delete'])
  })
})
