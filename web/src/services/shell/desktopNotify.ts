// Desktop notifications of received messages, and opening the room when one is clicked.
import { Channel, emitTo, invoke, isDesktopApp, windowApi } from '@/bridge'

export interface NotifyFacts {
  fromOther: boolean
  /** The message's body names the signed-in user in its @-list. */
  mentioned: boolean
  /** The sender's name is known. */
  senderKnown: boolean
  muted: boolean
  /** The main window is hidden or minimised. */
  windowHidden: boolean
}

/** A mention always notifies; any other message from someone else only while the window is hidden. */
export function shouldNotify(f: NotifyFacts): boolean {
  if (!f.fromOther || !f.senderKnown) return false
  if (f.mentioned) return true
  return f.windowHidden && !f.muted
}

export function mentions(body: unknown, uid: string): boolean {
  const list = (body as { atUidList?: unknown } | null)?.atUidList
  return !!uid && Array.isArray(list) && list.some((u) => String(u) === uid)
}

/** One notification per room: a newer message of the room replaces the one shown. */
export function notificationId(roomId: string): number {
  let hash = 7
  for (let i = 0; i < roomId.length; i++) hash = (Math.imul(hash, 31) + roomId.charCodeAt(i)) | 0
  return (hash & 0x7fffffff) || 1
}

export interface DesktopNote {
  roomId: string
  title: string
  body: string
  icon?: string
}

export async function sendDesktopNote(note: DesktopNote, openRoom: (roomId: string) => void, record?: unknown): Promise<void> {
  if (!isDesktopApp()) return
  const onAction = new Channel(() => openRoom(note.roomId))
  try {
    await invoke('plugin:notification|notify', {
      options: { id: notificationId(note.roomId), title: note.title, body: note.body, icon: note.icon || undefined },
      onAction,
    })
  } catch (error) {
    console.warn('[notify] 发送桌面通知失败:', error)
  }
  // A window "notify" would list the record; none is opened on this system.
  if (record !== undefined) void emitTo('notify', 'notify_content', record).catch(() => {})
}

/** A click on a notification: the main window comes to the front with the room open. */
export async function bringRoomToFront(roomId: string, open: (roomId: string) => Promise<void> | void): Promise<void> {
  try {
    if (await windowApi.isMinimized('home')) await windowApi.unminimize('home')
    await windowApi.show('home')
    await windowApi.setFocus('home')
  } catch (error) {
    console.warn('[notify] 无法显示主窗口:', error)
  }
  await open(roomId)
}
