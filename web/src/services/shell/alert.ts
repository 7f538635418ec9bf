// The sound of a new message: when it plays, and the one player of the window.
import { SOUNDS } from '@/services/fileIcon'
import { playableUrl } from '@/services/media/playable'

export interface AlertFacts {
  /** The sender is somebody else. */
  fromOther: boolean
  /** The conversation is in the window's session list. */
  listed: boolean
  /** The conversation is set to do-not-disturb. */
  muted: boolean
  /** The sound switch of the settings. */
  soundOn: boolean
  /** The main window is shown, not minimised and focused. */
  windowInView: boolean
}

export function shouldPlayAlert(facts: AlertFacts): boolean {
  return facts.fromOther && facts.listed && !facts.muted && facts.soundOn && !facts.windowInView
}

/** 0 to 1 from the 0 to 100 setting; anything unreadable is the default 80. */
export function alertVolume(setting: unknown): number {
  const value = Number(setting)
  if (setting === null || setting === undefined || setting === '' || !Number.isFinite(value)) return 0.8
  return Math.min(100, Math.max(0, value)) / 100
}

export interface SoundElement {
  src: string
  volume: number
  currentTime: number
  pause(): void
  play(): Promise<void> | void
}

/**
 * One sound at a time per window: a new alert stops whatever the window plays and starts from the
 * beginning.
 */
export function createSoundPlayer(
  make: () => SoundElement = () => new Audio(),
  resolve: (src: string) => Promise<string> = playableUrl,
) {
  let current: SoundElement | null = null
  return {
    async play(src: string, volume: number): Promise<void> {
      if (!current) current = make()
      const element = current
      element.pause()
      const url = await resolve(src)
      if (element.src !== url) element.src = url
      element.currentTime = 0
      element.volume = volume
      try {
        await element.play()
      } catch (error) {
        console.warn('播放消息音效失败:', error)
      }
    },
    stop(): void {
      current?.pause()
    },
  }
}

let shared: ReturnType<typeof createSoundPlayer> | null = null
export function windowSoundPlayer(): ReturnType<typeof createSoundPlayer> {
  if (!shared) shared = createSoundPlayer()
  return shared
}

/** Plays the message sound at the volume of the settings. */
export function playMessageAlert(volumeSetting: unknown): Promise<void> {
  return windowSoundPlayer().play(SOUNDS.message, alertVolume(volumeSetting))
}
