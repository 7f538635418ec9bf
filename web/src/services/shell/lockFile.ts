// The lock's state also lives in a file of the program's data folder, written the moment it
// changes: the web view writes its local storage later, so a crash or a kill right after locking
// would otherwise forget the lock.
import { watch } from 'vue'
import { invoke, isDesktopApp } from '@/bridge'
import { useSettingStore } from '@/stores/setting'

export interface LockState {
  enable: boolean
  password: string
}

/** The file's content, or null when it holds no usable state. */
export function parseLockFile(text: string | null | undefined): LockState | null {
  try {
    const value = JSON.parse(String(text ?? ''))
    if (typeof value?.enable !== 'boolean' || typeof value?.password !== 'string') return null
    return { enable: value.enable, password: value.password }
  } catch {
    return null
  }
}

async function lockFilePath(): Promise<string> {
  return invoke<string>('plugin:path|resolve_directory', { directory: 'AppData', path: 'lock-screen.json' })
}

/** Takes the file's state into the settings, then writes every change; answers the clean-up. */
export async function followLockFile(): Promise<() => void> {
  if (!isDesktopApp()) return () => {}
  const setting = useSettingStore()
  let path = ''
  try {
    path = await lockFilePath()
    if (await invoke<boolean>('plugin:fs|exists', { path })) {
      const saved = parseLockFile(await invoke<string>('plugin:fs|read_text_file', { path }))
      const current = setting.lockScreen
      if (saved && (saved.enable !== current?.enable || saved.password !== current?.password)) setting.lockScreen = saved
    }
  } catch (error) {
    console.warn('[lock] 读取锁屏状态失败:', error)
  }
  if (!path) return () => {}
  let last = ''
  return watch(
    () => JSON.stringify({ enable: setting.lockScreen?.enable === true, password: String(setting.lockScreen?.password ?? '') }),
    (text) => {
      if (text === last) return
      last = text
      const folder = path.slice(0, path.lastIndexOf('/'))
      void invoke('plugin:fs|mkdir', { path: folder, options: { recursive: true } })
        .catch(() => {})
        .then(() => invoke('plugin:fs|write_text_file', { path, data: text }))
        .catch((error) => console.warn('[lock] 保存锁屏状态失败:', error))
    },
    { immediate: true },
  )
}
