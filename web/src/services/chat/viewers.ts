// Opening what a message shows: links in the system browser, pictures, videos and file previews
// in their viewer windows. A viewer that is already open takes the new list or file.

import { emitTo, invoke, windowApi } from '@/bridge'
import { i18n } from '@/i18n'
import { availableSize, imageViewerSize } from '@/windows/geometry'
import { createWebviewWindow, sendWindowPayload } from '@/windows/useAppWindows'
import { useImageViewerStore } from '@/stores/imageViewer'
import { useVideoViewerStore } from '@/stores/videoViewer'

export const IMAGE_UPDATED = 'update-image'
export const VIDEO_UPDATED = 'video-updated'
/** A file sent to a preview window that is already open. */
export const PREVIEW_UPDATED = 'preview-file-updated'

/** A link as typed: without a scheme it is taken as https. */
export function normalizeLink(text: string): string {
  return /^https?:\/\//i.test(text) ? text : `https://${text}`
}

/** Opens a link with the desktop's browser; never inside a window of the program. */
export async function openLink(text: string): Promise<void> {
  const url = normalizeLink(text.trim())
  try {
    await invoke('plugin:shell|open', { path: url })
  } catch {
    await invoke('plugin:opener|open_url', { url }).catch((error) => console.error('打开链接失败:', error))
  }
}

const LINK = /\b((?:https?:\/\/|www\.)[^\s<>"'，。！？、；：（）【】]+[^\s<>"'，。！？、；：（）【】.,;:!?)\]])/gi

/** Splits a text into plain parts and links. */
export function linkParts(text: string): { text: string; link: boolean }[] {
  const parts: { text: string; link: boolean }[] = []
  let at = 0
  for (const m of text.matchAll(LINK)) {
    if (m.index! > at) parts.push({ text: text.slice(at, m.index), link: false })
    parts.push({ text: m[0], link: true })
    at = m.index! + m[0].length
  }
  if (at < text.length) parts.push({ text: text.slice(at), link: false })
  return parts
}

async function exists(label: string): Promise<boolean> {
  return windowApi.exists(label).catch(() => false)
}

async function front(label: string): Promise<void> {
  await windowApi.show(label).catch(() => {})
  await windowApi.unminimize(label).catch(() => {})
  await windowApi.setFocus(label).catch(() => {})
}

function naturalSize(src: string): Promise<{ width: number; height: number }> {
  return new Promise((resolve) => {
    const img = new Image()
    img.onload = () => resolve({ width: img.naturalWidth, height: img.naturalHeight })
    img.onerror = () => resolve({ width: 0, height: 0 })
    img.src = src
  })
}

/** Shows pictures in the image viewer, starting at `index`. */
export async function openImageViewer(list: string[], index: number): Promise<void> {
  if (!list.length) return
  const at = Math.max(0, Math.min(index, list.length - 1))
  useImageViewerStore().setList(list, at)
  if (await exists('imageViewer')) {
    await emitTo('imageViewer', IMAGE_UPDATED, { list, index: at })
    await front('imageViewer')
    return
  }
  const natural = await naturalSize(list[at]!)
  const screen = availableSize(await windowApi.primaryMonitor().catch(() => null))
  const size = imageViewerSize(natural, screen)
  await createWebviewWindow(i18n.global.t('windows.imageViewer'), 'imageViewer', size.width, size.height, undefined, true, size.width, size.height)
}

/** Plays videos in the video viewer, starting at `index`. */
export async function openVideoViewer(list: string[], index: number, currentVideoPath = ''): Promise<void> {
  if (!list.length) return
  const at = Math.max(0, Math.min(index, list.length - 1))
  useVideoViewerStore().setList(list, at, currentVideoPath)
  if (await exists('videoViewer')) {
    await emitTo('videoViewer', VIDEO_UPDATED, { list, index: at, currentVideoPath })
    await front('videoViewer')
    return
  }
  await createWebviewWindow(i18n.global.t('windows.videoViewer'), 'videoViewer', 800, 600, undefined, true, 800, 600)
}

export interface PreviewPayload {
  userId: string
  roomId: string
  messageId: string
  resourceFile: {
    fileName: string
    absolutePath: string
    nativePath: string
    url: string
    type: { ext: string; mime: string }
    localExists: boolean
  }
}

/** Previews a file; an open preview window switches to it. */
export async function openPreviewFile(payload: PreviewPayload): Promise<void> {
  await sendWindowPayload('previewFile', payload)
  if (await exists('previewFile')) {
    await emitTo('previewFile', PREVIEW_UPDATED, payload)
    await front('previewFile')
    return
  }
  await createWebviewWindow(i18n.global.t('windows.previewFile'), 'previewFile', 860, 720, undefined, true, 330, 495)
}

/**
 * Opens a merged record in its own window ("multiMsg" and the message id); the window gets the
 * record's messages, since it cannot read them from this window's store.
 */
export { openMergedRecord } from './merged'
