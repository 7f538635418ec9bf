import { invoke, type InvokeArgs } from './core'
import { messageBar } from '@/services/messageBar'

export const ErrorType = {
  Network: 'Network',
  Server: 'Server',
  Client: 'Client',
  Validation: 'Validation',
  Authentication: 'Authentication',
  Unknown: 'Unknown',
  TokenExpired: 'TokenExpired',
  TokenInvalid: 'TokenInvalid',
} as const
export type ErrorType = (typeof ErrorType)[keyof typeof ErrorType]

export interface AppExceptionDetails {
  command?: string
  args?: unknown
  originalError?: unknown
  [key: string]: unknown
}

export interface AppExceptionOptions {
  type?: ErrorType
  code?: string | number
  details?: AppExceptionDetails
  /** Show the message in the message bar (at most one every 2000 ms). Default true. */
  showError?: boolean
  /** A failed attempt that will be retried: only logged. */
  isRetryError?: boolean
}

const SHOW_INTERVAL_MS = 2000

/** The error that the invoke wrappers throw; its message is meant for the user. */
export class AppException extends Error {
  readonly type: ErrorType
  readonly code?: string | number
  readonly details?: AppExceptionDetails

  // Shared by every instance: a message was shown within the last SHOW_INTERVAL_MS.
  static #recentlyShown = false

  constructor(message: string, options: AppExceptionOptions = {}) {
    super(message)
    this.name = 'AppException'
    this.type = options.type ?? ErrorType.Unknown
    this.code = options.code
    this.details = options.details
    if (options.isRetryError) {
      console.warn('重试错误:', message, this.details)
    } else if (options.showError ?? true) {
      AppException.show(message)
    }
  }

  /** Shows a message in the message bar unless one was shown in the last 2000 ms. */
  static show(message: string): void {
    if (AppException.#recentlyShown) return
    AppException.#recentlyShown = true
    setTimeout(() => {
      AppException.#recentlyShown = false
    }, SHOW_INTERVAL_MS)
    messageBar().error(message)
  }

  toJSON() {
    return { name: this.name, message: this.message, type: this.type, code: this.code, details: this.details }
  }
}

export interface InvokeErrorOptions {
  showError?: boolean
  customErrorMessage?: string
  isRetryError?: boolean
  errorType?: ErrorType
}

export interface InvokeRetryOptions extends InvokeErrorOptions {
  maxRetries?: number
  retryDelay?: number
}

function failureText(command: string, error: unknown, custom?: string): string {
  if (custom) return custom
  if (typeof error === 'string' && error) return error
  if (error && typeof error === 'object' && 'message' in error) {
    const message = (error as { message: unknown }).message
    if (typeof message === 'string' && message) return message
  }
  return `调用 ${command} 命令失败`
}

/** Invokes a command; a failure is logged and thrown as an `AppException`. */
export async function invokeWithErrorHandler<T = unknown>(
  command: string,
  args: InvokeArgs = {},
  options: InvokeErrorOptions = {},
): Promise<T> {
  try {
    return await invoke<T>(command, args)
  } catch (error) {
    console.error(`[invoke] ${command} 失败:`, error)
    throw new AppException(failureText(command, error, options.customErrorMessage), {
      type: options.errorType ?? ErrorType.Unknown,
      details: { command, args, originalError: error },
      showError: options.showError ?? true,
      isRetryError: options.isRetryError ?? false,
    })
  }
}

/** Invokes a command without showing anything; any failure becomes null. */
export async function invokeSilently<T = unknown>(command: string, args: InvokeArgs = {}): Promise<T | null> {
  try {
    return await invokeWithErrorHandler<T>(command, args, { showError: false })
  } catch {
    return null
  }
}

/** Invokes a command up to `maxRetries` times, `retryDelay` ms apart; only the last failure is shown. */
export async function invokeWithRetry<T = unknown>(
  command: string,
  args: InvokeArgs = {},
  options: InvokeRetryOptions = {},
): Promise<T> {
  const maxRetries = Math.max(1, Math.floor(options.maxRetries ?? 3))
  const retryDelay = options.retryDelay ?? 1000
  for (let attempt = 1; ; attempt++) {
    const last = attempt >= maxRetries
    try {
      return await invokeWithErrorHandler<T>(command, args, {
        errorType: ErrorType.Network,
        showError: last ? (options.showError ?? true) : false,
        customErrorMessage: last ? options.customErrorMessage : undefined,
        isRetryError: !last,
      })
    } catch (error) {
      if (last) throw error
      console.warn(`重试 ${command} (${attempt}/${maxRetries})`)
      await new Promise((resolve) => setTimeout(resolve, retryDelay))
    }
  }
}
