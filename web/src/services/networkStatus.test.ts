import { afterEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { watchOffline } from './networkStatus'
import { FakeBridge } from '@/bridge/testing/fakeBridge'
import { handleWebsocketEvent, refreshWsState, wsState, type WsState } from './wsState'

describe('offline notice', () => {
  afterEach(() => {
    vi.useRealTimers()
    wsState.value = null
  })

  // The connection moves to `state`, which lasts `ms`.
  async function hold(state: WsState, ms: number) {
    wsState.value = state
    await nextTick()
    vi.advanceTimersByTime(ms)
  }

  it('shows once the connection has been lost for a moment, and goes when it is back', async () => {
    vi.useFakeTimers()
    const { offline, stop } = watchOffline(1500)
    expect(offline.value).toBe(false)

    // Connecting at start, connected right after: nothing to say.
    await hold('CONNECTING', 200)
    await hold('CONNECTED', 3000)
    expect(offline.value).toBe(false)

    // Lost: the attempts to connect again count from the loss.
    await hold('RECONNECTING', 1000)
    await hold('CONNECTING', 499)
    expect(offline.value).toBe(false)
    vi.advanceTimersByTime(1)
    expect(offline.value).toBe(true)

    await hold('CONNECTED', 0)
    expect(offline.value).toBe(false)
    stop()
  })
})

describe('the connection state asked at the indicator start', () => {
  afterEach(() => {
    FakeBridge.uninstall()
    vi.restoreAllMocks()
    wsState.value = null
  })

  it.each<{ name: string; answer: () => unknown; eventMeanwhile?: string; state: WsState }>([
    { name: 'a lost connection', answer: () => 'disconnected', state: 'DISCONNECTED' },
    { name: 'a connected one', answer: () => 'CONNECTED', state: 'CONNECTED' },
    {
      name: 'a failure',
      answer: () => {
        throw 'not initialised'
      },
      state: 'ERROR',
    },
    { name: 'an answer overtaken by an event', answer: () => 'DISCONNECTED', eventMeanwhile: 'connected', state: 'CONNECTED' },
  ])('$name', async ({ answer, eventMeanwhile, state }) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const bridge = new FakeBridge('home').install()
    bridge.on('ws_get_state', () => {
      if (eventMeanwhile) handleWebsocketEvent({ type: 'connectionStateChanged', state: eventMeanwhile, isReconnection: false })
      return answer()
    })
    await refreshWsState()
    expect(wsState.value).toBe(state)
  })
})
