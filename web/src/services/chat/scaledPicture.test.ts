import { describe, expect, it, vi } from 'vitest'
import { coverCrop, DrawnPictures, drawScaled, type DrawTarget, type SourceImage } from './scaledPicture'

class FakeImage implements SourceImage {
  src = ''
  decoding = 'auto'
  naturalWidth = 0
  naturalHeight = 0
  onload: ((event: Event) => void) | null = null
  onerror: ((event: Event | string) => void) | null = null
  constructor(private readonly size: [number, number]) {}
  removeAttribute(name: string) {
    if (name === 'src') this.src = ''
  }
  loaded() {
    ;[this.naturalWidth, this.naturalHeight] = this.size
    this.onload?.(new Event('load'))
  }
}

function setup(size: [number, number] = [2048, 1365], withContext = true) {
  const image = new FakeImage(size)
  const draws: number[][] = []
  const target: DrawTarget = {
    width: 300,
    height: 150,
    getContext: () =>
      withContext ? { imageSmoothingQuality: 'low', drawImage: (_image: never, ...args: number[]) => draws.push(args) } : null,
  }
  const done = vi.fn()
  const cancel = drawScaled(target, 'http://pictures/a.jpg', { width: 240, height: 160 }, { ratio: 2, createImage: () => image, done })
  return { image, target, draws, done, cancel }
}

describe('coverCrop', () => {
  it.each([
    // same aspect: the whole image
    [[2400, 1600], [240, 160], { x: 0, y: 0, w: 2400, h: 1600 }],
    // wider image: the sides are cut
    [[2000, 500], [100, 100], { x: 750, y: 0, w: 500, h: 500 }],
    // taller image: top and bottom are cut
    [[500, 2000], [100, 50], { x: 0, y: 875, w: 500, h: 250 }],
    // a box larger than the image still crops, never reads outside it
    [[100, 100], [480, 240], { x: 0, y: 25, w: 100, h: 50 }],
    // nothing known: the whole image
    [[0, 0], [240, 160], { x: 0, y: 0, w: 0, h: 0 }],
  ])('%j into %j', ([w, h], [bw, bh], crop) => {
    expect(coverCrop(w, h, bw, bh)).toEqual(crop)
  })
})

describe('drawScaled', () => {
  it('draws at the box size in device pixels and lets the full-size picture go', () => {
    const { image, target, draws, done } = setup([2400, 1600])
    expect(image.src).toBe('http://pictures/a.jpg')
    expect(image.decoding).toBe('async')
    image.loaded()
    expect([target.width, target.height]).toEqual([480, 320])
    expect(draws).toEqual([[0, 0, 2400, 1600, 0, 0, 480, 320]])
    expect(image.src).toBe('')
    expect(image.onload).toBeNull()
    expect(done).toHaveBeenCalledExactlyOnceWith(true)
  })

  it.each([
    ['the picture fails to load', (image: FakeImage) => image.onerror?.(new Event('error')), [2048, 1365], true],
    ['the picture has no pixels', (image: FakeImage) => image.loaded(), [0, 0], true],
    ['the canvas cannot draw', (image: FakeImage) => image.loaded(), [2048, 1365], false],
  ] as const)('reports a failure when %s, and lets the picture go', (_what, act, size, withContext) => {
    const { image, draws, done } = setup([...size], withContext)
    act(image)
    expect(draws).toEqual([])
    expect(image.src).toBe('')
    expect(done).toHaveBeenCalledExactlyOnceWith(false)
  })

  it('abandoned before loading: nothing is drawn or reported and the load is dropped', () => {
    const { image, draws, done, cancel } = setup()
    const onload = image.onload
    cancel()
    expect(image.src).toBe('')
    onload?.(new Event('load'))
    expect(draws).toEqual([])
    expect(done).not.toHaveBeenCalled()
  })
})

describe('DrawnPictures', () => {
  const pic = (width: number, height: number) => ({ width, height })

  it('keeps pictures within its pixel budget, letting the least recently used go first', () => {
    const cache = new DrawnPictures<{ width: number; height: number }>(300)
    cache.put('a', pic(10, 10))
    cache.put('b', pic(10, 10))
    cache.put('c', pic(10, 10))
    expect(cache.get('a')).toBeDefined() // a is now the most recent
    cache.put('d', pic(10, 10))
    expect(cache.get('b')).toBeUndefined()
    expect(['a', 'c', 'd'].map((k) => cache.get(k) !== undefined)).toEqual([true, true, true])
  })

  it('replaces a key without counting it twice and refuses a picture larger than the budget', () => {
    const cache = new DrawnPictures<{ width: number; height: number }>(200)
    cache.put('a', pic(10, 10))
    cache.put('a', pic(10, 10))
    cache.put('b', pic(10, 10))
    expect(cache.size).toBe(2)
    cache.put('huge', pic(20, 20))
    expect(cache.get('huge')).toBeUndefined()
    expect(cache.size).toBe(2)
  })
})
