// What an avatar without a picture shows: initials on a colour that follows the uid.

const PALETTE = ['#13987f', '#3b82f6', '#8b5cf6', '#ec4899', '#f59e0b', '#10b981', '#ef4444', '#0ea5e9', '#6366f1', '#14b8a6']

const CJK = /[\u3400-\u9fff\uf900-\ufaff]/

/** The last two characters of a Chinese name, the first letters of a Latin one. */
export function avatarInitials(name: string): string {
  const text = name.trim()
  if (!text) return ''
  const chars = Array.from(text)
  if (CJK.test(text)) return chars.filter((c) => c.trim()).slice(-2).join('')
  const words = text.split(/[\s._-]+/).filter(Boolean)
  const letters = words.length > 1 ? words[0]![0]! + words[1]![0]! : Array.from(words[0] ?? text).slice(0, 2).join('')
  return letters.toUpperCase()
}

export function avatarColor(seed: string): string {
  let hash = 0
  for (const c of seed) hash = (hash * 31 + c.codePointAt(0)!) >>> 0
  return PALETTE[hash % PALETTE.length]!
}
