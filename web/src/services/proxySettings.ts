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

/** A port as a network address can have one: digits only, from 1 to 65535. */
export function validPort(port: string): boolean {
  const text = String(port).trim()
  return /^\d{1,5}$/.test(text) && Number(text) >= 1 && Number(text) <= 65535
}

/** A host name or address: no scheme, path, port or spaces in it. */
export function validHost(host: string): boolean {
  const text = host.trim()
  return text !== '' && !/[\s/?#@]/.test(text) && (text.startsWith('[') || !text.includes(':'))
}

/**
 * What keeps the settings from being saved, as a key of the network texts: a typed address
 * without its host or port, or with one that no address can have; null when they can be saved.
 */
export function proxySettingsProblem(settings: ProxySettings): 'incomplete' | 'badHost' | 'badPort' | null {
  if (!proxySettingsComplete(settings)) return 'incomplete'
  const typed: [string, string][] = []
  if (settings.apiType) typed.push([settings.apiIp, settings.apiPort])
  if (settings.wsType) typed.push([settings.wsIp, settings.wsPort])
  if (typed.some(([host]) => !validHost(host))) return 'badHost'
  if (typed.some(([, port]) => !validPort(port))) return 'badPort'
  return null
}

interface NativeSettings {
  backend?: { base_url?: string; ws_url?: string; baseUrl?: string; wsUrl?: string }
}

type Addresses = { baseUrl: string; wsUrl: string }

// The program's own addresses, as it ran before any of the user's were applied: what "默认" goes
// back to. The program keeps no copy once an address replaced its own, and reads its files only
// at start.
export const PROGRAM_ADDRESSES_KEY = 'programAddresses'

function nativeAddresses(current: NativeSettings | null | undefined): Addresses {
  return {
    baseUrl: current?.backend?.base_url ?? current?.backend?.baseUrl ?? '',
    wsUrl: current?.backend?.ws_url ?? current?.backend?.wsUrl ?? '',
  }
}

export function readProgramAddresses(storage: Pick<Storage, 'getItem'> = localStorage): Addresses {
  try {
    const parsed: unknown = JSON.parse(storage.getItem(PROGRAM_ADDRESSES_KEY) ?? 'null')
    if (parsed && typeof parsed === 'object') {
      const { baseUrl, wsUrl } = parsed as Record<string, unknown>
      return { baseUrl: typeof baseUrl === 'string' ? baseUrl : '', wsUrl: typeof wsUrl === 'string' ? wsUrl : '' }
    }
  } catch {
    // unreadable: nothing known
  }
  return { baseUrl: '', wsUrl: '' }
}

/**
 * Notes the addresses the program runs with that are not the user's: `applied` is what was last
 * applied from the network settings (null: nothing), so an address that differs from it, or that
 * it left to the program, is the program's own.
 */
export async function rememberProgramAddresses(
  applied: ProxySettings | null,
  storage: Pick<Storage, 'getItem' | 'setItem'> = localStorage,
): Promise<void> {
  let now: Addresses
  try {
    now = nativeAddresses(await invoke<NativeSettings>('get_settings'))
  } catch (error) {
    console.warn('[network] 读取程序的服务器地址失败:', error)
    return
  }
  const users = applied ? proxyUrls(applied) : null
  const own = readProgramAddresses(storage)
  if (now.baseUrl && (!applied?.apiType || now.baseUrl !== users!.baseUrl)) own.baseUrl = now.baseUrl
  if (now.wsUrl && (!applied?.wsType || now.wsUrl !== users!.wsUrl)) own.wsUrl = now.wsUrl
  storage.setItem(PROGRAM_ADDRESSES_KEY, JSON.stringify(own))
}

/**
 * Applies the addresses to the native settings. An address without a type is the program's own
 * (a URL without a scheme or host would only break every request); with neither typed, the
 * program's own addresses are put back when they are known, else nothing is sent.
 */
export async function applyProxySettings(
  settings: ProxySettings,
  storage: Pick<Storage, 'getItem'> = localStorage,
): Promise<void> {
  const own = readProgramAddresses(storage)
  if (!settings.apiType && !settings.wsType) {
    if (!own.baseUrl || !own.wsUrl) return
    await invoke('update_settings', { settings: { ...own } })
    return
  }
  let { baseUrl, wsUrl } = proxyUrls(settings)
  if (!settings.apiType) baseUrl = own.baseUrl
  if (!settings.wsType) wsUrl = own.wsUrl
  if (!baseUrl || !wsUrl) {
    // The program's own address was never noted: it is what the program runs with now.
    const current = nativeAddresses(await invoke<NativeSettings>('get_settings'))
    baseUrl ||= current.baseUrl
    wsUrl ||= current.wsUrl
  }
  await invoke('update_settings', { settings: { baseUrl, wsUrl } })
}
