// When the program looks for a newer version, and what it does with one: a new major or minor
// version must be installed before anything else; a patch is offered and may be ignored.

import { currentWindowLabel, isDesktopApp } from '@/bridge'
import { checkForUpdate } from '@/bridge/updater'
import { useSettingStore } from '@/stores/setting'
import { bus } from '../bus'

export type UpdateOutcome = 'forced' | 'optional' | 'none'

/** The periodic checks give up after this long, so a slow service never holds a window. */
export const CHECK_TIMEOUT_MS = 5000
export const LOGIN_FULL_CHECK_DELAY_MS = 300_000
export const HOME_CHECK_DELAY_MS = 1_800_000

// Major: the text before the first "."; minor: the text between the first and the last ".".
function majorMinor(version: string): [number, number] {
  const first = version.indexOf('.')
  if (first < 0) return [Number(version), Number('')]
  const last = version.lastIndexOf('.')
  return [Number(version.slice(0, first)), Number(version.slice(first + 1, Math.max(first + 1, last)))]
}

/** True when `next` raises the major version, or the minor one within the same major. */
export function isForcedUpdate(current: string, next: string): boolean {
  const [currentMajor, currentMinor] = majorMinor(current)
  const [nextMajor, nextMinor] = majorMinor(next)
  return nextMajor > currentMajor || (nextMajor === currentMajor && nextMinor > currentMinor)
}

/** What a found update means for this window. A forced-only check never offers an optional one. */
export function classifyUpdate(current: string, next: string, dismissed: string, forcedOnly: boolean): UpdateOutcome {
  if (isForcedUpdate(current, next)) return 'forced'
  if (current !== next && next !== dismissed && !forcedOnly) return 'optional'
  return 'none'
}

/**
 * Asks the updater once and raises `doUpdate` or `checkUpdate` on this window's bus. A failure is
 * only logged: the user did not ask for this check.
 */
export async function runUpdateCheck(forcedOnly: boolean, label = currentWindowLabel()): Promise<UpdateOutcome> {
  let update
  try {
    update = await checkForUpdate({ timeout: CHECK_TIMEOUT_MS })
  } catch (error) {
    console.error('[update] 检查更新失败:', error)
    return 'none'
  }
  if (!update) return 'none'
  // The window that installs asks again; this one only needed the versions.
  void update.release().catch(() => {})
  const dismissed = String(useSettingStore().update?.dismiss ?? '')
  const outcome = classifyUpdate(update.currentVersion, update.version, dismissed, forcedOnly)
  if (outcome === 'forced') bus.emit('doUpdate', { close: label })
  else if (outcome === 'optional') bus.emit('checkUpdate')
  return outcome
}

/**
 * The timed checks of the sign-in and main windows; each runs once. Returns the clean-up that
 * cancels those still waiting.
 */
export function scheduleUpdateChecks(label: string): () => void {
  if (!isDesktopApp() || (label !== 'login' && label !== 'home')) return () => {}
  const timers: ReturnType<typeof setTimeout>[] = []
  if (label === 'login') {
    void runUpdateCheck(true, label)
    timers.push(setTimeout(() => void runUpdateCheck(false, label), LOGIN_FULL_CHECK_DELAY_MS))
  } else {
    timers.push(setTimeout(() => void runUpdateCheck(false, label), HOME_CHECK_DELAY_MS))
  }
  return () => timers.forEach(clearTimeout)
}
