import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeBridge } from './testing/fakeBridge'

// The ready flag is module state, so every test loads a fresh copy.
async function freshWait() {
  vi.resetModules()
  return (await import('./appStateReady')).waitForAppStateReady
}

function settled(promise: Promise<unknown>) {
  let done = false
  promise.then(() => (done = true))
  return () => done
}

beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

afterEach(() => {
  vi.restoreAllMocks()
  FakeBridge.uninstall()
})

describe('waitForAppStateReady', () => {
  it('returns at once when the state is ready, and asks only once', async () => {
    const bridge = new FakeBridge().install().on('is_app_state_ready', () => true)
    const wait = await freshWait()
    await wait()
    await wait()
    expect(bridge.callsOf('is_app_state_ready')).toHaveLength(1)
    expect(bridge.callsOf('plugin:event|listen')).toHaveLength(0)
  })

  it('waits for "app-state-ready" when the state is not ready yet', async () => {
    let ready = false
    const bridge = new FakeBridge().install().on('is_app_state_ready', () => ready)
    const wait = await freshWait()
    const done = settled(wait())
    await vi.waitFor(() => expect(bridge.listeners).toHaveLength(1))
    await new Promise((r) => setTimeout(r, 0))
    expect(done()).toBe(false)
    ready = true
    bridge.deliver('app-state-ready', null, null)
    await vi.waitFor(() => expect(done()).toBe(true))
    await vi.waitFor(() => expect(bridge.listeners).toHaveLength(0))
    // The flag is kept: a later wait asks nothing.
    const asked = bridge.callsOf('is_app_state_ready').length
    await wait()
    expect(bridge.callsOf('is_app_state_ready')).toHaveLength(asked)
  })

  it('does not miss an event raised between the check and the registration', async () => {
    let ready = false
    const bridge = new FakeBridge().install().on('is_app_state_ready', () => ready)
    const register = bridge.commands.get('plugin:event|listen')!
    bridge.on('plugin:event|listen', (args) => {
      // Setup finishes while the listener is on its way: the event reaches nobody.
      ready = true
      bridge.deliver('app-state-ready', null, null)
      return register(args)
    })
    const wait = await freshWait()
    await wait()
    await vi.waitFor(() => expect(bridge.listeners).toHaveLength(0))
  })

  it('treats a failing check as not ready and still waits for the event', async () => {
    const bridge = new FakeBridge().install().on('is_app_state_ready', () => {
      throw 'Command is_app_state_ready not found'
    })
    const wait = await freshWait()
    const done = settled(wait())
    await vi.waitFor(() => expect(bridge.listeners).toHaveLength(1))
    expect(console.warn).toHaveBeenCalledWith('[appStateReady] is_app_state_ready invoke failed:', 'Command is_app_state_ready not found')
    expect(done()).toBe(false)
    bridge.deliver('app-state-ready', null, null)
    await vi.waitFor(() => expect(done()).toBe(true))
  })

  it('lets concurrent callers share one pending wait', async () => {
    const bridge = new FakeBridge().install().on('is_app_state_ready', () => false)
    const wait = await freshWait()
    const first = settled(wait())
    const second = settled(wait())
    await vi.waitFor(() => expect(bridge.listeners).toHaveLength(1))
    const third = settled(wait())
    await new Promise((r) => setTimeout(r, 0))
    expect(bridge.callsOf('plugin:event|listen')).toHaveLength(1)
    bridge.deliver('app-state-ready', null, null)
    await vi.waitFor(() => expect([first(), second(), third()]).toEqual([true, true, true]))
  })

  it('resolves at once when the listener cannot be registered', async () => {
    const bridge = new FakeBridge().install().on('is_app_state_ready', () => false)
    bridge.on('plugin:event|listen', () => {
      throw 'Command plugin:event|listen not allowed by ACL'
    })
    const wait = await freshWait()
    await wait()
    expect(console.error).toHaveBeenCalledWith('[appStateReady] Failed to register listener:', 'Command plugin:event|listen not allowed by ACL')
  })
})
