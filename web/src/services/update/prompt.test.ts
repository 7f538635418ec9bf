import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { FakeBridge } from '@/bridge/testing/fakeBridge'
import { useSettingStore } from '@/stores/setting'
import { windowBridge } from '@/windows/testing/windowBridge'
import { acceptUpdate, ignoreUpdate, moveNoticeToCorner, setNoticeExpanded } from './prompt'

function noticeBridge(answer: boolean) {
  const world = windowBridge({ login: { visible: true }, home: { visible: true }, checkupdate: { visible: true } }, 'checkupdate')
  world.bridge
    .on('plugin:dialog|confirm', () => answer)
    .on('plugin:window|current_monitor', () => ({ size: { width: 3840, height: 2160 }, scaleFactor: 2 }))
  // The window takes a new size as the window system does: at once here, in physical pixels.
  let size = { width: 1000, height: 1200 }
  world.bridge
    .on('plugin:window|outer_size', () => size)
    .on('plugin:window|set_size', (args) => {
      const value = args.value as { width: number; height: number }
      size = { width: value.width * 2, height: value.height * 2 }
      return null
    })
  for (const cmd of ['set_position', 'set_resizable']) world.bridge.on(`plugin:window|${cmd}`, () => null)
  return world
}

describe('update notice', () => {
  beforeEach(() => {
    setActivePinia(createPinia())
    vi.spyOn(console, 'warn').mockImplementation(() => {})
  })
  afterEach(() => {
    FakeBridge.uninstall()
    vi.restoreAllMocks()
  })

  it('does nothing when either question is declined', async () => {
    const { bridge, windows } = noticeBridge(false)
    expect(await acceptUpdate()).toBe(false)
    expect(await ignoreUpdate('3.0.10')).toBe(false)
    expect([...windows.keys()]).toEqual(['login', 'home', 'checkupdate'])
    expect(bridge.callsOf('plugin:window|create')).toHaveLength(0)
    expect(useSettingStore().update.dismiss).toBe('')
  })

  it('update now asks once, opens the installing window and closes the sign-in, main and notice windows', async () => {
    const { bridge, windows } = noticeBridge(true)
    expect(await acceptUpdate()).toBe(true)
    expect(bridge.callsOf('plugin:dialog|confirm').map((c) => c.args)).toEqual([{ message: '确定更新吗？' }])
    expect(bridge.callsOf('plugin:window|create')[0]!.args.options).toMatchObject({ label: 'update', url: '/update', visible: true })
    expect([...windows.keys()]).toEqual(['update'])
  })

  it('ignore stores the version as dismissed and closes only the notice', async () => {
    const { bridge, windows } = noticeBridge(true)
    expect(await ignoreUpdate('3.0.10')).toBe(true)
    expect(bridge.callsOf('plugin:dialog|confirm')[0]!.args).toEqual({
      message: '忽略更新不影响登录后手动更新，后续将不再弹出此次更新提醒，确定忽略更新吗？',
    })
    expect(useSettingStore().update.dismiss).toBe('3.0.10')
    expect([...windows.keys()]).toEqual(['login', 'home'])
  })

  it('sits in the bottom right corner of its monitor, 50 pixels above the edge', async () => {
    const { bridge } = noticeBridge(true)
    await moveNoticeToCorner()
    expect(bridge.callsOf('plugin:window|set_position')[0]!.args).toEqual({
      label: 'checkupdate',
      value: { x: 2840, y: 910, physical: true },
    })
  })

  it('uses the corner of the monitor it is on when that monitor is not the first', async () => {
    const { bridge } = noticeBridge(true)
    bridge.on('plugin:window|current_monitor', () => ({ size: { width: 1920, height: 1080 }, position: { x: 3840, y: 0 }, scaleFactor: 1 }))
    await moveNoticeToCorner({ width: 500, height: 150 })
    expect(bridge.callsOf('plugin:window|set_position')[0]!.args.value).toEqual({ x: 3840 + 1420, y: 880, physical: true })
  })

  it.each([
    ['on the monitor right of the first', { x: 4000, y: 300 }, { x: 3840, y: 0 }, { x: 3840 + 1420, y: 880 }],
    ['on a monitor left of and above the first', { x: -100, y: -500 }, { x: -1920, y: -1080 }, { x: -500, y: -200 }],
  ])('comes up in the corner of the monitor holding the pointer: %s', async (_name, pointer, origin, expected) => {
    const { bridge } = noticeBridge(true)
    bridge
      .on('plugin:window|cursor_position', () => pointer)
      .on('plugin:window|monitor_from_point', (args) =>
        args.x === pointer.x && args.y === pointer.y ? { size: { width: 1920, height: 1080 }, position: origin, scaleFactor: 1 } : null,
      )
    await moveNoticeToCorner({ width: 500, height: 150 })
    expect(bridge.callsOf('plugin:window|set_position')[0]!.args.value).toEqual({ ...expected, physical: true })
  })

  it('keeps to its own monitor when the pointer cannot be read', async () => {
    const { bridge } = noticeBridge(true)
    bridge.on('plugin:window|cursor_position', () => {
      throw new Error('no pointer')
    })
    await moveNoticeToCorner({ width: 500, height: 150 })
    expect(bridge.callsOf('plugin:window|set_position')[0]!.args.value).toEqual({ x: 3840 - 1000, y: 2160 - 300 - 50, physical: true })
  })

  it('makes the window fixed again only once it has taken the new size', async () => {
    vi.useFakeTimers()
    const { bridge } = noticeBridge(true)
    let size = { width: 1000, height: 1200 }
    bridge.on('plugin:window|outer_size', () => size)
    bridge.on('plugin:window|set_size', () => {
      setTimeout(() => (size = { width: 1000, height: 300 }), 120)
      return null
    })
    const done = setNoticeExpanded(false)
    await vi.advanceTimersByTimeAsync(100)
    expect(bridge.callsOf('plugin:window|set_resizable').map((c) => c.args.value)).toEqual([true])
    await vi.advanceTimersByTimeAsync(100)
    await done
    expect(bridge.callsOf('plugin:window|set_resizable').map((c) => c.args.value)).toEqual([true, false])
    vi.useRealTimers()
  })

  it('asks once more when the window has not taken the new size within the wait', async () => {
    vi.useFakeTimers()
    const { bridge } = noticeBridge(true)
    let size = { width: 1000, height: 1200 }
    let asked = 0
    bridge.on('plugin:window|outer_size', () => size)
    bridge.on('plugin:window|set_size', () => {
      // The first request is lost; the second is applied.
      if (++asked === 2) size = { width: 1000, height: 300 }
      return null
    })
    const done = setNoticeExpanded(false)
    await vi.advanceTimersByTimeAsync(10_000)
    await done
    expect(bridge.callsOf('plugin:window|set_resizable').map((c) => c.args.value)).toEqual([true, false, true, false])
    expect(asked).toBe(2)
    vi.useRealTimers()
  })

  it.each([
    [true, 620, { x: 2840, y: 2160 - 1240 - 50 }],
    [false, 150, { x: 2840, y: 2160 - 300 - 50 }],
  ])('expanded %s: resizes to 500 x %d while resizable, then back to the corner', async (expanded, height, corner) => {
    const { bridge } = noticeBridge(true)
    await setNoticeExpanded(expanded)
    const steps = bridge.calls
      .filter((c) => /set_resizable|set_size|set_position/.test(c.cmd))
      .map((c) => [c.cmd.replace('plugin:window|', ''), c.args.value])
    expect(steps).toEqual([
      ['set_resizable', true],
      ['set_size', { width: 500, height }],
      ['set_resizable', false],
      ['set_position', { ...corner, physical: true }],
    ])
  })
})
