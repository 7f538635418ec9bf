import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { reactive } from 'vue'
import type { FakeBridge } from '@/bridge/testing/fakeBridge'
import { FakeBridge as Bridge } from '@/bridge/testing/fakeBridge'
import { setMessageBar } from '@/services/messageBar'
import { useGlobalStore } from '@/stores/global'
import { useLoginHistoryStore } from '@/stores/loginHistory'
import { useSettingStore } from '@/stores/setting'
import { useUserStore } from '@/stores/user'
import { MemoryStorage, settle, simulatedWorld } from '@/stores/testing/windows'
import { windowBridge } from '@/windows/testing/windowBridge'
import { bus } from './bus'
import { handleTokenExpired, installReloginListener, logout, normalLogin, qrCodeSignIn, signOutFromMenu, type LoginForm } from './login'
import { PROVIDER_WAIT_MS, cancelProviderSignIn, parseOAuthPayload, providerSignIn, providerWaiting, trustedAuthorizeAddress } from './providerLogin'
import { useQrLogin } from './qrLogin'

vi.mock('./clientId', () => ({ refreshClientId: async () => 'device-1', storedClientId: () => 'device-1' }))

const SIGNED_IN = { token: 't1', refreshToken: 'r1', client: 'PC', uid: '10001', expire: '99' }
const ALICE = { uid: '10001', account: 'alice', name: '王小丽', avatar: 'a.png', email: 'alice@veko.example' }

let shown: { kind: string; text: string }[]
let bridge: FakeBridge
let windows: Map<string, { visible: boolean; minimized: boolean }>

function newForm(changes: Partial<LoginForm> = {}): LoginForm {
  return reactive({ account: '', password: '', avatar: '', name: '', uid: '', loading: false, autoMode: false, ...changes })
}

function commands(): string[] {
  return bridge.calls.map((c) => c.cmd).filter((c) => !c.startsWith('plugin:window|') && !c.startsWith('plugin:event|'))
}

beforeEach(() => {
  shown = []
  setMessageBar({
    error: (text) => shown.push({ kind: 'error', text }),
    warning: (text) => shown.push({ kind: 'warning', text }),
    success: () => {},
    info: () => {},
  })
  vi.stubGlobal('localStorage', new MemoryStorage())
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'info').mockImplementation(() => {})
  simulatedWorld().openWindow()
  ;({ bridge, windows } = windowBridge({ login: { visible: true }, tray: {} }))
  bridge.on('is_app_state_ready', () => true).on('login_command', () => SIGNED_IN)
})

afterEach(() => {
  Bridge.uninstall()
  setMessageBar(null)
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
  vi.useRealTimers()
  bus.all.clear()
})

describe('password sign-in', () => {
  it('signs in with the form, opens home in place of login and remembers the account', async () => {
    const initialised = vi.fn()
    bus.on('msg_init', initialised)
    windows.set('register', { visible: true, minimized: false })
    const form = newForm({ account: ' alice ', password: 'Alice@123' })

    expect(await normalLogin(form)).toBe(true)
    expect(bridge.callsOf('login_command')[0]!.args).toEqual({
      data: {
        account: 'alice',
        password: 'Alice@123',
        deviceType: 'PC',
        systemType: '2',
        clientId: 'device-1',
        grantType: 'PASSWORD',
        isAutoLogin: false,
        asyncData: true,
        uid: null,
      },
    })
    expect(initialised).toHaveBeenCalledOnce()
    expect([...windows.keys()].sort()).toEqual(['home', 'tray'])
    expect(bridge.callsOf('plugin:window|create')[0]!.args.options).toMatchObject({
      label: 'home',
      title: 'Veko',
      width: 960,
      height: 720,
      minWidth: 330,
      minHeight: 480,
      resizable: true,
      visible: false,
    })
    expect(useGlobalStore().isTrayMenuShow).toBe(true)
    expect(useUserStore().userInfo).toEqual({ uid: '10001', account: 'alice', client: 'PC' })
    expect(JSON.stringify(localStorage)).not.toContain('Alice@123')
  })

  it('shows the native failure text and leaves the form usable', async () => {
    bridge.on('login_command', () => {
      throw '账号或密码错误'
    })
    const form = newForm({ account: 'alice', password: 'nope' })
    expect(await normalLogin(form)).toBe(false)
    expect(shown).toEqual([{ kind: 'error', text: '账号或密码错误' }])
    expect(form.loading).toBe(false)
    expect(windows.has('home')).toBe(false)
  })

  it.each([
    ['an unreachable server', 'error sending request for url (http://10.255.255.1/oauth/anyTenant/login): Failed to connect to 10.255.255.1 port 80 after 5001 ms: Timeout was reached', '连接服务器超时，请稍后重试'],
    ['a refused connection', 'network_error: error sending request for url (http://127.0.0.1:1/oauth/anyTenant/login): Failed to connect to 127.0.0.1 port 1: Connection refused', '无法连接服务器，请检查网络或服务器地址'],
    ['another network failure', 'network_error: connection reset', '无法连接服务器，请检查网络或服务器地址'],
    ['an answer that is no JSON', 'error decoding response body: syntax error at byte 1', '服务器暂时无法登录，请稍后重试'],
    ['a damaged local database', 'Database connection failed: disk I/O error', '本地数据出错，请重试'],
    ['the server\'s own refusal', '账号或密码错误', '账号或密码错误'],
  ])('%s is told in a short text of the interface', async (_, failure, text) => {
    bridge.on('login_command', () => {
      throw failure
    })
    expect(await normalLogin(newForm({ account: 'alice', password: 'x' }))).toBe(false)
    expect(shown).toEqual([{ kind: 'error', text }])
  })

  it.each([
    ['no account', { account: '  ', password: 'x' }, '账号信息缺失，请重新输入'],
    ['no password', { account: 'alice', password: '' }, '请输入密码'],
  ])('%s is refused before any command', async (_, fields, text) => {
    const form = newForm(fields)
    expect(await normalLogin(form)).toBe(false)
    expect(commands()).toEqual([])
    expect(shown).toEqual([{ kind: 'warning', text }])
    expect(form.loading).toBe(false)
  })

  it('waits for the native state when it is not ready yet', async () => {
    vi.resetModules()
    const fresh = await import('./login')
    let ready = false
    bridge.on('is_app_state_ready', () => ready)
    const signingIn = fresh.normalLogin(newForm({ account: 'alice', password: 'Alice@123' }))
    await settle()
    expect(bridge.callsOf('login_command')).toHaveLength(0)
    ready = true
    bridge.deliver('app-state-ready', null, null)
    expect(await signingIn).toBe(true)
    expect(bridge.callsOf('login_command')).toHaveLength(1)
  })
})

describe('automatic sign-in', () => {
  it('signs in the remembered account with the stored token pair, sending no password', async () => {
    useUserStore().update(ALICE)
    const form = newForm({ autoMode: true })
    expect(await normalLogin(form, 'PC', true, true)).toBe(true)
    expect(bridge.callsOf('login_command')[0]!.args.data).toMatchObject({
      account: 'alice',
      password: '',
      isAutoLogin: true,
      uid: '10001',
    })
    // The detail the home window stored stays with the account.
    expect(useUserStore().userInfo).toMatchObject({ name: '王小丽', account: 'alice' })
  })

  it('without a remembered account it stops before any command and switches itself off', async () => {
    const setting = useSettingStore()
    setting.setAutoLogin(true)
    const form = newForm({ autoMode: true })
    expect(await normalLogin(form, 'PC', true, true)).toBe(false)
    expect(commands()).toEqual([])
    expect(setting.login.autoLogin).toBe(false)
    expect(form).toMatchObject({ autoMode: false, loading: false })
  })

  it('a failure switches to the form with the remembered account and turns automatic sign-in off', async () => {
    const setting = useSettingStore()
    setting.setAutoLogin(true)
    useUserStore().update(ALICE)
    bridge.on('login_command', () => {
      throw '自动登录失败，请手动登录'
    })
    const form = newForm({ autoMode: true })
    expect(await normalLogin(form, 'PC', true, true)).toBe(false)
    expect(shown).toEqual([{ kind: 'error', text: '自动登录失败，请手动登录' }])
    expect(setting.login.autoLogin).toBe(false)
    expect(form).toMatchObject({ autoMode: false, loading: false, account: 'alice', name: '王小丽', avatar: 'a.png', uid: '10001' })
  })
})

function qrBridge() {
  bridge
    .on('update_token', () => null)
    .on('ws_init_connection', () => ({ success: true, message: '' }))
    .on('save_user_info', () => null)
    .on('im_request_command', (args) => {
      switch (args.url) {
        case 'getAllUserState':
          return [{ id: '1', title: '在线' }]
        case 'getUserInfoDetail':
          return { ...ALICE, token: 'must-not-be-kept' }
        default:
          throw `unexpected ${String(args.url)}`
      }
    })
}

describe('QR-code sign-in', () => {
  it('hands the pair over, signs in with it and opens home with the detail remembered', async () => {
    qrBridge()
    await qrCodeSignIn({ uid: '10001', token: 'qt', refreshToken: 'qr' })
    expect(commands().filter((c) => c !== 'is_app_state_ready')).toEqual([
      'update_token',
      'login_command',
      'ws_init_connection',
      'im_request_command',
      'im_request_command',
      'save_user_info',
    ])
    expect(bridge.callsOf('update_token')[0]!.args).toEqual({ req: { uid: '10001', token: 'qt', refreshToken: 'qr' } })
    expect(bridge.callsOf('login_command')[0]!.args.data).toMatchObject({
      account: '',
      password: '',
      isAutoLogin: true,
      asyncData: false,
      uid: '10001',
    })
    expect(bridge.callsOf('ws_init_connection')[0]!.args).toEqual({ params: { clientId: 'device-1' } })
    expect(useUserStore().userInfo).toEqual({ ...ALICE, client: 'PC' })
    expect(useLoginHistoryStore().loginHistories).toEqual([{ ...ALICE, client: 'PC' }])
    expect(bridge.callsOf('plugin:window|set_size')[0]!.args).toEqual({ label: 'tray', value: { width: 130, height: 356 } })
    expect(windows.has('home')).toBe(true)
  })

  it('polls every 2000 ms, one poll at a time, and signs in when the code is confirmed', async () => {
    vi.useFakeTimers()
    qrBridge()
    const answers = ['WAITING', 'SCANNED', 'CONFIRMED']
    let inFlight = 0
    let maxInFlight = 0
    bridge.on('im_request_command', async (args) => {
      if (args.url === 'generateQRCode') return { qrId: 'q1' }
      if (args.url === 'checkQRStatus') {
        expect(args.params).toEqual({ qrId: 'q1', clientId: 'device-1', deviceHash: 'device-1', deviceType: 'PC' })
        inFlight++
        maxInFlight = Math.max(maxInFlight, inFlight)
        await new Promise((resolve) => setTimeout(resolve, 3000))
        inFlight--
        const status = answers.shift()
        return status === 'CONFIRMED' ? { status, data: { uid: '10001', token: 'qt', refreshToken: 'qr' } } : { status }
      }
      if (args.url === 'getUserInfoDetail') return ALICE
      return []
    })
    const qr = useQrLogin()
    await qr.start()
    expect(qr.state).toMatchObject({ status: 'waiting', code: '{"type":"login","qrId":"q1"}' })
    await vi.advanceTimersByTimeAsync(5000)
    expect(qr.state.status).toBe('waiting')
    await vi.advanceTimersByTimeAsync(4000)
    expect(qr.state.status).toBe('scanned')
    await vi.advanceTimersByTimeAsync(6000)
    expect(maxInFlight).toBe(1)
    expect(qr.state.status).toBe('confirmed')
    expect(windows.has('home')).toBe(true)
    qr.stop()
  })

  it('expires 300000 ms after the code was made and stops polling', async () => {
    vi.useFakeTimers()
    bridge.on('im_request_command', (args) => (args.url === 'generateQRCode' ? { qrId: 'q2' } : { status: 'WAITING' }))
    const qr = useQrLogin()
    await qr.start()
    await vi.advanceTimersByTimeAsync(298_000)
    expect(qr.state.status).toBe('waiting')
    await vi.advanceTimersByTimeAsync(2_000)
    expect(qr.state.status).toBe('expired')
    const polls = bridge.callsOf('im_request_command').length
    await vi.advanceTimersByTimeAsync(10_000)
    expect(bridge.callsOf('im_request_command')).toHaveLength(polls)
  })

  it('a sign-in that fails after confirmation shows the failure state', async () => {
    vi.useFakeTimers()
    qrBridge()
    bridge.on('login_command', () => {
      throw '自动登录失败，请手动登录'
    })
    bridge.on('im_request_command', (args) =>
      args.url === 'generateQRCode' ? { qrId: 'q3' } : { status: 'CONFIRMED', data: { uid: '10001', token: 'qt' } },
    )
    const qr = useQrLogin()
    await qr.start()
    await vi.advanceTimersByTimeAsync(2_000)
    expect(qr.state).toMatchObject({ status: 'error', error: '自动登录失败，请手动登录' })
    expect(bridge.callsOf('update_token')[0]!.args).toEqual({ req: { uid: '10001', token: 'qt', refreshToken: '' } })
    expect(windows.has('home')).toBe(false)
  })
})

describe('provider sign-in', () => {
  beforeEach(() => {
    bridge
      .on('start_oauth_server', () => ({ port: 36677, state: 's7a7e' }))
      .on('get_settings', () => ({ backend: { base_url: 'http://127.0.0.1:18760/' } }))
      .on('switch_user_database', () => null)
      .on('update_token', () => null)
      .on('sync_messages', () => null)
      .on('plugin:shell|open', () => null)
  })

  it('opens the provider page and finishes as the user the new token belongs to', async () => {
    const fetchMock = vi.fn(async () => new Response(JSON.stringify({ code: 200, data: 'http://127.0.0.1:18760/oauth/demo/authorize?x' })))
    vi.stubGlobal('fetch', fetchMock)
    bridge.on('im_request_command', () => ({ uid: '10003', account: 'carol' }))
    const form = newForm()
    await providerSignIn('github', form)
    expect(fetchMock).toHaveBeenCalledWith(
      'http://127.0.0.1:18760/oauth/anyTenant/github/authorize-url?redirect=http%3A%2F%2F127.0.0.1%3A36677%2F&state=s7a7e',
      { headers: { Accept: 'application/json' } },
    )
    expect(bridge.callsOf('plugin:shell|open')[0]!.args).toEqual({ path: 'http://127.0.0.1:18760/oauth/demo/authorize?x' })
    expect(form.loading).toBe(true)

    // A uid in the callback is not believed: the server answers for the token.
    bridge.deliver('oauth-token', 'token=tk&refreshToken=rk&uid=10001', null)
    bridge.deliver('oauth-token', 'token=second&refreshToken=r&uid=10004', null)
    await settle()
    expect(bridge.callsOf('switch_user_database').map((c) => c.args)).toEqual([{ uid: '10003' }])
    expect(bridge.callsOf('update_token').map((c) => c.args)).toEqual([
      { req: { uid: '', token: 'tk', refreshToken: 'rk' } },
      { req: { uid: '10003', token: 'tk', refreshToken: 'rk' } },
    ])
    expect(bridge.callsOf('sync_messages')[0]!.args).toEqual({ param: { asyncData: true, fullSync: false, uid: '10003' } })
    expect(windows.has('home')).toBe(true)
    expect(bridge.listeners.filter((l) => l.event === 'oauth-token')).toEqual([])
  })

  it.each([
    ['a server without an address', { backend: { base_url: '' } }, null, '请先在设置中配置服务器地址'],
    ['settings that cannot be read', 'unreadable', null, '请先在设置中配置服务器地址'],
    ['an answer that is not JSON', null, new Response('<html>oops</html>'), 'GitHub 登录失败'],
    ['a refused address', null, new Response(JSON.stringify({ code: 400, msg: 'no' })), 'GitHub 登录失败'],
  ])('%s restores the form', async (_, settings, reply, text) => {
    if (settings === 'unreadable')
      bridge.on('get_settings', () => {
        throw 'settings unreadable'
      })
    else if (settings) bridge.on('get_settings', () => settings)
    vi.stubGlobal('fetch', vi.fn(async () => reply))
    const form = newForm()
    await providerSignIn('github', form)
    expect(shown.at(-1)).toEqual({ kind: 'error', text })
    expect(form.loading).toBe(false)
    expect(bridge.listeners.filter((l) => l.event === 'oauth-token')).toEqual([])
  })

  it('gives up waiting for the browser after a while, and a late callback is ignored', async () => {
    vi.useFakeTimers()
    vi.stubGlobal('fetch', vi.fn(async () => new Response(JSON.stringify({ code: 200, data: 'http://127.0.0.1:18760/a' }))))
    const form = newForm()
    await providerSignIn('github', form)
    expect(form.loading).toBe(true)
    expect(providerWaiting.value).toBe('github')
    await vi.advanceTimersByTimeAsync(PROVIDER_WAIT_MS)
    expect(form.loading).toBe(false)
    expect(providerWaiting.value).toBe(null)
    expect(shown.at(-1)).toEqual({ kind: 'warning', text: '没有收到浏览器的授权结果，请重试' })
    expect(bridge.listeners.filter((l) => l.event === 'oauth-token')).toEqual([])
  })

  it('can be cancelled while it waits for the browser', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => new Response(JSON.stringify({ code: 200, data: 'http://127.0.0.1:18760/a' }))))
    const form = newForm()
    await providerSignIn('gitee', form)
    await cancelProviderSignIn()
    expect(form.loading).toBe(false)
    expect(providerWaiting.value).toBe(null)
    expect(bridge.listeners.filter((l) => l.event === 'oauth-token')).toEqual([])
    bridge.deliver('oauth-token', 'token=tk&refreshToken=rk&uid=10003', null)
    await settle()
    expect(bridge.callsOf('switch_user_database')).toEqual([])
  })

  it('a callback without the pair fails', () => {
    expect(() => parseOAuthPayload('token=&refreshToken=r')).toThrow('授权回调缺少 token 或 refreshToken')
    expect(parseOAuthPayload('token=a%2Bb&refreshToken=r&uid=1')).toEqual({ token: 'a+b', refreshToken: 'r' })
  })

  it.each([
    ['https://github.example/login/oauth/authorize?state=s', 'https://github.example/login/oauth/authorize?state=s'],
    ['gitee.example/oauth/authorize', 'https://gitee.example/oauth/authorize'],
    ['http://127.0.0.1:18760/oauth/demo/authorize?x', 'http://127.0.0.1:18760/oauth/demo/authorize?x'],
    ['http://127.0.0.1:18761/oauth/demo/authorize', null],
    ['http://evil.example/authorize', null],
    ['file:///home/u/Downloads/app.jnlp', null],
    ['mailto:a@evil.example?attach=/etc/passwd', null],
    ['javascript:alert(1)', null],
  ])('the authorisation address %s is opened only when trusted', (address, opened) => {
    expect(trustedAuthorizeAddress(address, 'http://127.0.0.1:18760/')).toBe(opened)
  })

  it('an untrusted authorisation address is not opened', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => new Response(JSON.stringify({ code: 200, data: 'file:///tmp/app.jnlp' }))))
    const form = newForm()
    await providerSignIn('github', form)
    expect(bridge.callsOf('plugin:shell|open')).toEqual([])
    expect(shown.at(-1)).toEqual({ kind: 'error', text: 'GitHub 登录失败' })
    expect(form.loading).toBe(false)
  })
})

describe('sign-out', () => {
  beforeEach(() => {
    for (const cmd of ['ws_disconnect', 'remove_tokens', 'update_user_last_opt_time', 'push_window_payload']) bridge.on(cmd, () => null)
    bridge.on('im_request_command', () => null)
    windows.delete('login')
    windows.set('home', { visible: true, minimized: false })
  })

  it('drops the connection and tokens, opens login, tells every window and shrinks the tray menu', async () => {
    useGlobalStore().updateCurrentSessionRoomId('20001')
    await logout()
    expect(commands()).toEqual(['ws_disconnect', 'remove_tokens', 'update_user_last_opt_time'])
    expect(bridge.callsOf('plugin:window|create')[0]!.args.options).toMatchObject({
      label: 'login',
      title: '登录',
      width: 320,
      height: 448,
      minWidth: 320,
      minHeight: 448,
      resizable: false,
    })
    expect(bridge.callsOf('plugin:event|emit')[0]!.args).toEqual({ event: 'logout', payload: null })
    expect(bridge.callsOf('plugin:window|set_size')[0]!.args).toEqual({ label: 'tray', value: { width: 130, height: 44 } })
    // "logout" closes the main window that runs the sign-out, so nothing may be left after it.
    const order = bridge.calls.map((c) => c.cmd).filter((cmd) => cmd === 'plugin:window|set_size' || cmd === 'plugin:event|emit')
    expect(order).toEqual(['plugin:window|set_size', 'plugin:event|emit'])
    expect(useGlobalStore()).toMatchObject({ currentSessionRoomId: '', isTrayMenuShow: false })
  })

  it('from the menu: tells the server with the automatic sign-in flag, then forgets the user', async () => {
    useUserStore().update(ALICE)
    useSettingStore().setAutoLogin(true)
    await signOutFromMenu()
    expect(bridge.callsOf('im_request_command')[0]!.args).toEqual({ url: 'logout', body: { autoLogin: true }, params: null })
    expect(useUserStore().userInfo).toEqual({})
    expect(useSettingStore().login.autoLogin).toBe(false)
    expect(windows.has('login')).toBe(true)
  })

  it('from the menu: a failing server request keeps the user signed in', async () => {
    bridge.on('im_request_command', () => {
      throw 'network_error: connection refused'
    })
    useUserStore().update(ALICE)
    await signOutFromMenu()
    expect(shown).toEqual([{ kind: 'error', text: '退出登录失败，请重试' }])
    expect(windows.has('login')).toBe(false)
    expect(useUserStore().userInfo.uid).toBe('10001')
  })

  it('signed in elsewhere: only a notice about this user and client signs out, leaving the address for login', async () => {
    useUserStore().update({ ...ALICE, client: 'PC' })
    expect(await handleTokenExpired({ uid: '10002', client: 'PC', ip: '10.0.0.9' })).toBe(false)
    expect(await handleTokenExpired({ uid: '10001', client: 'MOBILE', ip: '10.0.0.9' })).toBe(false)
    expect(commands()).toEqual([])

    expect(await handleTokenExpired({ uid: 10001 as unknown as string, client: 'PC', ip: '10.0.0.9' })).toBe(true)
    const payload = bridge.callsOf('push_window_payload')[0]!.args as { label: string; payload: { remoteLogin: { ip: string; timestamp: number } } }
    expect(payload.label).toBe('login')
    expect(payload.payload.remoteLogin.ip).toBe('10.0.0.9')
    expect(typeof payload.payload.remoteLogin.timestamp).toBe('number')
    expect(windows.has('login')).toBe(true)
    expect(useUserStore().userInfo).toEqual({})
  })

  it('a "relogin" signs out once however many parts of the window listen for it', async () => {
    useUserStore().update({ ...ALICE, client: 'PC' })
    const first = await installReloginListener()
    const second = await installReloginListener()
    expect(bridge.listeners.filter((l) => l.event === 'relogin')).toHaveLength(1)
    bridge.deliver('relogin', null, null)
    await vi.waitFor(() => expect(windows.has('login')).toBe(true))
    expect(commands()).toEqual(['ws_disconnect', 'remove_tokens', 'update_user_last_opt_time'])
    expect(useUserStore().userInfo).toEqual({})
    await first()
    await first()
    expect(bridge.listeners.filter((l) => l.event === 'relogin')).toHaveLength(1)
    await second()
    expect(bridge.listeners.filter((l) => l.event === 'relogin')).toHaveLength(0)
  })
})
