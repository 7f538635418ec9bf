import { invoke } from './core'
import { internals } from './internals'

/** One delivery of an event, as a handler sees it. */
export interface BridgeEvent<T> {
  event: string
  /** The id of the listener that received it. */
  id: number
  payload: T
}

export type EventCallback<T> = (event: BridgeEvent<T>) => void
export type UnlistenFn = () => Promise<void>

export type EventTarget = { kind: 'Any' } | { kind: 'WebviewWindow'; label: string }

export interface ListenOptions {
  /** Only events sent to this window label (a string) or target; default: every event of that name. */
  target?: string | EventTarget
}

function toTarget(target: string | EventTarget | undefined): EventTarget {
  if (target === undefined) return { kind: 'Any' }
  return typeof target === 'string' ? { kind: 'WebviewWindow', label: target } : target
}

async function unlisten(event: string, eventId: number): Promise<void> {
  await invoke('plugin:event|unlisten', { event, eventId })
}

/**
 * Listens to an event from the native side or from another window. Resolves with a function that
 * removes the listener.
 */
export async function listen<T = unknown>(
  event: string,
  handler: EventCallback<T>,
  options: ListenOptions = {},
): Promise<UnlistenFn> {
  const bridge = internals(`listen("${event}")`)
  const handlerId = bridge.transformCallback<BridgeEvent<T>>(handler)
  let eventId: number
  try {
    eventId = await invoke<number>('plugin:event|listen', {
      event,
      target: toTarget(options.target),
      handler: handlerId,
    })
  } catch (error) {
    bridge.unregisterCallback(handlerId)
    throw error
  }
  let removed = false
  return async () => {
    if (removed) return
    removed = true
    bridge.unregisterCallback(handlerId)
    await unlisten(event, eventId)
  }
}

/** Like `listen`, but the listener removes itself after its first delivery. */
export async function once<T = unknown>(
  event: string,
  handler: EventCallback<T>,
  options: ListenOptions = {},
): Promise<UnlistenFn> {
  let fired = false
  let remove: UnlistenFn | null = null
  const unlistenFn = await listen<T>(
    event,
    (delivery) => {
      if (fired) return
      fired = true
      void remove?.().catch((error) => console.warn(`[event] 移除监听器失败 ${event}:`, error))
      handler(delivery)
    },
    options,
  )
  remove = unlistenFn
  if (fired) void unlistenFn().catch(() => {})
  return unlistenFn
}

/** Sends an event to every window and to the native listeners. */
export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke('plugin:event|emit', { event, payload: payload ?? null })
}

/** Sends an event to the window with the given label (or to the given target) only. */
export async function emitTo(target: string | EventTarget, event: string, payload?: unknown): Promise<void> {
  await invoke('plugin:event|emit_to', { target: toTarget(target), event, payload: payload ?? null })
}
