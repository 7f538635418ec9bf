import { invoke } from './core'

export type PlatformKind = 'desktop' | 'mobile'

const DESKTOP = new Set(['windows', 'linux', 'macos'])
const MOBILE = new Set(['android', 'ios'])

export function classifyOsType(osType: unknown): PlatformKind {
  if (typeof osType === 'string') {
    if (DESKTOP.has(osType)) return 'desktop'
    if (MOBILE.has(osType)) return 'mobile'
  }
  throw new Error(`Unknown operating system type: ${String(osType)}`)
}

/** Asks the operating-system integration what runs the page; anything unclear counts as desktop. */
export async function detectPlatform(): Promise<PlatformKind> {
  try {
    return classifyOsType(await invoke<string>('plugin:os|os_type'))
  } catch (error) {
    console.warn('Failed to detect platform type, defaulting to desktop:', error)
    return 'desktop'
  }
}
