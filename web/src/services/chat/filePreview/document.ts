// A Word document drawn as pages of HTML.
import { renderAsync } from 'docx-preview'

export async function showDocument(bytes: Uint8Array, container: HTMLElement): Promise<void> {
  await renderAsync(bytes, container, undefined, {
    inWrapper: true,
    ignoreLastRenderedPageBreak: true,
    renderHeaders: true,
    renderFooters: true,
    experimental: false,
  })
}
