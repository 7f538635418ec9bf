import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { FakeBridge } from '@/bridge/testing/fakeBridge'
import { bus, type BusEvents } from '@/services/bus'
import { useSettingStore } from '@/stores/setting'
import {
  HOME_CHECK_DELAY_MS,
  LOGIN_FULL_CHECK_DELAY_MS,
  classifyUpdate,
  isForcedUpdate,
  runUpdateCheck,
  scheduleUpdateChecks,
} from './check'

describe('update rule', () => {
  // current, new, dismissed, forced-only check, outcome
  const cases: [string, string, string, boolean, string][] = [
    ['3.9.0', '3.10.0', '', false, 'forced'],
    ['3.9.0', '3.10.0', '3.10.0', false, 'forced'],
    ['3.9.0', '3.10.0', '', true, 'forced'],
    ['3.0.9', '4.0.0', '', true, 'forced'],
    ['9.0.0', '10.0.0', '', false, 'forced'],
    ['3.0.9', '3.0.10', '', false, 'optional'],
    ['3.0.9', '3.0.10', '3.0.10', false, 'none'],
    ['3.0.9', '3.0.10', '3.0.8', false, 'optional'],
    ['3.0.9', '3.0.10', '', true, 'none'],
    ['3.0.9', '3.0.9', '', false, 'none'],
    // Without a second dot the minor part is empty, which reads as 0.
    ['3.1.0', '3.1', '', false, 'optional'],
    ['3', '3.0.1', '', false, 'optional'],
    // An older major or minor is never forced.
    ['4.0.0', '3.9.9', '', false, 'optional'],
    ['3.10.0', '3.9.0', '', false, 'optional'],
  ]
  it.each(cases)('%s to %s (dismissed "%s", forced only %s): %s', (current, next, dismissed, forcedOnly, outcome) => {
    expect(classifyUpdate(current, next, dismissed, forcedOnly)).toBe(outcome)
  })

  it('compares the parts as numbers, not as text', () => {
    expect(isForcedUpdate('3.9.0', '3.10.0')).toBe(true)
    expect(isForcedUpdate('3.10.0', '3.9.0')).toBe(false)
  })
})

function updaterBridge(label: string, answer: () => unknown) {
  const bridge = new FakeBridge(label).install()
  bridge.on('is_app_state_ready', () => true).on('plugin:updater|check', answer).on('plugin:resources|close', () => null)
  return bridge
}

const found = (version: string) => ({ rid: 7, currentVersion: '3.0.9', version, date: null, body: '' })

describe('update check', () => {
  const events: [string, unknown][] = []
  const record = (type: keyof BusEvents, payload: unknown) => {
    events.push([String(type), payload])
  }
  beforeEach(() => {
    setActivePinia(createPinia())
    events.length = 0
    bus.on('*', record)
    vi.spyOn(console, 'error').mockImplementation(() => {})
  })
  afterEach(() => {
    bus.off('*', record)
    FakeBridge.uninstall()
    vi.restoreAllMocks()
    vi.useRealTimers()
  })

  it('asks with a time limit and sends doUpdate with the checking window for a forced update', async () => {
    const bridge = updaterBridge('login', () => found('3.1.0'))
    expect(await runUpdateCheck(true)).toBe('forced')
    expect(bridge.callsOf('plugin:updater|check')[0]!.args).toEqual({ timeout: 5000 })
    expect(events).toEqual([['doUpdate', { close: 'login' }]])
    // The found update's native resource is let go.
    expect(bridge.callsOf('plugin:resources|close')[0]!.args).toEqual({ rid: 7 })
  })

  it('sends checkUpdate for an optional update unless that version was dismissed', async () => {
    updaterBridge('home', () => found('3.0.10'))
    expect(await runUpdateCheck(false)).toBe('optional')
    expect(events).toEqual([['checkUpdate', undefined]])

    events.length = 0
    useSettingStore().update.dismiss = '3.0.10'
    expect(await runUpdateCheck(false)).toBe('none')
    expect(events).toEqual([])
  })

  it('does nothing when there is no update or the check fails', async () => {
    updaterBridge('home', () => null)
    expect(await runUpdateCheck(false)).toBe('none')
    updaterBridge('home', () => {
      throw 'Could not fetch a valid release JSON from the remote'
    })
    expect(await runUpdateCheck(false)).toBe('none')
    expect(events).toEqual([])
    expect(console.error).toHaveBeenCalled()
  })

  it('checks for a forced update when the sign-in window mounts and fully 300000 ms later, once', async () => {
    vi.useFakeTimers()
    const bridge = updaterBridge('login', () => found('3.0.10'))
    const stop = scheduleUpdateChecks('login')
    await vi.advanceTimersByTimeAsync(0)
    expect(bridge.callsOf('plugin:updater|check')).toHaveLength(1)
    expect(events).toEqual([])

    await vi.advanceTimersByTimeAsync(LOGIN_FULL_CHECK_DELAY_MS - 1)
    expect(bridge.callsOf('plugin:updater|check')).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(bridge.callsOf('plugin:updater|check')).toHaveLength(2)
    expect(events).toEqual([['checkUpdate', undefined]])

    await vi.advanceTimersByTimeAsync(LOGIN_FULL_CHECK_DELAY_MS * 4)
    expect(bridge.callsOf('plugin:updater|check')).toHaveLength(2)
    stop()
  })

  it('checks from the main window once, 1800000 ms after it mounts', async () => {
    vi.useFakeTimers()
    const bridge = updaterBridge('home', () => found('3.0.10'))
    const stop = scheduleUpdateChecks('home')
    await vi.advanceTimersByTimeAsync(HOME_CHECK_DELAY_MS - 1)
    expect(bridge.callsOf('plugin:updater|check')).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(bridge.callsOf('plugin:updater|check')).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(HOME_CHECK_DELAY_MS * 2)
    expect(bridge.callsOf('plugin:updater|check')).toHaveLength(1)
    stop()
  })

  it('cancels the waiting checks when the window goes, and other windows schedule none', async () => {
    vi.useFakeTimers()
    const bridge = updaterBridge('home', () => found('3.0.10'))
    scheduleUpdateChecks('home')()
    scheduleUpdateChecks('settings')
    await vi.advanceTimersByTimeAsync(HOME_CHECK_DELAY_MS * 2)
    expect(bridge.callsOf('plugin:updater|check')).toHaveLength(0)
  })
})
