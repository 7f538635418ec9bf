import { describe, expect, it } from 'vitest'
import { decodeWav, encodeMp3, resample } from './voice'

function wav(samples: number[], rate: number, channels: number, bits: 16 | 8 = 16, claimedExtra = 0): Uint8Array {
  const width = bits / 8
  const data = samples.length * width
  const buf = new DataView(new ArrayBuffer(44 + data))
  const put = (at: number, s: string) => [...s].forEach((c, i) => buf.setUint8(at + i, c.charCodeAt(0)))
  put(0, 'RIFF')
  buf.setUint32(4, 36 + data, true)
  put(8, 'WAVE')
  put(12, 'fmt ')
  buf.setUint32(16, 16, true)
  buf.setUint16(20, 1, true)
  buf.setUint16(22, channels, true)
  buf.setUint32(24, rate, true)
  buf.setUint32(28, rate * channels * width, true)
  buf.setUint16(32, channels * width, true)
  buf.setUint16(34, bits, true)
  put(36, 'data')
  buf.setUint32(40, data + claimedExtra, true)
  samples.forEach((s, i) => (bits === 16 ? buf.setInt16(44 + i * 2, s, true) : buf.setUint8(44 + i, s)))
  return new Uint8Array(buf.buffer)
}

describe('voice recordings', () => {
  it('mixes stereo down to one channel', () => {
    const pcm = decodeWav(wav([16384, -16384, 32767, 32767], 44100, 2))
    expect(pcm.rate).toBe(44100)
    expect(Array.from(pcm.samples)).toEqual([0, 32767 / 32768])
  })

  it('reads 8-bit samples and a data size larger than what was written', () => {
    const pcm = decodeWav(wav([128, 255, 0], 8000, 1, 8, 1000))
    expect(pcm.samples).toHaveLength(3)
    expect(pcm.samples[0]).toBe(0)
  })

  it('refuses what is not a WAV file', () => {
    expect(() => decodeWav(new TextEncoder().encode('ID3 not a wav file'))).toThrow('不是 WAV 录音')
  })

  it('resamples to 22050 Hz and encodes an MP3 of about the right length', async () => {
    const second = new Float32Array(44100).map((_, i) => Math.sin((i / 44100) * 2 * Math.PI * 440) * 0.5)
    const samples = resample({ rate: 44100, samples: second })
    expect(samples.length).toBe(22050)
    const mp3 = await encodeMp3(samples)
    // 64 kbit/s for one second is 8000 bytes, give or take a frame.
    expect(mp3.length).toBeGreaterThan(7000)
    expect(mp3.length).toBeLessThan(9500)
    expect(mp3[0]).toBe(0xff)
  })
})
