// Online when the web view is online and the real-time connection is connected or not yet known.

import { computed, ref, watch, type Ref } from 'vue'
import { wsState } from './wsState'

const browserOnline = ref(typeof navigator === 'undefined' ? true : navigator.onLine)
let started = false

export const isOnline = computed(() => browserOnline.value && (wsState.value === null || wsState.value === 'CONNECTED'))

export function startNetworkStatus(): void {
  if (started || typeof window === 'undefined') return
  started = true
  window.addEventListener('online', () => (browserOnline.value = true))
  window.addEventListener('offline', () => (browserOnline.value = false))
}

/**
 * Whether the window should say that it is offline: once it has been offline for `delayMs`, so
 * that the moment of connecting at start, or a connection replaced at once, shows nothing.
 * Answers the flag and the clean-up.
 */
export function watchOffline(delayMs = 1500): { offline: Ref<boolean>; stop: () => void } {
  const offline = ref(false)
  let timer: ReturnType<typeof setTimeout> | null = null
  const clear = () => {
    if (timer !== null) clearTimeout(timer)
    timer = null
  }
  const stopWatch = watch(
    isOnline,
    (online) => {
      clear()
      if (online) offline.value = false
      else timer = setTimeout(() => (offline.value = true), delayMs)
    },
    { immediate: true },
  )
  return {
    offline,
    stop: () => {
      stopWatch()
      clear()
    },
  }
}
