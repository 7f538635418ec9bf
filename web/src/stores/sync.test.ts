import { afterEach, describe, expect, it, vi } from 'vitest'
import { defineStore, setActivePinia, type Pinia } from 'pinia'
import { settle, simulatedWorld } from './testing/windows'

// A shared store with two independent keys and a window-only one.
const useShared = defineStore('shared', {
  state: () => ({ theme: 'light', lang: 'AUTO', nested: { a: 1, b: 2 }, draft: '' }),
  share: true,
  localOnly: ['draft'],
})
const useLocal = defineStore('local', { state: () => ({ value: 0 }) })

function inWindow<T>(pinia: Pinia, use: () => T): T {
  setActivePinia(pinia)
  return use()
}

afterEach(() => {
  vi.restoreAllMocks()
})

describe('store saving', () => {
  it('saves every change under the store id and reads it back in a new window', async () => {
    const world = simulatedWorld()
    const first = inWindow(world.openWindow(), useLocal)
    first.value = 7
    await settle()
    expect(JSON.parse(world.storage.getItem('local')!)).toEqual({ value: 7 })

    const second = inWindow(world.openWindow(), useLocal)
    expect(second.value).toBe(7)
  })

  it('merges the saved state into the initial one and ignores unreadable or foreign JSON', () => {
    const cases: [string | null, unknown][] = [
      ['{"theme":"dark"}', { theme: 'dark', lang: 'AUTO', nested: { a: 1, b: 2 } }],
      ['{"nested":{"a":5}}', { theme: 'light', lang: 'AUTO', nested: { a: 5, b: 2 } }],
      ['not json', { theme: 'light', lang: 'AUTO', nested: { a: 1, b: 2 } }],
      ['[1,2]', { theme: 'light', lang: 'AUTO', nested: { a: 1, b: 2 } }],
      ['{"draft":"kept out"}', { theme: 'light', lang: 'AUTO', nested: { a: 1, b: 2 } }],
    ]
    for (const [saved, expected] of cases) {
      const world = simulatedWorld()
      if (saved !== null) world.storage.setItem('shared', saved)
      const store = inWindow(world.openWindow(), useShared)
      expect({ theme: store.theme, lang: store.lang, nested: store.nested }).toEqual(expected)
      expect(store.draft).toBe('')
    }
  })

  it('keeps window-only keys out of storage and off the channel', async () => {
    const world = simulatedWorld()
    const a = inWindow(world.openWindow(), useShared)
    const b = inWindow(world.openWindow(), useShared)
    await settle()
    a.draft = 'typing'
    await settle()
    expect(world.storage.getItem('shared')).not.toContain('typing')
    expect(b.draft).toBe('')
  })
})

describe('store synchronisation between windows', () => {
  it('a change in one window reaches the other and is not sent back', async () => {
    const world = simulatedWorld()
    const a = inWindow(world.openWindow(), useShared)
    const b = inWindow(world.openWindow(), useShared)
    await settle()
    const before = world.hub.posts.length

    a.theme = 'dark'
    await settle()
    expect(b.theme).toBe('dark')
    const changes = world.hub.posts.slice(before)
    expect(changes).toHaveLength(1)
    expect(changes[0]!.message).toMatchObject({ state: { theme: 'dark' } })
  })

  it('sends only the keys that changed', async () => {
    const world = simulatedWorld()
    const a = inWindow(world.openWindow(), useShared)
    inWindow(world.openWindow(), useShared)
    await settle()
    const before = world.hub.posts.length
    a.nested.b = 3
    await settle()
    expect(world.hub.posts.slice(before).map((p) => p.message)).toEqual([
      { timestamp: expect.any(Number), state: { nested: { a: 1, b: 3 } } },
    ])
  })

  it('keeps concurrent edits of different keys in both windows', async () => {
    const world = simulatedWorld()
    const a = inWindow(world.openWindow(), useShared)
    const b = inWindow(world.openWindow(), useShared)
    await settle()

    // Both change before either hears of the other; b's change is the later one.
    a.theme = 'dark'
    b.lang = 'en'
    await settle()

    for (const store of [a, b]) {
      expect(store.theme).toBe('dark')
      expect(store.lang).toBe('en')
    }
  })

  it('for one key the later change wins in every window', async () => {
    const world = simulatedWorld()
    const a = inWindow(world.openWindow(), useShared)
    const b = inWindow(world.openWindow(), useShared)
    await settle()
    a.theme = 'dark'
    b.theme = 'blue'
    await settle()
    expect(a.theme).toBe('blue')
    expect(b.theme).toBe('blue')
  })

  it('a newcomer takes the state of the open windows, even from one that never changed it', async () => {
    const world = simulatedWorld()
    world.storage.setItem('shared', JSON.stringify({ theme: 'dark', lang: 'en' }))
    const loadedOnly = inWindow(world.openWindow(), useShared)
    await settle()
    // Another window wrote storage last; the open window still holds what it loaded.
    world.storage.setItem('shared', JSON.stringify({ theme: 'light', lang: 'zh-CN' }))
    const newcomer = inWindow(world.openWindow(), useShared)
    await settle()
    expect(loadedOnly.theme).toBe('dark')
    expect({ theme: newcomer.theme, lang: newcomer.lang }).toEqual({ theme: 'dark', lang: 'en' })
  })

  it('an answer with a change newer than the newcomer\'s own wins', async () => {
    const world = simulatedWorld()
    const a = inWindow(world.openWindow(), useShared)
    a.theme = 'dark'
    await settle()
    world.storage.setItem('shared', JSON.stringify({ theme: 'stale' }))
    const b = inWindow(world.openWindow(), useShared)
    await settle()
    expect(b.theme).toBe('dark')
  })

  it('a newcomer keeps its own later change over an older answer', async () => {
    const world = simulatedWorld()
    const a = inWindow(world.openWindow(), useShared)
    a.theme = 'dark'
    await settle()
    const b = inWindow(world.openWindow(), useShared)
    b.theme = 'light'
    await settle()
    expect(b.theme).toBe('light')
    expect(a.theme).toBe('light')
  })

  it('ignores keys the receiving store does not have and stores that are not shared', async () => {
    const world = simulatedWorld()
    const a = inWindow(world.openWindow(), useShared)
    await settle()
    const channel = world.hub.open('shared')
    channel.postMessage({ timestamp: 1e15, state: { unknownKey: 1, theme: 'dark' } })
    await settle()
    expect(a.theme).toBe('dark')
    expect('unknownKey' in a.$state).toBe(false)

    inWindow(world.openWindow(), useLocal)
    expect(world.hub.posts.some((p) => p.name === 'local')).toBe(false)
  })
})
