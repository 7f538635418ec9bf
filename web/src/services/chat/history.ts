// The chat-history window's search: the query it hands to the local cache, page by page.

export type HistoryCategory = 'all' | 'image' | 'file'

export const HISTORY_PAGE_SIZE = 50
export const HISTORY_DEBOUNCE_MS = 300

export interface HistoryQuery {
  roomId: string
  messageType: HistoryCategory
  searchKeyword?: string
  sortOrder: 'desc'
  dateRange?: { startTime: number; endTime: number }
  pagination: { page: number; pageSize: number }
}

function startOfDay(ms: number): number {
  const d = new Date(ms)
  d.setHours(0, 0, 0, 0)
  return d.getTime()
}

function endOfDay(ms: number): number {
  const d = new Date(ms)
  d.setHours(23, 59, 59, 999)
  return d.getTime()
}

/**
 * The searched time span of a picked range: a range within one day covers that whole day, and
 * any end moves to the last millisecond of its day.
 */
export function dayRange(range: readonly [number, number] | null | undefined): { startTime: number; endTime: number } | undefined {
  if (!range) return undefined
  const [from, to] = range[0] <= range[1] ? range : [range[1], range[0]]
  if (startOfDay(from) === startOfDay(to)) return { startTime: startOfDay(from), endTime: endOfDay(from) }
  return { startTime: from, endTime: endOfDay(to) }
}

export function historyQuery(
  roomId: string,
  category: HistoryCategory,
  keyword: string,
  range: readonly [number, number] | null | undefined,
  page: number,
): HistoryQuery {
  const query: HistoryQuery = { roomId, messageType: category, sortOrder: 'desc', pagination: { page, pageSize: HISTORY_PAGE_SIZE } }
  const k = keyword.trim()
  if (k) query.searchKeyword = k
  const span = dayRange(range)
  if (span) query.dateRange = span
  return query
}

/** Splits a text around the keyword's occurrences (any case), for highlighting. */
export function highlightParts(text: string, keyword: string): { text: string; hit: boolean }[] {
  const k = keyword.trim()
  if (!k) return [{ text, hit: false }]
  const parts: { text: string; hit: boolean }[] = []
  const lower = text.toLowerCase()
  const needle = k.toLowerCase()
  let at = 0
  for (let i = lower.indexOf(needle); i >= 0; i = lower.indexOf(needle, at)) {
    if (i > at) parts.push({ text: text.slice(at, i), hit: false })
    parts.push({ text: text.slice(i, i + needle.length), hit: true })
    at = i + needle.length
  }
  if (at < text.length) parts.push({ text: text.slice(at), hit: false })
  return parts
}
