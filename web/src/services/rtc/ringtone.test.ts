import { afterEach, describe, expect, it, vi } from 'vitest'
import type { CallPhase } from './callSession'
import { createRinger, playableSound, type RingElement } from './ringtone'

function fakeElement(play: () => Promise<void> | void = () => {}) {
  const element: RingElement & { plays: number; pauses: number } = {
    src: '',
    loop: false,
    currentTime: 0,
    plays: 0,
    pauses: 0,
    pause() {
      this.pauses++
    },
    play() {
      this.plays++
      this.currentTime = 1.2
      return play()
    },
  }
  return element
}

const loaded = (path: string) => Promise.resolve(`blob:${path}`)
const settle = () => new Promise((resolve) => setTimeout(resolve, 0))

describe('call ring', () => {
  it.each<[string, CallPhase[], boolean]>([
    ['rings while an incoming call rings', ['ringing'], true],
    ['rings while calling out', ['calling'], true],
    ['stops when the callee answers', ['calling', 'connecting'], false],
    ['stops when answered here', ['ringing', 'connecting', 'active'], false],
    ['stops when refused, cancelled or timed out', ['ringing', 'ended'], false],
    ['never starts for a call already connecting', ['connecting'], false],
  ])('%s', async (_, phases, ringing) => {
    const element = fakeElement()
    const ringer = createRinger({ make: () => element, load: loaded })
    for (const phase of phases) {
      ringer.follow(phase)
      await settle()
    }
    expect(ringer.ringing).toBe(ringing)
    expect(element.plays > element.pauses).toBe(ringing)
  })

  it('loops the ring sound, started once however often the phase repeats', async () => {
    const element = fakeElement()
    const make = vi.fn(() => element)
    const ringer = createRinger({ make, load: loaded })
    ringer.follow('ringing')
    ringer.follow('ringing')
    await settle()
    expect(element).toMatchObject({ src: 'blob:/sound/veko_bell.mp3', loop: true, plays: 1 })
    ringer.stop()
    expect(element.currentTime).toBe(0)
    ringer.stop()
    expect(element.pauses).toBe(1)
    expect(make).toHaveBeenCalledTimes(1)
  })

  it('stays silent when the call is answered while the sound loads', async () => {
    const element = fakeElement()
    const ringer = createRinger({ make: () => element, load: loaded })
    ringer.follow('calling')
    ringer.follow('connecting')
    await settle()
    expect(element.plays).toBe(0)
  })

  it('tells when the ring is heard and when it stops', async () => {
    const heard: boolean[] = []
    const ringer = createRinger({ make: () => fakeElement(), load: loaded, onSound: (on) => heard.push(on) })
    ringer.follow('ringing')
    await settle()
    ringer.follow('active')
    expect(heard).toEqual([true, false])
  })

  it('a sound that cannot play leaves the call alone', async () => {
    const onSound = vi.fn()
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const ringer = createRinger({ make: () => fakeElement(() => Promise.reject(new Error('no output device'))), load: loaded, onSound })
    expect(() => ringer.follow('ringing')).not.toThrow()
    await settle()
    expect(warn).toHaveBeenCalled()
    expect(onSound).not.toHaveBeenCalledWith(true)
    warn.mockRestore()
  })
})

describe('playable sounds', () => {
  afterEach(() => vi.unstubAllGlobals())

  it('loads each sound once, and again after a failed load', async () => {
    const fetchMock = vi
      .fn()
      .mockResolvedValueOnce({ ok: false, status: 404 })
      .mockResolvedValue({ ok: true, blob: () => Promise.resolve(new Blob(['ring'])) })
    vi.stubGlobal('fetch', fetchMock)
    vi.stubGlobal('URL', { createObjectURL: () => 'blob:copy' })
    await expect(playableSound('/sound/test.mp3')).rejects.toThrow('404')
    expect(await playableSound('/sound/test.mp3')).toBe('blob:copy')
    expect(await playableSound('/sound/test.mp3')).toBe('blob:copy')
    expect(fetchMock).toHaveBeenCalledTimes(2)
  })
})
