// The current time for relative dates, moved on at each minute while the window is seen; a
// hidden window runs no timer.
import { onBeforeUnmount, onMounted, ref, type Ref } from 'vue'

export function useNow(): Ref<number> {
  const now = ref(Date.now())
  let timer: ReturnType<typeof setTimeout> | undefined

  const schedule = () => {
    clearTimeout(timer)
    now.value = Date.now()
    if (document.visibilityState !== 'visible') return
    timer = setTimeout(schedule, 60_000 - (now.value % 60_000) + 50)
  }

  onMounted(() => {
    schedule()
    document.addEventListener('visibilitychange', schedule)
  })
  onBeforeUnmount(() => {
    clearTimeout(timer)
    document.removeEventListener('visibilitychange', schedule)
  })
  return now
}
