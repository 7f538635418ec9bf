// The installing window's work: find the update again, download and install it with progress,
// and restart into the new version.

import { checkForUpdate, relaunch, type AvailableUpdate, type DownloadEvent } from '@/bridge/updater'

/**
 * The shown percentage: the first four characters of the decimal text of the share, read as a
 * number (12.3456 shows 12.3). Null while the length is unknown.
 */
export function progressPercent(downloaded: number, contentLength: number): number | null {
  if (!(contentLength > 0)) return null
  const share = (downloaded / contentLength) * 100
  // Tiny shares print in exponent form, whose first characters mean nothing.
  const text = share < 1e-6 ? '0' : String(share)
  return Number.parseFloat(text.slice(0, 4))
}

/** Follows the download events of one update. */
export function progressTracker(onPercent: (percent: number | null) => void): (event: DownloadEvent) => void {
  let total = 0
  let done = 0
  return (event) => {
    if (event.event === 'Started') {
      total = Number(event.data?.contentLength ?? 0) || 0
      done = 0
      onPercent(progressPercent(done, total))
    } else if (event.event === 'Progress') {
      done += Number(event.data?.chunkLength ?? 0) || 0
      onPercent(progressPercent(done, total))
    }
  }
}

export type InstallFailure =
  | { step: 'check'; reason: string }
  | { step: 'none' }
  | { step: 'download'; reason: string }
  | { step: 'relaunch'; reason: string }

export interface InstallHooks {
  /** The update was found: its version and notes are known. */
  found?: (update: AvailableUpdate) => void
  percent?: (percent: number | null) => void
}

/** Runs the whole install; resolves with what failed, or never when the restart succeeds. */
export async function installUpdate(hooks: InstallHooks = {}): Promise<InstallFailure | null> {
  let update: AvailableUpdate | null
  try {
    update = await checkForUpdate()
  } catch (error) {
    console.error('[update] 检查更新失败:', error)
    return { step: 'check', reason: String(error) }
  }
  if (!update) return { step: 'none' }
  hooks.found?.(update)
  try {
    await update.downloadAndInstall(progressTracker(hooks.percent ?? (() => {})))
  } catch (error) {
    console.error('[update] 下载或安装更新失败:', error)
    void update.release().catch(() => {})
    return { step: 'download', reason: String(error) }
  }
  try {
    await relaunch()
  } catch (error) {
    console.error('[update] 重启失败:', error)
    return { step: 'relaunch', reason: String(error) }
  }
  return null
}
