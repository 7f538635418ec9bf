// PDF pages drawn on canvases, each page only when it comes near the view.
import { getDocument, GlobalWorkerOptions, type PDFDocumentProxy } from 'pdfjs-dist'
import workerUrl from 'pdfjs-dist/build/pdf.worker.min.mjs?url'

GlobalWorkerOptions.workerSrc = workerUrl

export interface ShownPdf {
  pages: number
  close: () => void
}

export async function showPdf(bytes: Uint8Array, container: HTMLElement, width: number): Promise<ShownPdf> {
  const task = getDocument({ data: bytes })
  const doc: PDFDocumentProxy = await task.promise
  const first = await doc.getPage(1)
  const base = first.getViewport({ scale: 1 })
  const scale = Math.min(2, Math.max(0.5, width / base.width))
  const ratio = window.devicePixelRatio || 1
  const drawn = new Set<number>()

  async function draw(n: number, holder: HTMLElement): Promise<void> {
    if (drawn.has(n)) return
    drawn.add(n)
    const page = await doc.getPage(n)
    const viewport = page.getViewport({ scale: scale * ratio })
    const canvas = document.createElement('canvas')
    canvas.width = Math.floor(viewport.width)
    canvas.height = Math.floor(viewport.height)
    canvas.style.width = '100%'
    canvas.dataset.page = String(n)
    await page.render({ canvas, viewport }).promise
    holder.replaceChildren(canvas)
    holder.dataset.drawn = 'true'
  }

  const seen = new IntersectionObserver(
    (entries) => {
      for (const entry of entries) {
        if (!entry.isIntersecting) continue
        const holder = entry.target as HTMLElement
        seen.unobserve(holder)
        void draw(Number(holder.dataset.page), holder).catch(() => holder.classList.add('pdf-page--failed'))
      }
    },
    { root: container, rootMargin: '800px 0px' },
  )
  const view = first.getViewport({ scale })
  for (let n = 1; n <= doc.numPages; n++) {
    const holder = document.createElement('div')
    holder.className = 'pdf-page'
    holder.dataset.page = String(n)
    holder.style.width = `${Math.floor(view.width)}px`
    holder.style.aspectRatio = `${view.width} / ${view.height}`
    container.appendChild(holder)
    seen.observe(holder)
  }
  return {
    pages: doc.numPages,
    close: () => {
      seen.disconnect()
      void task.destroy()
    },
  }
}
