// Hashes the device description off the page's thread: SHA-256 as 64 lower-case hex digits.
import { sha256Hex } from './sha256'

self.onmessage = async (event: MessageEvent<string>) => {
  try {
    self.postMessage({ hash: await sha256Hex(event.data) })
  } catch (error) {
    self.postMessage({ error: String(error) })
  }
}
