// The window factory: every window the web application opens at run time goes through here.

import { emitTo, invoke, windowApi, type WindowOptions } from '@/bridge'
import { i18n } from '@/i18n'
import { messageBar } from '@/services/messageBar'
import { isDesktop } from '@/services/platform'
import { MsgEnum } from '@/services/chat/types'
import { useChatStore } from '@/stores/chat'
import { useFileDownloadStore } from '@/stores/fileDownload'
import { useGlobalStore } from '@/stores/global'
import { useImageViewerStore } from '@/stores/imageViewer'
import { useVideoViewerStore } from '@/stores/videoViewer'
import { availableSize, clampMinimum, clampSize, imageViewerSize, labelToUrl, type Size } from './geometry'
import { RTC_SIZES, WINDOWS, announListLabel, multiMsgLabel, type WindowName } from './catalog'

/** A window the factory opened or found. */
export interface AppWindowRef {
  label: string
}

export interface ModalMinimum {
  minWidth?: number
  minHeight?: number
}

async function available(): Promise<Size | null> {
  try {
    return availableSize(await windowApi.primaryMonitor())
  } catch (error) {
    console.warn('[windows] 读取主显示器失败:', error)
    return null
  }
}

/** Brings an existing window to the front: shown, unminimised and focused. */
export async function checkWinExist(label: string): Promise<void> {
  if (!isDesktop()) return
  try {
    if (!(await windowApi.exists(label))) return
    if (!(await windowApi.isVisible(label))) await windowApi.show(label)
    if (await windowApi.isMinimized(label)) await windowApi.unminimize(label)
    await windowApi.setFocus(label)
  } catch (error) {
    console.warn(`[windows] 无法前置窗口 ${label}:`, error)
  }
}

/**
 * Opens an ordinary window, created hidden unless `visible`. Once it exists, `closeLabel` (if
 * given) closes. A label that already exists comes to the front instead.
 */
export async function createWebviewWindow(
  title: string,
  label: string,
  width: number,
  height: number,
  closeLabel?: string,
  resizable = false,
  minWidth = 330,
  minHeight = 495,
  transparent?: boolean,
  visible = false,
  query?: Record<string, unknown>,
): Promise<AppWindowRef | undefined> {
  if (!isDesktop()) return undefined
  const size = clampSize({ width, height }, await available())
  const minimum = clampMinimum({ width: minWidth, height: minHeight }, size)
  const options: WindowOptions = {
    title,
    url: labelToUrl(label, query),
    fullscreen: false,
    resizable,
    center: true,
    width: size.width,
    height: size.height,
    minHeight: minimum.height,
    minWidth: minimum.width,
    skipTaskbar: false,
    decorations: false,
    transparent: transparent ?? true,
    visible,
    dragDropEnabled: true,
    label,
  }
  try {
    await windowApi.create(options)
  } catch (error) {
    console.error('窗口创建失败', label, error)
    await checkWinExist(label)
    return undefined
  }
  if (closeLabel) {
    try {
      await windowApi.close(closeLabel)
    } catch (error) {
      console.warn(`[windows] 关闭窗口 ${closeLabel} 失败:`, error)
    }
  }
  return { label }
}

/** Pushes a payload for a window under its label (native window payload map). */
export async function sendWindowPayload(label: string, payload: unknown): Promise<void> {
  if (!isDesktop()) return
  await invoke('push_window_payload', { label, payload })
}

/** Reads the payload left for a window; `once` removes it. */
export async function getWindowPayload<T = unknown>(label: string, once = true): Promise<T | null> {
  if (!isDesktop()) return null
  return (await invoke<T | null>('get_window_payload', { label, once })) ?? null
}

/**
 * Opens a dialog-like child window of `parent`, or asks for attention to the one that exists.
 * The payload is left for it under its label before it is focused.
 */
export async function createModalWindow(
  title: string,
  label: string,
  width: number,
  height: number,
  parent?: string,
  payload?: unknown,
  minimum: ModalMinimum = {},
): Promise<AppWindowRef | undefined> {
  if (!isDesktop()) return undefined
  try {
    if (await windowApi.exists(label)) {
      await windowApi.requestUserAttention(1, label)
      return { label }
    }
    const area = await available()
    const size = clampSize({ width, height }, area)
    const min = clampMinimum(
      clampSize({ width: minimum.minWidth ?? 500, height: minimum.minHeight ?? 500 }, area),
      size,
    )
    await windowApi.create({
      label,
      url: `/${label}`,
      title,
      width: size.width,
      height: size.height,
      resizable: false,
      center: true,
      minWidth: min.width,
      minHeight: min.height,
      focus: true,
      minimizable: false,
      parent,
      decorations: false,
      transparent: true,
      visible: false,
      dragDropEnabled: true,
    })
    if (payload !== undefined) await sendWindowPayload(label, payload)
    await windowApi.setFocus(label)
    return { label }
  } catch (error) {
    console.error(`${title}窗口创建失败:`, error)
    messageBar().error(i18n.global.t('windowFactory.createFailed', { title }))
    if (parent) await windowApi.setEnabled(true, parent).catch(() => {})
    return undefined
  }
}

/** Sets a window's logical size, clamped like a new window. */
export async function resizeWindow(label: string, width: number, height: number): Promise<void> {
  if (!isDesktop()) return
  try {
    const size = clampSize({ width, height }, await available())
    await windowApi.setSize(size.width, size.height, label)
  } catch (error) {
    console.error('无法调整窗口大小:', error)
  }
}

export async function setResizable(label: string, resizable: boolean): Promise<void> {
  if (!isDesktop()) return
  try {
    await windowApi.setResizable(resizable, label)
  } catch (error) {
    console.error('设置窗口可调整大小失败:', error)
  }
}

/** Opens one of the catalogue's windows with its size, minimum and resizability. */
export async function openWindow(
  name: WindowName,
  options: { label?: string; title?: string; closeLabel?: string; query?: Record<string, unknown>; payload?: unknown } = {},
): Promise<AppWindowRef | undefined> {
  const spec = WINDOWS[name]
  const title = options.title ?? i18n.global.t(spec.titleKey)
  const label = options.label ?? spec.label
  if (spec.kind === 'modal') {
    return createModalWindow(title, label, spec.width, spec.height, spec.parent, options.payload, {
      minWidth: spec.minWidth,
      minHeight: spec.minHeight,
    })
  }
  return createWebviewWindow(
    title,
    label,
    spec.width,
    spec.height,
    options.closeLabel,
    spec.resizable,
    spec.minWidth,
    spec.minHeight,
    undefined,
    'visible' in spec ? spec.visible : false,
    options.query,
  )
}

/** Opens the call window: ringing (incoming) or the call itself. */
export async function createRtcCallWindow(
  isIncoming: boolean,
  remoteUserId: string,
  roomId: string,
  callType: 1 | 2,
): Promise<AppWindowRef | undefined> {
  const size = isIncoming ? RTC_SIZES.incoming : callType === 2 ? RTC_SIZES.video : RTC_SIZES.voice
  const title = i18n.global.t(callType === 2 ? 'windows.rtcCallVideo' : 'windows.rtcCallVoice')
  try {
    return await createWebviewWindow(title, 'rtcCall', size.width, size.height, undefined, true, size.width, size.height, undefined, false, {
      remoteUserId,
      roomId,
      callType,
      isIncoming,
    })
  } catch (error) {
    console.error('创建视频通话窗口失败:', error)
    return undefined
  }
}

/** Whom a call goes to: a conversation's room, the peer's uid in it, and whether it is a group. */
export interface CallTarget {
  roomId: string
  peerUid: string
  group: boolean
}

function currentCallTarget(): CallTarget | undefined {
  const roomId = useGlobalStore().currentSessionRoomId
  const session = (useChatStore().sessionList as Record<string, unknown>[]).find((s) => String(s.roomId) === roomId)
  if (!roomId || !session) return undefined
  return { roomId, peerUid: String(session.detailId ?? ''), group: Number(session.type) === 1 }
}

/**
 * Starts a call to `target` (a contact card's person or group), else to the current conversation:
 * one-to-one only, with the peer's uid known. `callType` 1 voice, 2 video.
 */
export async function startRtcCall(callType: 1 | 2, target?: CallTarget): Promise<AppWindowRef | undefined> {
  if (!isDesktop()) return undefined
  const to = target ?? currentCallTarget()
  const t = i18n.global.t
  if (to?.group) {
    messageBar().warning(t('windowFactory.groupCall'))
    return undefined
  }
  if (!to?.roomId) {
    messageBar().warning(t('windowFactory.callNotReady'))
    return undefined
  }
  if (!to.peerUid) {
    messageBar().error(t('windowFactory.noPeer'))
    return undefined
  }
  return createRtcCallWindow(false, to.peerUid, to.roomId, callType)
}

/**
 * An incoming call request: the call window rings for the caller, or for the peer of the current
 * one-to-one conversation when the request names nobody. Without either it is ignored.
 */
export async function openIncomingCall(
  callerUid: string,
  callType: 1 | 2,
  callRoomId = '',
): Promise<AppWindowRef | undefined> {
  if (!isDesktop()) return undefined
  // The call's own room when the request names it: the open conversation may be another one.
  const roomId = callRoomId || useGlobalStore().currentSessionRoomId
  let remote = callerUid
  if (!remote) {
    const session = (useChatStore().sessionList as Record<string, unknown>[]).find((s) => String(s.roomId) === roomId)
    if (session && Number(session.type) !== 1) remote = String(session.detailId ?? '')
  }
  if (!remote) {
    console.warn('[App] 当前会话尚未就绪或无法解析对端用户，忽略通话事件')
    return undefined
  }
  return createRtcCallWindow(true, remote, roomId, callType)
}

function naturalSize(url: string): Promise<Size> {
  return new Promise((resolve, reject) => {
    const image = new Image()
    image.onload = () => resolve({ width: image.naturalWidth, height: image.naturalHeight })
    image.onerror = () => reject(new Error(`无法加载图片: ${url}`))
    image.src = url
  })
}

/** Shows images in the viewer: an open viewer takes the new list, else one opens sized to the image. */
export async function openImageViewer(list: string[], index: number): Promise<void> {
  if (!isDesktop()) return
  try {
    useImageViewerStore().setList(list, index)
    if (await windowApi.exists('imageViewer')) {
      await emitTo('imageViewer', 'update-image', { list, index })
      await windowApi.show('imageViewer')
      await windowApi.setFocus('imageViewer')
      return
    }
    const monitor = await windowApi.primaryMonitor().catch(() => null)
    const screen = monitor ? { width: monitor.size.width / (monitor.scaleFactor || 1), height: monitor.size.height / (monitor.scaleFactor || 1) } : null
    const size = imageViewerSize(await naturalSize(list[index] ?? ''), screen)
    const title = i18n.global.t('windows.imageViewer')
    await createWebviewWindow(title, 'imageViewer', size.width, size.height, undefined, true, size.width, size.height)
  } catch (error) {
    console.error('打开图片查看器失败:', error)
  }
}

/** The current room's videos, each as its local file once downloaded. */
function currentRoomVideos(): string[] {
  const downloads = useFileDownloadStore().downloads
  const videos: string[] = []
  for (const record of useChatStore().currentMessages) {
    if (record.message.type !== MsgEnum.VIDEO) continue
    const url = String((record.message.body as { url?: unknown } | undefined)?.url ?? '')
    if (!url) continue
    const download = downloads[url]
    videos.push(download?.isDownloaded && download.absolutePath ? download.absolutePath : url)
  }
  return videos
}

/**
 * Plays videos in the viewer: the given list (the clicked video first when missing from it), or
 * every video of the current room. An open viewer takes the new list, else one opens.
 */
export async function openVideoViewer(list: string[], index: number, currentVideoPath = ''): Promise<void> {
  if (!isDesktop()) return
  const given = list.length > 0 ? list : currentRoomVideos()
  const videos = currentVideoPath && !given.includes(currentVideoPath) ? [currentVideoPath, ...given] : given
  const at = currentVideoPath ? Math.max(0, videos.indexOf(currentVideoPath)) : index
  useVideoViewerStore().setList(videos, at, currentVideoPath)
  try {
    if (await windowApi.exists('videoViewer')) {
      await emitTo('videoViewer', 'video-updated', { list: videos, index: at, currentVideoPath })
      await windowApi.show('videoViewer')
      await windowApi.setFocus('videoViewer')
      return
    }
    await openWindow('videoViewer')
  } catch (error) {
    console.error('打开视频查看器失败:', error)
  }
}

/** The messages of a merged record, in a window of their own ("multiMsg" + the message id). */
export async function openMultiMsgWindow(messageId: string, messageIds: string[]): Promise<AppWindowRef | undefined> {
  const label = multiMsgLabel(messageId)
  try {
    await sendWindowPayload(label, messageIds)
    return await openWindow('multiMsg', { label, query: { key: label } })
  } catch (error) {
    console.error('创建聊天记录窗口失败:', error)
    messageBar().error(i18n.global.t('windowFactory.multiMsgFailed'))
    return undefined
  }
}

/** A room's announcements: type 0 the editor for a new one, 1 the list. */
export async function openAnnouncementWindow(roomId: string, type: 0 | 1): Promise<AppWindowRef | undefined> {
  const title = i18n.global.t(type === 0 ? 'windows.announListNew' : 'windows.announListView')
  return openWindow('announList', { label: announListLabel(roomId, type), title })
}

/** The chat history of one room. */
export async function openChatHistoryWindow(roomId: string): Promise<AppWindowRef | undefined> {
  return openWindow('chatHistory', { query: { roomId } })
}

/** The factory as views use it. */
export function useAppWindows() {
  return {
    createWebviewWindow,
    createModalWindow,
    resizeWindow,
    checkWinExist,
    setResizable,
    sendWindowPayload,
    getWindowPayload,
    createRtcCallWindow,
    startRtcCall,
    openIncomingCall,
    openImageViewer,
    openVideoViewer,
    openMultiMsgWindow,
    openAnnouncementWindow,
    openChatHistoryWindow,
    openWindow,
  }
}
