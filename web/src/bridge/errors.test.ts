import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { AppException, ErrorType, invokeSilently, invokeWithErrorHandler, invokeWithRetry } from './errors'
import { FakeBridge } from './testing/fakeBridge'
import { setMessageBar } from '@/services/messageBar'

const shown: string[] = []

beforeEach(() => {
  vi.useFakeTimers()
  shown.length = 0
  setMessageBar({ error: (t) => shown.push(t), warning: () => {}, success: () => {}, info: () => {} })
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})

afterEach(() => {
  // Clears the shared "recently shown" flag between tests.
  vi.runAllTimers()
  vi.useRealTimers()
  vi.restoreAllMocks()
  setMessageBar(null)
  FakeBridge.uninstall()
})

async function failureOf(promise: Promise<unknown>): Promise<AppException> {
  try {
    await promise
  } catch (error) {
    expect(error).toBeInstanceOf(AppException)
    return error as AppException
  }
  throw new Error('expected a failure')
}

describe('invokeWithErrorHandler', () => {
  const cases: { name: string; rejection: unknown; custom?: string; message: string }[] = [
    { name: 'custom text first', rejection: '请重新登录', custom: '获取消息列表失败', message: '获取消息列表失败' },
    { name: 'the rejection text', rejection: '请重新登录', message: '请重新登录' },
    { name: "an error object's message", rejection: new Error('socket closed'), message: 'socket closed' },
    { name: 'an object with a message', rejection: { message: 'Database error: locked' }, message: 'Database error: locked' },
    { name: 'an empty text', rejection: '', message: '调用 page_msg 命令失败' },
    { name: 'anything else', rejection: { code: 500 }, message: '调用 page_msg 命令失败' },
    { name: 'null', rejection: null, message: '调用 page_msg 命令失败' },
  ]
  it.each(cases)('message: $name', async ({ rejection, custom, message }) => {
    new FakeBridge().install().on('page_msg', () => {
      throw rejection
    })
    const args = { param: { pageSize: 20, roomId: '1' } }
    const error = await failureOf(
      invokeWithErrorHandler('page_msg', args, { customErrorMessage: custom, errorType: ErrorType.Network }),
    )
    expect(error.name).toBe('AppException')
    expect(error.message).toBe(message)
    expect(error.type).toBe('Network')
    expect(error.code).toBeUndefined()
    expect(error.details).toEqual({ command: 'page_msg', args, originalError: rejection })
    expect(shown).toEqual([message])
  })

  it('answers like invoke on success and defaults the type to Unknown', async () => {
    new FakeBridge().install().on('list_contacts_command', () => [{ roomId: '1' }]).on('delete_message', () => {
      throw 'Failed to delete message: no such message'
    })
    await expect(invokeWithErrorHandler('list_contacts_command')).resolves.toEqual([{ roomId: '1' }])
    const error = await failureOf(invokeWithErrorHandler('delete_message', { messageId: '9' }))
    expect(error.type).toBe('Unknown')
  })

  it('shows at most one message every 2000 ms', async () => {
    new FakeBridge().install().on('save_msg', () => {
      throw 'first'
    })
    await failureOf(invokeWithErrorHandler('save_msg'))
    await failureOf(invokeWithErrorHandler('save_msg', {}, { customErrorMessage: 'second' }))
    vi.advanceTimersByTime(1999)
    await failureOf(invokeWithErrorHandler('save_msg', {}, { customErrorMessage: 'third' }))
    vi.advanceTimersByTime(1)
    await failureOf(invokeWithErrorHandler('save_msg', {}, { customErrorMessage: 'fourth' }))
    expect(shown).toEqual(['first', 'fourth'])
  })

  it('shows nothing with showError false, and only logs a retry error', async () => {
    new FakeBridge().install().on('save_msg', () => {
      throw 'quiet'
    })
    await failureOf(invokeWithErrorHandler('save_msg', {}, { showError: false }))
    await failureOf(invokeWithErrorHandler('save_msg', {}, { isRetryError: true }))
    expect(shown).toEqual([])
    expect(console.warn).toHaveBeenCalledWith('重试错误:', 'quiet', expect.objectContaining({ command: 'save_msg' }))
  })
})

describe('invokeSilently', () => {
  it('turns every failure into null and shows nothing', async () => {
    new FakeBridge().install().on('remove_tokens', () => {
      throw 'Database error: disk I/O error'
    }).on('update_my_room_info', () => null).on('get_room_members', () => [{ uid: '1' }])
    await expect(invokeSilently('remove_tokens')).resolves.toBeNull()
    await expect(invokeSilently('get_room_members', { roomId: '1', room_id: '1' })).resolves.toEqual([{ uid: '1' }])
    expect(shown).toEqual([])
  })
})

describe('invokeWithRetry', () => {
  it('retries after the delay and shows only the last failure', async () => {
    const bridge = new FakeBridge().install().on('im_request_command', () => {
      throw 'Request error: connection refused'
    })
    const result = failureOf(invokeWithRetry('im_request_command', { url: 'getUserInfoDetail' }, { customErrorMessage: '请求失败', retryDelay: 500 }))
    await vi.advanceTimersByTimeAsync(499)
    expect(bridge.callsOf('im_request_command')).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(bridge.callsOf('im_request_command')).toHaveLength(2)
    await vi.advanceTimersByTimeAsync(500)
    const error = await result
    expect(bridge.callsOf('im_request_command')).toHaveLength(3)
    expect(error.message).toBe('请求失败')
    expect(error.type).toBe('Network')
    expect(shown).toEqual(['请求失败'])
    expect(console.warn).toHaveBeenCalledWith('重试 im_request_command (1/3)')
    expect(console.warn).toHaveBeenCalledWith('重试 im_request_command (2/3)')
  })

  it('answers as soon as an attempt succeeds', async () => {
    let attempts = 0
    new FakeBridge().install().on('get_settings', () => {
      attempts += 1
      if (attempts < 2) throw 'busy'
      return { backend: { base_url: 'http://127.0.0.1:18760' } }
    })
    const result = invokeWithRetry('get_settings', {}, { maxRetries: 5 })
    await vi.advanceTimersByTimeAsync(1000)
    await expect(result).resolves.toEqual({ backend: { base_url: 'http://127.0.0.1:18760' } })
    expect(attempts).toBe(2)
    expect(shown).toEqual([])
  })
})

describe('AppException', () => {
  it('serialises its fields for the log', () => {
    const error = new AppException('保存用户信息失败', {
      type: ErrorType.Client,
      code: 7,
      details: { command: 'save_user_info' },
      showError: false,
    })
    expect(JSON.parse(JSON.stringify(error))).toEqual({
      name: 'AppException',
      message: '保存用户信息失败',
      type: 'Client',
      code: 7,
      details: { command: 'save_user_info' },
    })
    expect(error).toBeInstanceOf(Error)
  })
})
