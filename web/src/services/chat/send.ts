// Sending what the composer gathered: each message shows at once, its file uploads (progress on
// the bubble), then send_msg carries it. The limits and their texts are checked before anything
// is shown.

import { reactive } from 'vue'
import { convertFileSrc, invoke, isDesktopApp } from '@/bridge'
import { messageBar } from '@/services/messageBar'
import { safeBaseName } from '@/services/safeText'
import { toBase64, uploadPath, writeBlob } from '@/services/upload'
import { useChatStore } from '@/stores/chat'
import { useGlobalStore } from '@/stores/global'
import { useUserStore } from '@/stores/user'
import { tempMessageId } from './compose'
import { roomFolder } from './localFiles'
import { previewOf, sessionPreview, type PreviewLabel } from './preview'
import { MsgEnum, RoomTypeEnum, type MessageBody, type MessageRecord } from './types'

export const MAX_BATCH = 5
export const MAX_IMAGE_BYTES = 2 * 1024 * 1024
export const MAX_VIDEO_BYTES = 50 * 1024 * 1024
export const MAX_FILE_BYTES = 500 * 1024 * 1024

export const TEXTS = {
  batch: `一次性只能上传 ${MAX_BATCH} 个文件或图片`,
  imageType: '仅支持 JPEG、PNG、WebP 格式的图片',
  imageSize: '图片大小不能超过2MB',
  videoType: '仅支持 MP4/MOV/AVI/WMV 格式的视频',
  videoSize: '视频大小不能超过50MB',
  fileSize: '文件大小不能超过500MB',
  noFile: '请选择要发送的文件',
  unreadable: '无法读取文件，请检查文件是否存在',
  unsupported: '暂不支持该类型消息',
  locationJson: '位置数据格式错误，必须是有效的JSON',
  locationFields: '无效的位置数据，缺少必要字段',
} as const

const IMAGE_TYPES = ['jpg', 'jpeg', 'png', 'webp']
const VIDEO_TYPES = ['mp4', 'mov', 'avi', 'wmv']
const PICTURES = ['jpg', 'jpeg', 'png', 'gif', 'webp', 'bmp', 'svg']
/** Types the composer builds; every other type is refused. */
export const COMPOSABLE: readonly number[] = [
  MsgEnum.TEXT, MsgEnum.IMAGE, MsgEnum.FILE, MsgEnum.VOICE, MsgEnum.VIDEO, MsgEnum.EMOJI,
  MsgEnum.VIDEO_CALL, MsgEnum.AUDIO_CALL, MsgEnum.LOCATION,
]

export function extOf(name: string): string {
  const base = name.split(/[/\\]/).pop() ?? ''
  const dot = base.lastIndexOf('.')
  return dot > 0 ? base.slice(dot + 1).toLowerCase() : ''
}

/** Why an image cannot be sent, or null. */
export function checkImage(name: string, size: number): string | null {
  if (!IMAGE_TYPES.includes(extOf(name))) return TEXTS.imageType
  if (size > MAX_IMAGE_BYTES) return TEXTS.imageSize
  return null
}

export function checkVideo(name: string, size: number): string | null {
  if (!VIDEO_TYPES.includes(extOf(name))) return TEXTS.videoType
  if (size > MAX_VIDEO_BYTES) return TEXTS.videoSize
  return null
}

/** An image address sent as it is: a valid http(s) URL ending in a picture extension. */
export function isImageAddress(text: string): boolean {
  try {
    const url = new URL(text.trim())
    return /^https?:$/.test(url.protocol) && /\.(jpe?g|png|webp|gif)$/i.test(url.pathname)
  } catch {
    return false
  }
}

export function isVideoName(name: string): boolean {
  return VIDEO_TYPES.includes(extOf(name))
}

export function isPictureName(name: string): boolean {
  return PICTURES.includes(extOf(name)) && extOf(name) !== 'svg'
}

/** The body of a location message, or the text of why the input is refused. */
export function locationBody(input: string, now = Date.now()): MessageBody | string {
  let data: Record<string, unknown>
  try {
    data = JSON.parse(input) as Record<string, unknown>
  } catch {
    return TEXTS.locationJson
  }
  if (!data || typeof data !== 'object') return TEXTS.locationJson
  const { latitude, longitude, address } = data
  if (latitude === undefined || latitude === null || longitude === undefined || longitude === null || !address) return TEXTS.locationFields
  return {
    latitude,
    longitude,
    address,
    precision: data.precision ?? '高精度',
    timestamp: data.timestamp ?? now,
  }
}

/** A file to send from disk (picked, dropped, or written from a paste). */
export interface UploadRecord {
  kind: 'path'
  path: string
  name: string
  size: number
  type: string
}

/** Splits a batch: more than five is refused whole; oversized files are skipped with a warning each. */
export function planBatch(records: UploadRecord[]): { accepted: UploadRecord[]; warnings: string[] } {
  if (records.length > MAX_BATCH) return { accepted: [], warnings: [TEXTS.batch] }
  const accepted: UploadRecord[] = []
  const warnings: string[] = []
  for (const r of records) {
    if (r.size > MAX_FILE_BYTES) warnings.push(`文件 ${safeBaseName(r.name)} 超过 500MB，已跳过`)
    else accepted.push(r)
  }
  return { accepted, warnings }
}

// ---- Progress and retry of sends with an upload -------------------------------------------------

/** Upload percentage by a message's client key, while its file uploads. */
export const uploadProgress = reactive<Record<string, number>>({})
const retries = new Map<string, () => Promise<void>>()

/** Sends a failed message again: its upload first when that is what failed. */
export async function retrySend(clientKey: string): Promise<void> {
  const again = retries.get(clientKey)
  if (again) {
    retries.delete(clientKey)
    await again()
  } else {
    await useChatStore().retry(clientKey)
  }
}

const LABELS: Record<PreviewLabel, string> = {
  image: '[图片]', file: '[文件]', voice: '[语音]', video: '[视频]', emoji: '[表情]', merge: '[聊天记录]',
  notice: '[公告]', videoCall: '[视频通话]', audioCall: '[语音通话]', location: '[位置]', unsupported: '[暂不支持的消息]',
}
let translate: (label: PreviewLabel) => string = (label) => LABELS[label]

/** The translator of preview labels (the window's language). */
export function setPreviewTranslator(t: (label: PreviewLabel) => string): void {
  translate = t
}

/** What a quote shows of a message: its text, else the label of its type. */
export function quoteText(record: MessageRecord): string {
  return previewOf(record.message.type, record.message.body, translate)
}

/** The quote fields for the room's reply target, clearing it; empty when there is none. */
export function takeReply(roomId: string, type: number): Pick<MessageBody, 'replyMsgId' | 'reply'> {
  const chat = useChatStore()
  const target = chat.replyTarget[roomId]
  if (!target) return {}
  chat.setReplyTarget(roomId, null)
  const quoted = chat.findMessage(target, roomId)
  if (!quoted) return {}
  const username = quoted.fromUser?.nickname || quoted.fromUser?.username || ''
  return { replyMsgId: target, reply: { body: quoteText(quoted), id: target, username, type } }
}

interface Composed {
  type: number
  body: MessageBody
  /** Uploads what the message carries and answers the body's new fields. */
  upload?: (onProgress: (p: number) => void) => Promise<MessageBody>
}

/** Shows the message at once, uploads its file, then sends it. */
export async function sendComposed({ type, body, upload }: Composed): Promise<void> {
  if (!COMPOSABLE.includes(type)) throw new Error(TEXTS.unsupported)
  const chat = useChatStore()
  const roomId = useGlobalStore().currentSessionRoomId
  if (!roomId) return
  const user = useUserStore().userInfo
  const now = Date.now()
  const id = tempMessageId(now)
  chat.pushMsg({
    fromUser: { uid: String(user.uid ?? 0), username: user.name ?? '', avatar: user.avatar ?? '', locPlace: '' },
    message: { id, roomId, sendTime: now, status: 'sending', type, body, messageMarks: {} },
    sendTime: now,
    loading: false,
    clientKey: id,
  })
  const session = chat.session(roomId)
  const preview = sessionPreview(type, body, { isGroup: session?.type === RoomTypeEnum.GROUP, senderName: user.name }, translate)
  chat.touchSession(roomId, preview, now)
  await deliver(id, roomId, type, body, upload)
}

async function deliver(id: string, roomId: string, type: number, body: MessageBody, upload?: Composed['upload']): Promise<void> {
  const chat = useChatStore()
  let sent = body
  if (upload) {
    uploadProgress[id] = 0
    try {
      const fields = await upload((p) => (uploadProgress[id] = p))
      const { path: _path, ...rest } = { ...body, ...fields }
      sent = rest
    } catch (error) {
      chat.updateMsg({ msgId: id, status: 'failed' })
      retries.set(id, async () => {
        chat.updateMsg({ msgId: id, status: 'sending' })
        await deliver(id, roomId, type, body, upload)
      })
      messageBar().error(error instanceof Error ? error.message : String(error))
      return
    } finally {
      delete uploadProgress[id]
    }
    chat.updateMsg({ msgId: id, status: 'sending', body: sent })
  }
  await chat.sendWithTracking(id, roomId, type, sent)
  // The sender's copy in the room folder becomes the message's local file; it is never sent.
  if (typeof body.path === 'string' && (type === MsgEnum.FILE || type === MsgEnum.VIDEO)) {
    const record = Object.values(chat.messageMap[roomId] ?? {}).find((r) => (r.clientKey ?? r.message.id) === id)
    if (record?.message.status === 'success') chat.patchBody(roomId, record.message.id, { localPath: body.path })
  }
}

// ---- Building each type -------------------------------------------------------------------------

function imageSize(path: string): Promise<{ width: number; height: number }> {
  if (!isDesktopApp() || typeof Image === 'undefined') return Promise.resolve({ width: 0, height: 0 })
  return new Promise((resolve) => {
    const img = new Image()
    img.onload = () => resolve({ width: img.naturalWidth, height: img.naturalHeight })
    img.onerror = () => resolve({ width: 0, height: 0 })
    img.src = convertFileSrc(path)
  })
}

export async function sendImage(record: UploadRecord, roomId: string): Promise<void> {
  const problem = checkImage(record.name, record.size)
  if (problem) throw new Error(problem)
  const { width, height } = await imageSize(record.path)
  const body: MessageBody = { url: '', path: record.path, width, height, size: record.size, ...takeReply(roomId, MsgEnum.IMAGE) }
  await sendComposed({ type: MsgEnum.IMAGE, body, upload: async (onProgress) => ({ url: (await uploadPath(record.path, { onProgress })).url }) })
}

/** An image address goes as an image message without uploading; its size comes from a HEAD request. */
export async function sendImageAddress(url: string, roomId: string): Promise<void> {
  const size = await fetch(url, { method: 'HEAD' })
    .then((r) => Number(r.headers.get('content-length') ?? 0))
    .catch(() => 0)
  await sendComposed({ type: MsgEnum.IMAGE, body: { url, width: 0, height: 0, size, ...takeReply(roomId, MsgEnum.IMAGE) } })
}

export async function sendFile(record: UploadRecord, roomId: string): Promise<void> {
  if (record.size > MAX_FILE_BYTES) throw new Error(TEXTS.fileSize)
  const body: MessageBody = {
    url: '',
    path: record.path,
    fileName: record.name,
    size: record.size,
    mimeType: record.type,
    ...takeReply(roomId, MsgEnum.FILE),
  }
  await sendComposed({ type: MsgEnum.FILE, body, upload: async (onProgress) => ({ url: (await uploadPath(record.path, { onProgress })).url }) })
}

export async function sendEmoji(url: string, roomId: string): Promise<void> {
  await sendComposed({ type: MsgEnum.EMOJI, body: { url, ...takeReply(roomId, MsgEnum.EMOJI) } })
}

export async function sendLocation(input: string, roomId: string): Promise<void> {
  const body = locationBody(input)
  if (typeof body === 'string') throw new Error(body)
  await sendComposed({ type: MsgEnum.LOCATION, body: { ...body, ...takeReply(roomId, MsgEnum.LOCATION) } })
}

/** A video's first frame, scaled into 300 × 150 and encoded as JPEG. */
async function videoThumbnail(path: string): Promise<{ bytes: Uint8Array; width: number; height: number; duration: number }> {
  const video = document.createElement('video')
  video.muted = true
  video.preload = 'auto'
  video.src = convertFileSrc(path)
  await new Promise<void>((resolve, reject) => {
    video.onloadedmetadata = () => resolve()
    video.onerror = () => reject(new Error('无法读取视频'))
  })
  const duration = Number.isFinite(video.duration) ? video.duration : 0
  await new Promise<void>((resolve) => {
    video.onseeked = () => resolve()
    video.currentTime = Math.min(0.1, duration || 0.1)
    setTimeout(resolve, 3000)
  })
  let w = video.videoWidth || 300
  let h = video.videoHeight || 150
  if (w >= h && w > 300) [w, h] = [300, Math.round((h * 300) / w)]
  else if (h > 150) [w, h] = [Math.round((w * 150) / h), 150]
  const canvas = document.createElement('canvas')
  canvas.width = w
  canvas.height = h
  canvas.getContext('2d')?.drawImage(video, 0, 0, w, h)
  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, 'image/jpeg', 0.6))
  video.removeAttribute('src')
  return { bytes: new Uint8Array(blob ? await blob.arrayBuffer() : new ArrayBuffer(0)), width: w, height: h, duration }
}

export async function sendVideo(record: UploadRecord, roomId: string): Promise<void> {
  const problem = checkVideo(record.name, record.size)
  if (problem) throw new Error(problem)
  let thumb: { bytes: Uint8Array; width: number; height: number; duration: number } = { bytes: new Uint8Array(0), width: 300, height: 150, duration: 0 }
  // The native thumbnail is tried first; it is unavailable on this system, so the page draws one.
  try {
    const answer = await invoke<{ thumbnail_base64?: string }>('get_video_thumbnail', { videoPath: record.path, targetTime: 0.1 })
    if (answer?.thumbnail_base64) thumb.bytes = Uint8Array.from(atob(answer.thumbnail_base64), (c) => c.charCodeAt(0))
  } catch {
    thumb = await videoThumbnail(record.path).catch(() => thumb)
  }
  const folder = await roomFolder(roomId, 'thumbnails')
  const thumbPath = `${folder}/video-${Date.now()}.jpg`
  await invoke('plugin:fs|write_file', { path: thumbPath, data: toBase64(thumb.bytes) })
  const body: MessageBody = {
    url: '',
    path: record.path,
    thumbnail: thumbPath,
    thumbUrl: '',
    thumbSize: thumb.bytes.length,
    thumbWidth: 300,
    thumbHeight: 150,
    size: record.size,
    duration: Math.round(thumb.duration),
    thumbnailPath: thumbPath,
    ...takeReply(roomId, MsgEnum.VIDEO),
  }
  await sendComposed({
    type: MsgEnum.VIDEO,
    body,
    upload: async (onProgress) => {
      const video = await uploadPath(record.path, { onProgress })
      const image = thumb.bytes.length ? await uploadPath(thumbPath, { scene: 'chat' }) : { url: '' }
      return { url: video.url, thumbUrl: image.url }
    },
  })
}

// ---- Files from dialogs, drops and pastes -------------------------------------------------------

interface FileMeta {
  name: string
  path: string
  file_type: string
  mime_type: string
  exists: boolean
}

/** Upload records of local paths: read, then copied into the room's folder. */
export async function recordsFromPaths(paths: string[], roomId: string): Promise<UploadRecord[]> {
  const metas = await invoke<FileMeta[]>('get_files_meta', { filesPath: paths })
  const folder = await roomFolder(roomId)
  const records: UploadRecord[] = []
  for (const meta of metas ?? []) {
    if (!meta?.exists) continue
    const size = await invoke<{ size?: number; isDirectory?: boolean }>('plugin:fs|stat', { path: meta.path }).catch(() => ({ size: 0, isDirectory: false }))
    if (size.isDirectory) continue
    const name = safeBaseName(meta.name)
    let path = meta.path
    if (Number(size.size ?? 0) <= MAX_FILE_BYTES) {
      const target = `${folder}/${Date.now()}-${name}`
      path = await invoke('plugin:fs|copy_file', { fromPath: meta.path, toPath: target }).then(() => target, () => meta.path)
    }
    records.push({ kind: 'path', path, name, size: Number(size.size ?? 0), type: meta.mime_type || 'application/octet-stream' })
  }
  return records
}

/** Files the page holds (a paste) are written to the room's folder first. */
export async function recordsFromFiles(files: File[], roomId: string): Promise<UploadRecord[]> {
  const folder = await roomFolder(roomId)
  const records: UploadRecord[] = []
  for (const file of files) {
    const name = safeBaseName(file.name || 'image.png')
    if (file.size > MAX_FILE_BYTES) {
      records.push({ kind: 'path', path: '', name, size: file.size, type: file.type })
      continue
    }
    const prefix = file.type.startsWith('image/') ? 'temp-image-' : 'temp-file-'
    const path = `${folder}/${prefix}${Date.now()}-${name}`
    await writeBlob(file, path)
    records.push({ kind: 'path', path, name, size: file.size, type: file.type || 'application/octet-stream' })
  }
  return records
}

/** Sends a batch: at most five; pictures as images, videos as videos when asked, the rest as files. */
export async function sendBatch(records: UploadRecord[], options: { videos?: boolean } = {}): Promise<void> {
  const roomId = useGlobalStore().currentSessionRoomId
  if (!roomId) return
  if (!records.length) {
    messageBar().warning(TEXTS.noFile)
    return
  }
  const { accepted, warnings } = planBatch(records)
  for (const w of warnings) messageBar().warning(w)
  for (const record of accepted) {
    try {
      if (isPictureName(record.name)) await sendImage(record, roomId)
      else if (options.videos && isVideoName(record.name)) await sendVideo(record, roomId)
      else await sendFile(record, roomId)
    } catch (error) {
      messageBar().warning(error instanceof Error ? error.message : String(error))
    }
  }
}

/** A typed text: an image address alone goes as an image; otherwise a text with its quote and mentions. */
export async function sendTextMessage(content: string, atUidList: string[] = []): Promise<void> {
  const roomId = useGlobalStore().currentSessionRoomId
  if (!roomId) return
  if (isImageAddress(content)) {
    await sendImageAddress(content.trim(), roomId)
    return
  }
  const reply = takeReply(roomId, MsgEnum.TEXT)
  const body: MessageBody = { content, replyMsgId: reply.replyMsgId, reply: reply.reply, atUidList }
  await sendComposed({ type: MsgEnum.TEXT, body })
}

/** Picks files with the system dialog: pictures only, or any files. */
export async function pickPaths(kind: 'image' | 'file' | 'video'): Promise<string[]> {
  const filters =
    kind === 'image'
      ? [{ name: 'Images', extensions: PICTURES }]
      : kind === 'video'
        ? [{ name: 'Videos', extensions: VIDEO_TYPES }]
        : undefined
  const picked = await invoke<string | string[] | null>('plugin:dialog|open', { options: { multiple: kind !== 'video', ...(filters ? { filters } : {}) } })
  if (!picked) return []
  return Array.isArray(picked) ? picked : [picked]
}
