// Sign-in with a provider account in the system browser: the server hands out the provider's
// authorisation address, the browser comes back to the local listener, which raises "oauth-token".

import { ref } from 'vue'
import { invoke, invokeWithErrorHandler, listen, waitForAppStateReady, type UnlistenFn } from '@/bridge'
import { i18n } from '@/i18n'
import type { UserInfo } from '@/stores/user'
import { bus } from './bus'
import { refreshClientId } from './clientId'
import { imRequest } from './imRequest'
import { ImUrlEnum } from './imUrl'
import { openHome, type LoginForm } from './login'
import { messageBar } from './messageBar'

export type Provider = 'gitee' | 'github' | 'gitcode'

const FAILURE_KEYS: Record<Provider, string> = {
  gitee: 'login.provider.failedGitee',
  github: 'login.provider.failedGithub',
  gitcode: 'login.provider.failedGitcode',
}

interface NativeSettings {
  backend?: { base_url?: string; baseUrl?: string }
}

/** The token pair of a callback ("token=…&refreshToken=…"). */
export function parseOAuthPayload(payload: string): { token: string; refreshToken: string } {
  const query = new URLSearchParams(payload.startsWith('?') ? payload.slice(1) : payload)
  const token = query.get('token') ?? ''
  const refreshToken = query.get('refreshToken') ?? ''
  if (!token || !refreshToken) throw new Error('授权回调缺少 token 或 refreshToken')
  return { token, refreshToken }
}

/**
 * Whether the server's authorisation address may be opened: an https page, or a page of the
 * configured server itself. Anything else (a local file, a mail link, another program's scheme)
 * would hand the desktop whatever the server chose.
 */
export function trustedAuthorizeAddress(address: string, serverBase: string): string | null {
  const text = /^[a-z][a-z0-9+.-]*:/i.test(address) ? address : `https://${address}`
  let url: URL
  let server: URL
  try {
    url = new URL(text)
    server = new URL(serverBase)
  } catch {
    return null
  }
  if (url.protocol === 'https:' || url.origin === server.origin) return url.href
  return null
}

async function finishWithCallback(payload: string): Promise<void> {
  const { token, refreshToken } = parseOAuthPayload(payload)
  // The new token itself tells who signed in: a uid in the callback could name anyone.
  await invoke('update_token', { req: { uid: '', token, refreshToken } })
  const detail = await imRequest<UserInfo & { id?: string | number }>({ url: ImUrlEnum.GET_USER_INFO_DETAIL })
  const uid = String(detail.uid ?? detail.id ?? '')
  if (!uid) throw new Error('授权回调缺少用户ID')
  await invoke('switch_user_database', { uid })
  await invokeWithErrorHandler('update_token', { req: { uid, token, refreshToken } }, {
    customErrorMessage: '更新 token 失败',
  })
  await invoke('sync_messages', { param: { asyncData: true, fullSync: false, uid } })
  bus.emit('msg_init')
  await openHome()
}

async function authorizeAddress(provider: Provider, redirect: string, state: string): Promise<string | null> {
  // Unreadable settings leave the same thing to do as an empty address: set one first.
  const settings = await invoke<NativeSettings | null>('get_settings').catch((error) => {
    console.warn('[oauth] 读取设置失败:', error)
    return null
  })
  let base = settings?.backend?.base_url || settings?.backend?.baseUrl || ''
  if (!base) {
    messageBar().error(i18n.global.t('login.noServer'))
    return null
  }
  if (base.endsWith('/')) base = base.slice(0, -1)
  const query = `redirect=${encodeURIComponent(redirect)}&state=${encodeURIComponent(state)}`
  const reply = await fetch(`${base}/oauth/anyTenant/${provider}/authorize-url?${query}`, {
    headers: { Accept: 'application/json' },
  })
  const text = await reply.text()
  let body: { code?: number; msg?: string; data?: unknown }
  try {
    body = JSON.parse(text)
  } catch {
    throw new Error(`解析响应失败: ${text.slice(0, 100)}...`)
  }
  if ((body.code === 200 || body.code === 0) && typeof body.data === 'string' && body.data) {
    const trusted = trustedAuthorizeAddress(body.data, base)
    if (!trusted) throw new Error(`授权地址不可信: ${body.data.slice(0, 100)}`)
    return trusted
  }
  throw new Error(body.msg || '获取授权地址失败')
}

async function openInBrowser(url: string): Promise<void> {
  try {
    await invoke('plugin:shell|open', { path: url })
  } catch (error) {
    console.warn('[oauth] 系统浏览器打开失败，改用新窗口:', error)
    window.open(url, '_blank')
  }
}

// The listener of the running provider sign-in; one at a time.
let activeListener: UnlistenFn | null = null

/** How long the form waits for the browser to come back before it gives up. */
export const PROVIDER_WAIT_MS = 120_000

// The wait of the running provider sign-in: its form and what ends it.
let waiting: { form: LoginForm; timer: ReturnType<typeof setTimeout> } | null = null

/** The provider whose authorisation the form waits for, if any (the form offers to cancel it). */
export const providerWaiting = ref<Provider | null>(null)

function endWait() {
  if (waiting) clearTimeout(waiting.timer)
  waiting = null
  providerWaiting.value = null
}

async function stopActiveListener() {
  const listener = activeListener
  activeListener = null
  await listener?.().catch(() => {})
}

/** Gives up the running provider sign-in: the form is usable again and a late callback is ignored. */
export async function cancelProviderSignIn(): Promise<void> {
  const form = waiting?.form
  endWait()
  await stopActiveListener()
  if (form) form.loading = false
}

/**
 * Starts a provider sign-in. Answers once the browser has been opened; the sign-in ends when the
 * callback arrives (or shows the provider's failure and restores the form).
 */
export async function providerSignIn(provider: Provider, form: LoginForm): Promise<void> {
  const fail = (error: unknown) => {
    console.error(`[oauth] ${provider} 登录失败:`, error)
    messageBar().error(i18n.global.t(FAILURE_KEYS[provider]))
    form.loading = false
  }
  form.loading = true
  try {
    await refreshClientId()
    await waitForAppStateReady()
    const { port, state } = await invoke<{ port: number; state: string }>('start_oauth_server')
    const redirect = `http://127.0.0.1:${port}/`

    await activeListener?.()
    let handled = false
    let unlisten: UnlistenFn | null = null
    const stopListening = () => {
      if (unlisten) void unlisten().catch(() => {})
      if (activeListener === unlisten) activeListener = null
    }
    unlisten = await listen<string>('oauth-token', (event) => {
      if (handled) return
      handled = true
      endWait()
      stopListening()
      finishWithCallback(String(event.payload ?? '')).catch(fail)
    })
    if (handled) stopListening()
    activeListener = unlisten

    const address = await authorizeAddress(provider, redirect, state)
    if (!address) {
      form.loading = false
      stopListening()
      return
    }
    await openInBrowser(address)
    if (handled) return
    // No browser may have opened, or the user left it: the form does not wait for ever.
    endWait()
    providerWaiting.value = provider
    waiting = {
      form,
      timer: setTimeout(() => {
        void cancelProviderSignIn().then(() => messageBar().warning(i18n.global.t('login.provider.timedOut')))
      }, PROVIDER_WAIT_MS),
    }
  } catch (error) {
    await stopActiveListener()
    fail(error)
  }
}
