// The server addresses the user set in the network settings, kept in local storage as
// "proxySettings" and applied to the native settings by every window at start.

import { invoke } from '@/bridge'

export interface ProxySettings {
  apiType: '' | 'http' | 'https'
  apiIp: string
  apiPort: string
  apiSuffix: string
  wsType: '' | 'ws' | 'wss'
  wsIp: string
  wsPort: string
  wsSuffix: string
}

export const PROXY_SETTINGS_KEY = 'proxySettings'

export function emptyProxySettings(): ProxySettings {
  return { apiType: '', apiIp: '', apiPort: '', apiSuffix: '', wsType: '', wsIp: '', wsPort: '', wsSuffix: '' }
}

export function readProxySettings(storage: Pick<Storage, 'getItem'> = localStorage): ProxySettings | null {
  try {
    const text = storage.getItem(PROXY_SETTINGS_KEY)
    if (!text) return null
    const parsed: unknown = JSON.parse(text)
    if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return null
    const out = emptyProxySettings()
    for (const key of Object.keys(out) as (keyof ProxySettings)[]) {
      const value = (parsed as Record<string, unknown>)[key]
      if (value !== undefined && value !== null) (out[key] as string) = String(value)
    }
    return out
  } catch {
    return null
  }
}

/** type "://" host ":" port suffix, as the native settings take them. */
export function proxyUrls(settings: ProxySettings): { baseUrl: string; wsUrl: string } {
  return {
    baseUrl: `${settings.apiType}://${settings.apiIp}:${settings.apiPort}${settings.apiSuffix}`,
    wsUrl: `${settings.wsType}://${settings.wsIp}:${settings.wsPort}${settings.wsSuffix}`,
  }
}

/** A suffix with its leading "/" (an empty one stays empty). */
export function normalizeSuffix(suffix: string): string {
  const trimmed = suffix.trim()
  return trimmed && !trimmed.startsWith('/') ? `/${trimmed}` : trimmed
}

/** A chosen type needs its host and port. */
export function proxySettingsComplete(settings: ProxySettings): boolean {
  const apiOk = !settings.apiType || (settings.apiIp.trim() !== '' && String(settings.apiPort).trim() !== '')
  const wsOk = !settings.wsType || (settings.wsIp.trim() !== '' && String(settings.wsPort).trim() !== '')
  return apiOk && wsOk
}

interface NativeSettings {
  backend?: { base_url?: string; ws_url?: string; baseUrl?: string; wsUrl?: string }
}

/**
 * Applies the addresses to the native settings. An address without a type keeps the program's
 * own (a URL without a scheme or host would only break every request); nothing is sent when
 * neither has one.
 */
export async function applyProxySettings(settings: ProxySettings): Promise<void> {
  if (!settings.apiType && !settings.wsType) return
  let { baseUrl, wsUrl } = proxyUrls(settings)
  if (!settings.apiType || !settings.wsType) {
    const current = await invoke<NativeSettings>('get_settings')
    if (!settings.apiType) baseUrl = current.backend?.base_url ?? current.backend?.baseUrl ?? ''
    if (!settings.wsType) wsUrl = current.backend?.ws_url ?? current.backend?.wsUrl ?? ''
  }
  await invoke('update_settings', { settings: { baseUrl, wsUrl } })
}
