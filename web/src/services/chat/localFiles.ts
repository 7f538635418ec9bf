// Local copies of a message's media as this window may use them. A path counts only when the
// native cache recorded it (the stored thumbnail path) or a download of this program wrote it,
// never because a received body names one.

import { convertFileSrc, invoke, isDesktopApp } from '@/bridge'
import type { DownloadState } from '@/stores/fileDownload'
import { MsgEnum, type MessageRecord } from './types'

export interface LocalFile {
  /** Absolute path on disk. */
  path: string
  /** The address the page loads it from. */
  src: string
}

/** Types that run code when "opened": shown in their folder instead. */
const EXECUTABLE = new Set([
  'desktop', 'jnlp', 'appimage', 'sh', 'bash', 'zsh', 'csh', 'ksh', 'fish', 'run', 'bin', 'out', 'elf', 'so',
  'py', 'pyc', 'pl', 'rb', 'php', 'js', 'mjs', 'jar', 'exe', 'msi', 'bat', 'cmd', 'com', 'ps1', 'vbs', 'scr',
  'deb', 'rpm', 'apk', 'flatpakref', 'snap', 'command', 'app', 'action', 'workflow', 'x86_64', 'ko',
])

export function isExecutableName(path: string): boolean {
  const name = path.split(/[\\/]/).pop() ?? ''
  const ext = name.includes('.') ? name.slice(name.lastIndexOf('.') + 1).toLowerCase() : ''
  return EXECUTABLE.has(ext)
}

/** Collapses "." and ".." of an absolute POSIX path; null when it climbs above the root. */
export function normalizePath(path: string): string | null {
  if (!path.startsWith('/')) return null
  const parts: string[] = []
  for (const part of path.split('/')) {
    if (part === '' || part === '.') continue
    if (part === '..') {
      if (parts.length === 0) return null
      parts.pop()
    } else {
      parts.push(part)
    }
  }
  return '/' + parts.join('/')
}

/** Whether `path` lies strictly inside `root`, after normalising both. */
export function isUnder(path: string, root: string): boolean {
  const p = normalizePath(path)
  const r = normalizePath(root)
  if (!p || !r) return false
  return p.startsWith(r.endsWith('/') ? r : `${r}/`)
}

let dataRoot: Promise<string | null> | null = null

/** The user's data folder ("userData" under the program's resource folder). */
export function userDataRoot(): Promise<string | null> {
  dataRoot ??= (async () => {
    if (!isDesktopApp()) return null
    try {
      const resource = await invoke<string>('plugin:path|resolve_directory', { directory: 'resource' })
      return resource ? `${resource.replace(/\/+$/, '')}/userData` : null
    } catch (error) {
      console.warn('[files] 无法解析用户数据目录:', error)
      return null
    }
  })()
  return dataRoot
}

function src(path: string): string {
  return isDesktopApp() ? convertFileSrc(path) : path
}

/**
 * The message's file on disk: a completed download of its address, else (pictures and videos)
 * the thumbnail the native cache stored for it.
 */
export function localFileOf(record: MessageRecord, downloads: Record<string, DownloadState>): LocalFile | null {
  const body = record.message.body ?? {}
  const url = typeof body.url === 'string' ? body.url : ''
  const download = url ? downloads[url] : undefined
  if (download?.isDownloaded && download.absolutePath) return { path: download.absolutePath, src: src(download.absolutePath) }
  const type = record.message.type
  if ((type === MsgEnum.IMAGE || type === MsgEnum.EMOJI) && typeof body.thumbnailPath === 'string' && body.thumbnailPath.startsWith('/'))
    return { path: body.thumbnailPath, src: src(body.thumbnailPath) }
  return null
}
