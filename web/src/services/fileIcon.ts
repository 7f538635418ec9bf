// Pictures of the application's own asset table for files, presence states, reactions and
// accounts without an avatar.
import fileKinds from './media/fileKinds.json'
import statusIcons from './media/statusIcons.json'
import emoji from './media/emoji.json'

export type FileKind = 'document' | 'spreadsheet' | 'presentation' | 'text' | 'archive' | 'image' | 'audio' | 'video' | 'code' | 'package' | 'design' | 'model' | 'other'

const KINDS = fileKinds as Record<string, { color: string; kind: FileKind }>

/** The extension of a file name or URL in lower case ("" when it has none). */
export function fileExtension(name: string | null | undefined): string {
  const path = String(name ?? '').split(/[?#]/)[0]!
  const base = path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1)
  const dot = base.lastIndexOf('.')
  if (dot <= 0 || dot === base.length - 1) return ''
  return base.slice(dot + 1).toLowerCase()
}

/** The card picture of a file: "/file/<ext>.svg" for a known extension, else "/file/other.svg". */
export function fileIcon(nameOrExtension: string | null | undefined): string {
  const text = String(nameOrExtension ?? '')
  const ext = text.includes('.') || text.includes('/') ? fileExtension(text) : text.toLowerCase()
  return `/file/${ext && ext !== 'other' && KINDS[ext] ? ext : 'other'}.svg`
}

/** What a file is, by its extension ("other" when unknown). */
export function fileKind(nameOrExtension: string | null | undefined): FileKind {
  const text = String(nameOrExtension ?? '')
  const ext = text.includes('.') || text.includes('/') ? fileExtension(text) : text.toLowerCase()
  return KINDS[ext]?.kind ?? 'other'
}

/** The presence states drawn in /status/, in their catalogue order. */
export const STATUS_NAMES = Object.keys(statusIcons)

/** The picture of a presence state by its name; unknown names get the offline picture. */
export function statusIcon(name: string | null | undefined): string {
  const key = String(name ?? '').toLowerCase()
  return `/status/${STATUS_NAMES.includes(key) ? key : 'offline'}.png`
}

/** The message reactions drawn in /msgAction/. */
export const REACTIONS: ReadonlyArray<{ name: string; emoji: string; url: string }> = emoji.reactions.map((r) => ({
  ...r,
  url: `/msgAction/${r.name}.png`,
}))

/** The large emoji pictures in /emoji/. */
export const BIG_EMOJI: ReadonlyArray<{ name: string; emoji: string; url: string }> = emoji.big.map((e) => ({
  ...e,
  url: `/emoji/${e.name}.webp`,
}))

export const DEFAULT_AVATAR_COUNT = 22

/** A default avatar ("/avatar/001.webp" to "/avatar/022.webp") that one id always keeps. */
export function defaultAvatar(id: string | number | null | undefined): string {
  const text = String(id ?? '')
  let hash = 0
  for (let i = 0; i < text.length; i++) hash = (Math.imul(hash, 31) + text.charCodeAt(i)) >>> 0
  return `/avatar/${String((hash % DEFAULT_AVATAR_COUNT) + 1).padStart(3, '0')}.webp`
}

export const SOUNDS = { message: '/sound/message.mp3', ring: '/sound/veko_bell.mp3' } as const
/** The looping clip the installing window plays while it works. */
export const UPDATE_CLIP = '/video/update.webm'
