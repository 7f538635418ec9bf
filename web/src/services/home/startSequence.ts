// The order in which the main window's three columns load, and the overlay that covers a first
// synchronisation: 10 "loading the application"; after 600 ms the left column (33); then the
// centre column (66); after 600 ms and the centre column the right one (100). Each column counts
// as loaded only once the data initialisation has ended; the overlay closes 600 ms after the
// third. Outside a first synchronisation nothing waits and no overlay shows.

export const OVERLAY_STEP_MS = 600

export type OverlayText = 'app' | 'left' | 'data' | 'right'

export interface OverlayState {
  visible: boolean
  progress: number
  text: OverlayText
}

export interface StartSequenceOptions {
  firstSync: boolean
  /** Settles when the data initialisation has ended (either way). */
  initEnded: Promise<unknown>
  overlay: OverlayState
  sleep?: (ms: number) => Promise<void>
  /** Called once the right column is in place during a first synchronisation. */
  onRightLoaded?: () => void
}

export interface StartSequence {
  /** Wraps the loaders of the three columns. */
  left<T>(load: () => Promise<T>): Promise<T>
  centre<T>(load: () => Promise<T>): Promise<T>
  right<T>(load: () => Promise<T>): Promise<T>
  /** Settles when the overlay has closed (at once outside a first synchronisation). */
  closed: Promise<void>
}

function deferred() {
  let resolve!: () => void
  const promise = new Promise<void>((r) => (resolve = r))
  return { promise, resolve }
}

export function createStartSequence(options: StartSequenceOptions): StartSequence {
  const { firstSync, overlay } = options
  const sleep = options.sleep ?? ((ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)))
  const leftCode = deferred()
  const centreCode = deferred()
  const closed = deferred()
  let loaded = 0
  overlay.visible = firstSync
  overlay.progress = 10
  overlay.text = 'app'
  if (!firstSync) closed.resolve()

  async function counted(): Promise<void> {
    if (!firstSync) return
    await options.initEnded
    loaded++
    if (loaded < 3) return
    overlay.progress = Math.max(overlay.progress, 100)
    await sleep(OVERLAY_STEP_MS)
    overlay.visible = false
    closed.resolve()
  }

  return {
    async left(load) {
      if (firstSync) {
        await sleep(OVERLAY_STEP_MS)
        overlay.text = 'left'
      }
      const part = await load()
      if (firstSync) overlay.progress = 33
      leftCode.resolve()
      await counted()
      return part
    },
    async centre(load) {
      if (firstSync) {
        await leftCode.promise
        overlay.text = 'data'
      }
      const part = await load()
      if (firstSync) overlay.progress = 66
      centreCode.resolve()
      await counted()
      return part
    },
    async right(load) {
      if (firstSync) {
        await Promise.all([sleep(OVERLAY_STEP_MS), centreCode.promise])
        overlay.text = 'right'
      }
      const part = await load()
      if (firstSync) {
        overlay.progress = 100
        options.onRightLoaded?.()
      }
      await counted()
      return part
    },
    closed: closed.promise,
  }
}
