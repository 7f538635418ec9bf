import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createStartSequence, type OverlayState } from './startSequence'

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

function setup(firstSync: boolean) {
  let endInit!: () => void
  const initEnded = new Promise<void>((r) => (endInit = r))
  const overlay: OverlayState = { visible: false, progress: 0, text: 'app' }
  const seen: string[] = []
  const sequence = createStartSequence({ firstSync, initEnded, overlay, onRightLoaded: () => seen.push('scrolled') })
  const parts: string[] = []
  const load = (name: string) => async () => {
    parts.push(name)
    return name
  }
  const left = sequence.left(load('left'))
  const centre = sequence.centre(load('centre'))
  const right = sequence.right(load('right'))
  return { overlay, endInit, left, centre, right, parts, seen, closed: sequence.closed }
}

describe('the first synchronisation overlay', () => {
  it('moves through its texts and steps, and closes 600 ms after the columns and the data', async () => {
    const s = setup(true)
    expect(s.overlay).toEqual({ visible: true, progress: 10, text: 'app' })
    await vi.advanceTimersByTimeAsync(599)
    expect(s.parts).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    // Left, then centre, then right (which also waited 600 ms): all code is in.
    expect(s.parts).toEqual(['left', 'centre', 'right'])
    expect(s.overlay).toMatchObject({ progress: 100, text: 'right' })
    expect(s.seen).toEqual(['scrolled'])
    // The data initialisation still runs: the overlay stays.
    await vi.advanceTimersByTimeAsync(5000)
    expect(s.overlay.visible).toBe(true)
    s.endInit()
    await vi.advanceTimersByTimeAsync(599)
    expect(s.overlay.visible).toBe(true)
    await vi.advanceTimersByTimeAsync(1)
    expect(s.overlay.visible).toBe(false)
    await s.closed
    // The columns are handed over only after the data initialisation.
    await expect(Promise.all([s.left, s.centre, s.right])).resolves.toEqual(['left', 'centre', 'right'])
  })

  it('shows nothing and waits for nothing outside a first synchronisation', async () => {
    const s = setup(false)
    expect(s.overlay.visible).toBe(false)
    await expect(Promise.all([s.left, s.centre, s.right])).resolves.toEqual(['left', 'centre', 'right'])
    expect(s.seen).toEqual([])
    await s.closed
  })
})
