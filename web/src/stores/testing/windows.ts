// Simulated windows for store tests: one local storage shared by all, a broadcast hub that
// delivers each post to every other channel of the same name (asynchronously, like the browser),
// and one Pinia per window.

import { createApp } from 'vue'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { createStoreSync, type ChannelLike, type StorageLike } from '../sync'

export class MemoryStorage implements StorageLike {
  readonly items = new Map<string, string>()
  getItem(key: string) {
    return this.items.get(key) ?? null
  }
  setItem(key: string, value: string) {
    this.items.set(key, String(value))
  }
  removeItem(key: string) {
    this.items.delete(key)
  }
}

export class ChannelHub {
  readonly channels = new Set<HubChannel>()
  readonly posts: { name: string; message: unknown }[] = []
  open(name: string): ChannelLike {
    const channel = new HubChannel(this, name)
    this.channels.add(channel)
    return channel
  }
}

class HubChannel implements ChannelLike {
  onmessage: ((event: { data: unknown }) => void) | null = null
  constructor(
    private readonly hub: ChannelHub,
    readonly name: string,
  ) {}
  postMessage(message: unknown) {
    this.hub.posts.push({ name: this.name, message })
    const data = structuredClone(message)
    for (const other of this.hub.channels) {
      if (other === this || other.name !== this.name) continue
      queueMicrotask(() => other.onmessage?.({ data: structuredClone(data) }))
    }
  }
  close() {
    this.hub.channels.delete(this)
  }
}

export interface SimulatedWorld {
  storage: MemoryStorage
  hub: ChannelHub
  clock: { now: number }
  /** A new window: its own Pinia, the shared storage and hub. */
  openWindow(): Pinia
}

export function simulatedWorld(): SimulatedWorld {
  const storage = new MemoryStorage()
  const hub = new ChannelHub()
  const clock = { now: 1000 }
  return {
    storage,
    hub,
    clock,
    openWindow() {
      const pinia = createPinia()
      pinia.use(createStoreSync({ storage, openChannel: (name) => hub.open(name), now: () => ++clock.now }))
      // Plugins apply once Pinia is installed in an application.
      createApp({}).use(pinia)
      setActivePinia(pinia)
      return pinia
    },
  }
}

/** Lets queued subscriptions and channel deliveries run. */
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((resolve) => setTimeout(resolve, 0))
}
