// The lock screen's rules: the password's one-way form, which views and windows the lock covers,
// and the clock it shows.

export const LOCK_ITERATIONS = 200_000
const SALT_BYTES = 16
const PREFIX = 'pbkdf2-sha256'

/** Routes that stay usable while the application is locked. */
export const LOCK_EXEMPT_ROUTES = ['/login', '/tray', '/qrCode', '/about', '/onlineStatus', '/capture'] as const
/** Windows the lock leaves where they are; every other one is hidden until it is lifted. */
export const LOCK_KEPT_WINDOWS = ['home', 'tray', 'capture', 'checkupdate', 'notify', 'lockScreen'] as const

export const UNLOCK_DELAY_MS = 1000
export const WRONG_PASSWORD_DELAY_MS = 300
export const DIALOG_CLOSE_DELAY_MS = 1000

function toBase64(bytes: Uint8Array): string {
  let text = ''
  for (const b of bytes) text += String.fromCharCode(b)
  return btoa(text)
}

function fromBase64(text: string): Uint8Array | null {
  try {
    return Uint8Array.from(atob(text), (c) => c.charCodeAt(0))
  } catch {
    return null
  }
}

async function derive(password: string, salt: Uint8Array, iterations: number): Promise<Uint8Array> {
  const key = await crypto.subtle.importKey('raw', new TextEncoder().encode(password), 'PBKDF2', false, ['deriveBits'])
  const bits = await crypto.subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt: salt as BufferSource, iterations }, key, 256)
  return new Uint8Array(bits)
}

/** "pbkdf2-sha256$<iterations>$<salt>$<hash>", salt and hash in Base64; a new random salt each time. */
export async function hashLockPassword(password: string, iterations = LOCK_ITERATIONS): Promise<string> {
  const salt = crypto.getRandomValues(new Uint8Array(SALT_BYTES))
  const hash = await derive(password, salt, iterations)
  return `${PREFIX}$${iterations}$${toBase64(salt)}$${toBase64(hash)}`
}

function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  // Every byte is looked at whatever differs, so the time says nothing about the password.
  let diff = a.length ^ b.length
  for (let i = 0; i < Math.max(a.length, b.length); i++) diff |= (a[i] ?? 0) ^ (b[i] ?? 0)
  return diff === 0
}

/** Whether `password` gives the stored form. A damaged or foreign stored form matches nothing. */
export async function verifyLockPassword(password: string, stored: string | null | undefined): Promise<boolean> {
  const parts = String(stored ?? '').split('$')
  if (parts.length !== 4 || parts[0] !== PREFIX) return false
  const iterations = Number(parts[1])
  const salt = fromBase64(parts[2]!)
  const expected = fromBase64(parts[3]!)
  if (!Number.isInteger(iterations) || iterations < 1 || !salt || !expected || expected.length !== 32) return false
  return sameBytes(await derive(password, salt, iterations), expected)
}

/** Whether a window on `path` shows the lock screen. */
export function coveredByLock(enabled: boolean | undefined, path: string): boolean {
  if (!enabled) return false
  return !LOCK_EXEMPT_ROUTES.some((route) => path === route || path.startsWith(`${route}/`))
}

/** The windows that locking hides (the ones it keeps and those already hidden stay out). */
export function windowsToHide(labels: readonly string[], visible: (label: string) => boolean): string[] {
  return labels.filter((label) => !(LOCK_KEPT_WINDOWS as readonly string[]).includes(label) && visible(label))
}

export interface ClockFace {
  time: string
  date: string
  weekday: number
}

/** "HH:mm", "MM/DD" and the weekday (0 Sunday) of a moment. */
export function clockFace(now: Date): ClockFace {
  const two = (n: number) => String(n).padStart(2, '0')
  return {
    time: `${two(now.getHours())}:${two(now.getMinutes())}`,
    date: `${two(now.getMonth() + 1)}/${two(now.getDate())}`,
    weekday: now.getDay(),
  }
}
