import { describe, expect, it, vi } from 'vitest'
import type { CallPhase } from './callSession'
import { createRinger, type RingElement } from './ringtone'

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

describe('call ring', () => {
  it.each<[string, CallPhase[], boolean]>([
    ['rings while an incoming call rings', ['ringing'], true],
    ['rings while calling out', ['calling'], true],
    ['stops when the callee answers', ['calling', 'connecting'], false],
    ['stops when answered here', ['ringing', 'connecting', 'active'], false],
    ['stops when refused, cancelled or timed out', ['ringing', 'ended'], false],
    ['never starts for a call already connecting', ['connecting'], false],
  ])('%s', (_, phases, ringing) => {
    const element = fakeElement()
    const ringer = createRinger(() => element)
    for (const phase of phases) ringer.follow(phase)
    expect(ringer.ringing).toBe(ringing)
    expect(element.plays > element.pauses).toBe(ringing)
  })

  it('loops the ring sound, started once however often the phase repeats', () => {
    const element = fakeElement()
    const make = vi.fn(() => element)
    const ringer = createRinger(make)
    ringer.follow('ringing')
    ringer.follow('ringing')
    expect(element).toMatchObject({ src: '/sound/veko_bell.mp3', loop: true, plays: 1 })
    ringer.stop()
    expect(element.currentTime).toBe(0)
    ringer.stop()
    expect(element.pauses).toBe(1)
    expect(make).toHaveBeenCalledTimes(1)
  })

  it('a sound that cannot play leaves the call alone', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const ringer = createRinger(() => fakeElement(() => Promise.reject(new Error('no output device'))))
    expect(() => ringer.follow('ringing')).not.toThrow()
    await Promise.resolve()
    await Promise.resolve()
    expect(warn).toHaveBeenCalled()
    warn.mockRestore()
  })
})
