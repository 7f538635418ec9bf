import { afterEach, describe, expect, it, vi } from 'vitest'
import { playableUrl } from './playable'

describe('playable address of a built-in file', () => {
  afterEach(() => vi.restoreAllMocks())

  it('reads a built-in file once and hands out its blob address', async () => {
    const made = vi.spyOn(URL, 'createObjectURL').mockReturnValue('blob:veko/1')
    const load = vi.fn(async () => new Response(new Uint8Array([1, 2, 3])))
    expect(await playableUrl('/sound/a.mp3', load)).toBe('blob:veko/1')
    expect(await playableUrl('/sound/a.mp3', load)).toBe('blob:veko/1')
    expect(load).toHaveBeenCalledTimes(1)
    expect(made).toHaveBeenCalledTimes(1)
  })

  it('leaves other addresses alone', async () => {
    const load = vi.fn()
    expect(await playableUrl('https://cdn.example/a.mp3', load)).toBe('https://cdn.example/a.mp3')
    expect(await playableUrl('blob:veko/2', load)).toBe('blob:veko/2')
    expect(load).not.toHaveBeenCalled()
  })

  it('gives the plain path when the file cannot be read, and tries again later', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    vi.spyOn(URL, 'createObjectURL').mockReturnValue('blob:veko/3')
    const load = vi
      .fn()
      .mockResolvedValueOnce(new Response('', { status: 404 }))
      .mockResolvedValueOnce(new Response(new Uint8Array([1])))
    expect(await playableUrl('/sound/b.mp3', load)).toBe('/sound/b.mp3')
    expect(await playableUrl('/sound/b.mp3', load)).toBe('blob:veko/3')
  })
})
