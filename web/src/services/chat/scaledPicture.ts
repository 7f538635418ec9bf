// Pictures in messages are shown far smaller than they are: a 2048×1365 photograph decodes to 11 MB
// for a 240×160 box. Drawn once into a canvas of the box's size, only the small copy stays; the
// full-size decode goes with the image that carried it.

/** The part of an image element the drawing needs. */
export interface SourceImage {
  src: string
  decoding: string
  readonly naturalWidth: number
  readonly naturalHeight: number
  onload: ((event: Event) => void) | null
  onerror: ((event: Event | string) => void) | null
  removeAttribute(name: string): void
}

/** The part of a canvas the drawing needs. */
export interface DrawTarget {
  width: number
  height: number
  getContext(kind: '2d'): {
    imageSmoothingQuality: string
    drawImage(image: never, sx: number, sy: number, sw: number, sh: number, dx: number, dy: number, dw: number, dh: number): void
  } | null
}

export interface ScaledDrawOptions {
  /** Device pixels per CSS pixel. */
  ratio: number
  createImage: () => SourceImage
  /** Called once: true when drawn, false when the picture could not be loaded or drawn. */
  done?: (drawn: boolean) => void
}

/** The centred part of a `width`×`height` image that covers a box of the given aspect without stretching. */
export function coverCrop(width: number, height: number, boxWidth: number, boxHeight: number): { x: number; y: number; w: number; h: number } {
  if (width <= 0 || height <= 0 || boxWidth <= 0 || boxHeight <= 0) return { x: 0, y: 0, w: width, h: height }
  const scale = Math.max(boxWidth / width, boxHeight / height)
  const w = Math.min(width, boxWidth / scale)
  const h = Math.min(height, boxHeight / scale)
  return { x: (width - w) / 2, y: (height - h) / 2, w, h }
}

/**
 * Loads `src` and draws it into `target`, sized to the box (CSS pixels) times the device ratio and
 * cropped like `object-fit: cover`. Answers a function that abandons the load; the source image
 * lets go of its picture in every case.
 */
export function drawScaled(target: DrawTarget, src: string, box: { width: number; height: number }, options: ScaledDrawOptions): () => void {
  const image = options.createImage()
  let settled = false
  const release = () => {
    image.onload = null
    image.onerror = null
    image.removeAttribute('src')
  }
  const finish = (drawn: boolean) => {
    if (settled) return
    settled = true
    release()
    options.done?.(drawn)
  }
  image.onload = () => {
    if (settled) return
    const context = target.getContext('2d')
    if (!context || !image.naturalWidth || !image.naturalHeight) return finish(false)
    target.width = Math.max(1, Math.round(box.width * options.ratio))
    target.height = Math.max(1, Math.round(box.height * options.ratio))
    context.imageSmoothingQuality = 'high'
    const crop = coverCrop(image.naturalWidth, image.naturalHeight, target.width, target.height)
    context.drawImage(image as never, crop.x, crop.y, crop.w, crop.h, 0, 0, target.width, target.height)
    finish(true)
  }
  image.onerror = () => finish(false)
  image.decoding = 'async'
  image.src = src
  return () => {
    if (settled) return
    settled = true
    release()
  }
}

/**
 * Recently drawn pictures, kept small, so switching back to a room copies them instead of loading
 * and decoding the full-size file again. Bounded by pixels, least recently used first out.
 */
export class DrawnPictures<T extends { width: number; height: number }> {
  private readonly entries = new Map<string, T>()
  private pixels = 0

  constructor(private readonly budget: number) {}

  get(key: string): T | undefined {
    const hit = this.entries.get(key)
    if (hit) {
      this.entries.delete(key)
      this.entries.set(key, hit)
    }
    return hit
  }

  put(key: string, picture: T): void {
    const size = picture.width * picture.height
    if (size > this.budget) return
    const old = this.entries.get(key)
    if (old) {
      this.entries.delete(key)
      this.pixels -= old.width * old.height
    }
    this.entries.set(key, picture)
    this.pixels += size
    for (const [oldest, entry] of this.entries) {
      if (this.pixels <= this.budget) break
      this.entries.delete(oldest)
      this.pixels -= entry.width * entry.height
    }
  }

  get size(): number {
    return this.entries.size
  }
}
