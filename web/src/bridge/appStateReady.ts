import { invoke } from './core'
import { listen, type UnlistenFn } from './event'

// Set once the native state is in place; never cleared. One per window, like every module state.
let ready = false
let pending: Promise<void> | null = null

async function nativeStateReady(): Promise<boolean> {
  try {
    return (await invoke<boolean>('is_app_state_ready')) === true
  } catch (error) {
    console.warn('[appStateReady] is_app_state_ready invoke failed:', error)
    return false
  }
}

function waitForEvent(): Promise<void> {
  return new Promise<void>((resolve) => {
    let done = false
    let unlisten: UnlistenFn | null = null
    const finish = () => {
      if (done) return
      done = true
      ready = true
      if (unlisten) void unlisten().catch(() => {})
      resolve()
    }
    listen('app-state-ready', finish).then(
      async (remove) => {
        unlisten = remove
        if (done) {
          void remove().catch(() => {})
          return
        }
        // The native side sets its flag before it raises the event, so an event that went out
        // before this listener existed shows up here as a true answer.
        if (await nativeStateReady()) finish()
      },
      (error) => {
        console.error('[appStateReady] Failed to register listener:', error)
        done = true
        pending = null
        resolve()
      },
    )
  })
}

/**
 * Resolves once the native side has its application state in place: at once when
 * `is_app_state_ready` answers true, else at the "app-state-ready" event. Concurrent callers share
 * one wait.
 */
export async function waitForAppStateReady(): Promise<void> {
  if (ready) return
  if (await nativeStateReady()) {
    ready = true
    return
  }
  if (ready) return
  pending ??= waitForEvent()
  return pending
}

export function isAppStateReady(): boolean {
  return ready
}
