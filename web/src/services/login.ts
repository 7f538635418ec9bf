// Signing in and out. The token pair never enters the web application's storage: the native side
// keeps it, and an automatic sign-in renews the pair stored there for the remembered account.

import {
  ErrorType,
  emit,
  invoke,
  invokeSilently,
  invokeWithErrorHandler,
  listen,
  waitForAppStateReady,
  windowApi,
  type UnlistenFn,
} from '@/bridge'
import { i18n } from '@/i18n'
import { useGlobalStore } from '@/stores/global'
import { useLoginHistoryStore } from '@/stores/loginHistory'
import { useSettingStore } from '@/stores/setting'
import { useUserStatusStore, type OnlineState } from '@/stores/userState'
import { useUserStore, type UserInfo } from '@/stores/user'
import { useWsLoginStore } from '@/stores/wsLogin'
import { createWebviewWindow, openWindow, resizeWindow, sendWindowPayload } from '@/windows/useAppWindows'
import { api } from './api'
import { bus } from './bus'
import { refreshClientId } from './clientId'
import { imRequest, imRequestSilently } from './imRequest'
import { ImUrlEnum } from './imUrl'
import { messageBar } from './messageBar'

/** What login_command answers. */
export interface LoginResult {
  token: string
  refreshToken: string
  client: string
  uid: string
  expire: string
}

/** The sign-in form as the login window shows it. */
export interface LoginForm {
  account: string
  password: string
  avatar: string
  name: string
  uid: string
  /** The form is busy: button disabled, saying that the sign-in runs. */
  loading: boolean
  /** Automatic sign-in shown instead of the form. */
  autoMode: boolean
}

const DEVICE_TYPE = 'PC'
const SYSTEM_TYPE = '2'
const GRANT_TYPE = 'PASSWORD'

/** The text of a failed command as it should reach the user. */
export function failureText(error: unknown): string {
  if (typeof error === 'string' && error) return error
  if (error instanceof Error && error.message) return error.message
  return String(error ?? '')
}

/**
 * The text of a failed sign-in as the user reads it: the server's own refusal as it came, a
 * failure of the connection or of this computer as a short text in the interface's language. The
 * full error goes to the log.
 */
export function signInFailureText(error: unknown): string {
  const raw = failureText(error)
  const network = raw.startsWith('network_error: ')
  const text = network ? raw.slice('network_error: '.length) : raw
  const t = i18n.global.t
  let key: string | null = null
  if (/^error sending request for url/.test(text)) key = /timed out|timeout/i.test(text) ? 'login.failure.timeout' : 'login.failure.unreachable'
  else if (/^error decoding response body|^HTTP status (server|client) error/.test(text)) key = 'login.failure.badReply'
  else if (network) key = 'login.failure.unreachable'
  else if (/^Database connection failed|^Failed to (load|get app_data_dir)|database|disk/i.test(text)) key = 'login.failure.local'
  if (key) {
    console.error('[login] 登录失败:', raw)
    return t(key)
  }
  // The server's own refusal ("账号或密码错误"), kept short.
  return text.length > 120 ? `${text.slice(0, 120)}…` : text || t('login.failure.unknown')
}

/** The account the last sign-in remembered (a user record with an account), if any. */
export function rememberedUser(): UserInfo | null {
  const info = useUserStore().userInfo
  return info && typeof info.account === 'string' && info.account && info.uid ? (info as UserInfo) : null
}

// The remembered account, updated at once after a sign-in so that a restart can sign in
// automatically; the home window later completes the record with the server's detail.
function remember(uid: string, account: string, client: string) {
  const store = useUserStore()
  const previous = store.userInfo.uid === uid ? store.userInfo : {}
  store.update({ ...previous, uid, account: account || (previous.account as string) || '', client })
}

/**
 * The end of every sign-in: close "register" if it is open, open "home" (which closes "login"
 * once it exists) and mark the tray menu as shown.
 */
export async function openHome(): Promise<void> {
  try {
    if (await windowApi.exists('register')) await windowApi.close('register')
  } catch (error) {
    console.error('关闭注册窗口失败', error)
  }
  await createWebviewWindow('Veko', 'home', 960, 720, 'login', true, 330, 480)
  useGlobalStore().setTrayMenuShow(true)
}

function restoreForm(form: LoginForm) {
  form.loading = false
}

/**
 * Password sign-in (the button or Enter) and automatic sign-in (the countdown). Answers whether
 * the sign-in succeeded; a failure has been shown and the form is usable again.
 */
export async function normalLogin(form: LoginForm, deviceType = DEVICE_TYPE, asyncData = true, autoLogin = false): Promise<boolean> {
  const setting = useSettingStore()
  form.loading = true
  const remembered = rememberedUser()
  if (autoLogin && !remembered) {
    restoreForm(form)
    form.autoMode = false
    setting.setAutoLogin(false)
    console.warn('自动登录信息已失效，请手动登录')
    return false
  }
  const account = autoLogin ? remembered!.account! : form.account.trim()
  // Nothing stores a password: an automatic sign-in renews the stored token pair instead.
  const password = autoLogin ? '' : form.password
  if (!account) {
    restoreForm(form)
    console.warn('账号信息缺失，请重新输入')
    messageBar().warning(i18n.global.t('login.accountMissing'))
    return false
  }
  if (!autoLogin && !password) {
    restoreForm(form)
    messageBar().warning(i18n.global.t('login.passwordMissing'))
    return false
  }

  try {
    const clientId = await refreshClientId()
    await waitForAppStateReady()
    const result = await invoke<LoginResult>('login_command', {
      data: {
        account,
        password,
        deviceType,
        systemType: SYSTEM_TYPE,
        clientId,
        grantType: GRANT_TYPE,
        isAutoLogin: autoLogin,
        asyncData,
        uid: autoLogin ? remembered!.uid : null,
      },
    })
    remember(result.uid, account, result.client)
    bus.emit('msg_init')
    await openHome()
    return true
  } catch (error) {
    messageBar().error(signInFailureText(error))
    restoreForm(form)
    if (autoLogin && remembered) {
      form.autoMode = false
      setting.setAutoLogin(false)
      form.account = remembered.account || String(remembered.email ?? '')
      form.avatar = String(remembered.avatar ?? '')
      form.name = String(remembered.name ?? '')
      form.uid = remembered.uid
    }
    return false
  }
}

/** The user states and detail after a sign-in; the record becomes the detail plus the client. */
export async function loadSignedInUser(client: string): Promise<UserInfo> {
  const states = await imRequestSilently<OnlineState[]>({ url: ImUrlEnum.GET_ALL_USER_STATE })
  if (Array.isArray(states)) useUserStatusStore().setStateList(states)
  const detail = await imRequest<UserInfo>({ url: ImUrlEnum.GET_USER_INFO_DETAIL })
  const user = { ...detail, uid: String(detail.uid ?? (detail as { id?: unknown }).id ?? ''), client }
  useUserStore().update(user)
  useLoginHistoryStore().addLoginHistory(user)
  return user
}

export interface QrConfirmation {
  uid: string
  token: string
  refreshToken?: string
}

/**
 * Signs in with the token pair a confirmed QR code handed over. Throws when the pair cannot be
 * handed to the native side or the sign-in with it fails.
 */
export async function qrCodeSignIn(confirmation: QrConfirmation): Promise<void> {
  const { uid, token } = confirmation
  try {
    await invoke('update_token', { req: { uid, token, refreshToken: confirmation.refreshToken ?? '' } })
  } catch (error) {
    console.error('获取用户详情失败:', error)
    throw error
  }
  const clientId = await refreshClientId()
  await waitForAppStateReady()
  const setting = useSettingStore()
  const remembered = rememberedUser()
  const useRemembered = setting.login.autoLogin && remembered?.uid === uid
  let result: LoginResult
  try {
    result = await invoke<LoginResult>('login_command', {
      data: {
        account: useRemembered ? remembered!.account : '',
        password: '',
        deviceType: DEVICE_TYPE,
        systemType: SYSTEM_TYPE,
        clientId,
        grantType: GRANT_TYPE,
        isAutoLogin: true,
        asyncData: false,
        uid,
      },
    })
  } catch (error) {
    console.error('获取用户详情失败:', error)
    throw error
  }
  // The main window opens the real-time connection again at its start; a failure here must not
  // strand a sign-in that has already succeeded.
  try {
    await invoke('ws_init_connection', { params: { clientId } })
  } catch (error) {
    console.warn('[qrLogin] ws_init_connection 失败:', error)
  }
  const user = await loadSignedInUser(result.client)
  await invokeWithErrorHandler('save_user_info', { userInfo: user }, {
    customErrorMessage: '保存用户信息失败',
    errorType: ErrorType.Client,
  })
  useGlobalStore().setTrayMenuShow(true)
  await resizeWindow('tray', 130, 356)
  await openHome()
}

/**
 * Resets the sign-in state: the remembered user (unless kept), the stale token entries of older
 * versions, automatic sign-in, the QR state and the current conversation.
 */
export function resetLoginState(keepUser = false): void {
  if (!keepUser) useUserStore().reset()
  for (const key of keepUser ? ['TOKEN', 'REFRESH_TOKEN'] : ['user', 'TOKEN', 'REFRESH_TOKEN']) {
    try {
      localStorage.removeItem(key)
    } catch {
      // Storage may be unavailable; the stores above are what count.
    }
  }
  useSettingStore().setAutoLogin(false)
  useWsLoginStore().resetLoginState()
  useGlobalStore().updateCurrentSessionRoomId('')
}

/** Sign-out: the connection and tokens go, "login" opens and the other windows close. */
export async function logout(): Promise<void> {
  const global = useGlobalStore()
  global.updateCurrentSessionRoomId('')
  global.setTrayMenuShow(false)
  await invokeSilently('ws_disconnect')
  await invokeSilently('remove_tokens')
  await invokeSilently('update_user_last_opt_time')
  try {
    await openWindow('login')
    // "logout" closes the window that runs this (the main window): the tray goes back first.
    await resizeWindow('tray', 130, 44)
    await emit('logout')
  } catch (error) {
    console.error('创建登录窗口失败', error)
  }
}

/** "退出登录" in the main window's menu: tells the server first, then signs out. */
export async function signOutFromMenu(): Promise<void> {
  try {
    await api.logout(useSettingStore().login.autoLogin, { showError: false })
  } catch (error) {
    console.error('退出登录失败:', error)
    messageBar().error(i18n.global.t('login.logoutFailed'))
    return
  }
  resetLoginState()
  await logout()
}

export interface TokenExpiredPayload {
  uid?: string | number
  client?: string
  ip?: string
}

/**
 * The account signed in on another device: when the notice is about this user and client, the
 * sign-in window gets the other side's address to show, and the user is signed out.
 */
export async function handleTokenExpired(payload: TokenExpiredPayload | null | undefined): Promise<boolean> {
  const user = useUserStore().userInfo
  if (!payload || String(payload.uid ?? '') !== String(user.uid ?? '') || payload.client !== user.client) return false
  await windowApi.setFocus('home').catch(() => {})
  await sendWindowPayload('login', {
    remoteLogin: { ip: payload.ip || i18n.global.t('remoteLogin.unknownIp'), timestamp: Date.now() },
  }).catch((error) => console.warn('[login] 传递异地登录信息失败:', error))
  await api.logout(useSettingStore().login.autoLogin, { showError: false }).catch((error) =>
    console.warn('[login] 通知服务器退出失败:', error),
  )
  resetLoginState()
  await logout()
  return true
}

// One "relogin" listener per window however many parts of it ask for one: two would sign out twice.
let relogin: { listening: Promise<UnlistenFn>; holders: number } | null = null

/** The main window's "relogin" listener: the native side asks for a new sign-in. */
export async function installReloginListener(): Promise<UnlistenFn> {
  if (!relogin) {
    const listening = listen('relogin', () => {
      console.info('收到重新登录事件')
      resetLoginState()
      void logout()
    })
    relogin = { listening, holders: 0 }
    listening.catch(() => {
      if (relogin?.listening === listening) relogin = null
    })
  }
  const held = relogin
  const unlisten = await held.listening
  held.holders++
  let released = false
  return async () => {
    if (released) return
    released = true
    if (--held.holders > 0) return
    if (relogin === held) relogin = null
    await unlisten()
  }
}
