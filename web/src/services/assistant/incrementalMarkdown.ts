// A growing answer rendered in blocks: text up to the last blank line outside a code fence is
// settled and rendered once; only the unsettled tail is rendered again when a chunk arrives. The
// cost of a chunk so stays with the size of the tail, not of the whole answer.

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
  #render: (markdown: string) => string

  constructor(render: (markdown: string) => string = renderMarkdown) {
    this.#render = render
  }

  get text(): string {
    return this.#text
  }

  /** Adds a chunk; renders newly settled blocks once and the tail again. */
  append(chunk: string): void {
    if (!chunk) return
    this.#text += chunk
    this.#settle()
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
    this.append(text)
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
      if (block.trim()) this.blocks.push({ id: this.blocks.length, html: this.#render(block) })
      this.#settled = boundary
    }
  }
}
