import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeBridge } from '@/bridge/testing/fakeBridge'
import { setMessageBar } from '@/services/messageBar'
import { createModalWindow, createWebviewWindow, openWindow, resizeWindow } from './useAppWindows'

// A window registry behind the fake bridge: create refuses an existing label, like the framework.
function windowBridge(existing: Record<string, { visible?: boolean; minimized?: boolean }> = {}) {
  const windows = new Map(Object.entries(existing).map(([label, s]) => [label, { visible: false, minimized: false, ...s }]))
  const bridge = new FakeBridge('login').install()
  const label = (args: Record<string, unknown>) => String(args.label)
  bridge
    .on('plugin:window|primary_monitor', () => ({ size: { width: 1366, height: 768 }, scaleFactor: 1 }))
    .on('plugin:window|get_all_windows', () => [...windows.keys()])
    .on('plugin:window|create', (args) => {
      const options = args.options as { label: string; visible: boolean }
      if (windows.has(options.label)) throw `a window labelled ${options.label} already exists`
      windows.set(options.label, { visible: options.visible, minimized: false })
      return null
    })
    .on('plugin:window|close', (args) => {
      windows.delete(label(args))
      return null
    })
    .on('plugin:window|is_visible', (args) => windows.get(label(args))?.visible ?? false)
    .on('plugin:window|is_minimized', (args) => windows.get(label(args))?.minimized ?? false)
    .on('plugin:window|show', (args) => {
      windows.get(label(args))!.visible = true
      return null
    })
    .on('plugin:window|unminimize', (args) => {
      windows.get(label(args))!.minimized = false
      return null
    })
  for (const cmd of ['set_focus', 'set_size', 'request_user_attention', 'set_enabled']) bridge.on(`plugin:window|${cmd}`, () => null)
  bridge.on('push_window_payload', () => null)
  return { bridge, windows }
}

const shown: string[] = []
beforeEach(() => {
  shown.length = 0
  setMessageBar({ error: (t) => shown.push(t), warning: () => {}, success: () => {}, info: () => {} })
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => {
  FakeBridge.uninstall()
  setMessageBar(null)
  vi.restoreAllMocks()
})

describe('window factory', () => {
  it('creates an ordinary window hidden, clamped, and closes the named window once created', async () => {
    const { bridge, windows } = windowBridge({ login: { visible: true } })
    await createWebviewWindow('Veko', 'home', 960, 720, 'login', true, 330, 480)
    expect(bridge.callsOf('plugin:window|create')[0]!.args.options).toEqual({
      title: 'Veko',
      url: '/home',
      fullscreen: false,
      resizable: true,
      center: true,
      width: 960,
      height: 720,
      minHeight: 480,
      minWidth: 330,
      skipTaskbar: false,
      decorations: false,
      transparent: true,
      visible: false,
      dragDropEnabled: true,
      label: 'home',
    })
    expect([...windows.keys()]).toEqual(['home'])
  })

  it('brings an existing window to the front instead of making a second one', async () => {
    const { bridge, windows } = windowBridge({ settings: { visible: false, minimized: true } })
    await openWindow('settings')
    expect(windows.get('settings')).toEqual({ visible: true, minimized: false })
    expect(bridge.callsOf('plugin:window|set_focus').at(-1)!.args).toEqual({ label: 'settings' })
  })

  it('opens catalogue windows with their size, minimum and clamping', async () => {
    const { bridge } = windowBridge()
    await openWindow('robot')
    await openWindow('update')
    const [robot, update] = bridge.callsOf('plugin:window|create').map((c) => c.args.options as Record<string, unknown>)
    expect(robot).toMatchObject({ width: 1334, height: 736, minWidth: 1240, minHeight: 495, resizable: true, visible: false })
    expect(update).toMatchObject({ width: 490, height: 335, resizable: false, visible: true })
  })

  it('opens a dialog with its parent and payload, and asks for attention when it exists', async () => {
    const { bridge } = windowBridge({ login: {} })
    await openWindow('modalRemoteLogin', { payload: { ip: '10.0.0.8' } })
    expect(bridge.callsOf('plugin:window|create')[0]!.args.options).toMatchObject({
      label: 'modal-remoteLogin',
      url: '/modal-remoteLogin',
      width: 350,
      height: 310,
      minWidth: 350,
      minHeight: 310,
      parent: 'login',
      minimizable: false,
      visible: false,
    })
    expect(bridge.callsOf('push_window_payload')[0]!.args).toEqual({ label: 'modal-remoteLogin', payload: { ip: '10.0.0.8' } })

    await createModalWindow('异地登录提醒', 'modal-remoteLogin', 350, 310, 'login')
    expect(bridge.callsOf('plugin:window|create')).toHaveLength(1)
    expect(bridge.callsOf('plugin:window|request_user_attention')[0]!.args).toEqual({ label: 'modal-remoteLogin', value: 1 })
  })

  it('a failing dialog shows which window failed and enables its parent again', async () => {
    const { bridge } = windowBridge()
    bridge.on('plugin:window|create', () => {
      throw 'no display'
    })
    await createModalWindow('服务协议', 'modal-serviceAgreement', 600, 600, 'login')
    expect(shown).toEqual(['创建服务协议窗口失败'])
    expect(bridge.callsOf('plugin:window|set_enabled')[0]!.args).toEqual({ label: 'login', value: true })
  })

  it('resizes within the monitor', async () => {
    const { bridge } = windowBridge({ home: {} })
    await resizeWindow('home', 2000, 310)
    expect(bridge.callsOf('plugin:window|set_size')[0]!.args).toEqual({ label: 'home', value: { width: 1334, height: 310 } })
  })
})
