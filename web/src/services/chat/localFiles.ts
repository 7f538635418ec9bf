// The user's folder of local copies ("userData/<uid>/<room>/…" under the program's data folder):
// media thumbnails, emoji copies and downloaded files. The page shows or opens a local file only
// when it lies there; a path that a received message names is never trusted by itself.

import { reactive } from 'vue'
import { invoke } from '@/bridge'
import { writeLog } from '@/services/log'
import { isLauncherName, isUnder, joinUnder, safeBaseName } from '@/services/safeText'
import { toBase64 } from '@/services/upload'
import { useChatStore } from '@/stores/chat'
import { useFileDownloadStore, type DownloadState } from '@/stores/fileDownload'
import { useUserStore } from '@/stores/user'
import { probeRemoteExtension } from '@/services/fileType'
import { cacheFileName, EMOJI_MAX_BYTES, MediaQueue, urlExtension, type MediaEntry, type MediaKind } from './mediaCache'

let dataDir = ''
let dataDirRequest: Promise<string> | null = null

/** The program's data folder, asked once. */
export function appDataDir(): Promise<string> {
  dataDirRequest ??= invoke<string>('plugin:path|resolve_directory', { directory: 'appData' })
    .then((dir) => (dataDir = String(dir ?? '').replace(/\/+$/, '')))
    .catch((error) => {
      dataDirRequest = null
      throw error
    })
  return dataDirRequest
}

/** For tests and a new sign-in. */
export function setAppDataDir(dir: string): void {
  dataDir = dir.replace(/\/+$/, '')
  dataDirRequest = Promise.resolve(dataDir)
}

function uid(): string {
  return safeBaseName(String(useUserStore().userInfo.uid ?? ''), '')
}

/** userData/<uid> of the signed-in user, or '' before it is known. */
export function userFolder(): string {
  const id = uid()
  return dataDir && id ? joinUnder(dataDir, 'userData', id) : ''
}

/** A path the page may show or open: under the user's folder; '' for anything else. */
export function vouchedPath(path: unknown): string {
  const folder = userFolder()
  return typeof path === 'string' && folder && isUnder(path, folder) ? path : ''
}

/** The folder of a room's files and its subfolders, made when missing. */
export async function roomFolder(roomId: string, ...sub: string[]): Promise<string> {
  await appDataDir()
  const folder = userFolder()
  if (!folder) throw new Error('未登录')
  const path = joinUnder(folder, roomId, ...sub)
  await invoke('plugin:fs|mkdir', { path, options: { recursive: true } })
  return path
}

async function exists(path: string): Promise<boolean> {
  return invoke<boolean>('plugin:fs|exists', { path }).catch(() => false)
}

async function writeBytes(path: string, bytes: Uint8Array): Promise<void> {
  await invoke('plugin:fs|write_file', { path, data: toBase64(bytes) })
}

async function fetchBytes(url: string): Promise<Uint8Array> {
  const response = await fetch(url)
  if (!response.ok) throw new Error(`HTTP ${response.status}`)
  return new Uint8Array(await response.arrayBuffer())
}

/** The cache name of an address; one that names no extension has its file probed. */
export async function cachedName(url: string, fallback = 'jpg'): Promise<string> {
  if (urlExtension(url)) return cacheFileName(url)
  return cacheFileName(url, await probeRemoteExtension(url).catch(() => ''), fallback)
}

async function downloadMedia(entry: MediaEntry): Promise<string> {
  const folder = await roomFolder(entry.roomId, entry.kind === 'emoji' ? 'emojis' : 'thumbnails')
  const path = `${folder}/${await cachedName(entry.url)}`
  if (await exists(path)) return path
  await writeBytes(path, await fetchBytes(entry.url))
  return path
}

function recordCopy(entry: MediaEntry, askers: { msgId: string; roomId: string; kind: MediaKind }[]): void {
  const chat = useChatStore()
  for (const asker of askers) {
    const field = asker.kind === 'emoji' ? 'localPath' : 'thumbnailPath'
    const record = chat.findMessage(asker.msgId, asker.roomId)
    if (!record || record.message.body?.[field] === entry.path) continue
    chat.patchBody(asker.roomId, asker.msgId, { [field]: entry.path })
  }
}

let queue: MediaQueue | null = null

/** The window's media queue. */
export function mediaQueue(): MediaQueue {
  queue ??= new MediaQueue(downloadMedia, recordCopy)
  return queue
}

/** For tests. */
export function resetMediaQueue(): void {
  queue = null
}

/** A local copy of a message's image, video thumbnail or emoji, downloaded once per address. */
export async function cacheMedia(request: { url: string; msgId: string; roomId: string; kind: MediaKind }): Promise<string | null> {
  if (!/^https?:\/\//i.test(request.url)) return null
  await appDataDir().catch(() => '')
  if (!userFolder()) return null
  if (request.kind === 'emoji') {
    // Only small emojis are kept; one whose size is not told is shown from its address.
    const length = await fetch(request.url, { method: 'HEAD' })
      .then((r) => Number(r.headers.get('content-length') ?? NaN))
      .catch(() => NaN)
    if (!Number.isFinite(length) || length <= 0 || length > EMOJI_MAX_BYTES) return null
  }
  return mediaQueue().enqueue(request)
}

// ---- The collected emojis ----------------------------------------------------------------------

/** Local copies of the collected emojis, by address (reactive). */
export const emojiCopies = reactive<Record<string, string>>({})
let emojiQueue: MediaQueue | null = null

async function downloadEmoji(entry: MediaEntry): Promise<string> {
  await appDataDir()
  const folder = userFolder()
  if (!folder) throw new Error('未登录')
  const dir = joinUnder(folder, 'emojis')
  await invoke('plugin:fs|mkdir', { path: dir, options: { recursive: true } })
  const path = `${dir}/${await cachedName(entry.url, 'png')}`
  if (!(await exists(path))) {
    const response = await fetch(entry.url)
    if (!response.ok) throw new Error(`下载表情失败: ${response.status}`)
    await writeBytes(path, new Uint8Array(await response.arrayBuffer()))
  }
  return path
}

/** Fetches the collection into userData/<uid>/emojis, four at a time; the panel then shows the copies. */
export async function prefetchEmojis(urls: string[]): Promise<void> {
  emojiQueue ??= new MediaQueue(downloadEmoji, (entry) => (emojiCopies[entry.url] = entry.path))
  await Promise.all(
    urls
      .filter((url) => /^https?:\/\//i.test(url) && !emojiCopies[url])
      .map((url) => emojiQueue!.enqueue({ url, msgId: '', roomId: '', kind: 'emoji' })),
  )
}

// ---- Files the user downloads -------------------------------------------------------------------

/** Download states shown on file cards, by address (reactive). */
export const downloads = reactive<Record<string, DownloadState>>({})

function state(url: string): DownloadState {
  downloads[url] ??= {
    isDownloaded: false,
    status: 'pending',
    progress: 0,
    localPath: '',
    absolutePath: '',
    nativePath: '',
    displayPath: '',
    error: '',
  }
  return downloads[url]!
}

/**
 * Downloads a message's file into the room's folder under a safe name (once; an existing file is
 * kept), records `localPath` in the message and answers the path.
 */
export async function downloadMessageFile(roomId: string, msgId: string, url: string, fileName: string): Promise<string> {
  const s = state(url)
  if (s.status === 'downloading') throw new Error('正在下载')
  s.status = 'downloading'
  s.progress = 0
  s.error = ''
  try {
    const folder = await roomFolder(roomId)
    const path = joinUnder(folder, safeBaseName(fileName))
    if (!(await exists(path))) {
      const response = await fetch(url)
      if (!response.ok || !response.body) throw new Error(`HTTP ${response.status} ${response.statusText}`.trim())
      const total = Number(response.headers.get('content-length') ?? 0)
      const reader = response.body.getReader()
      const chunks: Uint8Array[] = []
      let received = 0
      for (;;) {
        const { done, value } = await reader.read()
        if (done) break
        chunks.push(value)
        received += value.length
        if (total > 0) s.progress = Math.round((received / total) * 100)
      }
      const bytes = new Uint8Array(received)
      let at = 0
      for (const c of chunks) {
        bytes.set(c, at)
        at += c.length
      }
      await writeBytes(path, bytes)
    }
    Object.assign(s, { status: 'completed', progress: 100, isDownloaded: true, localPath: path, absolutePath: path, nativePath: path, displayPath: path })
    const chat = useChatStore()
    if (chat.findMessage(msgId, roomId)?.message.body?.localPath !== path) chat.patchBody(roomId, msgId, { localPath: path })
    useFileDownloadStore().downloads[url] = { ...s }
    return path
  } catch (error) {
    s.status = 'failed'
    s.error = error instanceof Error ? error.message : String(error)
    writeLog('error', `文件下载失败: ${s.error}`)
    throw new Error(`文件下载失败: ${s.error || '未知错误'}`)
  }
}

export type OpenOutcome = 'opened' | 'revealed'

/**
 * Opens a downloaded file. Only files under the user's folder are touched; programs and
 * launchers are shown in their folder instead of run.
 */
export async function openLocalFile(path: string): Promise<OpenOutcome> {
  await appDataDir().catch(() => '')
  if (!vouchedPath(path)) throw new Error('暂时找不到本地文件，请先下载后再试')
  if (!(await exists(path))) throw new Error('暂时找不到本地文件，请先下载后再试')
  if (isLauncherName(path)) {
    await revealLocalFile(path)
    return 'revealed'
  }
  try {
    await invoke('plugin:opener|open_path', { path })
    return 'opened'
  } catch {
    await revealLocalFile(path)
    return 'revealed'
  }
}

export async function revealLocalFile(path: string): Promise<void> {
  if (!vouchedPath(path)) throw new Error('暂时找不到本地文件，请先下载后再试~')
  try {
    await invoke('plugin:opener|reveal_item_in_dir', { path })
  } catch {
    throw new Error('无法在文件夹中显示该文件')
  }
}
