import { afterEach, describe, expect, it, vi } from 'vitest'
import { emit, emitTo, listen, once } from './event'
import { FakeBridge } from './testing/fakeBridge'

afterEach(() => FakeBridge.uninstall())

describe('events', () => {
  it('listens through the event integration and hands over each delivery', async () => {
    const bridge = new FakeBridge('home').install()
    const handler = vi.fn()
    await listen('ws-receive-message', handler)
    const [call] = bridge.callsOf('plugin:event|listen')
    expect(call.args).toEqual({ event: 'ws-receive-message', target: { kind: 'Any' }, handler: expect.any(Number) })
    const eventId = bridge.listeners[0].eventId

    bridge.deliver('ws-receive-message', { id: 1 }, null)
    bridge.deliver('ws-receive-message', { id: 2 }, null)
    bridge.deliver('ws-msg-recall', { id: 3 }, null)
    expect(handler.mock.calls).toEqual([
      [{ event: 'ws-receive-message', id: eventId, payload: { id: 1 } }],
      [{ event: 'ws-receive-message', id: eventId, payload: { id: 2 } }],
    ])
  })

  it('names a window target by its label', async () => {
    const bridge = new FakeBridge('home').install()
    await listen('search_to_msg', () => {}, { target: 'home' })
    expect(bridge.callsOf('plugin:event|listen')[0].args.target).toEqual({ kind: 'WebviewWindow', label: 'home' })
  })

  it('unlistens once and stops deliveries', async () => {
    const bridge = new FakeBridge().install()
    const handler = vi.fn()
    const unlisten = await listen('logout', handler)
    const { eventId, handler: callbackId } = bridge.listeners[0]
    await unlisten()
    await unlisten()
    expect(bridge.callsOf('plugin:event|unlisten').map((c) => c.args)).toEqual([{ event: 'logout', eventId }])
    expect(bridge.hasCallback(callbackId)).toBe(false)
    bridge.deliver('logout', null, null)
    expect(handler).not.toHaveBeenCalled()
  })

  it('frees the callback when listening fails', async () => {
    const bridge = new FakeBridge().install().on('plugin:event|listen', () => {
      throw 'Command plugin:event|listen not allowed by ACL'
    })
    await expect(listen('exit', () => {})).rejects.toBe('Command plugin:event|listen not allowed by ACL')
    expect(bridge.hasCallback(1)).toBe(false)
  })

  it('once: handles the first delivery only and removes itself', async () => {
    const bridge = new FakeBridge().install()
    const handler = vi.fn()
    await once('oauth-token', handler)
    bridge.deliver('oauth-token', 'token=a', null)
    bridge.deliver('oauth-token', 'token=b', null)
    await vi.waitFor(() => expect(bridge.listeners).toHaveLength(0))
    expect(handler).toHaveBeenCalledTimes(1)
    expect(handler.mock.calls[0][0].payload).toBe('token=a')
  })

  it('emits to every window or to one label', async () => {
    const bridge = new FakeBridge().install()
    await emit('logout')
    await emit('exit', { code: 0 })
    await emitTo('home', 'announcementClear')
    await emitTo({ kind: 'WebviewWindow', label: 'imageViewer' }, 'update-image', { list: [], index: 0 })
    expect(bridge.calls.map((c) => [c.cmd, c.args])).toEqual([
      ['plugin:event|emit', { event: 'logout', payload: null }],
      ['plugin:event|emit', { event: 'exit', payload: { code: 0 } }],
      ['plugin:event|emit_to', { target: { kind: 'WebviewWindow', label: 'home' }, event: 'announcementClear', payload: null }],
      ['plugin:event|emit_to', { target: { kind: 'WebviewWindow', label: 'imageViewer' }, event: 'update-image', payload: { list: [], index: 0 } }],
    ])
  })
})
