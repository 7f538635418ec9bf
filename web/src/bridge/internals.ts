// The page side of the native bridge: the object that the desktop program injects into every page
// before the page's own scripts run. Everything else in src/bridge is built on it.

export interface WindowMetadata {
  currentWindow: { label: string }
  currentWebview: { label: string; windowLabel: string }
}

export interface VekoInternals {
  metadata: WindowMetadata
  invoke(cmd: string, args?: unknown, options?: InvokeOptions): Promise<unknown>
  transformCallback<T = unknown>(fn: (data: T) => void, once?: boolean): number
  unregisterCallback(id: number): void
  runCallback(id: number, data: unknown): void
  convertFileSrc(path: string, protocol?: string): string
}

export interface InvokeOptions {
  headers?: Record<string, string>
}

declare global {
  interface Window {
    __VEKO_INTERNALS__?: VekoInternals
  }
}

function lookup(): VekoInternals | undefined {
  return typeof window === 'undefined' ? undefined : window.__VEKO_INTERNALS__
}

/** True when the page runs inside the desktop program (the bridge object is present). */
export function isDesktopApp(): boolean {
  return lookup() !== undefined
}

export class BridgeUnavailableError extends Error {
  constructor(what: string) {
    super(`${what} needs the desktop program: window.__VEKO_INTERNALS__ is missing`)
    this.name = 'BridgeUnavailableError'
  }
}

export function internals(what = 'the native bridge'): VekoInternals {
  const found = lookup()
  if (!found) throw new BridgeUnavailableError(what)
  return found
}

/**
 * The label of the window this page runs in. Outside the desktop program the route path stands in
 * for it, as a window's label is its route path without the leading "/".
 */
export function currentWindowLabel(): string {
  const found = lookup()
  if (found) return found.metadata.currentWindow.label
  if (typeof location === 'undefined') return ''
  return location.pathname.replace(/^\//, '')
}

/** The URL under which the asset protocol serves a local file. */
export function convertFileSrc(path: string, protocol = 'asset'): string {
  return internals('convertFileSrc').convertFileSrc(path, protocol)
}
