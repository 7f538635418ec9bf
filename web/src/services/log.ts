// Log lines of the web application that belong in the program's log file as well as the console.
// Each line names its caller: "function@file:line:column".
import { invoke, isDesktopApp } from '@/bridge'

const LEVELS = { debug: 2, info: 3, warn: 4, error: 5 } as const
export type LogLevel = keyof typeof LEVELS

/**
 * The caller's place from a stack text, `skip` frames above the first: WebKit writes a frame as
 * "name@url:line:column", V8 as "at name (url:line:column)". The file is the URL's path.
 */
export function callerLocation(stack: string | undefined, skip = 0): string {
  const frames: string[] = []
  for (const raw of String(stack ?? '').split('\n')) {
    const line = raw.trim()
    if (!line || line === 'Error') continue
    let name = ''
    let where = ''
    const v8 = /^at (?:(.+?) \()?(.+?)\)?$/.exec(line)
    if (line.startsWith('at ') && v8) {
      name = v8[1] ?? ''
      where = v8[2] ?? ''
    } else {
      const at = line.lastIndexOf('@')
      name = at >= 0 ? line.slice(0, at) : ''
      where = at >= 0 ? line.slice(at + 1) : line
    }
    const place = /^(.*):(\d+):(\d+)$/.exec(where)
    if (!place) continue
    let file = place[1]!
    try {
      file = new URL(file).pathname
    } catch {
      // not a URL: keep it as it is
    }
    frames.push(`${name || 'anonymous'}@${file}:${place[2]}:${place[3]}`)
  }
  return frames[skip] ?? 'unknown'
}

let writing = false

function send(level: LogLevel, message: string, location: string): void {
  if (!isDesktopApp() || writing) return
  writing = true
  try {
    invoke('plugin:log|log', { level: LEVELS[level], message, location }).catch(() => {})
  } finally {
    writing = false
  }
}

export function writeLog(level: LogLevel, message: string, location = callerLocation(new Error().stack, 1)): void {
  const line = `[${location}] ${message}`
  if (level === 'error') console.error(line)
  else if (level === 'warn') console.warn(line)
  else console.info(line)
  send(level, message, location)
}

function text(args: unknown[]): string {
  return args
    .map((a) => {
      if (typeof a === 'string') return a
      if (a instanceof Error) return `${a.name}: ${a.message}`
      try {
        return JSON.stringify(a)
      } catch {
        return String(a)
      }
    })
    .join(' ')
}

let installed = false

/** Sends the page's console.info, warn and error lines to the program's log with their caller. */
export function installConsoleLog(target: Console = console): void {
  if (installed || !isDesktopApp()) return
  installed = true
  for (const [method, level] of [['info', 'info'], ['warn', 'warn'], ['error', 'error']] as const) {
    const original = target[method].bind(target)
    target[method] = (...args: unknown[]) => {
      original(...args)
      send(level, text(args), callerLocation(new Error().stack, 1))
    }
  }
}
