import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeBridge } from '@/bridge/testing/fakeBridge'
import { RealtimeClient } from './client'
import { ListenerController } from './listenerController'
import { eventSummary, HOME_WS_EVENTS } from './wsEvents'

let bridge: FakeBridge
beforeEach(() => {
  bridge = new FakeBridge('home').install()
  bridge.on('plugin:log|log', () => null)
  vi.spyOn(console, 'info').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => {
  FakeBridge.uninstall()
  vi.restoreAllMocks()
})

describe('business message listeners', () => {
  it('listens to the 32 events once and raises each on the bus under its name', async () => {
    expect(HOME_WS_EVENTS).toHaveLength(32)
    expect(new Set(HOME_WS_EVENTS.map(([e]) => e)).size).toBe(32)
    const client = new RealtimeClient()
    const raised: [string, unknown][] = []
    const deleted: string[] = []
    const options = { raise: (name: string, payload: unknown) => raised.push([name, payload]), onDeleteFriend: (uid: string) => deleted.push(uid) }
    await Promise.all([client.setupBusinessMessageListeners(options), client.setupBusinessMessageListeners(options)])
    expect(bridge.listeners).toHaveLength(32)
    expect(client.listeners.size).toBe(32)

    const record = { fromUser: { uid: '10002' }, message: { id: '5', roomId: '20001', type: 1, body: { content: 'secret text' } } }
    bridge.deliver('ws-receive-message', record, null)
    bridge.deliver('ws-msg-recall', { msgId: '5', roomId: '20001', recallUid: '10002' }, null)
    bridge.deliver('ws-member-change', { roomId: '30001', changeType: 1 }, null)
    bridge.deliver('ws-delete-friend', '10003', null)
    bridge.deliver('ws-unknown-message', { foo: 1 }, null)
    expect(raised).toEqual([
      ['receiveMessage', record],
      ['msgRecall', { msgId: '5', roomId: '20001', recallUid: '10002' }],
      ['ws-member-change', { roomId: '30001', changeType: 1 }],
    ])
    expect(deleted).toEqual(['10003'])

    // Log lines name the event and its ids, never the content.
    const lines = bridge.callsOf('plugin:log|log').map((c) => String(c.args.message))
    expect(lines[0]).toBe('[ws] ws-receive-message msgId=5 roomId=20001 msgType=1 fromUid=10002')
    expect(lines.join('\n')).not.toContain('secret text')
  })

  it('removes every listener when aborted', async () => {
    const client = new RealtimeClient()
    await client.setupBusinessMessageListeners({ raise: () => {} })
    await client.listeners.abort()
    expect(bridge.listeners).toHaveLength(0)
    expect(client.listeners.size).toBe(0)
  })
})

describe('ListenerController', () => {
  it('runs removals once, tolerates failures and gives up waiting after the time limit', async () => {
    vi.useFakeTimers()
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const c = new ListenerController()
    const ran: string[] = []
    c.add(() => ran.push('a'))
    c.add(() => {
      throw new Error('boom')
    })
    c.add(() => new Promise(() => {})) // never settles
    expect(c.size).toBe(3)
    const done = c.abort(5000)
    await vi.advanceTimersByTimeAsync(5000)
    await done
    expect(ran).toEqual(['a'])
    expect(error).toHaveBeenCalledWith('[ListenerController] 清理监听器失败: ', expect.any(Error))
    expect(c.size).toBe(0)
    // Added after the abort: removed at once.
    c.add(() => ran.push('late'))
    await Promise.resolve()
    expect(ran).toEqual(['a', 'late'])
    expect(c.size).toBe(0)
    vi.useRealTimers()
  })
})

describe('client commands', () => {
  it('wraps the ws_ commands with their argument shapes', async () => {
    bridge.on('ws_init_connection', () => ({ success: true, message: 'ok' }))
    bridge.on('ws_send_message', () => null)
    const client = new RealtimeClient()
    await client.initConnect('device-1')
    await client.sendMessage({ type: 5, data: { roomId: '1' } })
    expect(bridge.callsOf('ws_init_connection')[0]!.args).toEqual({ params: { clientId: 'device-1' } })
    expect(bridge.callsOf('ws_send_message')[0]!.args).toEqual({ params: { data: { type: 5, data: { roomId: '1' } } } })
    expect(await client.getState()).toBe('ERROR') // the command is not there: a failure counts as ERROR
    vi.spyOn(console, 'error').mockImplementation(() => {})
    bridge.on('ws_init_connection', () => {
      throw 'command `ws_init_connection` is not available yet'
    })
    await expect(client.initConnect('x')).rejects.toBe('command `ws_init_connection` is not available yet')
  })
})

describe('eventSummary', () => {
  it.each([
    ['20001', 'id=20001'],
    [null, ''],
    [{ markList: [{}, {}], roomId: '1' }, 'roomId=1 marks=2'],
    [{ uid: '7', changeType: 2, userList: [1] }, 'uid=7 changeType=2 users=1'],
  ])('%j', (payload, text) => expect(eventSummary(payload)).toBe(text))
})
