import { afterEach, describe, expect, it, vi } from 'vitest'
import { FakeBridge } from '@/bridge/testing/fakeBridge'
import { MemoryStorage } from '@/stores/testing/windows'
import {
  applyProxySettings,
  emptyProxySettings,
  normalizeSuffix,
  proxySettingsComplete,
  proxyUrls,
  readProxySettings,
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
    await applyProxySettings(emptyProxySettings())
    expect(bridge.callsOf('update_settings')).toEqual([])
    await applyProxySettings({ ...secure, wsType: '' })
    expect(bridge.callsOf('update_settings')[0]!.args).toEqual({
      settings: { baseUrl: 'https://im.example:8443', wsUrl: 'ws://127.0.0.1:18760/websocket' },
    })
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
