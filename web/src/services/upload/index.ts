// Uploads to object storage: the provider is asked once per window; files on disk go through the
// native upload commands, picked files (a File of the page) by block, form or PUT upload.
//
//   const { url } = await uploadPath('/home/me/a.png', { scene: 'avatar', onProgress: (p) => … })
//   const { url } = await uploadFile(file, { scene: 'chat' })
//
// Both answer the download address or throw an Error whose message can be shown as it is.

import { Channel, invoke } from '@/bridge'
import { ImUrlEnum } from '@/services/imUrl'
import { imRequest, imRequestSilently } from '@/services/imRequest'
import { writeLog } from '@/services/log'
import { md5Hex } from '@/services/md5'
import { useConfigStore } from '@/stores/config'
import { useUserStore } from '@/stores/user'

export type StorageProvider = 'qiniu' | 'minio' | 'default'

export const MAX_UPLOAD_BYTES = 500 * 1024 * 1024
export const BLOCK_SIZE = 4194304
export const UPLOAD_FAILED = '文件上传失败，请重试'
export const WRITE_FAILED = '无法读取或保存该文件，请重试'
/** The refusal of a file over the limit: a picked file's text has a blank before the number. */
export const TOO_LARGE_PICKED = `文件大小不能超过 ${MAX_UPLOAD_BYTES / 1024 / 1024}MB`
export const TOO_LARGE_ON_DISK = `文件大小不能超过${MAX_UPLOAD_BYTES / 1024 / 1024}MB`

export interface UploadOptions {
  /** First segment of the object key: "chat", "emoji", "avatar", … ("chat" unless given). */
  scene?: string
  /** Skips asking the server which storage is in use. */
  provider?: StorageProvider
  /** A content-addressed key, so the same file is stored once. */
  enableDeduplication?: boolean
  /** Whole percentages, each at most once. */
  onProgress?: (percent: number) => void
}

export interface UploadResult {
  /** The download address. */
  url: string
  key?: string
}

/** The answer of "getQiniuToken". */
export interface StorageCredential {
  token?: string
  domain?: string
  storagePrefix?: string
  region?: string
  uploadUrl?: string
  downloadUrl?: string
  objectKey?: string
}

let providerRequest: Promise<StorageProvider> | null = null

/** The window's storage provider; concurrent callers share the one request. */
export function storageProvider(named?: StorageProvider): Promise<StorageProvider> {
  if (named === 'qiniu' || named === 'minio') return Promise.resolve(named)
  providerRequest ??= imRequestSilently<{ provider?: string }>({ url: ImUrlEnum.STORAGE_PROVIDER }).then((answer) => {
    const provider = answer?.provider
    return provider === 'minio' || provider === 'qiniu' ? provider : 'default'
  })
  return providerRequest
}

/** Forgets the provider (a new sign-in in the same window). */
export function resetStorageProvider(): void {
  providerRequest = null
}

function extension(name: string): string {
  const base = name.split(/[/\\]/).pop() ?? ''
  const dot = base.lastIndexOf('.')
  return dot > 0 ? base.slice(dot + 1).toLowerCase() : ''
}

/** The object key of a file: by content with deduplication, else by time and name. */
export function generateHashKey(input: {
  scene: string
  fileName: string
  account?: string
  bytes?: Uint8Array
  enableDeduplication?: boolean
  now?: number
}): string {
  const now = input.now ?? Date.now()
  if (!input.enableDeduplication) return `${input.scene}/${now}_${input.fileName}`
  let hash: string
  try {
    if (!input.bytes) throw new Error('no bytes')
    hash = md5Hex(input.bytes)
  } catch {
    hash = String(now)
  }
  const ext = extension(input.fileName)
  return `${input.scene}/${input.account ?? ''}/${hash}.${ext}`
}

/** Progress records of the native upload commands as whole percentages, repeats dropped. */
export function progressChannel(onProgress?: (percent: number) => void): Channel<unknown> {
  let last = -1
  return new Channel<unknown>((message) => {
    let record = message as { progressTotal?: number; total?: number } | string
    if (typeof record === 'string') {
      try {
        record = JSON.parse(record) as { progressTotal?: number; total?: number }
      } catch {
        return
      }
    }
    const total = Number(record?.total ?? 0)
    const done = Number(record?.progressTotal ?? 0)
    const percent = total > 0 ? Math.floor((done / total) * 100) : 0
    if (percent === last) return
    last = percent
    onProgress?.(percent)
  })
}

function ossDomain(): string {
  const config = useConfigStore().config as { qiNiu?: { ossDomain?: string } } | null
  return String(config?.qiNiu?.ossDomain ?? '').replace(/\/+$/, '')
}

function account(): string {
  return String(useUserStore().userInfo.account ?? '')
}

/** Absolute: "/…", a drive letter and a slash, or "\\"; anything else lies in the cache folder. */
export function isAbsolutePath(path: string): boolean {
  return path.startsWith('/') || /^[A-Za-z]:[\\/]/.test(path) || path.startsWith('\\\\')
}

function baseDirOf(path: string): { baseDir?: string } {
  return isAbsolutePath(path) ? {} : { baseDir: 'AppCache' }
}

function credential(scene: string, fileName: string): Promise<StorageCredential | null> {
  return imRequest<StorageCredential | null>({ url: ImUrlEnum.GET_QINIU_TOKEN, params: { scene, fileName } }, { showError: false })
}

async function putPath(url: string, path: string, contentType: string, onProgress?: (p: number) => void): Promise<void> {
  await invoke('upload_file_put', {
    url,
    path,
    ...baseDirOf(path),
    headers: { 'Content-Type': contentType },
    onProgress: progressChannel(onProgress),
  })
}

/** A file's size in bytes; 0 when it cannot be read. */
export async function fileSizeOnDisk(path: string): Promise<number> {
  try {
    const info = await invoke<{ size?: number }>('plugin:fs|stat', {
      path,
      options: isAbsolutePath(path) ? {} : { baseDir: 16 },
    })
    return Number(info?.size ?? 0)
  } catch {
    return 0
  }
}

export interface DiskUploadConfig extends StorageCredential {
  provider: StorageProvider
  scene?: string
  fileName?: string
  enableDeduplication?: boolean
  progressCallback?: (percent: number) => void
}

/** Uploads a file on disk with what the caller already holds; answers the download address. */
export async function doUpload(path: string, uploadUrl: string, config: DiskUploadConfig): Promise<string> {
  const scene = config.scene ?? 'chat'
  const fileName = config.fileName ?? path.split(/[/\\]/).pop() ?? 'file'
  const onProgress = config.progressCallback
  if (config.provider === 'qiniu') {
    try {
      let { domain, token, storagePrefix } = config
      if (!domain || !token) {
        const answer = await credential(scene, fileName)
        if (answer?.token) {
          ;({ domain, token, storagePrefix } = answer)
        } else if (answer?.uploadUrl) {
          await putPath(answer.uploadUrl, path, 'application/octet-stream', onProgress)
          return String(answer.downloadUrl ?? '')
        }
      }
      if (!domain || !token) {
        writeLog('error', '获取上传凭证失败，请重试')
        throw new Error('no credential')
      }
      const key = await invoke<string>('qiniu_upload_resumable', {
        path,
        ...baseDirOf(path),
        token,
        domain,
        scene,
        account: account(),
        storagePrefix: storagePrefix ?? null,
        enableDeduplication: config.enableDeduplication ?? false,
        onProgress: progressChannel(onProgress),
      })
      return `${ossDomain()}/${key}`
    } catch (error) {
      writeLog('error', `七牛云上传失败: ${String(error)}`)
      throw new Error(UPLOAD_FAILED)
    }
  }
  try {
    if (!uploadUrl) {
      writeLog('error', '获取上传链接失败，请重试')
      throw new Error('no upload address')
    }
    await putPath(uploadUrl, path, 'application/octet-stream', onProgress)
    return String(config.downloadUrl ?? '')
  } catch (error) {
    writeLog('error', `文件上传失败: ${String(error)}`)
    throw new Error(UPLOAD_FAILED)
  }
}

/** Transfers a window runs at once; later ones wait for a free place, in order. */
export const MAX_PARALLEL_UPLOADS = 4
let running = 0
const waiting: (() => void)[] = []

async function inTurn<T>(work: () => Promise<T>): Promise<T> {
  if (running >= MAX_PARALLEL_UPLOADS) await new Promise<void>((go) => waiting.push(go))
  else running++
  try {
    return await work()
  } finally {
    // The place passes straight to the next in line.
    const next = waiting.shift()
    if (next) next()
    else running--
  }
}

// One file asked for twice while its upload runs is sent once; both callers get the address.
const pending = new Map<string, { result: Promise<UploadResult>; listeners: Set<(p: number) => void> }>()

/** Uploads a file on disk (absolute, or relative to the cache folder). */
export function uploadPath(path: string, options: UploadOptions = {}): Promise<UploadResult> {
  const key = JSON.stringify([path, options.scene ?? 'chat', !!options.enableDeduplication, options.provider ?? ''])
  const shared = pending.get(key)
  if (shared) {
    if (options.onProgress) shared.listeners.add(options.onProgress)
    return shared.result
  }
  const listeners = new Set<(p: number) => void>(options.onProgress ? [options.onProgress] : [])
  const result = inTurn(() => uploadPathNow(path, { ...options, onProgress: (p) => listeners.forEach((l) => l(p)) }))
  pending.set(key, { result, listeners })
  const forget = () => pending.delete(key)
  result.then(forget, forget)
  return result
}

async function uploadPathNow(path: string, options: UploadOptions): Promise<UploadResult> {
  const size = await fileSizeOnDisk(path)
  if (size > MAX_UPLOAD_BYTES) throw new Error(TOO_LARGE_ON_DISK)
  const provider = await storageProvider(options.provider)
  const scene = options.scene ?? 'chat'
  const fileName = path.split(/[/\\]/).pop() || 'file'
  const config: DiskUploadConfig = {
    provider,
    scene,
    fileName,
    enableDeduplication: options.enableDeduplication,
    progressCallback: options.onProgress,
  }
  let uploadUrl = ''
  if (provider !== 'qiniu') {
    const answer = await credential(scene, fileName).catch(() => null)
    uploadUrl = answer?.uploadUrl ?? ''
    config.downloadUrl = answer?.downloadUrl
  }
  const url = await doUpload(path, uploadUrl, config)
  if (!url) throw new Error(UPLOAD_FAILED)
  return { url }
}

type FetchLike = (input: string, init?: RequestInit) => Promise<Response>

/** The HTTP-fetch integration where the program provides it, else the page's own fetch. */
function httpFetch(): FetchLike {
  const veko = (globalThis as { window?: { __VEKO__?: { http?: { fetch?: FetchLike } } } }).window?.__VEKO__
  return veko?.http?.fetch ?? ((input, init) => fetch(input, init))
}

function base64Text(text: string): string {
  const bytes = new TextEncoder().encode(text)
  let binary = ''
  for (const b of bytes) binary += String.fromCharCode(b)
  return btoa(binary)
}

async function blockUpload(file: File, cred: StorageCredential, onProgress?: (p: number) => void): Promise<UploadResult> {
  const domain = String(cred.domain).replace(/\/+$/, '')
  const key = `${cred.storagePrefix ?? 'chat'}/${Date.now()}_${file.name}`
  const auth = `UpToken ${cred.token}`
  const count = Math.max(1, Math.ceil(file.size / BLOCK_SIZE))
  const contexts: string[] = []
  const post = httpFetch()
  for (let i = 0; i < count; i++) {
    const block = file.slice(i * BLOCK_SIZE, Math.min(file.size, (i + 1) * BLOCK_SIZE))
    const response = await post(`${domain}/mkblk/${block.size}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/octet-stream', Authorization: auth },
      body: new Uint8Array(await block.arrayBuffer()),
    })
    if (!response.ok) throw new Error(`上传分片 ${i + 1}/${count} 失败: ${response.statusText}`)
    const answer = (await response.json()) as { ctx?: string }
    contexts.push(String(answer.ctx ?? ''))
    onProgress?.(Math.floor(((i + 1) / count) * 100))
  }
  const done = await post(`${domain}/mkfile/${file.size}/key/${base64Text(key)}`, {
    method: 'POST',
    headers: { 'Content-Type': 'text/plain', Authorization: auth },
    body: contexts.join(','),
  })
  if (!done.ok) throw new Error(`完成分片上传失败: ${done.statusText}`)
  const answer = (await done.json().catch(() => ({}))) as { key?: string }
  onProgress?.(100)
  return { url: `${domain}/${answer.key ?? key}`, key: answer.key ?? key }
}

async function formUpload(file: File, cred: StorageCredential, scene: string, onProgress?: (p: number) => void): Promise<UploadResult> {
  const bytes = new Uint8Array(await file.arrayBuffer())
  const key = generateHashKey({ scene, fileName: file.name, account: account(), bytes, enableDeduplication: true })
  const form = new FormData()
  form.append('token', String(cred.token))
  form.append('key', key)
  form.append('file', file, file.name)
  const response = await httpFetch()(String(cred.domain), { method: 'POST', body: form })
  if (!response.ok) throw new Error(`${response.status} ${response.statusText}`)
  const answer = (await response.json().catch(() => ({}))) as { key?: string }
  onProgress?.(100)
  const stored = answer.key ?? key
  return { url: `${ossDomain()}/${stored}`, key: stored }
}

/** Bytes handed to the native side per call while a held file is written out. */
export const WRITE_CHUNK_BYTES = 1024 * 1024

/**
 * Writes a file the page holds to `path` (absolute, or in the cache folder) a slice at a time, so
 * a large file never sits whole in the page or on the bridge. A half-written file is removed.
 */
export async function writeBlob(blob: Blob, path: string): Promise<void> {
  const where = isAbsolutePath(path) ? {} : { baseDir: 16 }
  try {
    let offset = 0
    do {
      const bytes = new Uint8Array(await blob.slice(offset, offset + WRITE_CHUNK_BYTES).arrayBuffer())
      await invoke('plugin:fs|write_file', { path, data: toBase64(bytes), options: { ...where, append: offset > 0 } })
      offset += WRITE_CHUNK_BYTES
    } while (offset < blob.size)
  } catch (error) {
    await invoke('plugin:fs|remove', { path, options: where }).catch(() => {})
    writeLog('error', `写入文件失败 ${path}: ${String(error)}`)
    throw new Error(WRITE_FAILED)
  }
}

/** A picked file goes to the cache folder first, so the native PUT can stream it. */
async function putPicked(file: File, url: string, onProgress?: (p: number) => void): Promise<void> {
  const path = `temp-upload-${Date.now()}-${file.name.replace(/[/\\]/g, '_')}`
  await writeBlob(file, path)
  try {
    await putPath(url, path, file.type || 'application/octet-stream', onProgress)
  } finally {
    await invoke('plugin:fs|remove', { path, options: { baseDir: 16 } }).catch(() => {})
  }
}

export function toBase64(bytes: Uint8Array): string {
  let binary = ''
  for (let k = 0; k < bytes.length; k += 0x8000) binary += String.fromCharCode(...bytes.subarray(k, k + 0x8000))
  return btoa(binary)
}

/** Uploads a file the page holds (picked, pasted or dropped). */
export async function uploadFile(file: File, options: UploadOptions = {}): Promise<UploadResult> {
  if (file.size > MAX_UPLOAD_BYTES) throw new Error(TOO_LARGE_PICKED)
  return inTurn(() => uploadFileNow(file, options))
}

async function uploadFileNow(file: File, options: UploadOptions): Promise<UploadResult> {
  const provider = await storageProvider(options.provider)
  const scene = options.scene ?? 'chat'
  let cred: StorageCredential | null
  try {
    cred = await credential(scene, file.name)
  } catch (error) {
    writeLog('error', `获取上传凭证失败: ${String(error)}`)
    throw new Error(UPLOAD_FAILED)
  }
  try {
    if (provider === 'minio' || cred?.uploadUrl) {
      if (!cred?.uploadUrl) throw new Error('no upload address')
      await putPicked(file, cred.uploadUrl, options.onProgress)
      return { url: String(cred.downloadUrl ?? ''), key: cred.objectKey }
    }
    if (!cred?.token || !cred.domain) throw new Error('no credential')
    if (file.size > BLOCK_SIZE) return await blockUpload(file, cred, options.onProgress)
    return await formUpload(file, cred, scene, options.onProgress)
  } catch (error) {
    writeLog('error', `${provider === 'minio' ? 'MinIO 上传失败:' : '七牛云分片上传失败:'} ${String(error)}`)
    throw new Error(UPLOAD_FAILED)
  }
}
