// Layout of the main window's left bar: how many plugin entries fit, and which go to the overflow
// menu when the window is too low; when a plugin's window has gone.

import { listen, type UnlistenFn } from '@/bridge'

export interface LeftBarCounts {
  top: number
  /** Plugins shown in the bar (pinned and not in the overflow menu). */
  plugins: number
  lower: number
}

/** Entry height: 46 with names shown, else 34. */
export function entryHeight(showNames: boolean): number {
  return showNames ? 46 : 34
}

/**
 * How many further entries fit (negative: how many do not):
 * n = top + plugins + lower + 2 entries, with a gap of 10 and 138 px of fixed parts.
 */
export function freeEntries(innerHeight: number, showNames: boolean, counts: LeftBarCounts): number {
  const h = entryHeight(showNames)
  const n = counts.top + counts.plugins + counts.lower + 2
  return Math.floor((innerHeight - n * h - (n - 1) * 10 - 120 - 15 - 3) / (h + 10))
}

export interface PluginSlot {
  url: string
  isAdd: boolean
  miniShow: boolean
}

/**
 * Moves the last `-free` shown plugins into the overflow menu when free is negative; brings the
 * first `free` overflowed ones back when it is 0 or more. Answers the urls whose `miniShow`
 * changes to true and to false.
 */
export function rebalance(plugins: readonly PluginSlot[], free: number): { hide: string[]; show: string[] } {
  const pinned = plugins.filter((p) => p.isAdd)
  if (free < 0) {
    const shown = pinned.filter((p) => !p.miniShow)
    return { hide: shown.slice(Math.max(0, shown.length + free)).map((p) => p.url), show: [] }
  }
  const hidden = pinned.filter((p) => p.miniShow)
  return { hide: [], show: hidden.slice(0, free).map((p) => p.url) }
}

/** The height the left bar asks of its window: 505 with names, 423 with icons only. */
export function leftBarWindowHeight(showMode: number): number {
  return showMode === 1 ? 505 : 423
}

/**
 * Calls `gone` once when the window `label` goes: on its close request, or when it has been
 * destroyed. Only a window whose own page listens hears its close request, so a plugin window
 * closed from its title bar is noticed by its destruction. Answers the clean-up.
 */
export async function onWindowGone(label: string, gone: () => void): Promise<() => void> {
  let done = false
  const removers: UnlistenFn[] = []
  const stop = () => {
    for (const remove of removers.splice(0)) void remove().catch(() => {})
  }
  const fire = () => {
    if (done) return
    done = true
    stop()
    gone()
  }
  removers.push(
    await listen<{ label?: string } | null>('veko://destroyed', ({ payload }) => {
      if (payload?.label === label) fire()
    }),
    await listen('veko://close-requested', fire, { target: label }),
  )
  if (done) stop()
  return () => {
    done = true
    stop()
  }
}
