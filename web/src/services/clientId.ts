// The device fingerprint that a sign-in sends as its client id, kept in local storage for 24 hours.

import { sha256Hex } from './sha256'

export const CLIENT_ID_KEY = 'clientId'
export const FINGERPRINT_KEY = 'deviceFingerprint'
export const FINGERPRINT_TTL_MS = 86_400_000

interface CachedFingerprint {
  fingerprint: string
  timestamp: number
}

let pending: Promise<string> | null = null

function cached(now: number): string | null {
  try {
    const text = localStorage.getItem(FINGERPRINT_KEY)
    if (!text) return null
    const value = JSON.parse(text) as Partial<CachedFingerprint>
    if (typeof value.fingerprint !== 'string' || !value.fingerprint || typeof value.timestamp !== 'number') return null
    return now - value.timestamp < FINGERPRINT_TTL_MS ? value.fingerprint : null
  } catch {
    return null
  }
}

async function browserFingerprint(): Promise<string> {
  const { load } = await import('@fingerprintjs/fingerprintjs')
  const agent = await load()
  return (await agent.get()).visitorId
}

function available(test: () => unknown): boolean {
  try {
    return Boolean(test())
  } catch {
    return false
  }
}

async function describeDevice(): Promise<string> {
  const nav = navigator as Navigator & { deviceMemory?: number }
  const description = {
    browserFingerprint: await browserFingerprint().catch(() => ''),
    deviceInfo: {
      platform: nav.platform,
      screenSize: `${screen.width}x${screen.height}`,
      pixelRatio: window.devicePixelRatio,
      colorDepth: screen.colorDepth,
      hardwareConcurrency: nav.hardwareConcurrency,
      deviceMemory: nav.deviceMemory,
      language: nav.language,
      timezone: Intl.DateTimeFormat().resolvedOptions().timeZone,
    },
    browserFeatures: {
      webgl: available(() => document.createElement('canvas').getContext('webgl')),
      canvas: available(() => document.createElement('canvas').getContext('2d')),
      audio: available(() => window.AudioContext ?? (window as unknown as { webkitAudioContext?: unknown }).webkitAudioContext),
    },
    timestamp: Date.now(),
  }
  return JSON.stringify(description)
}

function hashInWorker(text: string): Promise<string> {
  if (typeof Worker === 'undefined') return sha256Hex(text)
  return new Promise((resolve, reject) => {
    const worker = new Worker(new URL('./fingerprint.worker.ts', import.meta.url), { type: 'module' })
    worker.onmessage = (event: MessageEvent<{ hash?: string; error?: string }>) => {
      worker.terminate()
      if (event.data.hash) resolve(event.data.hash)
      else reject(new Error(event.data.error ?? 'hash failed'))
    }
    worker.onerror = (event) => {
      worker.terminate()
      reject(new Error(event.message))
    }
    worker.postMessage(text)
  })
}

async function compute(): Promise<string> {
  const now = Date.now()
  const reuse = cached(now)
  if (reuse) return reuse
  const fingerprint = await hashInWorker(await describeDevice())
  localStorage.setItem(FINGERPRINT_KEY, JSON.stringify({ fingerprint, timestamp: now } satisfies CachedFingerprint))
  return fingerprint
}

/** The device fingerprint; concurrent callers share one computation, and any failure gives "". */
export function deviceFingerprint(): Promise<string> {
  pending ??= compute()
    .catch((error) => {
      console.warn('[clientId] 计算设备指纹失败:', error)
      return ''
    })
    .finally(() => {
      pending = null
    })
  return pending
}

/** Computes the fingerprint and keeps it as "clientId" for the real-time connection. */
export async function refreshClientId(): Promise<string> {
  const id = await deviceFingerprint()
  try {
    localStorage.setItem(CLIENT_ID_KEY, id)
  } catch (error) {
    console.warn('[clientId] 保存 clientId 失败:', error)
  }
  return id
}

export function storedClientId(): string {
  try {
    return localStorage.getItem(CLIENT_ID_KEY) ?? ''
  } catch {
    return ''
  }
}
