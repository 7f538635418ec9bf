// Times as the chat shows them: the conversation list's short form and the message list's time
// separators, both relative to today in local time.

export type TimeLocale = 'zh-CN' | 'en'

const DAY = 24 * 60 * 60 * 1000

const WEEKDAYS: Record<TimeLocale, string[]> = {
  'zh-CN': ['星期日', '星期一', '星期二', '星期三', '星期四', '星期五', '星期六'],
  en: ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'],
}
const YESTERDAY: Record<TimeLocale, string> = { 'zh-CN': '昨天', en: 'Yesterday' }

const pad = (n: number) => String(n).padStart(2, '0')

function startOfDay(time: number): number {
  const d = new Date(time)
  d.setHours(0, 0, 0, 0)
  return d.getTime()
}

/** Whole calendar days from `time` to `now` (0 today, 1 yesterday; negative in the future). */
export function daysAgo(time: number, now: number): number {
  return Math.round((startOfDay(now) - startOfDay(time)) / DAY)
}

export function clock(time: number): string {
  const d = new Date(time)
  return `${pad(d.getHours())}:${pad(d.getMinutes())}`
}

/** Conversation list: today HH:mm, yesterday, a weekday within the week, else MM/DD (YYYY/MM/DD in other years). */
export function listTime(time: number | null | undefined, now: number, locale: TimeLocale): string {
  if (!time || !Number.isFinite(time)) return ''
  const days = daysAgo(time, now)
  const d = new Date(time)
  if (days <= 0) return clock(time)
  if (days === 1) return YESTERDAY[locale]
  if (days < 7) return WEEKDAYS[locale][d.getDay()]!
  const md = `${pad(d.getMonth() + 1)}/${pad(d.getDate())}`
  return d.getFullYear() === new Date(now).getFullYear() ? md : `${d.getFullYear()}/${md}`
}

/** Time separator in the message list: the day in words when it is not today, then the clock. */
export function separatorTime(time: number, now: number, locale: TimeLocale): string {
  const days = daysAgo(time, now)
  const d = new Date(time)
  const hm = clock(time)
  if (days <= 0) return hm
  if (days === 1) return `${YESTERDAY[locale]} ${hm}`
  if (days < 7) return `${WEEKDAYS[locale][d.getDay()]} ${hm}`
  const sameYear = d.getFullYear() === new Date(now).getFullYear()
  if (locale === 'zh-CN') {
    const md = `${d.getMonth() + 1}月${d.getDate()}日`
    return `${sameYear ? md : `${d.getFullYear()}年${md}`} ${hm}`
  }
  const md = `${pad(d.getMonth() + 1)}/${pad(d.getDate())}`
  return `${sameYear ? md : `${d.getFullYear()}/${md}`} ${hm}`
}

/** The send time as the server or a push gives it, in milliseconds (seconds and ISO texts converted). */
export function toMillis(value: unknown): number {
  if (typeof value === 'number' && Number.isFinite(value)) return value < 1e12 ? value * 1000 : value
  if (typeof value === 'string' && value.trim()) {
    const n = Number(value)
    if (Number.isFinite(n)) return n < 1e12 ? n * 1000 : n
    const parsed = Date.parse(value)
    if (Number.isFinite(parsed)) return parsed
  }
  return Date.now()
}
