// A message's file on this computer, as the menu may use it: only what a download of this program
// or the media cache put under the user's folder counts, never a path a received body names.

import { convertFileSrc, isDesktopApp } from '@/bridge'
import type { DownloadState } from '@/stores/fileDownload'
import { vouchedPath } from './localFiles'
import { MsgEnum, type MessageRecord } from './types'

export interface LocalFile {
  /** Absolute path on disk. */
  path: string
  /** The address the page loads it from. */
  src: string
}

function local(path: string): LocalFile | null {
  const vouched = vouchedPath(path)
  if (!vouched) return null
  return { path: vouched, src: isDesktopApp() ? convertFileSrc(vouched) : vouched }
}

/**
 * The message's file on disk: a completed download of its address or the download recorded in
 * the message, else (pictures) the cached copy.
 */
export function localFileOf(record: MessageRecord, downloads: Record<string, DownloadState>): LocalFile | null {
  const body = record.message.body ?? {}
  const url = typeof body.url === 'string' ? body.url : ''
  const download = url ? downloads[url] : undefined
  if (download?.isDownloaded && download.absolutePath) return local(download.absolutePath)
  const type = record.message.type
  if ((type === MsgEnum.FILE || type === MsgEnum.VIDEO) && typeof body.localPath === 'string') return local(body.localPath)
  if (type === MsgEnum.IMAGE && typeof body.thumbnailPath === 'string') return local(body.thumbnailPath)
  if (type === MsgEnum.EMOJI && typeof body.localPath === 'string') return local(body.localPath)
  return null
}
