import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { PluginState, defaultPlugins, type MenuEntry } from '@/stores/menuTop'
import { install, setPinned, uninstall, type PluginsLike } from './pluginManage'

function store(extra: MenuEntry[] = []): PluginsLike {
  const s: PluginsLike = {
    plugins: [...defaultPlugins(), ...extra],
    updatePlugin(url, changes) {
      s.plugins = s.plugins.map((p) => (p.url === url ? { ...p, ...changes } : p))
    },
    removePlugin(url) {
      s.plugins = s.plugins.filter((p) => p.url !== url)
    },
  }
  return s
}

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

describe('plugin management', () => {
  it('pins and unpins 300 ms after the click, then lays the bar out again', () => {
    const s = store()
    const relayout = vi.fn()
    setPinned(s, 'robot', false, relayout)
    vi.advanceTimersByTime(299)
    expect(s.plugins.find((p) => p.url === 'robot')!.isAdd).toBe(true)
    vi.advanceTimersByTime(1)
    expect(s.plugins.find((p) => p.url === 'robot')!.isAdd).toBe(false)
    expect(relayout).toHaveBeenCalledTimes(1)
  })

  it('installs in two steps of 50 and keeps built-in plugins from being removed', async () => {
    const extra = { ...defaultPlugins()[0]!, url: 'extra', state: PluginState.UNINSTALLED, isAdd: false, progress: 0 }
    const s = store([extra])
    const done = install(s, 'extra')
    expect(s.plugins.at(-1)!.state).toBe(PluginState.DOWNLOADING)
    vi.advanceTimersByTime(500)
    expect(s.plugins.at(-1)!.progress).toBe(50)
    vi.advanceTimersByTime(500)
    await done
    expect(s.plugins.at(-1)).toMatchObject({ progress: 100, state: PluginState.INSTALLED, isAdd: true })

    const removing = uninstall(s, 'extra')
    expect(s.plugins.at(-1)!.state).toBe(PluginState.UNINSTALLING)
    vi.advanceTimersByTime(2000)
    expect(await removing).toBe(true)
    expect(s.plugins.some((p) => p.url === 'extra')).toBe(false)
    expect(await uninstall(s, 'dynamic')).toBe(false)
    expect(s.plugins.some((p) => p.url === 'dynamic')).toBe(true)
  })
})
