// Sizes and kinds of media shown in messages.

/** Bytes as people read them: 980 B, 12.3 KB, 4.5 MB, 1.2 GB. */
export function formatBytes(size: number | null | undefined): string {
  if (typeof size !== 'number' || !Number.isFinite(size) || size < 0) return ''
  if (size < 1024) return `${Math.round(size)} B`
  const units = ['KB', 'MB', 'GB', 'TB']
  let value = size / 1024
  let unit = 0
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024
    unit++
  }
  return `${value >= 100 ? Math.round(value) : value.toFixed(1).replace(/\.0$/, '')} ${units[unit]}`
}

/** Seconds as m:ss (h:mm:ss from an hour on). */
export function formatDuration(seconds: number | null | undefined): string {
  const total = Math.max(0, Math.round(typeof seconds === 'number' && Number.isFinite(seconds) ? seconds : 0))
  const h = Math.floor(total / 3600)
  const m = Math.floor((total % 3600) / 60)
  const s = total % 60
  const ss = String(s).padStart(2, '0')
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`
}

export type FileKind = 'document' | 'sheet' | 'slides' | 'pdf' | 'archive' | 'image' | 'audio' | 'video' | 'code' | 'text' | 'other'

const KINDS: [FileKind, string[]][] = [
  ['document', ['doc', 'docx', 'odt', 'rtf', 'pages']],
  ['sheet', ['xls', 'xlsx', 'ods', 'csv', 'numbers']],
  ['slides', ['ppt', 'pptx', 'odp', 'key']],
  ['pdf', ['pdf']],
  ['archive', ['zip', 'rar', '7z', 'tar', 'gz', 'bz2', 'xz', 'tgz']],
  ['image', ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'svg', 'heic', 'avif']],
  ['audio', ['mp3', 'wav', 'flac', 'aac', 'ogg', 'm4a']],
  ['video', ['mp4', 'mov', 'avi', 'wmv', 'mkv', 'webm']],
  ['code', ['js', 'ts', 'json', 'html', 'css', 'c', 'cpp', 'h', 'py', 'java', 'go', 'rs', 'sh', 'yaml', 'yml', 'xml', 'gpx']],
  ['text', ['txt', 'md', 'log']],
]

/** The kind of a file by the extension of its name. */
export function fileKind(name: string | null | undefined): FileKind {
  const dot = (name ?? '').lastIndexOf('.')
  if (dot < 0) return 'other'
  const ext = (name ?? '').slice(dot + 1).toLowerCase()
  for (const [kind, exts] of KINDS) if (exts.includes(ext)) return kind
  return 'other'
}

/** An image's shown size: within `max` × `max`, aspect kept, never below `min` on either side. */
export function fitImage(width: unknown, height: unknown, max = 240, min = 48): { width: number; height: number } {
  const w = typeof width === 'number' && width > 0 ? width : 0
  const h = typeof height === 'number' && height > 0 ? height : 0
  if (!w || !h) return { width: max * 0.75, height: max * 0.75 }
  const scale = Math.min(1, max / w, max / h)
  return { width: Math.max(min, Math.round(w * scale)), height: Math.max(min, Math.round(h * scale)) }
}
