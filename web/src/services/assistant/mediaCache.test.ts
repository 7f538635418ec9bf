import { describe, expect, it } from 'vitest'
import { cacheFileName, extensionOf } from './mediaCache'

describe('generated media file names', () => {
  it.each([
    ['http://h/oss/ai/image/ab12-512x512.png', 'image', 'png'],
    ['http://h/oss/ai/video/ab12.avi?x=1', 'video', 'avi'],
    ['http://h/oss/ai/video/noext', 'video', 'mp4'],
    ['http://h/oss/ai/image/a.toolong', 'image', 'png'],
    ['http://h/a.b/file', 'audio', 'wav'],
  ] as const)('%s is kept with the extension %s', (url, kind, ext) => {
    expect(extensionOf(url, kind)).toBe(ext)
  })

  it('names a file by kind and a hash of its address', async () => {
    const a = await cacheFileName('http://h/x.png', 'image')
    expect(a).toMatch(/^ai-image-[0-9a-f]{32}\.png$/)
    expect(await cacheFileName('http://h/x.png', 'image')).toBe(a)
    expect(await cacheFileName('http://h/y.png', 'image')).not.toBe(a)
  })
})
