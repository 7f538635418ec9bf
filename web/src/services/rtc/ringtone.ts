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

const RINGING_PHASES: ReadonlySet<CallPhase> = new Set(['ringing', 'calling'])

export function createRinger(make: () => RingElement = () => new Audio()): Ringer {
  let element: RingElement | null = null
  let ringing = false
  const stop = () => {
    if (!ringing) return
    ringing = false
    element?.pause()
    if (element) element.currentTime = 0
  }
  return {
    follow(phase) {
      if (!RINGING_PHASES.has(phase)) return stop()
      if (ringing) return
      ringing = true
      if (!element) {
        element = make()
        element.src = SOUNDS.ring
        element.loop = true
      }
      const playing = element.play()
      // A sound that cannot play (no output device) leaves the call as it is.
      if (playing) playing.catch((error: unknown) => console.warn('[rtc] 播放铃声失败:', error))
    },
    stop,
    get ringing() {
      return ringing
    },
  }
}
