import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { cacheFileName, MediaQueue, messageThumbnailOptions, thumbnailUrl, urlExtension, type MediaEntry } from './mediaCache'

vi.mock('@/services/log', () => ({ writeLog: vi.fn() }))

describe('names and addresses', () => {
  it.each([
    ['http://h/a/b.PNG?x=1', 'png'],
    ['http://h/a/b.jpeg#f', 'jpeg'],
    ['http://h/a.b/c', ''],
    ['http://h/a/b.tar.gz', 'gz'],
  ])('extension of %s is %j', (url, ext) => {
    expect(urlExtension(url)).toBe(ext)
  })

  it('names copies by the MD5 of the address', () => {
    expect(cacheFileName('http://h/x')).toBe('f3a8c6e90e538177e7879fa0f926c991.jpg')
    expect(cacheFileName('http://h/x', 'webp')).toMatch(/\.webp$/)
    expect(cacheFileName('http://h/x.gif', 'webp')).toMatch(/\.gif$/)
  })

  it.each([
    ['http://oss.test:8080/oss/a.png', 'http://oss.test:8080/oss/a.png?imageView2/2/w/640/q/60/format/webp'],
    ['http://oss.test:8080/oss/a.png?t=1', 'http://oss.test:8080/oss/a.png?t=1&imageView2/2/w/640/q/60/format/webp'],
    ['http://oss.test:8080/oss/a.png?imageView2/1/w/10', 'http://oss.test:8080/oss/a.png?imageView2/1/w/10'],
    ['http://oss.test:8080/oss/a.png?imageMogr2/thumbnail', 'http://oss.test:8080/oss/a.png?imageMogr2/thumbnail'],
    ['http://elsewhere.test/a.png', 'http://elsewhere.test/a.png'],
  ])('thumbnail of %s', (url, expected) => {
    expect(thumbnailUrl(url, 'http://oss.test:8080/oss', messageThumbnailOptions(2, 'webp'))).toBe(expected)
  })

  it('without a domain nothing is rewritten; the ratio is held between 1 and 2', () => {
    expect(thumbnailUrl('http://oss.test/a.png', '')).toBe('http://oss.test/a.png')
    expect(messageThumbnailOptions(3, null)).toEqual({ width: 640, quality: 60 })
    expect(messageThumbnailOptions(0.5, 'avif')).toEqual({ width: 320, quality: 60, format: 'avif' })
    expect(thumbnailUrl('http://oss.test/a', 'http://oss.test', { height: 10 })).toBe('http://oss.test/a?imageView2/2/h/10/q/75')
  })
})

describe('download queue', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  const req = (url: string, msgId = url) => ({ url, msgId, roomId: 'r', kind: 'image' as const })

  it('runs at most four downloads at once and starts the next as one finishes', async () => {
    const pending: ((p: string) => void)[] = []
    let peak = 0
    const queue = new MediaQueue((entry) => {
      peak = Math.max(peak, queue.running)
      return new Promise((resolve) => pending.push(() => resolve(`/c/${entry.url}`)))
    })
    const results = Array.from({ length: 7 }, (_, i) => queue.enqueue(req(`u${i}`)))
    await Promise.resolve()
    expect(pending).toHaveLength(4)
    pending.shift()!('')
    await vi.waitFor(() => expect(pending).toHaveLength(4))
    while (pending.length) pending.shift()!('')
    await vi.runAllTimersAsync()
    while (pending.length) pending.shift()!('')
    expect(await Promise.all(results)).toEqual(Array.from({ length: 7 }, (_, i) => `/c/u${i}`))
    expect(peak).toBeLessThanOrEqual(4)
  })

  it('one address is downloaded once for every message that shows it; a completed one answers at once', async () => {
    const download = vi.fn(async (e: MediaEntry) => `/c/${e.url}`)
    const completed = vi.fn()
    const queue = new MediaQueue(download, completed)
    const [a, b] = await Promise.all([queue.enqueue(req('same', 'm1')), queue.enqueue(req('same', 'm2'))])
    expect([a, b]).toEqual(['/c/same', '/c/same'])
    expect(download).toHaveBeenCalledTimes(1)
    expect(completed.mock.calls[0]![1].map((x: { msgId: string }) => x.msgId)).toEqual(['m1', 'm2'])
    expect(await queue.enqueue(req('same', 'm3'))).toBe('/c/same')
    expect(download).toHaveBeenCalledTimes(1)
    expect(completed).toHaveBeenCalledTimes(2)
  })

  it('retries after 500 ms and 1000 ms and completes on the third attempt', async () => {
    const times: number[] = []
    let attempts = 0
    const queue = new MediaQueue(async () => {
      times.push(Date.now())
      if (++attempts < 3) throw new Error('HTTP 503')
      return '/c/x'
    })
    const start = Date.now()
    const result = queue.enqueue(req('x'))
    await vi.runAllTimersAsync()
    expect(await result).toBe('/c/x')
    expect(times.map((t) => t - start)).toEqual([0, 500, 1500])
  })

  it('gives up after three failures, answers null, and a later request tries again', async () => {
    const download = vi.fn(async () => {
      throw new Error('')
    })
    const queue = new MediaQueue(download)
    const result = queue.enqueue(req('bad'))
    await vi.runAllTimersAsync()
    expect(await result).toBeNull()
    expect(queue.entries.get('bad')).toMatchObject({ status: 'failed', retries: 3, error: 'download failed' })
    expect(download).toHaveBeenCalledTimes(3)
    const again = queue.enqueue(req('bad'))
    await vi.runAllTimersAsync()
    expect(await again).toBeNull()
    expect(download).toHaveBeenCalledTimes(6)
  })
})
