import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { FakeBridge } from '@/bridge/testing/fakeBridge'
import { useContactStore } from './contacts'
import { useGlobalStore } from './global'

let bridge: FakeBridge
let pages: Record<string, unknown>

beforeEach(() => {
  pages = {}
  bridge = new FakeBridge('home').install()
  bridge.on('im_request_command', (args) => {
    const { url, params } = args as { url: string; params: Record<string, unknown> }
    if (url === 'requestNoticePage') return pages[String(params.applyType)] ?? { list: [], total: 0 }
    if (url === 'handleInvite') return true
    if (url === 'getFriendPage') return { list: [{ uid: '10004', name: '赵大伟' }], isLast: true, cursor: '' }
    return null
  })
  setActivePinia(createPinia())
})
afterEach(() => FakeBridge.uninstall())

describe('request pages', () => {
  it('fills each kind, and looking at one marks it read', async () => {
    pages['1'] = { list: [{ id: '1', type: 1, eventType: 1, senderId: '10004', applyId: '7', status: 0, isRead: false, createTime: 1 }] }
    pages['2'] = { list: [{ id: '2', type: 2, eventType: 1, senderId: '10005', applyId: '8', status: 0, isRead: false, createTime: 2 }] }
    const contacts = useContactStore()
    const global = useGlobalStore()
    global.unReadMark.newFriendUnreadCount = 1
    global.unReadMark.newGroupUnreadCount = 1

    await contacts.requestNoticePage(1)
    await contacts.requestNoticePage(2)
    expect(contacts.friendUnread).toBe(1)
    expect(contacts.groupUnread).toBe(1)

    await contacts.requestNoticePage(1, true)
    expect(bridge.callsOf('im_request_command').at(-1)!.args.params).toMatchObject({ applyType: 1, click: true })
    expect(contacts.friendUnread).toBe(0)
    expect(global.unReadMark.newFriendUnreadCount).toBe(0)
    expect(global.unReadMark.newGroupUnreadCount).toBe(1)
  })

  it('answers a friend request, then reloads the page and the friends', async () => {
    const contacts = useContactStore()
    await contacts.handleInvite({ id: '1', type: 1, eventType: 1, senderId: '10004', applyId: '7', status: 0 }, 1)
    const urls = bridge.callsOf('im_request_command').map((c) => (c.args as { url: string }).url)
    expect(urls).toEqual(['handleInvite', 'requestNoticePage', 'getFriendPage'])
    expect(bridge.callsOf('im_request_command')[0]!.args.body).toEqual({ applyId: '7', state: 1 })
    expect(contacts.friend('10004')?.name).toBe('赵大伟')
  })

  it('follows a friend coming online and changing state', () => {
    const contacts = useContactStore()
    contacts.contactsList = [{ uid: '10002', activeStatus: 2 }]
    contacts.setPresence('10002', { activeStatus: 1 })
    contacts.setPresence('10002', { userStateId: '4' })
    contacts.setPresence('99999', { activeStatus: 1 })
    expect(contacts.contactsList).toEqual([{ uid: '10002', activeStatus: 1, userStateId: '4' }])
  })
})

describe('the whole friend and group lists', () => {
  it('reads every group page until the total', async () => {
    const { useGroupStore } = await import('./group')
    const groups = Array.from({ length: 230 }, (_, i) => ({ roomId: String(40000 + i), roomName: `群 ${i}` }))
    bridge.on('im_request_command', (args) => {
      const { url, params } = args as { url: string; params: { current: number; size: number } }
      if (url !== 'groupList') return null
      const from = (params.current - 1) * params.size
      return { records: groups.slice(from, from + params.size), total: String(groups.length), size: String(params.size) }
    })
    const group = useGroupStore()
    await group.loadGroupDetails()
    expect(group.groupDetails.map((g) => g.roomId)).toEqual(groups.map((g) => g.roomId))
    expect(group.groupDetails[229]!.groupName).toBe('群 229')
    expect(bridge.callsOf('im_request_command').length).toBe(3)
  })

  it('keeps the ordered and searchable friends in step with the list', () => {
    const contacts = useContactStore()
    contacts.contactsList = [
      { uid: '1', name: 'b', activeStatus: 2 },
      { uid: '2', name: 'a', activeStatus: 2, account: 'Amy' },
    ]
    expect(contacts.orderedFriends.map((x) => x.uid)).toEqual(['2', '1'])
    contacts.setPresence('1', { activeStatus: 1 })
    expect(contacts.orderedFriends.map((x) => x.uid)).toEqual(['1', '2'])
    contacts.setRemark('1', 'Zed')
    expect(contacts.searchableFriends.find((x) => x.uid === '1')!.key).toContain('zed')
  })
})
