// Whether the reader sees the main window, and reading the open room when they come back to it.
import { useChatStore } from '@/stores/chat'
import { useGlobalStore } from '@/stores/global'

export function homeWindowInView(): boolean {
  if (typeof document === 'undefined') return true
  return document.visibilityState === 'visible' && document.hasFocus()
}

/** Marks the open room read when the window gains the focus again; answers the clean-up. */
export function trackHomeWindowFocus(): () => void {
  const onFocus = () => {
    const roomId = useGlobalStore().currentSessionRoomId
    const chat = useChatStore()
    if (roomId && (chat.session(roomId)?.unreadCount ?? 0) > 0) chat.markSessionRead(roomId)
  }
  window.addEventListener('focus', onFocus)
  document.addEventListener('visibilitychange', onFocus)
  return () => {
    window.removeEventListener('focus', onFocus)
    document.removeEventListener('visibilitychange', onFocus)
  }
}
