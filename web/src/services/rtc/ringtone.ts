// The ringing of a call: the ring sound, looped while the call rings on either side, silent once it
// is answered, refused, cancelled or over.
import { SOUNDS } from '@/services/fileIcon'
import type { CallPhase } from './callSession'

export interface RingElement {
  src: string
  loop: boolean
  currentTime: number
  pause(): void
  play(): Promise<void> | void
}

export interface Ringer {
  /** Rings or falls silent for the call's phase; repeated phases change nothing. */
  follow(phase: CallPhase): void
  stop(): void
  readonly ringing: boolean
}

const copies = new Map<string, Promise<string>>()

/**
 * A sound of the app as a page-memory copy: media elements refuse the app's own addresses
 * (MEDIA_ERR_SRC_NOT_SUPPORTED) while they play the same bytes from a blob.
 */
export function playableSound(path: string): Promise<string> {
  let copy = copies.get(path)
  if (!copy) {
    copy = fetch(path)
      .then((r) => (r.ok ? r.blob() : Promise.reject(new Error(`${path}: ${r.status}`))))
      .then((blob) => URL.createObjectURL(blob))
    // A failed load is tried again at the next ring.
    copy.catch(() => copies.delete(path))
    copies.set(path, copy)
  }
  return copy
}

const RINGING_PHASES: ReadonlySet<CallPhase> = new Set(['ringing', 'calling'])

export interface RingerOptions {
  make?: () => RingElement
  load?: (path: string) => Promise<string>
  /** Told when the ring is heard and when it falls silent. */
  onSound?: (on: boolean) => void
}

export function createRinger({ make = () => new Audio(), load = playableSound, onSound }: RingerOptions = {}): Ringer {
  let element: RingElement | null = null
  let ringing = false
  const stop = () => {
    if (!ringing) return
    ringing = false
    element?.pause()
    if (element) element.currentTime = 0
    onSound?.(false)
  }
  const fail = (error: unknown) => console.warn('[rtc] 播放铃声失败:', error)
  const start = async () => {
    if (!element) {
      const url = await load(SOUNDS.ring)
      element ??= make()
      element.src = url
      element.loop = true
    }
    // Answered or ended while the sound was loading.
    if (!ringing) return
    await element.play()
    if (ringing) onSound?.(true)
  }
  return {
    follow(phase) {
      if (!RINGING_PHASES.has(phase)) return stop()
      if (ringing) return
      ringing = true
      // A sound that cannot play (no output device) leaves the call as it is.
      start().catch(fail)
    },
    stop,
    get ringing() {
      return ringing
    },
  }
}
