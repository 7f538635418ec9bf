import { invoke } from './core'
import { currentWindowLabel } from './internals'

// Thin wrappers of the framework's window commands. `label` defaults to the calling window.

export interface MonitorInfo {
  name?: string
  size: { width: number; height: number }
  position?: { x: number; y: number }
  workArea?: { size: { width: number; height: number }; position: { x: number; y: number } }
  scaleFactor: number
}

/** Window options as the framework's `create` takes them (camelCase). */
export interface WindowOptions {
  label: string
  url: string
  title?: string
  width?: number
  height?: number
  minWidth?: number
  minHeight?: number
  center?: boolean
  visible?: boolean
  decorations?: boolean
  resizable?: boolean
  fullscreen?: boolean
  skipTaskbar?: boolean
  transparent?: boolean
  dragDropEnabled?: boolean
  focus?: boolean
  minimizable?: boolean
  maximizable?: boolean
  alwaysOnTop?: boolean
  parent?: string
}

const call = <T = null>(command: string, args: Record<string, unknown> = {}) =>
  invoke<T>(`plugin:window|${command}`, args)

/** Shows a window (by default the one this page runs in). Windows start hidden; each view shows its own. */
export async function showWindow(label: string = currentWindowLabel()): Promise<void> {
  await call('show', { label })
}

export const windowApi = {
  create: (options: WindowOptions) => call('create', { options }),
  labels: () => call<string[]>('get_all_windows'),
  async exists(label: string): Promise<boolean> {
    return (await call<string[]>('get_all_windows')).includes(label)
  },
  show: (label = currentWindowLabel()) => call('show', { label }),
  hide: (label = currentWindowLabel()) => call('hide', { label }),
  close: (label = currentWindowLabel()) => call('close', { label }),
  destroy: (label = currentWindowLabel()) => call('destroy', { label }),
  setFocus: (label = currentWindowLabel()) => call('set_focus', { label }),
  center: (label = currentWindowLabel()) => call('center', { label }),
  minimize: (label = currentWindowLabel()) => call('minimize', { label }),
  unminimize: (label = currentWindowLabel()) => call('unminimize', { label }),
  toggleMaximize: (label = currentWindowLabel()) => call('internal_toggle_maximize', { label }),
  startDragging: (label = currentWindowLabel()) => call('start_dragging', { label }),
  isVisible: (label = currentWindowLabel()) => call<boolean>('is_visible', { label }),
  isMinimized: (label = currentWindowLabel()) => call<boolean>('is_minimized', { label }),
  isMaximized: (label = currentWindowLabel()) => call<boolean>('is_maximized', { label }),
  isFocused: (label = currentWindowLabel()) => call<boolean>('is_focused', { label }),
  isResizable: (label = currentWindowLabel()) => call<boolean>('is_resizable', { label }),
  setSize: (width: number, height: number, label = currentWindowLabel()) =>
    call('set_size', { label, value: { width, height } }),
  setMinSize: (width: number, height: number, label = currentWindowLabel()) =>
    call('set_min_size', { label, value: { width, height } }),
  setPosition: (x: number, y: number, label = currentWindowLabel(), physical = false) =>
    call('set_position', { label, value: { x, y, physical } }),
  outerSize: (label = currentWindowLabel()) => call<{ width: number; height: number } | null>('outer_size', { label }),
  setResizable: (value: boolean, label = currentWindowLabel()) => call('set_resizable', { label, value }),
  setEnabled: (value: boolean, label = currentWindowLabel()) => call('set_enabled', { label, value }),
  setAlwaysOnTop: (value: boolean, label = currentWindowLabel()) => call('set_always_on_top', { label, value }),
  /** 1 critical, 2 informational. */
  requestUserAttention: (value: 1 | 2 | null, label = currentWindowLabel()) =>
    call('request_user_attention', { label, value }),
  primaryMonitor: () => call<MonitorInfo | null>('primary_monitor'),
  currentMonitor: (label = currentWindowLabel()) => call<MonitorInfo | null>('current_monitor', { label }),
  /** The pointer on the desktop, in the coordinates `monitorFromPoint` takes. */
  cursorPosition: () => call<{ x: number; y: number } | null>('cursor_position'),
  monitorFromPoint: (x: number, y: number) => call<MonitorInfo | null>('monitor_from_point', { x, y }),
}
