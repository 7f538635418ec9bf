// Voice messages: the microphone's WAV recording becomes a small MP3 (one channel, 22050 Hz,
// 64 kbit/s) in the user's audio folder, then a voice message.

import { invoke } from '@/bridge'
import { safeBaseName } from '@/services/safeText'
import { toBase64, uploadPath } from '@/services/upload'
import { useUserStore } from '@/stores/user'
import { sendComposed } from './send'
import { MsgEnum } from './types'

export const MAX_VOICE_SECONDS = 59
const RATE = 22050
const KBPS = 64

export interface Pcm {
  rate: number
  /** Mono samples, -1 … 1. */
  samples: Float32Array
}

/** Reads a PCM WAV file (8, 16, 24 or 32-bit integer, or 32-bit float), mixing channels down to one. */
export function decodeWav(bytes: Uint8Array): Pcm {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength)
  const tag = (at: number) => String.fromCharCode(...bytes.subarray(at, at + 4))
  if (bytes.length < 12 || tag(0) !== 'RIFF' || tag(8) !== 'WAVE') throw new Error('不是 WAV 录音')
  let format = 0
  let channels = 1
  let rate = 0
  let bits = 16
  let at = 12
  while (at + 8 <= bytes.length) {
    const id = tag(at)
    let size = view.getUint32(at + 4, true)
    const body = at + 8
    if (id === 'fmt ') {
      format = view.getUint16(body, true)
      channels = view.getUint16(body + 2, true)
      rate = view.getUint32(body + 4, true)
      bits = view.getUint16(body + 14, true)
      if (format === 0xfffe) format = view.getUint16(body + 24, true)
    } else if (id === 'data') {
      // A recording stopped abruptly may carry a size larger than what was written.
      size = Math.min(size, bytes.length - body)
      const width = bits / 8
      const frames = Math.floor(size / (width * channels))
      const samples = new Float32Array(frames)
      for (let f = 0; f < frames; f++) {
        let sum = 0
        for (let c = 0; c < channels; c++) {
          const p = body + (f * channels + c) * width
          if (format === 3 && bits === 32) sum += view.getFloat32(p, true)
          else if (bits === 8) sum += (view.getUint8(p) - 128) / 128
          else if (bits === 16) sum += view.getInt16(p, true) / 32768
          else if (bits === 24) sum += ((view.getUint8(p) | (view.getUint8(p + 1) << 8) | (view.getInt8(p + 2) << 16)) / 8388608)
          else if (bits === 32) sum += view.getInt32(p, true) / 2147483648
        }
        samples[f] = sum / channels
      }
      if (!rate) throw new Error('录音格式无效')
      return { rate, samples }
    }
    at = body + size + (size % 2)
  }
  throw new Error('录音没有声音数据')
}

/** Linear resampling to `rate`, as 16-bit samples. */
export function resample(pcm: Pcm, rate = RATE): Int16Array {
  const length = Math.floor((pcm.samples.length * rate) / pcm.rate)
  const out = new Int16Array(length)
  const step = pcm.rate / rate
  for (let i = 0; i < length; i++) {
    const pos = i * step
    const k = Math.floor(pos)
    const a = pcm.samples[k] ?? 0
    const b = pcm.samples[k + 1] ?? a
    const v = Math.max(-1, Math.min(1, a + (b - a) * (pos - k)))
    out[i] = v < 0 ? v * 32768 : v * 32767
  }
  return out
}

// The encoder is a large library that only a finished recording needs, so it loads then.
export async function encodeMp3(samples: Int16Array): Promise<Uint8Array> {
  const { Mp3Encoder } = await import('@breezystack/lamejs')
  const encoder = new Mp3Encoder(1, RATE, KBPS)
  const parts: Uint8Array[] = []
  for (let i = 0; i < samples.length; i += 1152) parts.push(encoder.encodeBuffer(samples.subarray(i, i + 1152)))
  parts.push(encoder.flush())
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0))
  let at = 0
  for (const p of parts) {
    out.set(p, at)
    at += p.length
  }
  return out
}

export async function startRecording(): Promise<void> {
  await invoke('plugin:mic-recorder|stop_recording').catch(() => {})
  await invoke('plugin:mic-recorder|start_recording', {})
}

export async function cancelRecording(): Promise<void> {
  const path = await invoke<string>('plugin:mic-recorder|stop_recording').catch(() => '')
  if (path) await invoke('plugin:fs|remove', { path }).catch(() => {})
}

/** Stops, re-encodes, stores in the cache folder, removes the raw file and sends the voice message. */
export async function finishRecording(): Promise<void> {
  const raw = await invoke<string>('plugin:mic-recorder|stop_recording')
  const wav = Uint8Array.from(atob(await invoke<string>('plugin:fs|read_file', { path: raw })), (c) => c.charCodeAt(0))
  const pcm = decodeWav(wav)
  const seconds = Math.min(MAX_VOICE_SECONDS, Math.max(1, Math.round(pcm.samples.length / pcm.rate)))
  const mp3 = await encodeMp3(resample(pcm))
  const folder = `cache/${safeBaseName(String(useUserStore().userInfo.uid ?? ''), '_')}/audio`
  const path = `${folder}/voice_${Date.now()}.mp3`
  try {
    await invoke('plugin:fs|mkdir', { path: folder, options: { recursive: true, baseDir: 16 } })
    await invoke('plugin:fs|write_file', { path, data: toBase64(mp3), options: { baseDir: 16 } })
  } catch {
    throw new Error('音频保存失败')
  }
  await invoke('plugin:fs|remove', { path: raw }).catch((error) => console.warn('删除原始录音文件失败', error))
  await sendComposed({
    type: MsgEnum.VOICE,
    body: { url: '', path, size: mp3.length, second: seconds },
    upload: async (onProgress) => ({ url: (await uploadPath(path, { onProgress })).url }),
  })
}
