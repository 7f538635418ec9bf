// The real-time connection's state as every window's root view follows it ("websocket-event").

import { ref } from 'vue'
import { invoke, listen, type UnlistenFn } from '@/bridge'

export type WsState = 'DISCONNECTED' | 'CONNECTING' | 'CONNECTED' | 'RECONNECTING' | 'ERROR'
const STATES = new Set<WsState>(['DISCONNECTED', 'CONNECTING', 'CONNECTED', 'RECONNECTING', 'ERROR'])

/** The last known state; null until one is known. */
export const wsState = ref<WsState | null>(null)

type ReconnectHandler = () => void | Promise<void>
const reconnectHandlers = new Set<ReconnectHandler>()

/** Runs after every reconnection of the real-time connection (the home window's resync). */
export function onReconnected(handler: ReconnectHandler): () => void {
  reconnectHandlers.add(handler)
  return () => reconnectHandlers.delete(handler)
}

export interface ConnectionChange {
  state: WsState
  isReconnection: boolean
}

/** Reads a "websocket-event" payload; only "connectionStateChanged" with a known state counts. */
export function parseWebsocketEvent(payload: unknown): ConnectionChange | null {
  if (!payload || typeof payload !== 'object') return null
  const data = payload as Record<string, unknown>
  if (data.type !== 'connectionStateChanged') return null
  const state = String(data.state ?? '').toUpperCase() as WsState
  if (!STATES.has(state)) return null
  const flag = data.isReconnection ?? data.is_reconnection
  return { state, isReconnection: flag === true }
}

// Counts the states that events brought, so an older answer of ws_get_state cannot undo them.
let eventsSeen = 0

export function handleWebsocketEvent(payload: unknown): void {
  const change = parseWebsocketEvent(payload)
  if (!change) return
  eventsSeen++
  wsState.value = change.state
  if (change.state !== 'CONNECTED' || !change.isReconnection) return
  for (const handler of reconnectHandlers) {
    Promise.resolve()
      .then(handler)
      .catch((error) => console.warn('[ws] 重连后同步失败:', error))
  }
}

export async function listenWebsocketEvents(): Promise<UnlistenFn> {
  return listen('websocket-event', (event) => handleWebsocketEvent(event.payload))
}

/** Asks the state once (the network indicator's start); a failure counts as "ERROR". */
export async function refreshWsState(): Promise<void> {
  const seen = eventsSeen
  let state: WsState
  try {
    state = String(await invoke<string>('ws_get_state')).toUpperCase() as WsState
  } catch (error) {
    console.warn('[Network] ws_get_state 失败:', error)
    state = 'ERROR'
  }
  if (seen === eventsSeen && STATES.has(state)) wsState.value = state
}
