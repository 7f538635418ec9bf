import { FakeBridge } from '@/bridge/testing/fakeBridge'

// A window registry behind the fake bridge: create refuses an existing label, like the framework.
export function windowBridge(existing: Record<string, { visible?: boolean; minimized?: boolean }> = {}, self = 'login') {
  const windows = new Map(Object.entries(existing).map(([label, s]) => [label, { visible: false, minimized: false, ...s }]))
  const bridge = new FakeBridge(self).install()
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
  for (const cmd of ['set_focus', 'set_size', 'request_user_attention', 'set_enabled', 'hide', 'center']) bridge.on(`plugin:window|${cmd}`, () => null)
  bridge.on('push_window_payload', () => null)
  return { bridge, windows }
}

