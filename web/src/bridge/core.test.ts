import { afterEach, describe, expect, it, vi } from 'vitest'
import { Channel, invoke } from './core'
import { BridgeUnavailableError, currentWindowLabel, isDesktopApp } from './internals'
import { FakeBridge } from './testing/fakeBridge'

afterEach(() => {
  FakeBridge.uninstall()
  vi.restoreAllMocks()
})

describe('Channel', () => {
  const orders: [string, number[]][] = [
    ['in order', [0, 1, 2, 3]],
    ['reversed', [3, 2, 1, 0]],
    ['one early', [1, 0, 2, 3]],
    ['gaps filled late', [0, 2, 3, 1]],
    ['shuffled', [2, 0, 3, 1]],
  ]
  it.each(orders)('delivers messages in index order: %s', (_, arrival) => {
    const bridge = new FakeBridge().install()
    const seen: string[] = []
    const channel = new Channel<string>((m) => seen.push(m))
    for (const index of arrival) bridge.runCallback(channel.id, { index, message: `m${index}` })
    expect(seen).toEqual(['m0', 'm1', 'm2', 'm3'])
  })

  it('holds back early messages until the missing one arrives', () => {
    const bridge = new FakeBridge().install()
    const seen: number[] = []
    const channel = new Channel<number>((m) => seen.push(m))
    bridge.runCallback(channel.id, { index: 2, message: 2 })
    bridge.runCallback(channel.id, { index: 1, message: 1 })
    expect(seen).toEqual([])
    bridge.runCallback(channel.id, { index: 0, message: 0 })
    expect(seen).toEqual([0, 1, 2])
  })

  it('drops repeated and malformed frames', () => {
    const bridge = new FakeBridge().install()
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const seen: string[] = []
    const channel = new Channel<string>((m) => seen.push(m))
    bridge.runCallback(channel.id, { index: 0, message: 'a' })
    bridge.runCallback(channel.id, { index: 0, message: 'again' })
    bridge.runCallback(channel.id, { index: 2, message: 'c' })
    bridge.runCallback(channel.id, { index: 2, message: 'c twice' })
    bridge.runCallback(channel.id, { index: -1, message: 'negative' })
    bridge.runCallback(channel.id, { index: '1', message: 'text index' })
    bridge.runCallback(channel.id, null)
    bridge.runCallback(channel.id, { index: 1, message: 'b' })
    expect(seen).toEqual(['a', 'b', 'c'])
  })

  it('keeps delivering after a handler throws', () => {
    const bridge = new FakeBridge().install()
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const seen: number[] = []
    const channel = new Channel<number>((m) => {
      seen.push(m)
      if (m === 0) throw new Error('handler failed')
    })
    bridge.runCallback(channel.id, { index: 1, message: 1 })
    bridge.runCallback(channel.id, { index: 0, message: 0 })
    bridge.runCallback(channel.id, { index: 2, message: 2 })
    expect(seen).toEqual([0, 1, 2])
  })

  it('uses the handler set after construction', () => {
    const bridge = new FakeBridge().install()
    const channel = new Channel<string>()
    const seen: string[] = []
    channel.onmessage = (m) => seen.push(m)
    bridge.runCallback(channel.id, { index: 0, message: 'x' })
    expect(seen).toEqual(['x'])
  })

  it('is passed to a command as its "__CHANNEL__:" id', async () => {
    const bridge = new FakeBridge().install().on('send_msg', () => null)
    const ok = new Channel()
    const failed = new Channel()
    const data = { id: '1', roomId: '2' }
    await invoke('send_msg', { data, successChannel: ok, errorChannel: failed })
    const [call] = bridge.callsOf('send_msg')
    expect(call.args).toEqual({
      data,
      successChannel: `__CHANNEL__:${ok.id}`,
      errorChannel: `__CHANNEL__:${failed.id}`,
    })
    expect(ok.id).not.toEqual(failed.id)
    expect(JSON.stringify({ c: ok })).toBe(`{"c":"__CHANNEL__:${ok.id}"}`)
  })
})

describe('invoke', () => {
  it('resolves with the answer and rejects with the error value', async () => {
    new FakeBridge()
      .install()
      .on('is_app_state_ready', () => true)
      .on('get_window_payload', () => {
        throw 'invalid args `once` for command `get_window_payload`: command get_window_payload missing required key once'
      })
    await expect(invoke('is_app_state_ready')).resolves.toBe(true)
    await expect(invoke('get_window_payload', { label: 'login' })).rejects.toBe(
      'invalid args `once` for command `get_window_payload`: command get_window_payload missing required key once',
    )
    await expect(invoke('Audio')).rejects.toBe('Command Audio not found')
  })

  it('passes an empty object when no arguments are given', async () => {
    const bridge = new FakeBridge().install().on('remove_tokens', () => null)
    await invoke('remove_tokens')
    expect(bridge.callsOf('remove_tokens')[0].args).toEqual({})
  })

  it('rejects outside the desktop program', async () => {
    expect(isDesktopApp()).toBe(false)
    await expect(invoke('is_app_state_ready')).rejects.toBeInstanceOf(BridgeUnavailableError)
    expect(() => new Channel()).toThrow(BridgeUnavailableError)
  })

  it('reads the window label from the injected metadata', () => {
    new FakeBridge('checkupdate').install()
    expect(isDesktopApp()).toBe(true)
    expect(currentWindowLabel()).toBe('checkupdate')
  })
})
