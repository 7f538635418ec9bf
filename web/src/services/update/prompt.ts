// What the update notice window does: its place on the screen, its two sizes, and its two
// answers. The notice is the declared window "checkupdate".

import { windowApi, type MonitorInfo } from '@/bridge'
import { confirmDialog } from '@/bridge/updater'
import { i18n } from '@/i18n'
import { useSettingStore } from '@/stores/setting'

export const NOTICE_LABEL = 'checkupdate'
export const EXPANDED_SIZE = { width: 500, height: 620 }
export const COLLAPSED_SIZE = { width: 500, height: 150 }
/** Room left above the bottom edge of the monitor for a panel or dock. */
const BOTTOM_MARGIN = 50

// The monitor the user is at (the one holding the pointer), else the one the notice is on: on a
// desktop of several monitors the notice appears where it is seen.
async function noticeMonitor(): Promise<MonitorInfo | null> {
  try {
    const pointer = await windowApi.cursorPosition()
    const monitor = pointer ? await windowApi.monitorFromPoint(pointer.x, pointer.y) : null
    if (monitor) return monitor
  } catch (error) {
    console.warn('[update] 读取指针所在屏幕失败:', error)
  }
  return windowApi.currentMonitor(NOTICE_LABEL)
}

/**
 * Puts the notice in the bottom right corner of the monitor the user is at (physical pixels).
 * `logicalSize` is the size just asked for, which the window may not report yet.
 */
export async function moveNoticeToCorner(logicalSize?: { width: number; height: number }): Promise<void> {
  try {
    const monitor = await noticeMonitor()
    if (!monitor) return
    const scale = monitor.scaleFactor > 0 ? monitor.scaleFactor : 1
    const size = logicalSize
      ? { width: Math.round(logicalSize.width * scale), height: Math.round(logicalSize.height * scale) }
      : await windowApi.outerSize(NOTICE_LABEL)
    if (!size) return
    // Measured from the monitor's own origin, so a second monitor puts it in its own corner.
    const origin = monitor.position ?? { x: 0, y: 0 }
    const x = origin.x + monitor.size.width - size.width
    const y = origin.y + monitor.size.height - size.height - BOTTOM_MARGIN
    await windowApi.setPosition(x, y, NOTICE_LABEL, true)
  } catch (error) {
    console.warn('[update] 移动更新提示窗口失败:', error)
  }
}

const RESIZE_WAIT_MS = 3000
const HOLD_WAIT_MS = 1000
const RESIZE_POLL_MS = 50
const RESIZE_ATTEMPTS = 3

// The window system applies a new size a moment later, and a window made fixed takes the size its
// page last reported, so fixing it too early puts the old size back. Waits (a bounded while) until
// the window reports the size asked for; answers whether it did.
async function settled(size: { width: number; height: number }, waitMs = RESIZE_WAIT_MS): Promise<boolean> {
  const monitor = await windowApi.currentMonitor(NOTICE_LABEL).catch(() => null)
  const scale = monitor && monitor.scaleFactor > 0 ? monitor.scaleFactor : 1
  const wanted = { width: Math.round(size.width * scale), height: Math.round(size.height * scale) }
  for (let waited = 0; ; waited += RESIZE_POLL_MS) {
    const now = await windowApi.outerSize(NOTICE_LABEL).catch(() => null)
    if (!now) return true
    if (now.width === wanted.width && now.height === wanted.height) return true
    if (waited >= waitMs) return false
    await new Promise((resolve) => setTimeout(resolve, RESIZE_POLL_MS))
  }
}

// Lets the page lay itself out at the new size, so what it reports is that size.
function afterLayout(): Promise<void> {
  if (typeof requestAnimationFrame !== 'function') return Promise.resolve()
  return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 50))))
}

/** Shows the release notes (expanded) or only the versions and the answers. */
export async function setNoticeExpanded(expanded: boolean): Promise<void> {
  const size = expanded ? EXPANDED_SIZE : COLLAPSED_SIZE
  try {
    for (let attempt = 1; attempt <= RESIZE_ATTEMPTS; attempt++) {
      await windowApi.setResizable(true, NOTICE_LABEL)
      await windowApi.setSize(size.width, size.height, NOTICE_LABEL)
      if (await settled(size)) await afterLayout()
      await windowApi.setResizable(false, NOTICE_LABEL)
      // Fixed too early, the window goes back to its old size: once more.
      if (await settled(size, HOLD_WAIT_MS)) break
    }
  } catch (error) {
    console.warn('[update] 调整更新提示窗口失败:', error)
  }
  await moveNoticeToCorner(size)
}

async function ask(key: string): Promise<boolean> {
  try {
    return await confirmDialog(i18n.global.t(key))
  } catch (error) {
    console.error('[update] 确认框失败:', error)
    return false
  }
}

async function close(label: string): Promise<void> {
  try {
    if (await windowApi.exists(label)) await windowApi.close(label)
  } catch (error) {
    console.warn(`[update] 关闭窗口 ${label} 失败:`, error)
  }
}

/** "Update now": after a yes, the installing window opens and the windows it replaces close. */
export async function acceptUpdate(): Promise<boolean> {
  if (!(await ask('checkupdate.confirmUpdate'))) return false
  const { openWindow } = await import('@/windows/useAppWindows')
  await openWindow('update')
  for (const label of ['login', 'home', NOTICE_LABEL]) await close(label)
  return true
}

/** "Ignore": after a yes, this version is never offered again and the notice closes. */
export async function ignoreUpdate(version: string): Promise<boolean> {
  if (!(await ask('checkupdate.confirmIgnore'))) return false
  useSettingStore().update.dismiss = version
  await close(NOTICE_LABEL)
  return true
}
