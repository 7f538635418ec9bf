// Every store is saved in local storage under its id; stores marked `share` are also kept equal
// across the open windows over a broadcast channel named by the id.
//
// Messages on a channel:
//   {}                                  a window that just created the store asks the others
//   {timestamp, state}                  a local change: only the top-level keys that changed
//   {timestamp, state, times}           an answer to {}: the whole state with each key's time
// Every key carries the time of its last change, so concurrent edits of different keys by two
// windows both survive; for one key the later change wins. A window never re-posts what it
// received: a received value becomes the key's known form before it is applied, so the change it
// causes compares equal and is not sent again.

import type { PiniaPlugin, PiniaPluginContext, StateTree } from 'pinia'

declare module 'pinia' {
  export interface DefineStoreOptionsBase<S extends StateTree, Store> {
    /** Keep the store equal across windows (it is saved in local storage in any case). */
    share?: boolean
    /** Top-level keys that stay in this window: neither saved nor synchronised. */
    localOnly?: string[]
  }
}

export interface StorageLike {
  getItem(key: string): string | null
  setItem(key: string, value: string): void
  removeItem(key: string): void
}

export interface ChannelLike {
  postMessage(message: unknown): void
  onmessage: ((event: { data: unknown }) => void) | null
  close(): void
}

export interface StoreSyncEnv {
  storage: StorageLike | null
  openChannel: ((name: string) => ChannelLike) | null
  now: () => number
}

export interface SyncMessage {
  timestamp?: number
  state?: Record<string, unknown>
  times?: Record<string, number>
}

function defaultEnv(): StoreSyncEnv {
  let storage: StorageLike | null = null
  try {
    storage = typeof localStorage === 'undefined' ? null : localStorage
  } catch {
    storage = null
  }
  const openChannel =
    typeof BroadcastChannel === 'undefined' ? null : (name: string) => new BroadcastChannel(name) as ChannelLike
  return { storage, openChannel, now: () => Date.now() }
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function readSaved(storage: StorageLike | null, id: string): Record<string, unknown> | null {
  if (!storage) return null
  try {
    const text = storage.getItem(id)
    if (text === null) return null
    const parsed: unknown = JSON.parse(text)
    return isPlainObject(parsed) ? parsed : null
  } catch {
    // Unreadable saved state leaves the store as it starts.
    return null
  }
}

// JSON text of each synchronised key, in the state's own key order.
function keyTexts(state: StateTree, omit: ReadonlySet<string>): Map<string, string> {
  const out = new Map<string, string>()
  for (const key of Object.keys(state)) {
    if (omit.has(key)) continue
    const text = JSON.stringify(state[key])
    // undefined (and functions) have no JSON form; they are neither saved nor sent.
    if (text !== undefined) out.set(key, text)
  }
  return out
}

function joinObject(texts: Map<string, string>): string {
  let out = '{'
  for (const [key, text] of texts) out += `${out.length > 1 ? ',' : ''}${JSON.stringify(key)}:${text}`
  return `${out}}`
}

/** The store plugin: saving in local storage for every store, synchronisation for shared ones. */
export function createStoreSync(env: Partial<StoreSyncEnv> = {}): PiniaPlugin {
  const { storage, openChannel, now } = { ...defaultEnv(), ...env }

  return ({ store, options }: PiniaPluginContext) => {
    const id = store.$id
    const omit = new Set(options.localOnly ?? [])

    const saved = readSaved(storage, id)
    if (saved) {
      for (const key of omit) delete saved[key]
      store.$patch(saved as StateTree)
    }

    // The last known JSON of every key: what was last sent, received or loaded.
    let known = keyTexts(store.$state, omit)
    const times = new Map<string, number>()

    const save = (texts: Map<string, string>) => {
      if (!storage) return
      try {
        storage.setItem(id, joinObject(texts))
      } catch (error) {
        console.warn(`[store] 保存 ${id} 失败:`, error)
      }
    }

    const channel = options.share && openChannel ? openChannel(id) : null

    store.$subscribe(
      () => {
        const current = keyTexts(store.$state, omit)
        const changed: Record<string, unknown> = {}
        let anyChanged = false
        for (const [key, text] of current) {
          if (known.get(key) === text) continue
          changed[key] = JSON.parse(text)
          anyChanged = true
        }
        known = current
        save(current)
        if (!anyChanged || !channel) return
        const timestamp = now()
        for (const key of Object.keys(changed)) times.set(key, timestamp)
        channel.postMessage({ timestamp, state: changed } satisfies SyncMessage)
      },
      { detached: true },
    )

    if (!channel) return

    const answer = () => {
      const state = JSON.parse(joinObject(known)) as Record<string, unknown>
      const keyTimes: Record<string, number> = {}
      let timestamp = 0
      for (const key of known.keys()) {
        const t = times.get(key) ?? 0
        keyTimes[key] = t
        timestamp = Math.max(timestamp, t)
      }
      channel.postMessage({ timestamp, state, times: keyTimes } satisfies SyncMessage)
    }

    const receive = (message: SyncMessage) => {
      if (!isPlainObject(message.state)) {
        answer()
        return
      }
      const isAnswer = isPlainObject(message.times)
      const updates: [string, unknown][] = []
      for (const [key, value] of Object.entries(message.state)) {
        if (!(key in store.$state) || omit.has(key)) continue
        const keyTime = isAnswer ? Number(message.times?.[key] ?? 0) : Number(message.timestamp ?? 0)
        const localTime = times.get(key) ?? 0
        // A key this window has neither changed nor received takes what an answer says.
        if (!(keyTime > localTime || (isAnswer && localTime === 0))) continue
        times.set(key, Math.max(localTime, keyTime))
        const text = JSON.stringify(value)
        if (text === undefined || known.get(key) === text) continue
        known.set(key, text)
        updates.push([key, value])
      }
      if (updates.length === 0) return
      store.$patch((state) => {
        for (const [key, value] of updates) state[key] = value
      })
    }

    channel.onmessage = (event) => {
      if (isPlainObject(event.data)) receive(event.data as SyncMessage)
    }
    channel.postMessage({})
  }
}
