import { describe, expect, it, vi } from 'vitest'
import { ShortcutRegistry, captureAccelerator, displayAccelerator, type ShortcutBackend } from './shortcuts'

const press = (key: string, mods: Partial<{ ctrlKey: boolean; altKey: boolean; shiftKey: boolean }> = {}) => ({
  key,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
})

describe('shortcut capture', () => {
  it.each([
    [press('h', { ctrlKey: true, altKey: true }), 'Ctrl+Alt+H'],
    [press('K', { ctrlKey: true, shiftKey: true }), 'Ctrl+Shift+K'],
    [press('m', { shiftKey: true, altKey: true }), 'Alt+Shift+M'],
    [press('F5', { ctrlKey: true }), 'Ctrl+F5'],
    [press('h', {}), null],
    [press('F9', {}), null],
    [press('Control', { ctrlKey: true }), null],
    [press('Shift', { ctrlKey: true, shiftKey: true }), 'Ctrl+Shift'],
    [press(' ', { altKey: true }), 'Alt+SPACE'],
  ])('%o → %s', (event, expected) => {
    expect(captureAccelerator(event)).toBe(expected)
  })

  it('shows accelerators in lower case joined by " + "', () => {
    expect(displayAccelerator('Ctrl+Alt+H')).toBe('ctrl + alt + h')
  })
})

function fakeBackend(refuse: string[] = []) {
  const registered = new Set<string>()
  const log: string[] = []
  const backend: ShortcutBackend = {
    register: vi.fn(async (acc: string) => {
      log.push(`+${acc}`)
      if (refuse.includes(acc) || registered.has(acc)) throw new Error(`taken ${acc}`)
      registered.add(acc)
    }),
    unregister: vi.fn(async (acc: string) => {
      log.push(`-${acc}`)
      registered.delete(acc)
    }),
    isRegistered: async (acc: string) => registered.has(acc),
  }
  return { backend, registered, log }
}

describe('shortcut registry', () => {
  const actions = { screenshot: () => {}, openMainPanel: () => {} }

  it('unregisters first, in case another owner left the accelerator', async () => {
    const { backend, registered, log } = fakeBackend()
    const registry = new ShortcutRegistry(backend, actions)
    expect(await registry.register('openMainPanel', 'Ctrl+Shift+K')).toBe(true)
    expect(log).toEqual(['-Ctrl+Shift+K', '+Ctrl+Shift+K'])
    expect(await registry.register('openMainPanel', 'Ctrl+Alt+P')).toBe(true)
    expect([...registered]).toEqual(['Ctrl+Alt+P'])
    expect(registry.recorded.get('openMainPanel')).toBe('Ctrl+Alt+P')
  })

  it('a refused change puts the old accelerator back', async () => {
    const { backend, registered } = fakeBackend(['Ctrl+Alt+X'])
    const registry = new ShortcutRegistry(backend, actions)
    await registry.register('screenshot', 'Ctrl+Alt+H')
    expect(await registry.change('screenshot', 'Ctrl+Alt+X')).toBe(false)
    expect([...registered]).toEqual(['Ctrl+Alt+H'])
    expect(registry.recorded.get('screenshot')).toBe('Ctrl+Alt+H')
    expect(await registry.change('screenshot', 'Ctrl+Alt+J')).toBe(true)
    expect([...registered]).toEqual(['Ctrl+Alt+J'])
  })

  it('turning off releases every recorded accelerator', async () => {
    const { backend, registered } = fakeBackend()
    const registry = new ShortcutRegistry(backend, actions)
    await registry.register('screenshot', 'Ctrl+Alt+H')
    await registry.register('openMainPanel', 'Ctrl+Alt+P')
    await registry.unregisterAll()
    expect(registered.size).toBe(0)
    expect(registry.recorded.size).toBe(0)
  })

  it('a refused registration answers false and records nothing', async () => {
    const { backend } = fakeBackend(['Ctrl+Alt+P'])
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const registry = new ShortcutRegistry(backend, actions)
    expect(await registry.register('openMainPanel', 'Ctrl+Alt+P')).toBe(false)
    expect(registry.recorded.size).toBe(0)
  })
})
