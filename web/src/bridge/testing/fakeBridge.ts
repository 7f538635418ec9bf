import type { EventTarget } from '../event'
import type { VekoInternals } from '../internals'

type Handler = (args: Record<string, unknown>) => unknown

interface Listener {
  eventId: number
  event: string
  target: EventTarget
  handler: number
}

/**
 * A stand-in for the object the desktop program injects into pages: callbacks, invoke with
 * per-command handlers, and the event commands, recording every call.
 */
export class FakeBridge implements VekoInternals {
  metadata
  readonly calls: { cmd: string; args: Record<string, unknown> }[] = []
  readonly commands = new Map<string, Handler>()
  readonly listeners: Listener[] = []
  #callbacks = new Map<number, { fn: (data: unknown) => void; once: boolean }>()
  #nextCallback = 1
  #nextEventId = 100

  constructor(readonly label = 'login') {
    this.metadata = { currentWindow: { label }, currentWebview: { label, windowLabel: label } }
    this.commands.set('plugin:event|listen', (args) => {
      const listener = { ...(args as Omit<Listener, 'eventId'>), eventId: this.#nextEventId++ }
      this.listeners.push(listener)
      return listener.eventId
    })
    this.commands.set('plugin:event|unlisten', (args) => {
      const at = this.listeners.findIndex((l) => l.event === args.event && l.eventId === args.eventId)
      if (at >= 0) this.listeners.splice(at, 1)
      return null
    })
    this.commands.set('plugin:event|emit', (args) => {
      this.deliver(String(args.event), args.payload, null)
      return null
    })
    this.commands.set('plugin:event|emit_to', (args) => {
      const target = args.target as { label?: string }
      this.deliver(String(args.event), args.payload, target.label ?? null)
      return null
    })
  }

  install(): this {
    ;(globalThis as { window?: unknown }).window = { __VEKO_INTERNALS__: this }
    return this
  }

  static uninstall(): void {
    delete (globalThis as { window?: unknown }).window
  }

  on(cmd: string, handler: Handler): this {
    this.commands.set(cmd, handler)
    return this
  }

  callsOf(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd)
  }

  invoke(cmd: string, args: unknown = {}): Promise<unknown> {
    const record = args as Record<string, unknown>
    this.calls.push({ cmd, args: record })
    const handler = this.commands.get(cmd)
    if (!handler) return Promise.reject(`Command ${cmd} not found`)
    return Promise.resolve().then(() => handler(record))
  }

  transformCallback<T>(fn: (data: T) => void, once = false): number {
    const id = this.#nextCallback++
    this.#callbacks.set(id, { fn: fn as (data: unknown) => void, once })
    return id
  }

  unregisterCallback(id: number): void {
    this.#callbacks.delete(id)
  }

  hasCallback(id: number): boolean {
    return this.#callbacks.has(id)
  }

  runCallback(id: number, data: unknown): void {
    const entry = this.#callbacks.get(id)
    if (!entry) return
    if (entry.once) this.#callbacks.delete(id)
    entry.fn(data)
  }

  /** Feeds the channel a command received as argument ("__CHANNEL__:<id>"), numbering from 0. */
  channelSender(arg: unknown): (message: unknown) => void {
    const id = Number(String(arg).slice('__CHANNEL__:'.length))
    let index = 0
    return (message) => this.runCallback(id, { index: index++, message })
  }

  convertFileSrc(path: string, protocol = 'asset'): string {
    return `${protocol}://localhost/${encodeURIComponent(path)}`
  }

  /** Raises an event as the native side does: to every listener of that name (and window). */
  deliver(event: string, payload: unknown, toLabel: string | null): void {
    for (const l of [...this.listeners]) {
      if (l.event !== event) continue
      if (toLabel !== null && toLabel !== this.label) continue
      if (l.target.kind === 'WebviewWindow' && l.target.label !== this.label) continue
      this.runCallback(l.handler, { event, id: l.eventId, payload })
    }
  }
}
