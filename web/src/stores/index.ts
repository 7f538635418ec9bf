import { createPinia } from 'pinia'
import { createStoreSync, type StoreSyncEnv } from './sync'

export function createAppPinia(env: Partial<StoreSyncEnv> = {}) {
  const pinia = createPinia()
  pinia.use(createStoreSync(env))
  return pinia
}
