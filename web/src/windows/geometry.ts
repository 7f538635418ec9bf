// Pure rules of the window factory: sizes, labels and addresses.

export interface Size {
  width: number
  height: number
}

/** A monitor as the framework describes it (physical pixels). */
export interface MonitorInfo {
  size: { width: number; height: number }
  scaleFactor: number
}

/** The logical size windows may take on a monitor: its size minus 32, at least 320 x 200. */
export function availableSize(monitor: MonitorInfo | null | undefined): Size | null {
  if (!monitor?.size) return null
  const scale = monitor.scaleFactor > 0 ? monitor.scaleFactor : 1
  return {
    width: Math.max(320, monitor.size.width / scale - 32),
    height: Math.max(200, monitor.size.height / scale - 32),
  }
}

/** Cuts a requested size to the available one (rounded down); without a monitor it stands. */
export function clampSize(requested: Size, available: Size | null): Size {
  if (!available) return { ...requested }
  return {
    width: Math.floor(Math.min(requested.width, available.width)),
    height: Math.floor(Math.min(requested.height, available.height)),
  }
}

/** The minimum size: the smaller of the requested minimum and the clamped size. */
export function clampMinimum(minimum: Size, clamped: Size): Size {
  return { width: Math.min(minimum.width, clamped.width), height: Math.min(minimum.height, clamped.height) }
}

/**
 * The address a window opens: "/multiMsg" for merged-message windows, else "/" and the label up
 * to the first "--"; a query is appended in insertion order, each value as text.
 */
export function labelToUrl(label: string, query?: Record<string, unknown>): string {
  const path = label.includes('multiMsg') ? '/multiMsg' : `/${label.split('--')[0]}`
  if (!query) return path
  const search = new URLSearchParams()
  for (const [key, value] of Object.entries(query)) search.append(key, String(value))
  const text = search.toString()
  return text ? `${path}?${text}` : path
}

const IMAGE_DEFAULT: Size = { width: 630, height: 660 }

/** The image viewer's window for an image of w x h on a screen of the given size. */
export function imageViewerSize(natural: Size, screen: Size | null): Size {
  const { width: w, height: h } = natural
  if (!(w > IMAGE_DEFAULT.width || h > IMAGE_DEFAULT.height) || !screen) return { ...IMAGE_DEFAULT }
  const g = screen.width - 200
  const hh = screen.height - 200
  const r = w / h
  let width: number
  let height: number
  if (r > g / hh) {
    width = Math.min(w + 100, g)
    height = Math.max(width / r + 100, IMAGE_DEFAULT.height)
  } else {
    height = Math.min(h + 100, hh)
    width = Math.max(height * r + 100, IMAGE_DEFAULT.width)
  }
  return { width: Math.round(width), height: Math.round(height) }
}
