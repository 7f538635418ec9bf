// The type of a remote file whose address names none: its first bytes decide, else the type the
// server tells. Probes are remembered per address and concurrent ones share one request.

/** Bytes read from the start of a remote file. */
export const PROBE_BYTES = 4100
export const NOT_FOUND = '找不到文件'

const ascii = (bytes: Uint8Array, at: number, text: string) => [...text].every((c, k) => bytes[at + k] === c.charCodeAt(0))
const starts = (bytes: Uint8Array, ...values: number[]) => values.every((v, k) => bytes[k] === v)

const BRANDS: Record<string, string> = {
  avif: 'avif',
  avis: 'avif',
  heic: 'heic',
  heix: 'heic',
  mif1: 'heic',
  'qt  ': 'mov',
  'M4A ': 'm4a',
  'M4V ': 'm4v',
  '3gp4': '3gp',
  '3gp5': '3gp',
}

/** The extension that a file's first bytes mark, or '' when they mark none we know. */
export function sniffExtension(bytes: Uint8Array): string {
  if (starts(bytes, 0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)) return 'png'
  if (starts(bytes, 0xff, 0xd8, 0xff)) return 'jpg'
  if (ascii(bytes, 0, 'GIF87a') || ascii(bytes, 0, 'GIF89a')) return 'gif'
  if (ascii(bytes, 0, 'RIFF') && ascii(bytes, 8, 'WEBP')) return 'webp'
  if (ascii(bytes, 0, 'RIFF') && ascii(bytes, 8, 'WAVE')) return 'wav'
  if (ascii(bytes, 0, 'RIFF') && ascii(bytes, 8, 'AVI ')) return 'avi'
  if (ascii(bytes, 4, 'ftyp')) {
    const brand = String.fromCharCode(...bytes.subarray(8, 12))
    return BRANDS[brand] ?? 'mp4'
  }
  if (starts(bytes, 0x1a, 0x45, 0xdf, 0xa3)) return 'webm'
  if (ascii(bytes, 0, 'ID3') || (bytes[0] === 0xff && ((bytes[1] ?? 0) & 0xe0) === 0xe0 && ((bytes[1] ?? 0) & 0x06) !== 0)) return 'mp3'
  if (ascii(bytes, 0, 'OggS')) return 'ogg'
  if (ascii(bytes, 0, 'fLaC')) return 'flac'
  if (ascii(bytes, 0, '%PDF-')) return 'pdf'
  if (starts(bytes, 0x50, 0x4b, 0x03, 0x04)) return 'zip'
  if (ascii(bytes, 0, 'BM')) return 'bmp'
  if (starts(bytes, 0x00, 0x00, 0x01, 0x00)) return 'ico'
  if (starts(bytes, 0x49, 0x49, 0x2a, 0x00) || starts(bytes, 0x4d, 0x4d, 0x00, 0x2a)) return 'tif'
  const head = new TextDecoder().decode(bytes.subarray(0, 512)).trimStart().toLowerCase()
  if (head.startsWith('<svg') || (head.startsWith('<?xml') && head.includes('<svg'))) return 'svg'
  return ''
}

const MIME: Record<string, string> = {
  'image/png': 'png',
  'image/jpeg': 'jpg',
  'image/jpg': 'jpg',
  'image/gif': 'gif',
  'image/webp': 'webp',
  'image/bmp': 'bmp',
  'image/avif': 'avif',
  'image/heic': 'heic',
  'image/svg+xml': 'svg',
  'image/x-icon': 'ico',
  'image/tiff': 'tif',
  'video/mp4': 'mp4',
  'video/quicktime': 'mov',
  'video/webm': 'webm',
  'video/x-msvideo': 'avi',
  'audio/mpeg': 'mp3',
  'audio/wav': 'wav',
  'audio/x-wav': 'wav',
  'audio/ogg': 'ogg',
  'audio/mp4': 'm4a',
  'application/pdf': 'pdf',
  'application/zip': 'zip',
}

/** The extension of a Content-Type value ("image/png; charset=…" gives "png"), or ''. */
export function mimeExtension(contentType: string | null | undefined): string {
  const mime = String(contentType ?? '').split(';')[0]!.trim().toLowerCase()
  return MIME[mime] ?? ''
}

type FetchLike = (input: string, init?: RequestInit) => Promise<Response>

const probes = new Map<string, Promise<string>>()

/**
 * The extension of the remote file at `url`: a HEAD request first (a failure rejects with
 * "找不到文件"), then the first bytes, else the reply's type; '' when neither tells.
 */
export function probeRemoteExtension(url: string, fetcher: FetchLike = (u, i) => fetch(u, i)): Promise<string> {
  let probe = probes.get(url)
  if (!probe) {
    probe = (async () => {
      const head = await fetcher(url, { method: 'HEAD' }).catch(() => null)
      if (!head?.ok) throw new Error(NOT_FOUND)
      let told = mimeExtension(head.headers.get('content-type'))
      try {
        const part = await fetcher(url, { headers: { Range: `bytes=0-${PROBE_BYTES - 1}` } })
        if (part.ok) {
          // A server that ignores the range sends the whole file; only the start is read.
          const reader = part.body?.getReader()
          const chunks: Uint8Array[] = []
          let have = 0
          while (reader && have < PROBE_BYTES) {
            const { done, value } = await reader.read()
            if (done || !value) break
            chunks.push(value)
            have += value.length
          }
          await reader?.cancel().catch(() => {})
          const bytes = new Uint8Array(Math.min(have, PROBE_BYTES))
          let at = 0
          for (const c of chunks) {
            if (at >= bytes.length) break
            bytes.set(c.subarray(0, bytes.length - at), at)
            at += c.length
          }
          const sniffed = sniffExtension(bytes)
          if (sniffed) return sniffed
          told ||= mimeExtension(part.headers.get('content-type'))
        }
      } catch {
        // The type the HEAD reply told stands.
      }
      return told
    })()
    probes.set(url, probe)
    // A failed probe may be tried again later.
    probe.catch(() => probes.delete(url))
  }
  return probe
}

/** For tests. */
export function forgetProbes(): void {
  probes.clear()
}
