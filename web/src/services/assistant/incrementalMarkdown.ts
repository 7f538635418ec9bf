// A growing answer rendered in blocks: text up to the last blank line outside a code fence is
// settled and rendered once; only the unsettled tail is rendered again. Chunks only add text;
// rendering waits for `flush` (once per painted frame), so a burst of chunks costs one render of
// the tail, and no render ever covers the whole answer.

import { renderMarkdown } from '@/services/markdown'

export interface RenderedBlock {
  id: number
  html: string
}

export class IncrementalMarkdown {
  readonly blocks: RenderedBlock[] = []
  tailHtml = ''
  #text = ''
  #settled = 0 // characters of #text already in `blocks`
  #scanFrom = 0 // where the search for a settling point goes on
  #fenceOpen = false // a ``` fence opened before #scanFrom and not yet closed
  #pending: string[] = [] // settled blocks not rendered yet
  #dirty = false
  #render: (markdown: string) => string

  constructor(render: (markdown: string) => string = renderMarkdown) {
    this.#render = render
  }

  get text(): string {
    return this.#text
  }

  /** Adds a chunk; nothing is rendered until `flush`. */
  append(chunk: string): void {
    if (!chunk) return
    this.#text += chunk
    this.#settle()
    this.#dirty = true
  }

  /** Renders the blocks settled since the last flush (once each) and the tail. */
  flush(): void {
    if (!this.#dirty) return
    this.#dirty = false
    // Blocks settled since the last frame are rendered together: one pass of the renderer and the
    // sanitiser, however many arrived.
    if (this.#pending.length) this.blocks.push({ id: this.blocks.length, html: this.#render(this.#pending.join('')) })
    this.#pending.length = 0
    const tail = this.#text.slice(this.#settled)
    this.tailHtml = tail.trim() ? this.#render(tail) : ''
  }

  /** Starts over with a whole text (a stored answer). */
  reset(text = ''): void {
    this.blocks.length = 0
    this.tailHtml = ''
    this.#text = ''
    this.#settled = 0
    this.#scanFrom = 0
    this.#fenceOpen = false
    this.#pending.length = 0
    this.#dirty = false
    this.append(text)
    this.flush()
  }

  #settle(): void {
    const text = this.#text
    const boundaries: number[] = []
    let i = this.#scanFrom
    // Walk line by line over complete lines only: a fence marker may still be arriving.
    while (true) {
      const end = text.indexOf('\n', i)
      if (end < 0) break
      const line = text.slice(i, end)
      if (/^\s{0,3}(```|~~~)/.test(line)) this.#fenceOpen = !this.#fenceOpen
      else if (!this.#fenceOpen && line.trim() === '' && i > this.#settled) boundaries.push(end + 1)
      i = end + 1
    }
    this.#scanFrom = i
    for (const boundary of boundaries) {
      const block = text.slice(this.#settled, boundary)
      if (block.trim()) this.#pending.push(block)
      this.#settled = boundary
    }
  }
}
