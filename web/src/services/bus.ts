import mitt from 'mitt'

// The in-window event bus: events between the parts of one window, never between windows.
export type BusEvents = {
  /** A sign-in succeeded; the window that signed in leaves for "home". */
  msg_init: void
  /** The update check found a forced update; `close` is the window that checked. */
  doUpdate: { close: string }
  /** The update check found an optional update. */
  checkUpdate: void
  /** The main window was narrowed (true) or widened again (false). */
  windowShrink: boolean
  /** The left bar's dialogs: 0 lock, 1 update check. */
  leftModalShow: { type: 0 | 1; props?: Record<string, unknown> }
  [event: string]: unknown
}

export const bus = mitt<BusEvents>()
