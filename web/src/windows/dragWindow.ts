import { currentWindowLabel, isDesktopApp, windowApi } from '@/bridge'

/** A left press on a surface that moves its window: the window follows the pointer. */
export function dragWindow(event: MouseEvent, label = currentWindowLabel()): void {
  if (event.button === 0 && isDesktopApp()) void windowApi.startDragging(label).catch(() => {})
}
