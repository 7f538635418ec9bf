import { afterEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { watchOffline } from './networkStatus'
import { wsState, type WsState } from './wsState'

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
