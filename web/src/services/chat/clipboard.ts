// A picture on the desktop clipboard as a PNG file. The web view's paste event carries text and
// copied files, but a picture copied in another program reaches the page without its bytes.
import { invoke } from '@/bridge'

function decode(base64: string): Uint8ClampedArray<ArrayBuffer> {
  const text = atob(base64)
  const bytes = new Uint8ClampedArray(text.length)
  for (let k = 0; k < text.length; k++) bytes[k] = text.charCodeAt(k)
  return bytes
}

/** The clipboard's picture, or null when it holds none. */
export async function clipboardPicture(now = Date.now()): Promise<File | null> {
  let rid: number
  try {
    rid = await invoke<number>('plugin:clipboard-manager|read_image')
  } catch {
    return null
  }
  try {
    const size = await invoke<{ width: number; height: number }>('plugin:image|size', { rid })
    const rgba = decode(await invoke<string>('plugin:image|rgba', { rid }))
    if (!size.width || !size.height || rgba.length !== size.width * size.height * 4) return null
    const canvas = document.createElement('canvas')
    canvas.width = size.width
    canvas.height = size.height
    const context = canvas.getContext('2d')
    if (!context) return null
    context.putImageData(new ImageData(rgba, size.width, size.height), 0, 0)
    const blob = await new Promise<Blob | null>((done) => canvas.toBlob(done, 'image/png'))
    return blob ? new File([blob], `image-${now}.png`, { type: 'image/png' }) : null
  } finally {
    void invoke('plugin:resources|close', { rid }).catch(() => {})
  }
}

/** Whether a paste brings something the field itself takes (text), so no picture is looked for. */
export function pasteHasText(types: readonly string[]): boolean {
  return types.some((t) => t === 'text/plain' || t === 'text/html' || t === 'text/uri-list')
}

/** The clipboard's text, or '' when it holds none. */
export async function clipboardText(): Promise<string> {
  try {
    return String((await invoke<string | null>('plugin:clipboard-manager|read_text')) ?? '')
  } catch {
    return ''
  }
}
