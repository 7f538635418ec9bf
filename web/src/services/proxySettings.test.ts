import { afterEach, describe, expect, it, vi } from 'vitest'
import { FakeBridge } from '@/bridge/testing/fakeBridge'
import { MemoryStorage } from '@/stores/testing/windows'
import {
  applyProxySettings,
  emptyProxySettings,
  normalizeSuffix,
  proxySettingsComplete,
  proxySettingsProblem,
  proxyUrls,
  readProgramAddresses,
  readProxySettings,
  rememberProgramAddresses,
  type ProxySettings,
} from './proxySettings'
import { handleWebsocketEvent, onReconnected, parseWebsocketEvent, wsState } from './wsState'

const secure: ProxySettings = { ...emptyProxySettings(), apiType: 'https', apiIp: 'im.example', apiPort: '8443', wsType: 'wss', wsIp: 'im.example', wsPort: '8443', wsSuffix: '/ws' }

afterEach(() => FakeBridge.uninstall())

describe('server addresses', () => {
  it('builds type://host:port followed by the suffix, with nothing after an empty suffix', () => {
    expect(proxyUrls(secure)).toEqual({ baseUrl: 'https://im.example:8443', wsUrl: 'wss://im.example:8443/ws' })
  })

  it.each([
    ['api', '/api'],
    ['/api', '/api'],
    ['  v2/x ', '/v2/x'],
    ['', ''],
  ])('suffix %j becomes %j', (suffix, expected) => {
    expect(normalizeSuffix(suffix)).toBe(expected)
  })

  it('a chosen type needs host and port', () => {
    expect(proxySettingsComplete(emptyProxySettings())).toBe(true)
    expect(proxySettingsComplete(secure)).toBe(true)
    expect(proxySettingsComplete({ ...secure, apiPort: '' })).toBe(false)
    expect(proxySettingsComplete({ ...secure, wsIp: ' ' })).toBe(false)
  })

  it.each([
    ['a port past 65535', { apiPort: '146353' }, 'badPort'],
    ['port 0', { wsPort: '0' }, 'badPort'],
    ['a port with letters', { apiPort: '80a' }, 'badPort'],
    ['a negative port', { wsPort: '-1' }, 'badPort'],
    ['a scheme in the host', { apiIp: 'http://im.example' }, 'badHost'],
    ['a path in the host', { wsIp: 'im.example/ws' }, 'badHost'],
    ['a port in the host', { apiIp: 'im.example:80' }, 'badHost'],
    ['a missing port', { apiPort: '' }, 'incomplete'],
    ['everything right', {}, null],
    ['an IPv6 host', { apiIp: '[::1]' }, null],
    ['the highest port', { apiPort: '65535', wsPort: '1' }, null],
  ] as const)('refuses an address no server can have: %s', (_name, change, problem) => {
    expect(proxySettingsProblem({ ...secure, ...change })).toBe(problem)
  })

  it('leaves the fields of an address set back to the default unchecked', () => {
    expect(proxySettingsProblem({ ...secure, apiType: '', apiPort: '146353', wsType: '', wsIp: 'x/y' })).toBe(null)
  })

  it('reads what the network view saved and ignores what is not an object', () => {
    const storage = new MemoryStorage()
    expect(readProxySettings(storage)).toBeNull()
    storage.setItem('proxySettings', '[1]')
    expect(readProxySettings(storage)).toBeNull()
    storage.setItem('proxySettings', JSON.stringify({ apiType: 'http', apiIp: '10.0.0.2', apiPort: 8080 }))
    expect(readProxySettings(storage)).toMatchObject({ apiType: 'http', apiIp: '10.0.0.2', apiPort: '8080', wsType: '' })
  })

  it('an address without a type keeps the native one; with no types nothing is sent', async () => {
    const bridge = new FakeBridge().install()
    bridge.on('get_settings', () => ({ backend: { base_url: 'http://127.0.0.1:18760', ws_url: 'ws://127.0.0.1:18760/websocket' } }))
    bridge.on('update_settings', () => null)
    const storage = new MemoryStorage()
    await applyProxySettings(emptyProxySettings(), storage)
    expect(bridge.callsOf('update_settings')).toEqual([])
    await applyProxySettings({ ...secure, wsType: '' }, storage)
    expect(bridge.callsOf('update_settings')[0]!.args).toEqual({
      settings: { baseUrl: 'https://im.example:8443', wsUrl: 'ws://127.0.0.1:18760/websocket' },
    })
  })
})

describe('going back to the program\'s own addresses', () => {
  const own = { base_url: 'http://127.0.0.1:18760', ws_url: 'ws://127.0.0.1:18760/websocket' }
  const users = { base_url: 'https://im.example:8443', ws_url: 'wss://im.example:8443/ws' }

  function world(backend: Record<string, string>) {
    const bridge = new FakeBridge().install()
    let current = { ...backend }
    bridge.on('get_settings', () => ({ backend: current }))
    bridge.on('update_settings', (args) => {
      const next = (args as { settings: { baseUrl: string; wsUrl: string } }).settings
      current = { base_url: next.baseUrl, ws_url: next.wsUrl }
      return null
    })
    return { bridge, current: () => current }
  }

  it('a start with the user\'s addresses notes the program\'s; "默认" for both then puts them back', async () => {
    const storage = new MemoryStorage()
    const { current } = world(own)
    // The program starts with its own addresses; the stored ones are applied at the window's start.
    await rememberProgramAddresses(secure, storage)
    await applyProxySettings(secure, storage)
    expect(current()).toEqual(users)
    // A window opened later sees the user's addresses: they are not taken for the program's.
    await rememberProgramAddresses(secure, storage)
    expect(readProgramAddresses(storage)).toEqual({ baseUrl: own.base_url, wsUrl: own.ws_url })
    // Both back to "默认".
    await rememberProgramAddresses(secure, storage)
    await applyProxySettings(emptyProxySettings(), storage)
    expect(current()).toEqual(own)
  })

  it('an address left to the program is its own, not the user\'s last one', async () => {
    const storage = new MemoryStorage()
    const { current } = world(own)
    await rememberProgramAddresses(null, storage)
    await applyProxySettings(secure, storage)
    await applyProxySettings({ ...secure, apiType: '' }, storage)
    expect(current()).toEqual({ base_url: own.base_url, ws_url: users.ws_url })
  })

  it('with nothing known and nothing typed, nothing is sent; a failed read notes nothing', async () => {
    const storage = new MemoryStorage()
    const bridge = new FakeBridge().install()
    bridge.on('get_settings', () => {
      throw new Error('no settings')
    })
    bridge.on('update_settings', () => null)
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    await rememberProgramAddresses(null, storage)
    await applyProxySettings(emptyProxySettings(), storage)
    expect(bridge.callsOf('update_settings')).toEqual([])
    expect(readProgramAddresses(storage)).toEqual({ baseUrl: '', wsUrl: '' })
  })
})

describe('connection state events', () => {
  it.each([
    [{ type: 'connectionStateChanged', state: 'connected', is_reconnection: true }, { state: 'CONNECTED', isReconnection: true }],
    [{ type: 'connectionStateChanged', state: 'CONNECTED', isReconnection: false, is_reconnection: true }, { state: 'CONNECTED', isReconnection: false }],
    [{ type: 'connectionStateChanged', state: 'reconnecting' }, { state: 'RECONNECTING', isReconnection: false }],
    [{ type: 'connectionStateChanged', state: 'sleeping' }, null],
    [{ type: 'heartbeatStatusChanged', state: 'CONNECTED' }, null],
    ['text', null],
  ])('%j', (payload, expected) => {
    expect(parseWebsocketEvent(payload)).toEqual(expected)
  })

  it('only a reconnection runs the resync handlers', async () => {
    const resync = vi.fn()
    const stop = onReconnected(resync)
    handleWebsocketEvent({ type: 'connectionStateChanged', state: 'CONNECTED' })
    handleWebsocketEvent({ type: 'connectionStateChanged', state: 'connected', is_reconnection: true })
    await Promise.resolve()
    await Promise.resolve()
    expect(resync).toHaveBeenCalledOnce()
    expect(wsState.value).toBe('CONNECTED')
    stop()
  })
})
