// Names and texts that come from other users, made safe to show and to use as local file names.

// Bidirectional formatting characters can make "gpj.exe" read as "exe.jpg"; they are dropped so
// a name reads in the order its characters really have.
const BIDI = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g
// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f-\u009f\u2028\u2029]/g

/** A text as it may be shown: without bidirectional controls, other control characters as "�". */
export function displayText(text: unknown): string {
  if (typeof text !== 'string') return ''
  return text.replace(BIDI, '').replace(CONTROL, '\ufffd')
}

/** The longest local name kept, in UTF-16 units (file systems allow 255 bytes). */
const MAX_NAME = 120

/**
 * A name reduced to one safe path component: the last segment after "/" or "\", without control
 * or bidirectional characters and without leading dots; `fallback` when nothing usable is left.
 */
export function safeBaseName(name: unknown, fallback = 'file'): string {
  const raw = typeof name === 'string' ? name : ''
  const last = raw.split(/[/\\]/).pop() ?? ''
  let clean = last.replace(BIDI, '').replace(CONTROL, '').replace(/^[.\s]+/, '').trim()
  if (clean.length > MAX_NAME) {
    const dot = clean.lastIndexOf('.')
    const ext = dot > 0 && clean.length - dot <= 16 ? clean.slice(dot) : ''
    clean = clean.slice(0, MAX_NAME - ext.length) + ext
  }
  return clean || fallback
}

/**
 * `base` joined with names from outside, each reduced to a safe component; throws when the result
 * would still leave `base`.
 */
export function joinUnder(base: string, ...names: unknown[]): string {
  const root = base.replace(/\/+$/, '')
  const parts = names.map((n) => safeBaseName(n === undefined || n === null ? '' : String(n), '_'))
  const joined = [root, ...parts].join('/')
  if (!isUnder(joined, root)) throw new Error(`路径不在允许的目录内: ${joined}`)
  return joined
}

/** Whether `path`, once "." and ".." are resolved, lies inside `base`. */
export function isUnder(path: string, base: string): boolean {
  const norm = (p: string) => {
    const out: string[] = []
    for (const seg of p.split('/')) {
      if (seg === '' || seg === '.') continue
      if (seg === '..') {
        if (!out.length) return null
        out.pop()
      } else out.push(seg)
    }
    return '/' + out.join('/')
  }
  const p = norm(path)
  const b = norm(base)
  if (p === null || b === null || b === '/') return false
  return p.startsWith(b + '/')
}

// Types that run something when opened, rather than show a document.
const LAUNCHERS = new Set([
  'desktop', 'jnlp', 'appimage', 'sh', 'bash', 'zsh', 'csh', 'ksh', 'fish', 'run', 'bin', 'out', 'elf',
  'py', 'pyw', 'pl', 'rb', 'php', 'js', 'mjs', 'jar', 'exe', 'msi', 'bat', 'cmd', 'com', 'scr', 'vbs',
  'ps1', 'deb', 'rpm', 'snap', 'flatpakref', 'flatpak', 'command', 'app', 'lnk', 'apk', 'x86_64',
])

/** Whether a file of this name is a program or launcher, to be revealed instead of opened. */
export function isLauncherName(name: string): boolean {
  const base = name.split(/[/\\]/).pop() ?? ''
  const dot = base.lastIndexOf('.')
  if (dot < 0) return true // A file without an extension may be an executable.
  return LAUNCHERS.has(base.slice(dot + 1).toLowerCase())
}

/**
 * A received message body without the fields in which the sender's client noted files of its own
 * computer: a sender never picks a local file for this one to show.
 */
export function withoutLocalPaths<T>(body: T): T {
  if (!body || typeof body !== 'object' || Array.isArray(body)) return body
  const { thumbnailPath: _t, thumbnail_path: _s, localPath: _l, path: _p, ...rest } = body as Record<string, unknown>
  return rest as T
}
