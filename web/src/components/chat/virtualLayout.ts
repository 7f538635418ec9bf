// Geometry of a virtual list of rows with different heights: rows not yet drawn count with an
// estimate, drawn rows with their measured height. The list draws only the rows near the viewport,
// so the page holds a bounded number of elements however long the list is, and it keeps the row
// the reader looks at in place when rows are added above it or rows above it change height.

export interface Range {
  start: number
  /** One past the last row to draw. */
  end: number
}

export interface Anchor {
  key: string
  /** Distance from the top of that row to the top of the viewport. */
  delta: number
}

export class VirtualLayout {
  #keys: string[] = []
  #index = new Map<string, number>()
  #measured = new Map<string, number>()
  #offsets: number[] = [0]
  #dirty = true

  constructor(private readonly estimate: (key: string, index: number) => number) {}

  get length(): number {
    return this.#keys.length
  }

  keyAt(index: number): string | undefined {
    return this.#keys[index]
  }

  indexOf(key: string): number {
    return this.#index.get(key) ?? -1
  }

  /** Replaces the rows; measured heights of keys that stay are kept, others forgotten. */
  setKeys(keys: readonly string[]): void {
    this.#keys = [...keys]
    this.#index = new Map(this.#keys.map((k, i) => [k, i]))
    for (const key of this.#measured.keys()) if (!this.#index.has(key)) this.#measured.delete(key)
    this.#dirty = true
  }

  /** Records a drawn row's height; true when it changed the layout. */
  setHeight(key: string, height: number): boolean {
    // A row of a hidden list measures 0, which says nothing of its height.
    if (!this.#index.has(key) || !(height > 0)) return false
    if (this.#measured.get(key) === height) return false
    this.#measured.set(key, height)
    this.#dirty = true
    return true
  }

  heightOf(index: number): number {
    const key = this.#keys[index]
    if (key === undefined) return 0
    return this.#measured.get(key) ?? this.estimate(key, index)
  }

  #build(): void {
    if (!this.#dirty) return
    const offsets = new Array<number>(this.#keys.length + 1)
    offsets[0] = 0
    for (let i = 0; i < this.#keys.length; i++) offsets[i + 1] = offsets[i]! + this.heightOf(i)
    this.#offsets = offsets
    this.#dirty = false
  }

  offsetOf(index: number): number {
    this.#build()
    const clamped = Math.max(0, Math.min(index, this.#keys.length))
    return this.#offsets[clamped]!
  }

  get totalHeight(): number {
    return this.offsetOf(this.#keys.length)
  }

  /** The row that covers offset `y` (the last row for offsets past the end, 0 for an empty list). */
  indexAt(y: number): number {
    this.#build()
    const n = this.#keys.length
    if (n === 0) return 0
    let lo = 0
    let hi = n - 1
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1
      if (this.#offsets[mid]! <= y) lo = mid
      else hi = mid - 1
    }
    return lo
  }

  /** Rows to draw for a viewport, with `overscan` pixels above and below. */
  range(scrollTop: number, viewport: number, overscan: number): Range {
    const n = this.#keys.length
    if (n === 0) return { start: 0, end: 0 }
    const start = this.indexAt(Math.max(0, scrollTop - overscan))
    const last = this.indexAt(scrollTop + viewport + overscan)
    return { start, end: Math.min(n, last + 1) }
  }

  /** The row at the top of the viewport and how far the viewport starts into it. */
  anchorAt(scrollTop: number): Anchor | null {
    if (this.#keys.length === 0) return null
    const index = this.indexAt(scrollTop)
    return { key: this.#keys[index]!, delta: scrollTop - this.offsetOf(index) }
  }

  /** The scroll position that puts an anchor's row where it was; null when the row is gone. */
  scrollTopFor(anchor: Anchor): number | null {
    const index = this.indexOf(anchor.key)
    if (index < 0) return null
    return this.offsetOf(index) + anchor.delta
  }
}
