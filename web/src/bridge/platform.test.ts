import { afterEach, describe, expect, it, vi } from 'vitest'
import { detectPlatform } from './platform'
import { FakeBridge } from './testing/fakeBridge'

afterEach(() => {
  FakeBridge.uninstall()
  vi.restoreAllMocks()
})

describe('detectPlatform', () => {
  const cases: [string, unknown, 'desktop' | 'mobile'][] = [
    ['linux', 'linux', 'desktop'],
    ['windows', 'windows', 'desktop'],
    ['macos', 'macos', 'desktop'],
    ['android', 'android', 'mobile'],
    ['ios', 'ios', 'mobile'],
    ['an unknown type', 'haiku', 'desktop'],
    ['a non-text answer', 42, 'desktop'],
  ]
  it.each(cases)('%s', async (_, osType, kind) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    new FakeBridge().install().on('plugin:os|os_type', () => osType)
    await expect(detectPlatform()).resolves.toBe(kind)
  })

  it('counts a failed question as desktop and says so', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    await expect(detectPlatform()).resolves.toBe('desktop')
    expect(warn.mock.calls[0][0]).toBe('Failed to detect platform type, defaulting to desktop:')
  })
})
