// Which view a previewed file gets, by its extension. The document renderers are loaded only
// when such a file is shown, so they cost the other windows nothing.

export type PreviewKind = 'picture' | 'video' | 'audio' | 'text' | 'pdf' | 'document' | 'sheet' | 'none'

const KINDS: Record<Exclude<PreviewKind, 'none'>, readonly string[]> = {
  picture: ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'svg', 'avif'],
  video: ['mp4', 'webm', 'mov'],
  audio: ['mp3', 'wav', 'ogg', 'm4a', 'flac'],
  text: ['txt', 'md', 'log', 'csv', 'json', 'xml', 'yaml', 'yml', 'ini', 'js', 'ts', 'py', 'c', 'cpp', 'h', 'java', 'go', 'rs', 'sh', 'css', 'html'],
  pdf: ['pdf'],
  document: ['docx'],
  sheet: ['xlsx', 'xlsm'],
}

export function previewKind(ext: string | null | undefined): PreviewKind {
  const e = String(ext ?? '').toLowerCase().replace(/^\./, '')
  for (const [kind, list] of Object.entries(KINDS)) if (list.includes(e)) return kind as PreviewKind
  return 'none'
}

/** Largest document read into the page for a preview. */
export const MAX_DOCUMENT_BYTES = 50 * 1024 * 1024
/** Rows and columns of a sheet drawn; a larger sheet says what was left out. */
export const SHEET_ROWS = 1000
export const SHEET_COLUMNS = 100
