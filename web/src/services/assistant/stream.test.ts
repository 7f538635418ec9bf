import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeBridge } from '@/bridge/testing/fakeBridge'
import { AnswerState, STOP_SETTLE_MS, makeRequestId, readChunk, streamAssistantMessage, type AiStreamEvent } from './stream'

let bridge: FakeBridge
let send: (message: unknown) => void

const question = { conversationId: '7', content: '你好', useContext: true, reasoningEnabled: false }
const event = (eventType: AiStreamEvent['eventType'], data: string | null, requestId = 'r1', error: string | null = null) => ({
  eventType,
  data,
  error,
  requestId,
})
const receive = (content: string, reasoningContent = '', msgType = 1) =>
  JSON.stringify({ success: true, code: 200, data: { receive: { content, reasoningContent, msgType } } })
const flush = () => new Promise((r) => setTimeout(r, 0))

beforeEach(() => {
  bridge = new FakeBridge('robot').install()
  bridge.on('ai_message_send_stream', (args) => {
    send = bridge.channelSender(args.onEvent)
    return null
  })
})
afterEach(() => FakeBridge.uninstall())

describe('streamAssistantMessage', () => {
  it('sends the question with its request id and gathers the chunks until "done"', async () => {
    const chunks: string[] = []
    const { finished } = streamAssistantMessage(question, { onChunk: (c) => chunks.push(c) }, 'r1')
    await flush()
    expect(bridge.callsOf('ai_message_send_stream')[0].args).toMatchObject({ body: question, requestId: 'r1' })
    send(event('chunk', 'a'))
    send(event('chunk', '')) // empty data lines add nothing
    send(event('chunk', 'x', 'someone-else'))
    send(event('chunk', 'b'))
    send(event('done', null))
    await expect(finished).resolves.toBe('ab')
    expect(chunks).toEqual(['a', 'b'])
  })

  it.each([
    ['an error event', () => send(event('error', null, 'r1', '模型忙')), '模型忙'],
    ['an error event without a text', () => send(event('error', null, 'r1', null)), '未知错误'],
  ])('fails once on %s; later events change nothing', async (_, raise, text) => {
    const onError = vi.fn()
    const onDone = vi.fn()
    const { finished } = streamAssistantMessage(question, { onError, onDone }, 'r1')
    await flush()
    raise()
    send(event('done', 'late'))
    send(event('error', null, 'r1', 'again'))
    await expect(finished).rejects.toThrow(text)
    expect(onError).toHaveBeenCalledTimes(1)
    expect(onDone).not.toHaveBeenCalled()
  })

  it('fails with the refusal text when the command is refused', async () => {
    bridge.on('ai_message_send_stream', () => Promise.reject('请重新登录'))
    const { finished } = streamAssistantMessage(question, {}, 'r1')
    await expect(finished).rejects.toThrow('请重新登录')
  })

  it('makes request ids of the documented shape', () => {
    expect(makeRequestId(1700000000000)).toMatch(/^ai-stream-1700000000000-[0-9a-z]{7}$/)
  })
})

describe('readChunk', () => {
  it.each([
    ['an envelope', receive('答', '想'), { content: '答', reasoning: '想', msgType: 1 }],
    ['plain text', 'hello ', { content: 'hello ', reasoning: '' }],
    ['text that only looks like JSON', '{not json', { content: '{not json', reasoning: '' }],
    ['JSON without success', '{"data":{"receive":{"content":"x"}}}', { content: '{"data":{"receive":{"content":"x"}}}', reasoning: '' }],
  ])('reads %s', (_, chunk, parts) => {
    expect(readChunk(chunk)).toEqual(parts)
  })
})

describe('AnswerState', () => {
  const deps = () => {
    const calls: string[] = []
    return {
      calls,
      cancel: vi.fn(async (id: string) => void calls.push(`cancel ${id}`)),
      save: vi.fn(async (body: { generatedContent: string }) => void calls.push(`save ${body.generatedContent}`)),
      wait: vi.fn(async (ms: number) => void calls.push(`wait ${ms}`)),
    }
  }

  it('keeps answer and reasoning apart', () => {
    const a = new AnswerState('7', 'q')
    a.chunk(receive('', '先想'))
    a.chunk(receive('答'))
    a.chunk(receive('案'))
    a.done()
    expect([a.reasoning, a.content, a.status]).toEqual(['先想', '答案', 'done'])
  })

  it('stops by cancelling, waiting 180 ms, then saving the partial answer once', async () => {
    const a = new AnswerState('7', 'q')
    a.chunk(receive('半'))
    const d = deps()
    const stopping = a.stop('r1', d)
    expect(a.status).toBe('stopping')
    a.chunk(receive('句')) // still in flight when the cancel was sent
    await expect(stopping).resolves.toBe(true)
    expect(d.calls).toEqual(['cancel r1', `wait ${STOP_SETTLE_MS}`, 'save 半句'])
    expect(a.status).toBe('stopped')
    a.chunk(receive('晚到'))
    await expect(a.stop('r1', d)).resolves.toBe(false)
    expect(d.save).toHaveBeenCalledTimes(1)
    expect(a.content).toBe('半句')
  })

  it('does nothing when stopped after the end, and saves even when the cancel is refused', async () => {
    const ended = new AnswerState('7', 'q')
    ended.chunk(receive('全'))
    ended.done()
    const d = deps()
    await expect(ended.stop('r1', d)).resolves.toBe(false)
    expect(d.calls).toEqual([])

    const running = new AnswerState('7', 'q')
    const refused = deps()
    refused.cancel.mockRejectedValueOnce('未找到指定请求ID的任务: r2')
    await expect(running.stop('r2', refused)).resolves.toBe(true)
    expect(refused.save).toHaveBeenCalledTimes(1)
  })

  it('shows an error as the answer, and ignores a "done" after it', () => {
    const a = new AnswerState('7', 'q')
    a.chunk(receive('部分'))
    a.fail('模型忙')
    a.done()
    expect(a.status).toBe('error')
    expect(a.content).toBe('抱歉，发生了错误：模型忙')
  })
})
