// The web view's media player reads web and blob addresses only, not the program's own scheme that
// serves the built-in files, so a built-in sound or clip is handed to it as a blob, read once per
// window.

type Load = (path: string) => Promise<Response>

const cache = new Map<string, Promise<string>>()

/**
 * An address the media player can read for `src`: a blob address for a built-in file (a path
 * starting with "/"), `src` itself for anything else or when the file cannot be read.
 */
export function playableUrl(src: string, load: Load = (path) => fetch(path)): Promise<string> {
  if (!src.startsWith('/') || typeof URL.createObjectURL !== 'function') return Promise.resolve(src)
  let url = cache.get(src)
  if (!url) {
    url = (async () => {
      const response = await load(src)
      if (!response.ok) throw new Error(`${response.status} ${src}`)
      return URL.createObjectURL(await response.blob())
    })()
    cache.set(src, url)
    // A failed read is tried again next time; this time the player gets the plain path.
    url = url.catch((error) => {
      cache.delete(src)
      console.warn('[media] 读取内置媒体失败:', error)
      return src
    })
  }
  return url
}
