// Local copies of message media next to the user's data: the queue that downloads them (four at a
// time, three attempts each) and the names and folders they get.

import { md5Hex } from '@/services/md5'
import { writeLog } from '@/services/log'

export type MediaKind = 'image' | 'video' | 'emoji'
export type MediaStatus = 'pending' | 'downloading' | 'completed' | 'failed'

export interface MediaEntry {
  url: string
  msgId: string
  roomId: string
  kind: MediaKind
  status: MediaStatus
  retries: number
  error: string
  path: string
}

export const MEDIA_CONCURRENCY = 4
export const MEDIA_ATTEMPTS = 3
export const RETRY_BASE_MS = 500
export const EMOJI_MAX_BYTES = 1048576

/** The extension an address names: letters and digits after the last "." before "?" or the end. */
export function urlExtension(url: string): string {
  const path = url.split(/[?#]/)[0] ?? ''
  const last = path.split('/').pop() ?? ''
  const m = /\.([A-Za-z0-9]+)$/.exec(last)
  return m ? m[1]!.toLowerCase() : ''
}

/** The cached file's name: the MD5 of the address and its extension (else the probed one, else "jpg"). */
export function cacheFileName(url: string, probed?: string, fallback = 'jpg'): string {
  return `${md5Hex(url)}.${urlExtension(url) || probed || fallback}`
}

export interface ThumbnailOptions {
  width?: number
  height?: number
  quality?: number
  format?: string
}

let warnedNoDomain = false

/** The address of a scaled copy from object storage; other hosts' addresses stay as they are. */
export function thumbnailUrl(url: string, ossDomain: string, options: ThumbnailOptions = {}): string {
  if (!ossDomain) {
    if (!warnedNoDomain) writeLog('warn', '未获取到七牛 ossDomain，请检查配置')
    warnedNoDomain = true
    return url
  }
  let host: string
  let target: URL
  try {
    host = new URL(ossDomain).host
    target = new URL(url)
  } catch {
    return url
  }
  if (!host || !target.host.includes(host)) return url
  if (/imageview|imagemogr/i.test(target.search)) return url
  let spec = ['imageView2', '2'].join('/')
  if (options.width) spec += `/w/${options.width}`
  if (options.height) spec += `/h/${options.height}`
  spec += `/q/${options.quality ?? 75}`
  if (options.format) spec += `/format/${options.format}`
  return url + (url.includes('?') ? '&' : '?') + spec
}

/** The scaled copy an image message asks for. */
export function messageThumbnailOptions(devicePixelRatio: number, format: string | null): ThumbnailOptions {
  const ratio = Math.min(2, Math.max(1, devicePixelRatio || 1))
  return { width: Math.ceil(320 * ratio), quality: 60, ...(format ? { format } : {}) }
}

type Waiter = (path: string | null) => void

/**
 * Downloads queued by address. `download` does one attempt and answers the absolute path;
 * `completed` records the copy in every message that asked for it.
 */
export class MediaQueue {
  readonly entries = new Map<string, MediaEntry>()
  #queue: string[] = []
  #waiters = new Map<string, Waiter[]>()
  #askers = new Map<string, { msgId: string; roomId: string; kind: MediaKind }[]>()
  #running = 0

  constructor(
    private readonly download: (entry: MediaEntry) => Promise<string>,
    private readonly completed: (entry: MediaEntry, askers: { msgId: string; roomId: string; kind: MediaKind }[]) => void = () => {},
    private readonly concurrency = MEDIA_CONCURRENCY,
  ) {}

  get running(): number {
    return this.#running
  }

  /** The local path of the address's copy, or null when it cannot be had. */
  enqueue(request: { url: string; msgId: string; roomId: string; kind: MediaKind }): Promise<string | null> {
    const known = this.entries.get(request.url)
    if (known?.status === 'completed') {
      this.completed(known, [request])
      return Promise.resolve(known.path)
    }
    const askers = this.#askers.get(request.url) ?? []
    if (!askers.some((a) => a.msgId === request.msgId)) askers.push({ msgId: request.msgId, roomId: request.roomId, kind: request.kind })
    this.#askers.set(request.url, askers)
    const waiting = new Promise<string | null>((resolve) => {
      const list = this.#waiters.get(request.url) ?? []
      list.push(resolve)
      this.#waiters.set(request.url, list)
    })
    if (!known || known.status === 'failed') {
      this.entries.set(request.url, { ...request, status: 'pending', retries: 0, error: '', path: '' })
      this.#queue.push(request.url)
      this.#pump()
    }
    return waiting
  }

  #pump(): void {
    while (this.#running < this.concurrency && this.#queue.length) {
      const url = this.#queue.shift()!
      const entry = this.entries.get(url)
      if (!entry || entry.status !== 'pending') continue
      this.#running++
      void this.#run(entry).finally(() => {
        this.#running--
        this.#pump()
      })
    }
  }

  async #run(entry: MediaEntry): Promise<void> {
    entry.status = 'downloading'
    try {
      entry.path = await this.download(entry)
      entry.status = 'completed'
      const askers = this.#askers.get(entry.url) ?? []
      this.#askers.delete(entry.url)
      this.#settle(entry.url, entry.path)
      this.completed(entry, askers)
    } catch (error) {
      entry.retries++
      entry.error = (error instanceof Error ? error.message : String(error ?? '')) || 'download failed'
      if (entry.retries < MEDIA_ATTEMPTS) {
        entry.status = 'pending'
        const wait = RETRY_BASE_MS * 2 ** (entry.retries - 1)
        // The slot is given back while waiting; the entry returns to the front of the queue.
        setTimeout(() => {
          this.#queue.unshift(entry.url)
          this.#pump()
        }, wait)
      } else {
        entry.status = 'failed'
        this.#askers.delete(entry.url)
        this.#settle(entry.url, null)
      }
    }
  }

  #settle(url: string, path: string | null): void {
    const waiters = this.#waiters.get(url) ?? []
    this.#waiters.delete(url)
    for (const w of waiters) w(path)
  }
}
