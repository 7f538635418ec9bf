// What the message menu does: copy, reply, recall, mark, delete (one and many), forward (one by
// one or as one merged record), save as, open, reveal and preview.

import { ErrorType, invoke, invokeWithErrorHandler, NativeCommand } from '@/bridge'
import { i18n } from '@/i18n'
import { imRequest } from '@/services/imRequest'
import { ImUrlEnum } from '@/services/imUrl'
import { toBase64 } from '@/services/upload'
import { messageBar } from '@/services/messageBar'
import { useChatStore } from '@/stores/chat'
import { useFileDownloadStore } from '@/stores/fileDownload'
import { useUserStore } from '@/stores/user'
import { openImageViewer, openVideoViewer, openWindow, sendWindowPayload } from '@/windows/useAppWindows'
import { tempMessageId } from './compose'
import { compareRecords } from './messages'
import { copyableText, forwardable, LIKE_MARK, userMarked } from './messageMenu'
import { sessionPreview, type PreviewLabel } from './preview'
import { MsgEnum, type MessageBody, type MessageRecord } from './types'
import { downloadMessageFile, openLocalFile, revealLocalFile } from './localFiles'
import { localFileOf } from './messageFiles'

const t = (key: string, values?: Record<string, unknown>) => i18n.global.t(key, values ?? {})
const selfUid = () => String(useUserStore().userInfo.uid ?? '')

/** At most this many messages go into one merged record. */
export const MAX_MERGED = 100

function previewText(roomId: string, type: number, body: MessageBody | null | undefined, sender: string): string {
  const chat = useChatStore()
  return sessionPreview(type, body, { isGroup: chat.isGroup(roomId), senderName: sender }, (label: PreviewLabel) =>
    t(`chat.preview.${label}`),
  )
}

/** The conversation's last line after its newest messages changed here. */
export function refreshLastMessage(roomId: string): void {
  const chat = useChatStore()
  const session = chat.session(roomId)
  if (!session) return
  const records = Object.values(chat.messageMap[roomId] ?? {}).sort(compareRecords)
  const newest = records[records.length - 1]
  if (!newest) {
    session.text = ''
    return
  }
  const sender = newest.fromUser?.nickname || newest.fromUser?.username || ''
  session.text = previewText(roomId, newest.message.type, newest.message.body, String(sender))
}

// ---- copy ----------------------------------------------------------------------------------

/** The picture a message shows (its cached copy first), or '' when it is no picture. */
function pictureOf(record: MessageRecord): string {
  if (record.message.type !== MsgEnum.IMAGE && record.message.type !== MsgEnum.EMOJI) return ''
  const body = record.message.body ?? {}
  const local = localFileOf(record, useFileDownloadStore().downloads)
  return local ? local.src : String(body.url ?? '')
}

async function fetchBytes(url: string): Promise<Blob> {
  const http = (window as unknown as { __VEKO__?: { http?: { fetch?: typeof fetch } } }).__VEKO__?.http?.fetch
  const response = await (/^https?:/i.test(url) && http ? http(url) : fetch(url))
  if (!response.ok) throw new Error(`HTTP ${response.status}`)
  return response.blob()
}

async function toPng(blob: Blob): Promise<Uint8Array> {
  const bitmap = await createImageBitmap(blob)
  const canvas = document.createElement('canvas')
  canvas.width = bitmap.width
  canvas.height = bitmap.height
  canvas.getContext('2d')!.drawImage(bitmap, 0, 0)
  const png = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, 'image/png'))
  if (!png) throw new Error('PNG encoding failed')
  return new Uint8Array(await png.arrayBuffer())
}

/** The text the user selected inside the message element, if any. */
function selectionInside(element: Element | null | undefined): string {
  const selection = window.getSelection?.()
  if (!element || !selection || selection.isCollapsed || selection.rangeCount === 0) return ''
  const range = selection.getRangeAt(0)
  return element.contains(range.commonAncestorContainer) ? selection.toString() : ''
}

export async function copyMessage(record: MessageRecord, element?: Element | null): Promise<void> {
  const picture = pictureOf(record)
  try {
    if (picture) {
      const format = (picture.match(/\.(\w+)(\?|#|$)/)?.[1] ?? '').toLowerCase()
      const isPng = format === 'png' || picture.startsWith('data:image/png')
      if (format === 'gif' || format === 'webp') messageBar().info(t('msgMenu.converting', { format: format.toUpperCase() }))
      const png = await toPng(await fetchBytes(picture))
      await invoke('plugin:clipboard-manager|write_image', { image: toBase64(png) })
      messageBar().success(t(isPng ? 'msgMenu.copiedImage' : 'msgMenu.convertedImage'))
      return
    }
    const selected = selectionInside(element)
    const text = selected || copyableText(record)
    if (!text) {
      messageBar().warning(t('msgMenu.nothingToCopy'))
      return
    }
    await invoke('plugin:clipboard-manager|write_text', { text })
    messageBar().success(t(selected ? 'msgMenu.copiedSelection' : 'msgMenu.copiedText'))
  } catch (error) {
    console.error('[menu] 复制失败:', error)
    messageBar().error(t('msgMenu.copyFailed'))
  }
}


// ---- reply, recall, mark -------------------------------------------------------------------

export function replyTo(record: MessageRecord): void {
  useChatStore().setReplyTarget(record.message.roomId, record.message.id)
}

/** Recalls at the server; the view turns the message into the recall line at once. */
export async function recallMessage(record: MessageRecord): Promise<boolean> {
  const { id: msgId, roomId } = record.message
  try {
    await imRequest({ url: ImUrlEnum.RECALL_MSG, body: { msgId, roomId } })
  } catch {
    return false
  }
  await useChatStore().updateRecallMsg({ msgId, roomId, recallUid: selfUid() })
  return true
}

/** Sets or takes back the user's mark; the server tells the others, this view follows its answer. */
export async function toggleMark(record: MessageRecord, markType = LIKE_MARK): Promise<void> {
  const actType = userMarked(record, markType) ? 2 : 1
  let answer: { markCount?: number } | null = null
  try {
    answer = await imRequest<{ markCount?: number } | null>({
      url: ImUrlEnum.MARK_MSG,
      body: { msgId: record.message.id, markType, actType },
    })
  } catch {
    return
  }
  const current = record.message.messageMarks?.[String(markType)]?.count ?? 0
  const markCount = typeof answer?.markCount === 'number' ? answer.markCount : Math.max(0, current + (actType === 1 ? 1 : -1))
  await useChatStore().updateMarkCount([{ msgId: record.message.id, markType, markCount, actType, uid: selfUid() }])
}

// ---- delete --------------------------------------------------------------------------------

async function deleteLocal(record: MessageRecord): Promise<void> {
  await invokeWithErrorHandler(
    NativeCommand.DELETE_MESSAGE,
    { messageId: record.message.id, roomId: record.message.roomId },
    { customErrorMessage: t('msgMenu.deleteFailed'), errorType: ErrorType.Client },
  )
}

export async function deleteMessage(record: MessageRecord): Promise<boolean> {
  const roomId = record.message.roomId
  if (!roomId) {
    messageBar().error(t('msgMenu.noRoom'))
    return false
  }
  try {
    await deleteLocal(record)
  } catch {
    return false
  }
  useChatStore().removeMessages(roomId, [record.message.id])
  refreshLastMessage(roomId)
  messageBar().success(t('msgMenu.deleted'))
  return true
}

/** Deletes every selected message; the view changes only when all of them were deleted. */
export async function deleteMessages(records: readonly MessageRecord[]): Promise<boolean> {
  if (records.some((r) => !r.message.roomId)) {
    messageBar().error(t('msgMenu.noRoom'))
    return false
  }
  try {
    await Promise.all(records.map(deleteLocal))
  } catch {
    return false
  }
  const chat = useChatStore()
  const rooms = new Set<string>()
  for (const r of records) {
    chat.removeMessages(r.message.roomId, [r.message.id])
    rooms.add(r.message.roomId)
  }
  for (const roomId of rooms) refreshLastMessage(roomId)
  messageBar().success(t('msgMenu.deleted'))
  return true
}

// ---- forward -------------------------------------------------------------------------------

/** The body a forwarded copy carries: the content, without the original's quote or local paths. */
export function forwardedBody(body: MessageBody | null | undefined): MessageBody {
  const { replyMsgId: _r, reply: _q, thumbnailPath: _t, localPath: _l, path: _p, atUidList: _a, ...rest } = (body ?? {}) as MessageBody
  return rest
}

/** Sends a copy of each message to each room, in their order, as the user's own messages. */
export async function forwardEach(records: readonly MessageRecord[], roomIds: readonly string[]): Promise<void> {
  const chat = useChatStore()
  const user = useUserStore().userInfo
  const sorted = records.filter(forwardable).sort(compareRecords)
  const sends: Promise<void>[] = []
  for (const roomId of roomIds) {
    for (const source of sorted) {
      const now = Date.now()
      const id = tempMessageId(now)
      const body = forwardedBody(source.message.body)
      chat.pushMsg({
        fromUser: { uid: String(user.uid ?? 0), username: user.name ?? '', avatar: user.avatar ?? '', locPlace: '' },
        message: { id, roomId, sendTime: now, status: 'sending', type: source.message.type, body, messageMarks: {} },
        sendTime: now,
        loading: false,
        clientKey: id,
      })
      chat.touchSession(roomId, previewText(roomId, source.message.type, body, user.name ?? ''), now)
      // One room's copies keep their order: each waits for the previous send of the room.
      sends.push(chat.sendWithTracking(id, roomId, source.message.type, body))
      await sends[sends.length - 1]
    }
  }
  await Promise.all(sends)
}

/** Sends the messages as one merged record to each room; the server hands the records back. */
export async function forwardMerged(records: readonly MessageRecord[], roomIds: readonly string[]): Promise<boolean> {
  const sorted = records.filter(forwardable).sort(compareRecords)
  const fromRoomId = sorted[0]?.message.roomId
  if (!fromRoomId || roomIds.length === 0) return false
  let created: MessageRecord[] | null = null
  try {
    created = await imRequest<MessageRecord[] | null>({
      url: ImUrlEnum.MERGE_MSG,
      body: { fromRoomId, messageIds: sorted.map((r) => r.message.id), roomIds: [...roomIds] },
    })
  } catch {
    return false
  }
  const chat = useChatStore()
  for (const record of created ?? []) {
    if (!record?.message?.roomId) continue
    const roomId = String(record.message.roomId)
    chat.receiveMessage(record)
    chat.touchSession(roomId, t('msgMenu.mergedPreview'), Date.now())
  }
  return true
}

// ---- files ---------------------------------------------------------------------------------

function fileNameOf(record: MessageRecord): string {
  const body = record.message.body ?? {}
  if (typeof body.fileName === 'string' && body.fileName) return body.fileName
  const url = String(body.url ?? '')
  const last = url.split('?')[0]!.split('/').pop() ?? ''
  return last || (record.message.type === MsgEnum.VIDEO ? 'video.mp4' : 'image.png')
}

/** "另存为": asks where, then downloads the message's file there. */
export async function saveMessageAs(record: MessageRecord): Promise<void> {
  const url = String(record.message.body?.url ?? '')
  const name = fileNameOf(record)
  const filters =
    record.message.type === MsgEnum.IMAGE || record.message.type === MsgEnum.EMOJI
      ? [{ name: '图片', extensions: ['png', 'jpg', 'jpeg', 'gif', 'webp'] }]
      : undefined
  let target: string | null = null
  try {
    target = await invoke<string | null>('plugin:dialog|save', { options: { defaultPath: name, ...(filters ? { filters } : {}) } })
  } catch (error) {
    console.error('[menu] 另存为失败:', error)
    messageBar().error(t('msgMenu.saveFailed'))
    return
  }
  if (!target) return
  try {
    const local = localFileOf(record, useFileDownloadStore().downloads)
    const blob = await fetchBytes(local ? local.src : url)
    const bytes = new Uint8Array(await blob.arrayBuffer())
    await invoke('plugin:fs|write_file', { path: target, data: toBase64(bytes) })
    messageBar().success(t('msgMenu.saved'))
  } catch (error) {
    console.error('[menu] 另存为失败:', error)
    messageBar().error(t('msgMenu.saveFailed'))
  }
}

/** Shows the message's downloaded file in its folder. */
export async function revealMessageFile(record: MessageRecord): Promise<void> {
  const local = localFileOf(record, useFileDownloadStore().downloads)
  if (!local) {
    messageBar().warning(t('msgMenu.noLocalFile'))
    return
  }
  try {
    await revealLocalFile(local.path)
  } catch (error) {
    console.error('[menu] 无法在文件夹中显示:', error)
    messageBar().error(error instanceof Error ? error.message : t('msgMenu.revealFailed'))
  }
}

/**
 * Opens the message's file, downloading it into the user's folder first. Programs and launchers
 * are shown in their folder instead.
 */
export async function openMessageFile(record: MessageRecord): Promise<void> {
  let path = localFileOf(record, useFileDownloadStore().downloads)?.path ?? ''
  try {
    if (!path) {
      const url = String(record.message.body?.url ?? '')
      if (!/^https?:\/\//i.test(url)) {
        messageBar().warning(t('msgMenu.noLocalFile'))
        return
      }
      path = await downloadMessageFile(record.message.roomId, record.message.id, url, fileNameOf(record))
    }
    if ((await openLocalFile(path)) === 'revealed') messageBar().info(t('msgMenu.revealedInstead'))
  } catch (error) {
    console.error('[menu] 打开文件失败:', error)
    messageBar().error(error instanceof Error ? error.message : t('msgMenu.openFailed'))
  }
}

/** Pictures of the room in order, for the image viewer. */
function roomPictures(roomId: string): { list: string[]; ids: string[] } {
  const chat = useChatStore()
  const list: string[] = []
  const ids: string[] = []
  for (const r of Object.values(chat.messageMap[roomId] ?? {}).sort(compareRecords)) {
    if (r.message.type !== MsgEnum.IMAGE) continue
    const src = pictureOf(r)
    if (!src) continue
    list.push(src)
    ids.push(r.message.id)
  }
  return { list, ids }
}

function detectedType(name: string): { ext: string; mime: string } {
  const ext = (name.match(/\.([a-z0-9]+)$/i)?.[1] ?? '').toLowerCase()
  const mime: Record<string, string> = {
    pdf: 'application/pdf',
    txt: 'text/plain',
    md: 'text/markdown',
    png: 'image/png',
    jpg: 'image/jpeg',
    jpeg: 'image/jpeg',
    gif: 'image/gif',
    webp: 'image/webp',
    mp4: 'video/mp4',
    doc: 'application/msword',
    docx: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document',
    xls: 'application/vnd.ms-excel',
    xlsx: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
    ppt: 'application/vnd.ms-powerpoint',
    pptx: 'application/vnd.openxmlformats-officedocument.presentationml.presentation',
  }
  return { ext, mime: mime[ext] ?? 'application/octet-stream' }
}

/** "预览": pictures in the image viewer, videos in the video player, other files in the file preview. */
export async function previewMessage(record: MessageRecord): Promise<void> {
  const type = record.message.type
  if (type === MsgEnum.IMAGE) {
    const { list, ids } = roomPictures(record.message.roomId)
    const at = ids.indexOf(record.message.id)
    if (at >= 0) await openImageViewer(list, at)
    else if (pictureOf(record)) await openImageViewer([pictureOf(record)], 0)
    return
  }
  const local = localFileOf(record, useFileDownloadStore().downloads)
  if (type === MsgEnum.VIDEO) {
    await openVideoViewer([], 0, local?.path || String(record.message.body?.url ?? ''))
    return
  }
  const name = fileNameOf(record)
  const payload = {
    userId: selfUid(),
    roomId: record.message.roomId,
    messageId: record.message.id,
    resourceFile: {
      fileName: name,
      absolutePath: local?.path ?? '',
      nativePath: local?.path ?? '',
      url: String(record.message.body?.url ?? ''),
      type: detectedType(name),
      localExists: !!local,
    },
  }
  await sendWindowPayload('previewFile', payload)
  await openWindow('previewFile')
}
