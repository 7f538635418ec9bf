// Avatars without a picture: initials on a colour that the uid decides, so one person keeps one
// colour everywhere.

const CJK = /[\u3400-\u9fff\uf900-\ufaff\u{20000}-\u{2ffff}]/u

/** Calm, mutually distinct colours that carry white text in both themes. */
export const AVATAR_COLORS = [
  '#13987f',
  '#3b82c4',
  '#8e6bc7',
  '#d0714a',
  '#c4548a',
  '#4f9a4a',
  '#b7892d',
  '#5b6dcd',
  '#2f8fa3',
  '#a35d5d',
] as const

/** The last two characters of a name with Chinese characters; else the first letters of its first two words. */
export function initials(name: string | null | undefined): string {
  const clean = (name ?? '').trim()
  if (!clean) return '?'
  const chars = Array.from(clean)
  if (CJK.test(clean)) {
    const cjk = chars.filter((c) => CJK.test(c))
    return cjk.slice(-2).join('')
  }
  const words = clean.split(/[\s._-]+/).filter(Boolean)
  const letters = words.slice(0, 2).map((w) => Array.from(w)[0]!)
  return letters.join('').toUpperCase()
}

/** A stable colour for an id (FNV-1a over its UTF-16 units). */
export function avatarColor(id: string | number | null | undefined): string {
  const text = String(id ?? '')
  let hash = 0x811c9dc5
  for (let i = 0; i < text.length; i++) {
    hash ^= text.charCodeAt(i)
    hash = Math.imul(hash, 0x01000193) >>> 0
  }
  return AVATAR_COLORS[hash % AVATAR_COLORS.length]!
}
