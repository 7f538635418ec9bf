import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { FakeBridge } from '@/bridge/testing/fakeBridge'
import { useChatStore } from '@/stores/chat'
import { useGlobalStore } from '@/stores/global'
import { useUserStore } from '@/stores/user'
import { deleteRoomHistory, openConversationWithFriend, removeConversation, setPinned } from './conversationActions'
import { deleteMessages, forwardedBody, forwardMerged, recallMessage, toggleMark } from './messageActions'
import type { MessageRecord, SessionItem } from './types'

let bridge: FakeBridge

const session = (roomId: string, activeTime: number, extra: Partial<SessionItem> = {}): SessionItem => ({
  id: `c${roomId}`,
  detailId: roomId,
  roomId,
  type: 2,
  activeTime,
  name: `room ${roomId}`,
  ...extra,
})

const record = (id: string, roomId: string, uid = '10002'): MessageRecord => ({
  fromUser: { uid },
  message: { id, roomId, type: 1, body: { content: `m${id}` }, sendTime: Number(id), messageMarks: null, status: 'success' },
})

/** Server requests by endpoint name. */
const requests = (url: string) => bridge.callsOf('im_request_command').filter((c) => c.args.url === url).map((c) => c.args)

beforeEach(() => {
  bridge = new FakeBridge('home').install()
  bridge.on('save_msg', () => null)
  bridge.on('page_msg', () => ({ list: [], cursor: '', isLast: true }))
  bridge.on('update_message_recall_status', () => null)
  bridge.on('save_message_mark', () => null)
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

describe('message actions', () => {
  it('a recall asks the server first and turns the message into the own recall line', async () => {
    const chat = useChatStore()
    chat.sessionList = [session('20001', 1)]
    chat.putRecords('20001', [record('100000000005', '20001', '10001')])
    bridge.on('im_request_command', () => {
      throw 'recall refused'
    })
    expect(await recallMessage(chat.findMessage('100000000005')!)).toBe(false)
    expect(chat.findMessage('100000000005')!.message.type).toBe(1)

    bridge.on('im_request_command', () => null)
    expect(await recallMessage(chat.findMessage('100000000005')!)).toBe(true)
    expect(requests('recallMsg').at(-1)).toMatchObject({ body: { msgId: '100000000005', roomId: '20001' } })
    expect(chat.findMessage('100000000005')!.message).toMatchObject({ type: 2, body: { content: '你撤回了一条消息' } })
  })

  it('a mark toggles the own mark and shows the count the server answered', async () => {
    const chat = useChatStore()
    chat.putRecords('20001', [record('100000000007', '20001')])
    bridge.on('im_request_command', (args) => ({ msgId: '100000000007', markType: 1, markCount: (args.body as { actType: number }).actType === 1 ? 3 : 2 }))
    await toggleMark(chat.findMessage('100000000007')!)
    expect(chat.findMessage('100000000007')!.message.messageMarks).toEqual({ '1': { count: 3, userMarked: true } })
    await toggleMark(chat.findMessage('100000000007')!)
    expect(requests('markMsg').map((r) => (r.body as { actType: number }).actType)).toEqual([1, 2])
    expect(chat.findMessage('100000000007')!.message.messageMarks).toEqual({ '1': { count: 2, userMarked: false } })
  })

  it('deleting several changes the view only when every delete succeeded', async () => {
    const chat = useChatStore()
    chat.sessionList = [session('20001', 1)]
    chat.putRecords('20001', [record('100000000001', '20001'), record('100000000002', '20001'), record('100000000003', '20001')])
    const doomed = [chat.findMessage('100000000001')!, chat.findMessage('100000000003')!]
    bridge.on('delete_message', (args) => {
      if (args.messageId === '100000000003') throw 'locked'
      return null
    })
    expect(await deleteMessages(doomed)).toBe(false)
    expect(Object.keys(chat.messageMap['20001']!)).toHaveLength(3)

    bridge.on('delete_message', () => null)
    expect(await deleteMessages(doomed)).toBe(true)
    expect(Object.keys(chat.messageMap['20001']!)).toEqual(['100000000002'])
    expect(chat.session('20001')!.text).toBe('m100000000002')
  })

  it('a merged forward names the source room and the messages oldest first, and shows the records it created', async () => {
    const chat = useChatStore()
    chat.sessionList = [session('20001', 1), session('20004', 1)]
    chat.putRecords('20001', [record('100000000009', '20001'), record('100000000008', '20001')])
    const created = { fromUser: { uid: '10001' }, message: { id: '100000000010', roomId: '20004', type: 9, body: { body: [] }, sendTime: 5 } }
    bridge.on('im_request_command', () => [created])
    expect(await forwardMerged([chat.findMessage('100000000009')!, chat.findMessage('100000000008')!], ['20004'])).toBe(true)
    expect(requests('mergeMsg')[0]!.body).toEqual({ fromRoomId: '20001', messageIds: ['100000000008', '100000000009'], roomIds: ['20004'] })
    expect(chat.findMessage('100000000010', '20004')?.message.type).toBe(9)
    expect(chat.session('20004')!.text).toBe('[聊天记录]')
  })

  it('a forwarded copy leaves the quote and local paths behind', () => {
    expect(forwardedBody({ url: 'u', fileName: 'f', replyMsgId: '1', reply: { body: 'q' }, thumbnailPath: '/t', localPath: '/l', path: '/p' })).toEqual({ url: 'u', fileName: 'f' })
  })
})

describe('conversation actions', () => {
  it('pinning keeps the pinned conversation above newer ones', async () => {
    const chat = useChatStore()
    chat.sessionList = [session('1', 300), session('2', 200), session('3', 100)]
    bridge.on('im_request_command', () => true)
    await setPinned('3', true)
    expect(chat.sessionList.map((s) => s.roomId)).toEqual(['3', '1', '2'])
    chat.touchSession('2', 'new', 999)
    expect(chat.sessionList.map((s) => s.roomId)).toEqual(['3', '2', '1'])
  })

  it('removing the open conversation hides it and opens the one now at its place', async () => {
    const chat = useChatStore()
    const global = useGlobalStore()
    chat.sessionList = [session('1', 300), session('2', 200), session('3', 100)]
    global.updateCurrentSessionRoomId('2')
    bridge.on('hide_contact_command', () => true)
    await removeConversation('2')
    expect(bridge.callsOf('hide_contact_command')[0]!.args).toEqual({ data: { roomId: '2', hide: true } })
    expect(chat.sessionList.map((s) => s.roomId)).toEqual(['1', '3'])
    expect(global.currentSessionRoomId).toBe('3')
    await removeConversation('3')
    expect(global.currentSessionRoomId).toBe('1')
  })

  it('deleting the history leaves nothing to page', async () => {
    const chat = useChatStore()
    chat.sessionList = [session('1', 300, { text: 'hi' })]
    chat.putRecords('1', [record('100000000001', '1')])
    bridge.on('delete_room_messages', () => null)
    expect(await deleteRoomHistory('1')).toBe(true)
    expect(chat.messageMap['1']).toEqual({})
    expect(chat.messageOptions['1']).toMatchObject({ isLast: true, cursor: '' })
    expect(chat.session('1')!.text).toBe('')
  })

  it('opening the conversation with a friend shows it again and makes it the open one', async () => {
    const chat = useChatStore()
    const global = useGlobalStore()
    chat.sessionList = [session('20002', 100)]
    const detail = session('20001', 50, { detailId: '10002', hide: true })
    bridge.on('im_request_command', (args) => (args.url === 'sessionDetailWithFriends' ? detail : null))
    bridge.on('hide_contact_command', () => true)
    bridge.on('list_contacts_command', () => [session('20002', 100), { ...detail, hide: false }])
    expect(await openConversationWithFriend('10002')).toBe('20001')
    expect(requests('sessionDetailWithFriends')[0]!.params).toEqual({ id: '10002', roomType: 2 })
    expect(bridge.callsOf('hide_contact_command')[0]!.args).toEqual({ data: { roomId: '20001', hide: false } })
    expect(chat.session('20001')).toBeTruthy()
    expect(global.currentSessionRoomId).toBe('20001')

    bridge.on('im_request_command', () => {
      throw 'not a friend'
    })
    expect(await openConversationWithFriend('10005')).toBe('')
    expect(global.currentSessionRoomId).toBe('20001')
  })
})
