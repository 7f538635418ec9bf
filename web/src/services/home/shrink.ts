// The main window's narrow form: the conversation column alone, with the window's own buttons.
import { bus } from '@/services/bus'
import { resizeWindow } from '@/windows/useAppWindows'

/** The full window and the narrow one (the minimum width may hold it a little wider). */
export const HOME_FULL = { width: 960, height: 720 } as const
export const HOME_NARROW = { width: 310, height: 720 } as const

/**
 * Below this width the chat column has no room (left bar 64, conversations 280, chat at least
 * 316): the main window shows its narrow form, however it got that narrow.
 */
export const NARROW_BELOW = 660

export function isNarrowWidth(innerWidth: number): boolean {
  return innerWidth < NARROW_BELOW
}

/** The shrink button narrows the main window, its counterpart restores it; the columns hear of it. */
export async function shrinkHome(narrow: boolean): Promise<void> {
  const size = narrow ? HOME_NARROW : HOME_FULL
  await resizeWindow('home', size.width, size.height)
  bus.emit('windowShrink', narrow)
}
