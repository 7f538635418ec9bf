import type { PlatformKind } from '@/bridge/platform'

// What runs the page, classified once at start (see main.ts).
let platform: PlatformKind = 'desktop'

export function setPlatform(kind: PlatformKind): void {
  platform = kind
}

export function isDesktop(): boolean {
  return platform === 'desktop'
}
