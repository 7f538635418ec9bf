// Log lines of the web application that belong in the program's log file as well as the console.
import { invoke, isDesktopApp } from '@/bridge'

const LEVELS = { debug: 2, info: 3, warn: 4, error: 5 } as const
export type LogLevel = keyof typeof LEVELS

export function writeLog(level: LogLevel, message: string, location = 'home'): void {
  const line = `[${location}] ${message}`
  if (level === 'error') console.error(line)
  else if (level === 'warn') console.warn(line)
  else console.info(line)
  if (!isDesktopApp()) return
  invoke('plugin:log|log', { level: LEVELS[level], message, location }).catch(() => {})
}
