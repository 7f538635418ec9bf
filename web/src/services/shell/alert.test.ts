import { describe, expect, it, vi } from 'vitest'
import { alertVolume, createSoundPlayer, shouldPlayAlert, type AlertFacts, type SoundElement } from './alert'

const base: AlertFacts = { fromOther: true, listed: true, muted: false, soundOn: true, windowInView: false }

describe('message alert rule', () => {
  it.each<[string, Partial<AlertFacts>, boolean]>([
    ['a message from another user while the window is away', {}, true],
    ['own message', { fromOther: false }, false],
    ['a room not in the list', { listed: false }, false],
    ['a do-not-disturb room', { muted: true }, false],
    ['the sound switched off', { soundOn: false }, false],
    ['the window focused', { windowInView: true }, false],
  ])('%s', (_name, change, expected) => {
    expect(shouldPlayAlert({ ...base, ...change })).toBe(expected)
  })

  it.each([
    [80, 0.8],
    [0, 0],
    [100, 1],
    [150, 1],
    [-5, 0],
    ['35', 0.35],
    [null, 0.8],
    ['loud', 0.8],
    [undefined, 0.8],
  ])('volume setting %s plays at %s', (setting, volume) => {
    expect(alertVolume(setting)).toBe(volume)
  })
})

describe('sound player', () => {
  function fakeElement() {
    const element: SoundElement & { plays: number; pauses: number } = {
      src: '',
      volume: 1,
      currentTime: 0,
      plays: 0,
      pauses: 0,
      pause() {
        this.pauses++
      },
      play() {
        this.plays++
        this.currentTime = 0.4
      },
    }
    return element
  }

  it('uses one element, stops it and restarts from the beginning', async () => {
    const element = fakeElement()
    const make = vi.fn(() => element)
    const player = createSoundPlayer(make, async (src) => `blob:${src}`)
    await player.play('/sound/message.mp3', 0.5)
    expect(element.currentTime).toBe(0.4)
    await player.play('/sound/message.mp3', 0.2)
    expect(make).toHaveBeenCalledTimes(1)
    expect(element.plays).toBe(2)
    expect(element.pauses).toBe(2)
    expect(element.volume).toBe(0.2)
    expect(element.src).toBe('blob:/sound/message.mp3')
  })

  it('logs a failed playback and goes on', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const element = fakeElement()
    element.play = () => Promise.reject(new Error('NotAllowedError'))
    await expect(createSoundPlayer(() => element, async (src) => src).play('/sound/message.mp3', 1)).resolves.toBeUndefined()
    expect(warn.mock.calls[0]![0]).toBe('播放消息音效失败:')
    warn.mockRestore()
  })
})
