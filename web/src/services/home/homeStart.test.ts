import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { FakeBridge } from '@/bridge/testing/fakeBridge'
import type { SessionItem } from '@/services/chat/types'
import { useChatStore } from '@/stores/chat'
import { useGlobalStore } from '@/stores/global'
import { useGroupStore } from '@/stores/group'
import { useInitialSyncStore } from '@/stores/initialSync'
import { useUserStore } from '@/stores/user'

let bridge: FakeBridge
let storage: Map<string, string>

const group: SessionItem = { id: 'c30001', detailId: '30001', roomId: '30001', type: 1, activeTime: 200, unreadCount: 0, name: 'Veko 开发组' }
const single: SessionItem = { id: 'c20001', detailId: '10002', roomId: '20001', type: 2, activeTime: 100, unreadCount: 2, name: '李博文' }

function serveEverything() {
  bridge.on('ws_init_connection', () => ({ success: true, message: 'ok' }))
  bridge.on('list_contacts_command', () => [single, group])
  bridge.on('save_user_info', () => null)
  bridge.on('get_room_members', () => [{ id: 'm1', uid: '10001', name: '王小丽', roleId: 1, activeStatus: 1, lastOptTime: 0 }])
  bridge.on('page_msg', () => ({ cursor: '', isLast: true, list: [], total: 0 }))
  bridge.on('im_request_command', (args) => {
    switch (args.url) {
      case 'getAllUserState':
        return [{ id: '1', title: '在线' }]
      case 'getUserInfoDetail':
        return { uid: '10001', account: 'alice', name: '王小丽' }
      case 'initConfig':
        return { qiNiu: { ossDomain: '' } }
      case 'groupList':
        return { records: [{ roomId: '30001', roomName: 'Veko 开发组' }], total: '1', size: '100' }
      default:
        return []
    }
  })
}

async function freshStart() {
  // Each test loads the module again: the start runs once per load of the window.
  vi.resetModules()
  return import('./homeStart')
}

beforeEach(() => {
  storage = new Map()
  vi.stubGlobal('localStorage', {
    getItem: (k: string) => storage.get(k) ?? null,
    setItem: (k: string, v: string) => storage.set(k, v),
    removeItem: (k: string) => storage.delete(k),
  })
  bridge = new FakeBridge('home').install()
  bridge.on('plugin:log|log', () => null)
  setActivePinia(createPinia())
  useUserStore().update({ uid: '10001', name: '王小丽', account: 'alice' })
  for (const level of ['info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {})
})
afterEach(() => {
  FakeBridge.uninstall()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

// Every test loads the start's whole module graph afresh, which takes seconds on a busy machine.
describe('home window start', { timeout: 30_000 }, () => {
  it('runs a first sync in order and marks the uid synced only after it', async () => {
    serveEverything()
    for (const key of ['chat', 'group', 'contacts', 'feed', 'cached', 'sessionUnread', 'wsLogin', 'setting']) storage.set(key, '{}')
    storage.set('clientId', 'device-1')
    const { startHome, homeStart } = await freshStart()
    await startHome()
    expect(homeStart).toMatchObject({ status: 'done', initialSync: true, error: '' })
    expect(useInitialSyncStore().isSynced('10001')).toBe(true)

    const order = bridge.calls.map((c) => (c.cmd === 'im_request_command' ? String(c.args.url) : c.cmd)).filter((c) => !c.startsWith('plugin:'))
    expect(order[0]).toBe('ws_init_connection')
    expect(order.indexOf('save_user_info')).toBeGreaterThan(order.indexOf('getUserInfoDetail'))
    expect(order.indexOf('initConfig')).toBeGreaterThan(order.indexOf('save_user_info'))
    expect(bridge.callsOf('ws_init_connection')[0]!.args).toEqual({ params: { clientId: 'device-1' } })
    expect(bridge.callsOf('get_room_members')[0]!.args).toEqual({ roomId: '30001', room_id: '30001' })
    expect(bridge.callsOf('page_msg')).toHaveLength(2) // the first page of every conversation
    expect([...storage.keys()].sort()).toEqual(['clientId', 'setting'])
    expect(useChatStore().sessionList.map((s) => s.roomId)).toEqual(['30001', '20001'])
    expect(useUserStore().userInfo.client).toBe('PC')
    expect(useGlobalStore().isTrayMenuShow).toBe(true)
    expect(useGroupStore().userListMap['30001']).toHaveLength(1)
  })

  it('stops at a failing connection: the failure is shown, the uid stays unsynced, a retry starts again', async () => {
    serveEverything()
    bridge.on('ws_init_connection', () => {
      throw 'command `ws_init_connection` is not available yet'
    })
    const { startHome, retryHome, homeStart } = await freshStart()
    await expect(startHome()).rejects.toBe('command `ws_init_connection` is not available yet')
    expect(homeStart).toMatchObject({ status: 'failed', initialSync: true, error: 'command `ws_init_connection` is not available yet' })
    expect(useInitialSyncStore().isSynced('10001')).toBe(false)
    expect(bridge.callsOf('list_contacts_command')).toHaveLength(0)

    serveEverything()
    await retryHome()
    expect(homeStart.status).toBe('done')
    expect(useInitialSyncStore().isSynced('10001')).toBe(true)
  })

  it('counts a first sync whose conversation list failed as failed', async () => {
    serveEverything()
    bridge.on('list_contacts_command', () => {
      throw 'command `list_contacts_command` is not available yet'
    })
    const { startHome, homeStart } = await freshStart()
    await expect(startHome()).rejects.toBeTruthy()
    expect(homeStart.error).toBe('command `list_contacts_command` is not available yet')
    expect(useInitialSyncStore().isSynced('10001')).toBe(false)
  })

  it('only logs the failures of a later start, and of its warm-up', async () => {
    serveEverything()
    useInitialSyncStore().markSynced('10001')
    bridge.on('im_request_command', (args) => {
      if (args.url === 'groupList') throw 'groupList failed'
      if (args.url === 'getUserInfoDetail') return { uid: '10001', name: '王小丽' }
      return null
    })
    const { startHome, homeStart } = await freshStart()
    await startHome()
    expect(homeStart).toMatchObject({ status: 'done', initialSync: false })
    expect(console.warn).toHaveBeenCalledWith('[useLogin] 增量预热任务失败', expect.anything())

    bridge.on('ws_init_connection', () => {
      throw 'offline'
    })
    const again = await freshStart()
    await expect(again.startHome()).resolves.toBeUndefined()
    expect(again.homeStart).toMatchObject({ status: 'failed', error: 'offline' })
  })

  it('covers the first sync of a uid with the overlay, even after another account left its list', async () => {
    serveEverything()
    // Another account signed in here before and left its conversations in this window's store.
    useChatStore().sessionList = [{ ...group, name: 'bob 的群' }]
    useInitialSyncStore().markSynced('10002')
    const first = await freshStart()
    const start = first.beginHome()
    expect(start.firstSync).toBe(true)
    expect(useChatStore().sessionList).toEqual([])
    await start.initEnded
    expect(useInitialSyncStore().isSynced('10001')).toBe(true)

    // The next load of the window for the same uid is no first sync.
    const later = (await freshStart()).beginHome()
    expect(later.firstSync).toBe(false)
    await later.initEnded
  })

  it('runs one resync after a reconnection at a time', async () => {
    serveEverything()
    const { resyncAfterReconnect } = await freshStart()
    const chat = useChatStore()
    chat.sessionList = [group, single]
    useGlobalStore().updateCurrentSessionRoomId('20001')
    await Promise.all([resyncAfterReconnect(), resyncAfterReconnect()])
    expect(bridge.callsOf('list_contacts_command')).toHaveLength(1)
    // The current room is no group: the first group conversation's members are refreshed.
    expect(bridge.callsOf('get_room_members')[0]!.args.roomId).toBe('30001')
    expect(bridge.callsOf('page_msg')[0]!.args.param).toMatchObject({ roomId: '20001', cursor: '' })
    expect(chat.session('20001')!.unreadCount).toBe(0)
    expect(chat.syncLoading).toBe(false)
  })

  it('reads the list once more after a resync, when the background refresh has brought what came while offline', async () => {
    vi.useFakeTimers()
    try {
      serveEverything()
      const { resyncAfterReconnect } = await freshStart()
      const { LIST_AGAIN_MS } = await import('./homeEvents')
      const chat = useChatStore()
      await resyncAfterReconnect()
      expect(bridge.callsOf('list_contacts_command')).toHaveLength(1)
      // The cache now holds the refreshed list: a new message arrived in the group while offline.
      bridge.on('list_contacts_command', () => [single, { ...group, activeTime: 300, unreadCount: 3, text: '新消息' }])
      await resyncAfterReconnect() // a second reconnection before the timer: still one read later
      await vi.advanceTimersByTimeAsync(LIST_AGAIN_MS)
      expect(bridge.callsOf('list_contacts_command')).toHaveLength(3)
      expect(chat.session('30001')).toMatchObject({ unreadCount: 3, text: '新消息' })
    } finally {
      vi.useRealTimers()
    }
  })
})
