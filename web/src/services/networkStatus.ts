// Online when the web view is online and the real-time connection is connected or not yet known.

import { computed, ref } from 'vue'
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
