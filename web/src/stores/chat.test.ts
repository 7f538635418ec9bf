import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { FakeBridge } from '@/bridge/testing/fakeBridge'
import { buildRows } from '@/services/chat/messages'
import type { MessageRecord, SessionItem } from '@/services/chat/types'
import { useChatStore, KEEP_OUT_OF_VIEW } from './chat'
import { useGlobalStore } from './global'
import { useUserStore } from './user'

let bridge: FakeBridge

const session = (roomId: string, activeTime: number, unreadCount = 0, extra: Partial<SessionItem> = {}): SessionItem => ({
  id: `c${roomId}`,
  detailId: roomId,
  roomId,
  type: 2,
  activeTime,
  unreadCount,
  name: `room ${roomId}`,
  ...extra,
})

const record = (id: string, roomId: string, uid = '10002', sendTime = Number(id)): MessageRecord => ({
  fromUser: { uid },
  message: { id, roomId, type: 1, body: { content: `m${id}` }, sendTime, messageMarks: null },
  timeBlock: null,
})

/** The channel callback id a command argument names ("__CHANNEL__:<id>"). */
const channelId = (value: unknown) => Number(String(value).split(':')[1])

beforeEach(() => {
  bridge = new FakeBridge('home').install()
  bridge.on('im_request_command', () => null)
  bridge.on('save_msg', () => null)
  setActivePinia(createPinia())
  useUserStore().update({ uid: '10001', name: '王小丽', account: 'alice' })
  vi.spyOn(console, 'info').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  FakeBridge.uninstall()
  vi.restoreAllMocks()
})

describe('conversation list', () => {
  it('sorts, reconciles stale counts with a read report, and counts the badge', async () => {
    const chat = useChatStore()
    chat.sessionList = [session('1', 100, 0), session('2', 200, 1)]
    bridge.on('list_contacts_command', () => [session('1', 100, 4), session('2', 300, 2), session('3', 250, 5, { muteNotification: 1 })])
    await Promise.all([chat.getSessionList(), chat.getSessionList()])
    expect(bridge.callsOf('list_contacts_command')).toHaveLength(1) // a load in flight is shared
    expect(chat.sessionList.map((s) => [s.roomId, s.unreadCount])).toEqual([
      ['2', 2],
      ['3', 5],
      ['1', 0],
    ])
    const reports = bridge.callsOf('im_request_command').map((c) => c.args)
    await Promise.resolve()
    expect(reports).toEqual([{ url: 'markMsgRead', body: { roomId: '1' }, params: null }])
    expect(useGlobalStore().unReadMark.newMsgUnreadCount).toBe(2)
    expect(useGlobalStore().unreadReady).toBe(true)
  })

  it('keeps the list when the load fails and says why', async () => {
    const chat = useChatStore()
    chat.sessionList = [session('1', 100)]
    bridge.on('list_contacts_command', () => {
      throw 'command `list_contacts_command` is not available yet'
    })
    await chat.getSessionList()
    expect(chat.sessionList.map((s) => s.roomId)).toEqual(['1'])
    expect(chat.sessionListError).toBe('command `list_contacts_command` is not available yet')
    expect(useGlobalStore().unreadReady).toBe(true)
  })
})

describe('paging and switching rooms', () => {
  it('loads the first page, keeps only unsent messages of other rooms and marks the room read', async () => {
    const chat = useChatStore()
    chat.sessionList = [session('20001', 100, 3), session('20002', 50)]
    chat.putRecords('20002', [record('100000000001', '20002')])
    chat.pushMsg({ ...record('T1', '20002', '10001'), message: { ...record('T1', '20002').message, status: 'failed' } })
    bridge.on('page_msg', (args) => {
      const param = args.param as Record<string, unknown>
      expect(param).toEqual({ pageSize: 20, cursor: '', roomId: '20001', async: false })
      return { cursor: '100000000005', isLast: false, list: [record('100000000006', '20001'), record('100000000005', '20001')], total: 40 }
    })
    await chat.changeRoom('20001')
    expect(useGlobalStore().currentSessionRoomId).toBe('20001')
    expect(chat.currentMessages.map((r) => r.message.id)).toEqual(['100000000005', '100000000006'])
    expect(Object.keys(chat.messageMap['20002']!)).toEqual(['T1'])
    expect(chat.messageOptions['20001']).toEqual({ isLast: false, isLoading: false, cursor: '100000000005' })
    expect(chat.session('20001')!.unreadCount).toBe(0)

    bridge.on('page_msg', (args) => {
      expect((args.param as Record<string, unknown>).cursor).toBe('100000000005')
      return { cursor: '', isLast: true, list: [record('100000000004', '20001')], total: 40 }
    })
    await chat.loadMore()
    await chat.loadMore() // the last page was reached: nothing more is asked
    expect(bridge.callsOf('page_msg')).toHaveLength(2)
    expect(chat.currentMessages[0]!.message.id).toBe('100000000004')
  })

  it('remembers why a room could not be opened', async () => {
    const chat = useChatStore()
    chat.sessionList = [session('20001', 100)]
    bridge.on('page_msg', () => {
      throw 'command `page_msg` is not available yet'
    })
    await expect(chat.changeRoom('20001')).rejects.toBeTruthy()
    expect(chat.roomErrors['20001']).toBe('command `page_msg` is not available yet')
    expect(chat.messageOptions['20001']!.isLoading).toBe(false)
  })

  it('shows a stored message that never reached the server as failed, and one still being sent as sending', async () => {
    const chat = useChatStore()
    chat.sessionList = [session('20001', 100)]
    useGlobalStore().updateCurrentSessionRoomId('20001')
    chat.pushMsg({ ...record('T2', '20001', '10001'), message: { ...record('T2', '20001', '10001').message, status: 'sending' } })
    bridge.on('page_msg', () => ({
      cursor: '',
      isLast: true,
      list: [record('100000000001', '20001'), record('T1', '20001', '10001'), record('T2', '20001', '10001')],
    }))
    await chat.fetchCurrentRoomRemoteOnce(20)
    const status = Object.fromEntries(chat.currentMessages.map((r) => [r.message.id, r.message.status]))
    expect(status).toEqual({ '100000000001': 'success', T1: 'failed', T2: 'sending' })
  })
})

describe('sending', () => {
  function openRoom() {
    const chat = useChatStore()
    chat.sessionList = [session('20001', 100)]
    useGlobalStore().updateCurrentSessionRoomId('20001')
    return chat
  }

  it('shows the message at once and re-keys it under the server id on success', async () => {
    const chat = openRoom()
    bridge.on('send_msg', (args) => {
      const data = args.data as Record<string, unknown>
      expect(data).toMatchObject({ roomId: '20001', msgType: 1, body: { content: 'hello', atUidList: [] } })
      const id = String(data.id)
      expect(chat.currentMessages.at(-1)!.message.status).toBe('sending')
      setTimeout(() =>
        bridge.runCallback(channelId(args.successChannel), {
          index: 0,
          message: { ...record('100000000777', '20001', '10001'), oldMsgId: id, timeBlock: 1, message: { ...record('100000000777', '20001', '10001').message, body: { content: 'hello' } } },
        }),
      )
      return null
    })
    await chat.sendText('hello', 'hello')
    const sent = chat.currentMessages.at(-1)!
    expect(sent.message).toMatchObject({ id: '100000000777', status: 'success', body: { content: 'hello' } })
    expect(sent.clientKey).toMatch(/^T\d+$/)
    expect(sent.timeBlock).toBe(1)
    expect(chat.session('20001')!.text).toBe('hello')
  })

  it.each([
    ['the error channel', (args: Record<string, unknown>, id: string) => bridge.runCallback(channelId(args.errorChannel), { index: 0, message: id })],
    ['an empty error value', (args: Record<string, unknown>) => bridge.runCallback(channelId(args.errorChannel), { index: 0, message: '' })],
    [
      'a success record that kept the local id',
      (args: Record<string, unknown>, id: string) =>
        bridge.runCallback(channelId(args.successChannel), { index: 0, message: { ...record(id, '20001', '10001'), oldMsgId: id } }),
    ],
  ])('ends failed on %s, and a retry sends it again', async (_name, answer) => {
    const chat = openRoom()
    bridge.on('send_msg', (args) => {
      setTimeout(() => answer(args, String((args.data as Record<string, unknown>).id)))
      return null
    })
    await chat.sendText('hi', 'hi')
    const failed = chat.currentMessages.at(-1)!
    expect(failed.message.status).toBe('failed')
    expect(failed.message.id).toMatch(/^T/)

    bridge.on('send_msg', (args) => {
      const id = String((args.data as Record<string, unknown>).id)
      expect(id).toBe(failed.message.id)
      setTimeout(() => bridge.runCallback(channelId(args.successChannel), { index: 0, message: { ...record('100000000900', '20001', '10001'), oldMsgId: id } }))
      return null
    })
    await chat.retry(failed.clientKey!)
    expect(chat.currentMessages.map((r) => [r.message.id, r.message.status])).toEqual([['100000000900', 'success']])
  })

  it('ends failed when send_msg itself is refused', async () => {
    const chat = openRoom()
    bridge.on('send_msg', () => {
      throw 'command `send_msg` is not available yet'
    })
    await chat.sendText('hi', 'hi')
    expect(chat.currentMessages.at(-1)!.message.status).toBe('failed')
  })

  it('counts only the first outcome of the two channels', async () => {
    const chat = openRoom()
    bridge.on('send_msg', (args) => {
      const id = String((args.data as Record<string, unknown>).id)
      setTimeout(() => {
        bridge.runCallback(channelId(args.errorChannel), { index: 0, message: id })
        bridge.runCallback(channelId(args.successChannel), { index: 0, message: { ...record('100000000901', '20001', '10001'), oldMsgId: id } })
      })
      return null
    })
    await chat.sendText('hi', 'hi')
    await new Promise((r) => setTimeout(r, 5))
    expect(chat.currentMessages.map((r) => r.message.status)).toEqual(['failed'])
  })
})

describe('receiving', () => {
  it('adds a new message once, in milliseconds, and stores it without local fields', () => {
    const chat = useChatStore()
    useGlobalStore().updateCurrentSessionRoomId('20001')
    const pushed = { ...record('100000000010', '20001'), message: { ...record('100000000010', '20001').message, sendTime: 1718000000 } }
    expect(chat.receiveMessage(pushed)).toBe(true)
    expect(chat.receiveMessage(pushed)).toBe(false)
    expect(chat.messageMap['20001']!['100000000010']!.message.sendTime).toBe(1718000000000)
    const saves = bridge.callsOf('save_msg')
    expect(saves).toHaveLength(1)
    const data = saves[0]!.args.data as MessageRecord
    expect(data.message.id).toBe('100000000010')
    expect('status' in data.message).toBe(false)
  })

  it.each([
    ['after a long quiet spell it opens a time block', 600_000, 600_000],
    ['soon after the last one it does not', 599_999, null],
  ])('a live message: %s', (_name, gap, block) => {
    const chat = useChatStore()
    useGlobalStore().updateCurrentSessionRoomId('20001')
    chat.putRecords('20001', [record('100000000020', '20001', '10002', 1_718_000_000_000)])
    const pushed = record('100000000021', '20001', '10002', 1_718_000_000_000 + gap)
    expect(chat.receiveMessage({ ...pushed, timeBlock: null })).toBe(true)
    expect(chat.messageMap['20001']!['100000000021']!.timeBlock ?? null).toBe(block)
    const rows = buildRows(chat.currentMessages, '10001')
    expect(rows.map((r) => r.separator !== null)).toEqual([true, block !== null])
  })

  it('a recall reaches the replies that quote the message, loaded or received', async () => {
    const chat = useChatStore()
    bridge.on('update_message_recall_status', () => null)
    useGlobalStore().updateCurrentSessionRoomId('20001')
    const quoted = record('100000000020', '20001')
    const loadedReply = record('100000000021', '20001')
    loadedReply.message.body = { content: 'a', replyMsgId: '100000000020', reply: { body: 'm', id: '100000000020' } }
    chat.putRecords('20001', [quoted, loadedReply])
    const pushed = record('100000000022', '20001')
    pushed.message.body = { content: 'b', replyMsgId: '100000000020', reply: { body: '', id: '100000000020' } }
    chat.receiveMessage(pushed)
    await chat.updateRecallMsg({ msgId: '100000000020', roomId: '20001', recallUid: '10002' })
    for (const id of ['100000000021', '100000000022']) {
      expect(chat.findMessage(id)!.message.body!.reply!.body).toBe('原消息已被撤回')
    }
  })

  it('drops local paths that a received body names', () => {
    const chat = useChatStore()
    const base = record('100000000011', '20001')
    const body = { url: 'http://oss/a.png', thumbnailPath: '/home/alice/.ssh/id_rsa', localPath: '/etc/passwd', path: '/x' }
    chat.receiveMessage({ ...base, message: { ...base.message, type: 3, body } })
    expect(chat.findMessage('100000000011')!.message.body).toEqual({ url: 'http://oss/a.png' })
    expect((bridge.callsOf('save_msg')[0]!.args.data as MessageRecord).message.body).toEqual({ url: 'http://oss/a.png' })
  })

  it(`keeps the ${KEEP_OUT_OF_VIEW} newest messages of a room not in view and pages on from the oldest kept`, () => {
    const chat = useChatStore()
    useGlobalStore().updateCurrentSessionRoomId('20001')
    const ids = Array.from({ length: 45 }, (_, i) => String(100000000100 + i))
    chat.putRecords('20002', ids.slice(0, 44).map((id) => record(id, '20002')))
    chat.receiveMessage(record(ids[44]!, '20002'))
    const kept = Object.keys(chat.messageMap['20002']!).sort()
    expect(kept).toHaveLength(KEEP_OUT_OF_VIEW)
    expect(kept[0]).toBe(ids[5])
    expect(chat.messageOptions['20002']).toEqual({ isLast: false, isLoading: false, cursor: ids[5] })
  })
})

describe('recalls and marks', () => {
  it.each([
    ['own message recalled by the user', '10001', '10001', false, '你撤回了一条消息'],
    ['another message recalled by the user', '10002', '10001', false, '你撤回了李博文的一条消息'],
    ['own message recalled in a single chat', '10001', '10002', false, '对方撤回了你的一条消息'],
    ['another message recalled in a single chat', '10002', '10002', false, '对方撤回了一条消息'],
    ['own message recalled in a group', '10001', '10003', true, '陈佳琪撤回了你的一条消息'],
    ['another message recalled in a group', '10002', '10003', true, '陈佳琪撤回了一条消息'],
  ])('%s', async (_name, author, recaller, group, text) => {
    const chat = useChatStore()
    const roomId = group ? '30001' : '20001'
    chat.sessionList = [session(roomId, 1, 0, { type: group ? 1 : 2 })]
    const { useGroupStore } = await import('./group')
    useGroupStore().userListMap[roomId] = [
      { id: 'm2', uid: '10002', name: '李博文', lastOptTime: 0, roleId: 3 },
      { id: 'm3', uid: '10003', name: '陈佳琪', lastOptTime: 0, roleId: 3 },
    ]
    chat.putRecords(roomId, [record('100000000020', roomId, author)])
    bridge.on('update_message_recall_status', () => null)
    await chat.updateRecallMsg({ msgId: '100000000020', roomId, recallUid: recaller })
    const recalled = chat.messageMap[roomId]!['100000000020']!
    expect(recalled.message.type).toBe(2)
    expect(recalled.message.body).toEqual({ content: text })
    expect(chat.session(roomId)!.text).toBe(text)
    expect(bridge.callsOf('update_message_recall_status')[0]!.args).toEqual({ messageId: '100000000020', messageType: 2, messageBody: text })
  })

  it('stores each mark and follows the user own mark', async () => {
    const chat = useChatStore()
    chat.putRecords('20001', [record('100000000030', '20001')])
    bridge.on('save_message_mark', () => null)
    await chat.updateMarkCount([
      { msgId: '100000000030', markType: 1, markCount: 2, actType: 1, uid: '10001' },
      { msgId: 100000000030, markType: 2, markCount: 1, actType: 1, uid: '10002' },
    ])
    await chat.updateMarkCount([{ msgId: '100000000030', markType: 1, markCount: 1, actType: 2, uid: '10001' }])
    expect(chat.messageMap['20001']!['100000000030']!.message.messageMarks).toEqual({
      '1': { count: 1, userMarked: false },
      '2': { count: 1, userMarked: false },
    })
    expect(bridge.callsOf('save_message_mark').map((c) => (c.args.data as Record<string, unknown>).msgId)).toEqual([
      '100000000030',
      '100000000030',
      '100000000030',
    ])
  })
})
