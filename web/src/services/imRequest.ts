// Requests to the messaging server through the desktop program's generic request command.
import { ErrorType, invokeSilently, invokeWithErrorHandler, invokeWithRetry } from '@/bridge'

export interface ImRequest {
  /** An endpoint name of the program's table, matched exactly. */
  url: string
  body?: unknown
  params?: Record<string, unknown>
}

export interface ImRequestOptions {
  showError?: boolean
  customErrorMessage?: string
  errorType?: ErrorType
  retry?: { maxRetries?: number; retryDelay?: number }
}

function args(request: ImRequest) {
  return { url: request.url, body: request.body ?? null, params: request.params ?? null }
}

/** Answers the envelope's `data` (null when the server sent none); a failure throws an AppException. */
export function imRequest<T = unknown>(request: ImRequest, options: ImRequestOptions = {}): Promise<T> {
  const errorType = options.errorType ?? ErrorType.Network
  if (options.retry) {
    return invokeWithRetry<T>('im_request_command', args(request), { ...options.retry, errorType, showError: options.showError, customErrorMessage: options.customErrorMessage })
  }
  return invokeWithErrorHandler<T>('im_request_command', args(request), {
    showError: options.showError,
    customErrorMessage: options.customErrorMessage,
    errorType,
  })
}

/** The same without showing anything; a failure answers null. */
export function imRequestSilently<T = unknown>(request: ImRequest): Promise<T | null> {
  return invokeSilently<T>('im_request_command', args(request))
}
