import { beforeEach, describe, expect, it } from 'vitest'
import { forgetProbes, mimeExtension, NOT_FOUND, PROBE_BYTES, probeRemoteExtension, sniffExtension } from './fileType'

const bytes = (...parts: (string | number[])[]) =>
  Uint8Array.from(parts.flatMap((p) => (typeof p === 'string' ? [...p].map((c) => c.charCodeAt(0)) : p)))

describe('first bytes', () => {
  it.each([
    ['png', bytes([0x89], 'PNG', [0x0d, 0x0a, 0x1a, 0x0a, 0, 0])],
    ['jpg', bytes([0xff, 0xd8, 0xff, 0xe0])],
    ['gif', bytes('GIF89a')],
    ['webp', bytes('RIFF', [1, 2, 3, 4], 'WEBPVP8 ')],
    ['wav', bytes('RIFF', [1, 2, 3, 4], 'WAVEfmt ')],
    ['mp4', bytes([0, 0, 0, 0x20], 'ftypisom')],
    ['mov', bytes([0, 0, 0, 0x14], 'ftypqt  ')],
    ['avif', bytes([0, 0, 0, 0x1c], 'ftypavif')],
    ['webm', bytes([0x1a, 0x45, 0xdf, 0xa3])],
    ['mp3', bytes('ID3', [4, 0])],
    ['mp3', bytes([0xff, 0xfb, 0x90, 0x64])],
    ['pdf', bytes('%PDF-1.7')],
    ['svg', bytes('  <?xml version="1.0"?>\n<svg xmlns="http://www.w3.org/2000/svg"/>')],
    ['bmp', bytes('BM', [0, 0])],
    ['', bytes('hello, world')],
    ['', new Uint8Array(0)],
  ])('%s', (ext, head) => {
    expect(sniffExtension(head)).toBe(ext)
  })

  it('a content type gives its extension, parameters and case aside', () => {
    expect(mimeExtension('Image/PNG; charset=binary')).toBe('png')
    expect(mimeExtension('application/octet-stream')).toBe('')
    expect(mimeExtension(null)).toBe('')
  })
})

describe('probing a remote file', () => {
  beforeEach(() => forgetProbes())

  function server(answers: { head?: Response | Error; body?: Uint8Array; type?: string }) {
    const calls: { url: string; init?: RequestInit }[] = []
    const fetcher = async (url: string, init?: RequestInit) => {
      calls.push({ url, init })
      if (init?.method === 'HEAD') {
        if (answers.head instanceof Error) throw answers.head
        return answers.head ?? new Response(null, { status: 200, headers: { 'content-type': answers.type ?? 'application/octet-stream' } })
      }
      return new Response((answers.body ?? new Uint8Array(0)) as BodyInit, { status: 206, headers: { 'content-type': answers.type ?? '' } })
    }
    return { calls, fetcher }
  }

  it('the first bytes decide over what the server tells, read with a range', async () => {
    const { calls, fetcher } = server({ body: bytes([0x89], 'PNG', [0x0d, 0x0a, 0x1a, 0x0a]), type: 'image/jpeg' })
    expect(await probeRemoteExtension('http://x/a', fetcher)).toBe('png')
    expect(calls.map((c) => c.init?.method ?? 'GET')).toEqual(['HEAD', 'GET'])
    expect((calls[1]!.init!.headers as Record<string, string>).Range).toBe(`bytes=0-${PROBE_BYTES - 1}`)
  })

  it('unknown bytes fall back to the type of the reply; nothing known gives ""', async () => {
    expect(await probeRemoteExtension('http://x/b', server({ body: bytes('????'), type: 'video/quicktime' }).fetcher)).toBe('mov')
    expect(await probeRemoteExtension('http://x/c', server({ body: bytes('????') }).fetcher)).toBe('')
  })

  it('is asked once per address, even by callers at the same time', async () => {
    const { calls, fetcher } = server({ body: bytes('GIF89a') })
    const answers = await Promise.all([probeRemoteExtension('http://x/d', fetcher), probeRemoteExtension('http://x/d', fetcher)])
    expect(answers).toEqual(['gif', 'gif'])
    expect(await probeRemoteExtension('http://x/d', fetcher)).toBe('gif')
    expect(calls).toHaveLength(2)
  })

  it('a missing file says so, and is probed again on the next request', async () => {
    const missing = server({ head: new Response(null, { status: 404 }) })
    await expect(probeRemoteExtension('http://x/e', missing.fetcher)).rejects.toThrow(NOT_FOUND)
    const unreachable = server({ head: new Error('offline') })
    await expect(probeRemoteExtension('http://x/e', unreachable.fetcher)).rejects.toThrow(NOT_FOUND)
    expect(await probeRemoteExtension('http://x/e', server({ body: bytes('%PDF-1.4') }).fetcher)).toBe('pdf')
  })

  it('a server that ignores the range is read no further than the probe needs', async () => {
    let pulled = 0
    const endless = new ReadableStream<Uint8Array>({
      start(controller) {
        controller.enqueue(bytes('OggS'))
      },
      pull(controller) {
        pulled++
        controller.enqueue(new Uint8Array(4096))
      },
    })
    const fetcher = async (_url: string, init?: RequestInit) =>
      init?.method === 'HEAD' ? new Response(null, { status: 200 }) : new Response(endless, { status: 200 })
    expect(await probeRemoteExtension('http://x/f', fetcher)).toBe('ogg')
    expect(pulled).toBeLessThan(5)
  })
})
