// Server requests, all through the native im_request_command.

import {
  ErrorType,
  invokeSilently,
  invokeWithErrorHandler,
  invokeWithRetry,
  type InvokeErrorOptions,
} from '@/bridge'
import type { ImUrl } from './imUrl'

export interface ImRequest {
  url: ImUrl
  body?: unknown
  params?: Record<string, unknown> | null
}

export interface ImRequestOptions extends Pick<InvokeErrorOptions, 'showError' | 'customErrorMessage' | 'errorType'> {
  retry?: { maxRetries?: number; retryDelay?: number }
}

function args(request: ImRequest) {
  return { url: request.url, body: request.body ?? null, params: request.params ?? null }
}

/** Sends one request; answers the envelope's `data` (null when the server sent none). */
export async function imRequest<T = unknown>(request: ImRequest, options: ImRequestOptions = {}): Promise<T> {
  const { retry, ...rest } = options
  const errorOptions = { ...rest, errorType: rest.errorType ?? ErrorType.Network }
  if (retry) {
    return invokeWithRetry<T>('im_request_command', args(request), { ...errorOptions, ...retry })
  }
  return invokeWithErrorHandler<T>('im_request_command', args(request), errorOptions)
}

/** The same, showing nothing; a failure answers null. */
export async function imRequestSilently<T = unknown>(request: ImRequest): Promise<T | null> {
  return invokeSilently<T>('im_request_command', args(request))
}
