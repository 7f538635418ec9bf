import { onMounted } from 'vue'
import { currentWindowLabel, isDesktopApp, windowApi } from '@/bridge'

/**
 * Windows are created hidden; a view shows its own once it has mounted. "delayed" shows and
 * focuses it 200 ms later (announcement windows).
 */
export async function showOwnWindow(rule: 'mount' | 'delayed' = 'mount', label = currentWindowLabel()): Promise<void> {
  if (!isDesktopApp()) return
  try {
    if (rule === 'delayed') {
      await new Promise((resolve) => setTimeout(resolve, 200))
      await windowApi.show(label)
      await windowApi.setFocus(label)
      return
    }
    await windowApi.show(label)
  } catch (error) {
    console.error(`[window] 显示窗口 ${label} 失败:`, error)
  }
}

export function useWindowShow(rule: 'mount' | 'delayed' = 'mount'): void {
  onMounted(() => void showOwnWindow(rule))
}
