import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { FakeBridge } from '@/bridge/testing/fakeBridge'
import { useSettingStore } from '@/stores/setting'
import { useUserStore } from '@/stores/user'
import { useUserStatusStore } from '@/stores/userState'
import { chooseState, quitFromTray, stateTitle, toggleSound, trayStates } from './tray'

let bridge: FakeBridge
const storage = new Map<string, string>()

beforeEach(() => {
  bridge = new FakeBridge('tray').install()
  ;(globalThis as { localStorage?: unknown }).localStorage = {
    getItem: (k: string) => storage.get(k) ?? null,
    setItem: (k: string, v: string) => storage.set(k, v),
    removeItem: (k: string) => storage.delete(k),
  }
  bridge.on('plugin:window|hide', () => null)
  bridge.on('plugin:process|exit', () => null)
  setActivePinia(createPinia())
  useUserStore().update({ uid: '10001', userStateId: '1' })
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  FakeBridge.uninstall()
  delete (globalThis as { localStorage?: unknown }).localStorage
  vi.restoreAllMocks()
})

describe('tray pop-up', () => {
  it('lists the first six states and translates titles it knows', () => {
    const list = Array.from({ length: 8 }, (_, i) => ({ id: String(i + 1), title: `s${i + 1}` }))
    expect(trayStates(list).map((s) => s.id)).toEqual(['1', '2', '3', '4', '5', '6'])
    expect(trayStates(null)).toEqual([])
    const known = (key: string) => key === 'auth.onlineStatus.states.忙碌'
    expect(stateTitle('忙碌', () => 'Busy', known)).toBe('Busy')
    expect(stateTitle('摸鱼', () => 'x', known)).toBe('摸鱼')
  })

  it('changes the state on the server first, then locally, and hides itself', async () => {
    bridge.on('im_request_command', () => null)
    await chooseState('2')
    expect(bridge.callsOf('im_request_command')[0]!.args).toMatchObject({ url: 'changeUserState', body: { userStateId: '2' } })
    expect(useUserStatusStore().stateId).toBe('2')
    expect(useUserStore().userInfo.userStateId).toBe('2')
    expect(bridge.callsOf('plugin:window|hide')[0]!.args).toEqual({ label: 'tray' })
  })

  it('keeps the old state when the server refuses, and still hides', async () => {
    bridge.on('im_request_command', () => Promise.reject({ code: 500, msg: 'no' }))
    await chooseState('3')
    expect(useUserStatusStore().stateId).toBe('1')
    expect(useUserStore().userInfo.userStateId).toBe('1')
    expect(console.error).toHaveBeenCalledWith('更新状态失败:', expect.anything())
    expect(bridge.callsOf('plugin:window|hide')).toHaveLength(1)
  })

  it('flips the sound switch', async () => {
    await toggleSound()
    expect(useSettingStore().notification.messageSound).toBe(false)
    await toggleSound()
    expect(useSettingStore().notification.messageSound).toBe(true)
  })

  it('quitting ends the lock and the sign-in mark, then exits with 0', async () => {
    const setting = useSettingStore()
    setting.lockScreen = { enable: true, password: 'pbkdf2-sha256$1$x$y' }
    storage.set('wsLogin', '{}')
    await quitFromTray()
    expect(setting.lockScreen).toEqual({ enable: false, password: 'pbkdf2-sha256$1$x$y' })
    expect(storage.has('wsLogin')).toBe(false)
    expect(bridge.callsOf('plugin:process|exit')[0]!.args).toEqual({ code: 0 })
  })
})
