import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import mitt from 'mitt'
import { createPinia, setActivePinia } from 'pinia'
import { FakeBridge } from '@/bridge/testing/fakeBridge'
import type { MessageRecord, SessionItem } from '@/services/chat/types'
import { useChatStore } from '@/stores/chat'
import { useContactStore } from '@/stores/contacts'
import { useGlobalStore } from '@/stores/global'
import { useGroupStore } from '@/stores/group'
import { useUserStore } from '@/stores/user'
import { useSettingStore } from '@/stores/setting'
import { LIST_AGAIN_MS, registerHomeEvents, type HomeEventHooks } from './homeEvents'

let bridge: FakeBridge
let bus: ReturnType<typeof mitt<Record<string, unknown>>>
let inView = false
let off: () => void
let alerts: unknown[] = []
let notes: Array<{ roomId: string; title: string; body: string; icon?: string }> = []
let hidden = false

const session = (roomId: string, type: number, extra: Partial<SessionItem> = {}): SessionItem => ({
  id: `c${roomId}`,
  detailId: roomId,
  roomId,
  type,
  activeTime: 100,
  unreadCount: 0,
  name: `room ${roomId}`,
  ...extra,
})

const pushed = (id: string, roomId: string, uid: string, content = 'hi'): MessageRecord => ({
  fromUser: { uid },
  message: { id, roomId, type: 1, body: { content }, sendTime: 1718000000000 + Number(id.slice(-3)), messageMarks: null },
})

/** Lets the handlers, which run after a microtask, finish. */
const settle = () => new Promise((r) => setTimeout(r, 0))

beforeEach(() => {
  bridge = new FakeBridge('home').install()
  for (const cmd of ['save_msg', 'im_request_command', 'save_message_mark', 'get_room_members', 'page_msg']) bridge.on(cmd, () => null)
  setActivePinia(createPinia())
  useUserStore().update({ uid: '10001', name: '王小丽', client: 'PC' })
  bus = mitt()
  inView = false
  const hooks: HomeEventHooks = {
    windowInView: () => inView,
    translate: (label) => `[${label}]`,
    playAlert: (volume) => alerts.push(volume),
    windowHidden: () => hidden,
    notify: (note) => notes.push(note),
  }
  alerts = []
  notes = []
  hidden = false
  off = registerHomeEvents((name, handler) => {
    bus.on(name, handler as never)
    return () => bus.off(name, handler as never)
  }, hooks)
  for (const level of ['info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {})
})
afterEach(() => {
  off()
  FakeBridge.uninstall()
  vi.restoreAllMocks()
})

describe('a received message', () => {
  it('counts as unread unless its room is open in a window the reader sees', async () => {
    const chat = useChatStore()
    chat.sessionList = [session('20001', 2, { detailId: '10002', name: '李博文' }), session('30001', 1)]
    useGroupStore().userListMap['30001'] = [{ id: 'm', uid: '10003', name: '陈佳琪', myName: '佳琪', lastOptTime: 0 }]
    useGlobalStore().updateCurrentSessionRoomId('20001')

    bus.emit('receiveMessage', pushed('100000000001', '20001', '10002'))
    bus.emit('receiveMessage', pushed('100000000002', '30001', '10003', '看这里\n第二行'))
    await settle()
    expect(chat.session('20001')!.unreadCount).toBe(1) // open, but the window is not seen
    expect(chat.session('30001')!).toMatchObject({ unreadCount: 1, text: '佳琪: 看这里 第二行', activeTime: 1718000000002 })
    expect(chat.sessionList[0]!.roomId).toBe('30001')
    expect(useGlobalStore().unReadMark.newMsgUnreadCount).toBe(2)

    inView = true
    bus.emit('receiveMessage', pushed('100000000003', '20001', '10002'))
    bus.emit('receiveMessage', pushed('100000000003', '20001', '10002')) // the same message again
    bus.emit('receiveMessage', pushed('100000000004', '30001', '10001')) // the user's own, from another device
    await settle()
    expect(chat.session('20001')!.unreadCount).toBe(0)
    expect(chat.session('30001')!.unreadCount).toBe(1)
    expect(bridge.callsOf('save_msg')).toHaveLength(4)
  })

  it('sounds the alert for listed rooms that are not muted while the window is away', async () => {
    const chat = useChatStore()
    const setting = useSettingStore()
    setting.setNotificationVolume(35)
    chat.sessionList = [session('20001', 2), session('20002', 2, { muteNotification: 1 })]
    bridge.on('list_contacts_command', () => chat.sessionList)
    bus.emit('receiveMessage', pushed('100000000011', '20001', '10002'))
    bus.emit('receiveMessage', pushed('100000000012', '20002', '10002')) // do-not-disturb
    bus.emit('receiveMessage', pushed('100000000013', '20001', '10001')) // own
    bus.emit('receiveMessage', pushed('100000000014', '20099', '10002')) // not listed
    await settle()
    expect(alerts).toEqual([35])

    inView = true
    bus.emit('receiveMessage', pushed('100000000015', '20001', '10002'))
    inView = false
    setting.setMessageSoundEnabled(false)
    bus.emit('receiveMessage', pushed('100000000016', '20001', '10002'))
    await settle()
    expect(alerts).toEqual([35])
  })

  it('raises a desktop notification for a mention, and for any message while the window is hidden', async () => {
    const chat = useChatStore()
    chat.sessionList = [session('30001', 1, { name: '设计组' }), session('20002', 2, { detailId: '10002', name: '李博文', avatar: 'https://a/b.png' })]
    useGroupStore().userListMap['30001'] = [{ id: 'm', uid: '10003', name: '陈佳琪', avatar: 'https://a/c.png', lastOptTime: 0 }]
    const mention = pushed('100000000021', '30001', '10003', '@王小丽 看一下')
    ;(mention.message.body as { atUidList?: string[] }).atUidList = ['10001']
    bus.emit('receiveMessage', mention)
    bus.emit('receiveMessage', pushed('100000000022', '20002', '10002', '不提醒'))
    await settle()
    expect(notes).toEqual([{ roomId: '30001', title: '陈佳琪', body: '@王小丽 看一下', icon: 'https://a/c.png' }])

    hidden = true
    bus.emit('receiveMessage', pushed('100000000023', '20002', '10002', '在吗'))
    await settle()
    expect(notes[1]).toEqual({ roomId: '20002', title: '李博文', body: '在吗', icon: 'https://a/b.png' })
  })

  it('reloads the list for a conversation it does not know', async () => {
    const chat = useChatStore()
    bridge.on('list_contacts_command', () => [session('20009', 2)])
    bus.emit('receiveMessage', pushed('100000000005', '20009', '10009'))
    await settle()
    await settle()
    expect(bridge.callsOf('list_contacts_command')).toHaveLength(1)
    expect(chat.sessionList.map((s) => s.roomId)).toEqual(['20009'])
  })

  it('reads the list again until a conversation new to the local cache shows up', async () => {
    vi.useFakeTimers()
    const chat = useChatStore()
    // The cache answers at once and learns of the new room only from its background refresh.
    let cached = [session('20001', 2)]
    bridge.on('list_contacts_command', () => {
      const answer = cached
      cached = [session('20001', 2), session('20009', 2, { unreadCount: 2, activeTime: 200 })]
      return answer
    })
    bus.emit('receiveMessage', pushed('100000000005', '20009', '10009'))
    bus.emit('receiveMessage', pushed('100000000006', '20009', '10009'))
    await vi.advanceTimersByTimeAsync(0)
    expect(chat.session('20009')).toBeUndefined()
    expect(bridge.callsOf('list_contacts_command')).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(LIST_AGAIN_MS)
    expect(bridge.callsOf('list_contacts_command')).toHaveLength(2)
    expect(chat.sessionList.map((s) => [s.roomId, s.unreadCount])).toEqual([['20009', 2], ['20001', 0]])
    expect(useGlobalStore().unReadMark.newMsgUnreadCount).toBe(2)
    await vi.advanceTimersByTimeAsync(10 * LIST_AGAIN_MS)
    expect(bridge.callsOf('list_contacts_command')).toHaveLength(2)
    vi.useRealTimers()
  })

  it('gives up after a few reads when the room never shows up', async () => {
    vi.useFakeTimers()
    bridge.on('list_contacts_command', () => [])
    bus.emit('receiveMessage', pushed('100000000005', '20009', '10009'))
    await vi.advanceTimersByTimeAsync(10 * LIST_AGAIN_MS)
    expect(bridge.callsOf('list_contacts_command')).toHaveLength(3)
    vi.useRealTimers()
  })
})

describe('other real-time events', () => {
  it('handles a mark notice without a list as a one-element list', async () => {
    const chat = useChatStore()
    chat.putRecords('20001', [pushed('100000000007', '20001', '10002')])
    bus.emit('msgMarkItem', { msgId: '100000000007', markType: 1, markCount: 3, actType: 1, uid: '10002' })
    await settle()
    await settle()
    expect(chat.messageMap['20001']!['100000000007']!.message.messageMarks).toEqual({ '1': { count: 3, userMarked: false } })
  })

  it('gives administrators their role and takes it back', async () => {
    const group = useGroupStore()
    group.userListMap['30001'] = [
      { id: 'a', uid: '10001', name: 'a', roleId: 1, lastOptTime: 0 },
      { id: 'b', uid: '10002', name: 'b', roleId: 3, lastOptTime: 0 },
      { id: 'c', uid: '10003', name: 'c', roleId: 3, lastOptTime: 0 },
    ]
    bus.emit('groupSetAdmin', { roomId: '30001', uids: ['10003'], status: true })
    await settle()
    expect(group.userListMap['30001']!.map((m) => [m.uid, m.roleId])).toEqual([
      ['10001', 1],
      ['10003', 2],
      ['10002', 3],
    ])
    bus.emit('groupSetAdmin', { roomId: '30001', uids: ['10003'], status: false })
    await settle()
    expect(group.member('30001', '10003')!.roleId).toBe(3)
  })

  it('drops a dissolved room and opens the first conversation', async () => {
    const chat = useChatStore()
    chat.sessionList = [session('30001', 1), session('20001', 2)]
    useGlobalStore().updateCurrentSessionRoomId('30001')
    bus.emit('roomDissolution', '30001')
    await settle()
    await settle()
    expect(chat.sessionList.map((s) => s.roomId)).toEqual(['20001'])
    expect(useGlobalStore().currentSessionRoomId).toBe('20001')
  })

  it('lists a group the user was just added to once the local cache has it', async () => {
    vi.useFakeTimers()
    const chat = useChatStore()
    let answers = 0
    bridge.on('list_contacts_command', () => (answers++ === 0 ? [] : [session('30009', 1)]))
    bus.emit('ws-member-change', { roomId: '30009', changeType: 1, userList: [{ uid: '10001' }], totalNum: 3, onlineNum: 1 })
    await vi.advanceTimersByTimeAsync(LIST_AGAIN_MS)
    expect(chat.sessionList.map((s) => s.roomId)).toEqual(['30009'])
    expect(bridge.callsOf('get_room_members').length).toBeGreaterThan(0)
    vi.useRealTimers()
  })

  it('takes a new name and avatar of a room', async () => {
    const chat = useChatStore()
    chat.sessionList = [session('30001', 1)]
    bus.emit('roomInfoChange', { roomId: '30001', name: '新名字', avatar: 'a.png' })
    await settle()
    expect(chat.session('30001')).toMatchObject({ name: '新名字', avatar: 'a.png' })
  })

  it("takes a friend's new avatar from their one-to-one room, in the conversation and the friend list", async () => {
    const chat = useChatStore()
    const contacts = useContactStore()
    chat.sessionList = [session('20001', 2)]
    contacts.contactsList = [
      { uid: '10002', name: '李博文', roomId: '20001', avatar: 'old.png' },
      { uid: '10003', name: '陈佳琪', roomId: '20002', avatar: 'c.png' },
    ]
    bus.emit('roomInfoChange', { roomId: '20001', name: '李博文', avatar: '/oss/avatar/new.png' })
    await settle()
    expect(chat.session('20001')).toMatchObject({ avatar: '/oss/avatar/new.png' })
    expect(contacts.contactsList.map((c) => c.avatar)).toEqual(['/oss/avatar/new.png', 'c.png'])
  })

  it.each([
    [{ uid: '10002', client: 'PC' }, false],
    [{ uid: '10001', client: 'MOBILE' }, false],
    [{ uid: '10001', client: 'PC', ip: '10.0.0.8' }, true],
  ])('signs out on a token expiry only for this user and client: %j', async (payload, out) => {
    bridge.on('push_window_payload', () => null)
    bus.emit('tokenExpired', payload)
    for (let i = 0; i < 5; i++) await settle()
    expect(bridge.callsOf('im_request_command').some((c) => c.args.url === 'logout')).toBe(out)
    expect(useUserStore().userInfo.uid).toBe(out ? undefined : '10001')
  })

  it.each([
    ['online with a count', 'online', { type: 1, roomId: '30001', onlineNum: 7 }, 7],
    ['online without a count', 'online', { type: 1, roomId: '30001' }, 5],
    ['online with an empty count', 'online', { type: 1, roomId: '30001', onlineNum: null }, 5],
    ['offline without a count', 'offline', { type: 1, roomId: '30001' }, 3],
    ['not about a room', 'online', { type: 2, roomId: '30001', onlineNum: 9 }, 4],
  ])('keeps the online count of a group: %s', async (_, name, payload, count) => {
    const group = useGroupStore()
    group.onlineCount['30001'] = 4
    bus.emit(name, payload)
    await settle()
    expect(group.onlineCount['30001']).toBe(count)
  })

  it('counts the requests of new friends and groups', async () => {
    bus.emit('requestNewFriend', { unReadCount4Friend: 2 })
    await settle()
    expect(useGlobalStore().unReadMark).toMatchObject({ newFriendUnreadCount: 2, newGroupUnreadCount: 0 })
  })
})
