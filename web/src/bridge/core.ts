import { internals, type InvokeOptions } from './internals'

export type InvokeArgs = Record<string, unknown> | ArrayBuffer | Uint8Array

const CHANNEL_PREFIX = '__CHANNEL__:'

interface ChannelFrame<T> {
  index: number
  message: T
}

/**
 * A per-call stream from the native side. Pass it as a command argument; the native side numbers
 * its messages 0, 1, 2, … and this object hands them to `onmessage` in that order, holding back
 * any that arrive early.
 */
export class Channel<T = unknown> {
  readonly id: number
  onmessage: (message: T) => void
  #next = 0
  #early = new Map<number, T>()

  constructor(onmessage: (message: T) => void = () => {}) {
    this.onmessage = onmessage
    this.id = internals('Channel').transformCallback<ChannelFrame<T>>((frame) => this.#receive(frame))
  }

  #receive(frame: ChannelFrame<T>): void {
    const index = frame?.index
    if (!Number.isSafeInteger(index) || index < 0) {
      console.warn('[Channel] 忽略无效的通道消息:', frame)
      return
    }
    if (index < this.#next || this.#early.has(index)) return
    if (index > this.#next) {
      this.#early.set(index, frame.message)
      return
    }
    this.#deliver(frame.message)
    while (this.#early.has(this.#next)) {
      const message = this.#early.get(this.#next) as T
      this.#early.delete(this.#next)
      this.#deliver(message)
    }
  }

  #deliver(message: T): void {
    // The index moves on before the handler runs, so a throwing handler cannot stall the stream.
    this.#next += 1
    try {
      this.onmessage(message)
    } catch (error) {
      console.error('[Channel] 消息处理失败:', error)
    }
  }

  toString(): string {
    return `${CHANNEL_PREFIX}${this.id}`
  }

  toJSON(): string {
    return this.toString()
  }
}

function serializeArgs(args: InvokeArgs): unknown {
  if (args instanceof ArrayBuffer || args instanceof Uint8Array) return args
  let out: Record<string, unknown> | null = null
  for (const [key, value] of Object.entries(args)) {
    if (value instanceof Channel) {
      out ??= { ...args }
      out[key] = value.toString()
    }
  }
  return out ?? args
}

/**
 * Calls a command of the desktop program. Resolves with its JSON answer, rejects with its error
 * value (a text for every command of the program).
 */
export function invoke<T = unknown>(cmd: string, args: InvokeArgs = {}, options?: InvokeOptions): Promise<T> {
  let bridge
  try {
    bridge = internals(`invoke("${cmd}")`)
  } catch (error) {
    return Promise.reject(error)
  }
  return bridge.invoke(cmd, serializeArgs(args), options) as Promise<T>
}
