// The tray pop-up's actions. Each one hides the pop-up: it is a menu, not a window to keep.
import { invoke, isDesktopApp, windowApi } from '@/bridge'
import { useSettingStore } from '@/stores/setting'
import { useUserStatusStore, type OnlineState } from '@/stores/userState'
import { checkWinExist } from '@/windows/useAppWindows'

export const TRAY_STATE_COUNT = 6

/** The states the pop-up lists: the first six the server offers. */
export function trayStates(list: readonly OnlineState[] | null | undefined): OnlineState[] {
  return (list ?? []).slice(0, TRAY_STATE_COUNT)
}

/** A state's title in the window's language, when there is a translation for it. */
export function stateTitle(title: string, translate: (key: string) => string, known: (key: string) => boolean): string {
  const key = `auth.onlineStatus.states.${title}`
  return known(key) ? translate(key) : title
}

async function hideTray(): Promise<void> {
  if (isDesktopApp()) await windowApi.hide('tray').catch(() => {})
}

export async function chooseState(id: string): Promise<void> {
  try {
    await useUserStatusStore().changeUserState(id)
  } catch (error) {
    console.error('更新状态失败:', error)
  }
  await hideTray()
}

export async function toggleSound(): Promise<void> {
  await hideTray()
  const setting = useSettingStore()
  setting.setMessageSoundEnabled(setting.notification?.messageSound === false)
}

export async function openMainPanel(): Promise<void> {
  await hideTray()
  await checkWinExist('home')
}

/** Quits the program; quitting this way is the one thing besides the password that ends the lock. */
export async function quitFromTray(): Promise<void> {
  const setting = useSettingStore()
  setting.lockScreen = { ...setting.lockScreen, enable: false }
  localStorage.removeItem('wsLogin')
  // The stores save after the change is flushed; leaving sooner would keep the lock on disk.
  await new Promise((resolve) => setTimeout(resolve, 50))
  try {
    await invoke('plugin:process|exit', { code: 0 })
  } catch (error) {
    console.error('[tray] 退出失败:', error)
  }
}
