// The tray icon tells of unread messages: a red dot on the program's icon and the count in its
// tooltip; both go back when everything is read.
import { invoke, isDesktopApp } from '@/bridge'

export const TRAY_ID = 'tray'
const PRODUCT = 'Veko'

export interface Rgba {
  rgba: number[]
  width: number
  height: number
}

/** The picture with a red dot, ringed in white, in its upper right corner. */
export function withUnreadDot(image: Rgba): Rgba {
  const { width, height } = image
  const out = image.rgba.slice()
  const r = Math.max(2, Math.round(Math.min(width, height) * 0.22))
  const cx = width - r - 1
  const cy = r + 1
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const d = Math.hypot(x + 0.5 - cx, y + 0.5 - cy)
      if (d > r + 1) continue
      const at = (y * width + x) * 4
      const [red, green, blue] = d <= r ? [229, 72, 77] : [255, 255, 255]
      out[at] = red
      out[at + 1] = green
      out[at + 2] = blue
      out[at + 3] = 255
    }
  }
  return { rgba: out, width, height }
}

export function trayTooltip(unread: number): string {
  return unread > 0 ? `${PRODUCT} (${unread > 99 ? '99+' : unread})` : PRODUCT
}

/** Follows the unread count; answers the clean-up. */
export function startTrayUnread(count: (handler: (n: number) => void) => () => void): () => void {
  if (!isDesktopApp()) return () => {}
  let plain: Rgba | null = null
  let shown: boolean | null = null
  let latest = 0
  let busy = Promise.resolve()

  const apply = async (unread: number) => {
    const dotted = unread > 0
    const tray = await invoke<number | null>('plugin:tray|get_by_id', { id: TRAY_ID })
    if (tray === null || tray === undefined) return
    try {
      await invoke('plugin:tray|set_tooltip', { rid: tray, tooltip: trayTooltip(unread) })
      if (dotted === shown) return
      if (!plain) {
        const icon = await invoke<number | null>('default_window_icon')
        if (icon === null || icon === undefined) return
        const [rgba, size] = await Promise.all([
          invoke<number[] | Uint8Array | ArrayBuffer>('plugin:image|rgba', { rid: icon }),
          invoke<{ width: number; height: number }>('plugin:image|size', { rid: icon }),
        ])
        void invoke('plugin:resources|close', { rid: icon }).catch(() => {})
        plain = { rgba: Array.from(rgba instanceof ArrayBuffer ? new Uint8Array(rgba) : rgba), width: size.width, height: size.height }
      }
      await invoke('plugin:tray|set_icon', { rid: tray, icon: dotted ? withUnreadDot(plain) : plain })
      shown = dotted
    } finally {
      void invoke('plugin:resources|close', { rid: tray }).catch(() => {})
    }
  }

  const stop = count((n) => {
    latest = n
    busy = busy.then(() => apply(latest)).catch((error) => console.warn('[tray] 更新托盘未读状态失败:', error))
  })
  return () => {
    stop()
    if (shown) busy = busy.then(() => apply(0)).catch(() => {})
  }
}
