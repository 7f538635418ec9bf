// Generated pictures, videos and sounds kept on disk: each address is downloaded once into the
// user's folder under userData/ as "ai-image-"/"ai-video-"/"ai-audio-", a hash of the address and
// its extension, and then shown from there through the asset protocol.

import { convertFileSrc, isDesktopApp } from '@/bridge'
import { sha256Hex } from '@/services/sha256'

export type MediaKind = 'image' | 'video' | 'audio'

interface VekoPlugins {
  http: { fetch(url: string, init?: RequestInit): Promise<Response> }
  fs: {
    exists(path: string): Promise<boolean>
    mkdir(path: string, options?: { recursive?: boolean }): Promise<void>
    writeFile(path: string, data: Uint8Array): Promise<void>
    remove(path: string): Promise<void>
  }
  path: { appDataDir(): Promise<string> }
}

function plugins(): VekoPlugins {
  const veko = (window as unknown as { __VEKO__?: Partial<VekoPlugins> }).__VEKO__
  if (!veko?.http || !veko.fs || !veko.path) throw new Error('桌面程序的文件与网络接口不可用')
  return veko as VekoPlugins
}

const DEFAULT_EXTENSION: Record<MediaKind, string> = { image: 'png', video: 'mp4', audio: 'wav' }

/** The extension of an address: after the last "." of its path, else the kind's default. */
export function extensionOf(url: string, kind: MediaKind): string {
  const path = url.split(/[?#]/)[0] ?? ''
  const name = path.slice(path.lastIndexOf('/') + 1)
  const dot = name.lastIndexOf('.')
  const ext = dot > 0 ? name.slice(dot + 1).toLowerCase() : ''
  return ext && ext.length <= 5 && /^[a-z0-9]+$/.test(ext) ? ext : DEFAULT_EXTENSION[kind]
}

export async function cacheFileName(url: string, kind: MediaKind): Promise<string> {
  const hash = (await sha256Hex(url)).slice(0, 32)
  return `ai-${kind}-${hash}.${extensionOf(url, kind)}`
}

const MAX_PENDING = 10
const pending = new Map<string, Promise<string>>()

function remember(url: string, download: Promise<string>) {
  pending.set(url, download)
  while (pending.size > MAX_PENDING) pending.delete(pending.keys().next().value as string)
  // A failed download may be tried again later.
  download.catch(() => pending.delete(url))
}

async function folder(uid: string): Promise<string> {
  const base = (await plugins().path.appDataDir()).replace(/\/+$/, '')
  const safeUid = uid.replace(/[^0-9A-Za-z_-]/g, '') || 'anonymous'
  return `${base}/userData/${safeUid}`
}

/**
 * The local path of a generated file, downloading it first when it is not on disk yet. Downloads
 * of one address share one request.
 */
export function cacheMedia(url: string, kind: MediaKind, uid: string): Promise<string> {
  const running = pending.get(url)
  if (running) return running
  const download = (async () => {
    const { fs, http } = plugins()
    const dir = await folder(uid)
    const path = `${dir}/${await cacheFileName(url, kind)}`
    if (await fs.exists(path)) return path
    const response = await http.fetch(url, { method: 'GET' })
    if (response.status < 200 || response.status > 399) {
      throw new Error(`下载失败: ${response.status} ${response.statusText}`)
    }
    const bytes = new Uint8Array(await response.arrayBuffer())
    await fs.mkdir(dir, { recursive: true })
    await fs.writeFile(path, bytes)
    return path
  })()
  remember(url, download)
  return download
}

/** What a view shows: the cached file through the asset protocol, else the address itself. */
export async function mediaSource(url: string, kind: MediaKind, uid: string): Promise<string> {
  if (!isDesktopApp()) return url
  return convertFileSrc(await cacheMedia(url, kind, uid))
}

export async function removeCachedMedia(url: string, kind: MediaKind, uid: string): Promise<void> {
  if (!isDesktopApp()) return
  try {
    const path = `${await folder(uid)}/${await cacheFileName(url, kind)}`
    const { fs } = plugins()
    if (await fs.exists(path)) await fs.remove(path)
  } catch {
    // A file that cannot be removed is only a cache entry.
  }
}
