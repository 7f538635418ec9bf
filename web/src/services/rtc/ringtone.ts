// The ringing of a call: the ring sound, looped while the call rings on either side, silent once it
// is answered, refused, cancelled or over.
import { SOUNDS } from '@/services/fileIcon'
import { playableUrl } from '@/services/media/playable'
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

const RINGING_PHASES: ReadonlySet<CallPhase> = new Set(['ringing', 'calling'])

export interface RingerOptions {
  make?: () => RingElement
  load?: (path: string) => Promise<string>
  /** Told when the ring is heard and when it falls silent. */
  onSound?: (on: boolean) => void
}

export function createRinger({ make = () => new Audio(), load = (path) => playableUrl(path), onSound }: RingerOptions = {}): Ringer {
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
