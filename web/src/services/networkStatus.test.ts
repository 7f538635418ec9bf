import { afterEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { watchOffline } from './networkStatus'
import { wsState } from './wsState'

describe('offline notice', () => {
  afterEach(() => {
    vi.useRealTimers()
    wsState.value = null
  })

  it('shows once the connection has been lost for a moment, and goes when it is back', async () => {
    vi.useFakeTimers()
    const { offline, stop } = watchOffline(1500)
    expect(offline.value).toBe(false)

    // Connecting at start, connected right after: nothing to say.
    wsState.value = 'CONNECTING'
    await nextTick()
    vi.advanceTimersByTime(200)
    wsState.value = 'CONNECTED'
    await nextTick()
    vi.advanceTimersByTime(3000)
    expect(offline.value).toBe(false)

    // Lost: the attempts to connect again count from the loss.
    wsState.value = 'RECONNECTING'
    await nextTick()
    vi.advanceTimersByTime(1000)
    wsState.value = 'CONNECTING'
    await nextTick()
    vi.advanceTimersByTime(499)
    expect(offline.value).toBe(false)
    vi.advanceTimersByTime(1)
    expect(offline.value).toBe(true)

    wsState.value = 'CONNECTED'
    await nextTick()
    expect(offline.value).toBe(false)
    stop()
  })
})
