// The assistant's answer stream: one native stream per question, its events read in order, and
// the answer built up chunk by chunk. Stopping cancels the native stream, waits for what is still
// in flight, then saves the partial answer once.

import { Channel, invoke } from '@/bridge'
import { imRequest } from '@/services/imRequest'
import { ImUrlEnum } from '@/services/imUrl'

export interface AiStreamEvent {
  eventType: 'chunk' | 'error' | 'done'
  data: string | null
  error: string | null
  requestId: string
}

export interface AssistantQuestion {
  conversationId: string
  content: string
  useContext: boolean
  reasoningEnabled: boolean
}

export interface StreamCallbacks {
  onChunk?: (chunk: string, soFar: string) => void
  onDone?: (answer: string) => void
  onError?: (error: string) => void
}

export function makeRequestId(now = Date.now()): string {
  const random = Array.from({ length: 7 }, () => Math.floor(Math.random() * 36).toString(36)).join('')
  return `ai-stream-${now}-${random}`
}

/**
 * Starts one stream. Resolves with the whole answer on "done", rejects with the error text on
 * "error" or when the command itself is refused; only the first outcome counts.
 */
export function streamAssistantMessage(
  body: AssistantQuestion,
  callbacks: StreamCallbacks = {},
  requestId = makeRequestId(),
): { requestId: string; finished: Promise<string> } {
  let soFar = ''
  let settled = false
  let resolve!: (answer: string) => void
  let reject!: (error: Error) => void
  const finished = new Promise<string>((res, rej) => {
    resolve = res
    reject = rej
  })
  const fail = (text: string) => {
    if (settled) return
    settled = true
    callbacks.onError?.(text)
    reject(new Error(text))
  }
  const channel = new Channel<AiStreamEvent>((event) => {
    if (!event || event.requestId !== requestId || settled) return
    if (event.eventType === 'chunk') {
      if (!event.data) return
      soFar += event.data
      callbacks.onChunk?.(event.data, soFar)
    } else if (event.eventType === 'done') {
      settled = true
      const answer = event.data ?? soFar
      callbacks.onDone?.(answer)
      resolve(answer)
    } else if (event.eventType === 'error') {
      fail(event.error || '未知错误')
    }
  })
  invoke('ai_message_send_stream', { body, requestId, onEvent: channel }).catch((error: unknown) => {
    fail(typeof error === 'string' ? error : error instanceof Error ? error.message : String(error))
  })
  return { requestId, finished }
}

/** What one chunk of the server's answer adds: answer text, reasoning text, the message type. */
export interface ChunkParts {
  content: string
  reasoning: string
  msgType?: number
}

export function readChunk(chunk: string): ChunkParts {
  const trimmed = chunk.trim()
  if (trimmed.startsWith('{')) {
    try {
      const value = JSON.parse(trimmed) as { success?: unknown; data?: { receive?: Record<string, unknown> } }
      const receive = value && 'success' in value ? value.data?.receive : undefined
      if (receive && typeof receive === 'object') {
        return {
          content: typeof receive.content === 'string' ? receive.content : '',
          reasoning: typeof receive.reasoningContent === 'string' ? receive.reasoningContent : '',
          msgType: typeof receive.msgType === 'number' ? receive.msgType : undefined,
        }
      }
    } catch {
      // Not JSON after all: plain text.
    }
  }
  return { content: chunk, reasoning: '' }
}

export type AnswerStatus = 'streaming' | 'stopping' | 'done' | 'stopped' | 'error'

export const STOP_SETTLE_MS = 180

/**
 * One answer as the chat shows it. Chunks append to `content` and `reasoning`; nothing is
 * rebuilt per chunk, so a long answer costs the same per chunk as a short one.
 */
export class AnswerState {
  content = ''
  reasoning = ''
  msgType: number | undefined
  status: AnswerStatus = 'streaming'
  error = ''
  #saved = false

  constructor(
    readonly conversationId: string,
    readonly prompt: string,
  ) {}

  get active(): boolean {
    return this.status === 'streaming' || this.status === 'stopping'
  }

  /** Adds one chunk; answers what it added (null when the answer no longer takes chunks). */
  chunk(raw: string): ChunkParts | null {
    if (this.status !== 'streaming' && this.status !== 'stopping') return null
    const parts = readChunk(raw)
    if (parts.content) this.content += parts.content
    if (parts.reasoning) this.reasoning += parts.reasoning
    if (parts.msgType !== undefined) this.msgType = parts.msgType
    return parts
  }

  done(): void {
    if (this.status === 'streaming') this.status = 'done'
  }

  fail(error: string): void {
    if (this.status !== 'streaming') return
    this.status = 'error'
    this.error = error
    this.content = `抱歉，发生了错误：${error}`
  }

  /**
   * Stops a running answer: cancel, let the chunks already under way land, then save what there
   * is, once. Resolves false when there was nothing to stop (the answer had ended).
   */
  async stop(
    requestId: string,
    deps: {
      cancel?: (requestId: string) => Promise<unknown>
      save?: (body: { conversationId: string; prompt: string; generatedContent: string }) => Promise<unknown>
      wait?: (ms: number) => Promise<void>
    } = {},
  ): Promise<boolean> {
    if (this.status !== 'streaming') return false
    this.status = 'stopping'
    const cancel = deps.cancel ?? ((id: string) => invoke('ai_message_cancel_stream', { requestId: id }))
    const save = deps.save ?? ((body) => imRequest({ url: ImUrlEnum.MESSAGE_SAVE_GENERATED_CONTENT, body }))
    const wait = deps.wait ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)))
    try {
      await cancel(requestId).catch(() => undefined)
      await wait(STOP_SETTLE_MS)
      this.status = 'stopped'
      if (!this.#saved) {
        this.#saved = true
        await save({ conversationId: this.conversationId, prompt: this.prompt, generatedContent: this.content })
      }
      return true
    } catch (error) {
      this.status = 'stopped'
      throw error
    }
  }
}
