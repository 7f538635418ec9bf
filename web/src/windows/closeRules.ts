// What closing a window means, by label.

import { emit, invoke, listen, windowApi } from '@/bridge'

// Windows that Escape never closes: the main window, the sign-in window and the small utility ones.
const ESCAPE_KEEPS = new Set(['home', 'login', 'tray', 'checkupdate', 'update'])

export function escapeCloses(label: string, escClose: boolean): boolean {
  return escClose && !ESCAPE_KEEPS.has(label)
}

// Set when the user chose to quit in the main window, so its own close request may go through.
let quitting = false

export async function exitProcess(): Promise<void> {
  try {
    await invoke('plugin:process|exit', { code: 0 })
  } catch (error) {
    console.error('[window] 退出程序失败:', error)
  }
}

/** Quits from the main window: every window's root view ends the process on "exit". */
export async function quitApplication(): Promise<void> {
  quitting = true
  try {
    await emit('exit')
  } catch (error) {
    console.error('[window] 发送退出事件失败:', error)
    await exitProcess()
  }
}

/** Enables and focuses the first of "home" and "login" that exists (after a dialog closes). */
export async function refocusMainWindow(): Promise<void> {
  try {
    const labels = await windowApi.labels()
    const main = ['home', 'login'].find((l) => labels.includes(l))
    if (!main) return
    await windowApi.setEnabled(true, main)
    await windowApi.setFocus(main)
  } catch (error) {
    console.warn('[window] 重新聚焦主窗口失败:', error)
  }
}

/**
 * The title bar's close: the main window hides or quits (`homeChoice`), the sign-in window ends the
 * program, any other window tells "winClose" and closes (a dialog first gives the focus back).
 */
export async function closeFromTitleBar(label: string, homeChoice: 'hide' | 'close' = 'hide'): Promise<void> {
  if (label === 'home') {
    if (homeChoice === 'close') await quitApplication()
    else await windowApi.hide(label).catch((error) => console.warn('[window] 隐藏主窗口失败:', error))
    return
  }
  if (label === 'login') {
    await exitProcess()
    return
  }
  if (label.includes('modal-')) await refocusMainWindow()
  await emit('winClose', label).catch(() => {})
  await windowApi.close(label).catch((error) => console.warn(`[window] 关闭窗口 ${label} 失败:`, error))
}

/**
 * The main window refuses close requests that do not come from its title bar and hides instead,
 * unless the user has just chosen to quit.
 */
export async function installHomeCloseGuard(label = 'home'): Promise<() => Promise<void>> {
  return listen(
    'veko://close-requested',
    () => {
      if (quitting) {
        void exitProcess()
        return
      }
      void windowApi.hide(label).catch((error) => console.warn('[window] 隐藏主窗口失败:', error))
    },
    { target: label },
  )
}
