export { isDesktopApp, currentWindowLabel, convertFileSrc, BridgeUnavailableError } from './internals'
export type { VekoInternals, InvokeOptions } from './internals'
export { invoke, Channel, type InvokeArgs } from './core'
export { listen, once, emit, emitTo } from './event'
export type { BridgeEvent, EventCallback, EventTarget, ListenOptions, UnlistenFn } from './event'
export { waitForAppStateReady, isAppStateReady } from './appStateReady'
export {
  AppException,
  ErrorType,
  invokeWithErrorHandler,
  invokeSilently,
  invokeWithRetry,
  type AppExceptionOptions,
  type InvokeErrorOptions,
  type InvokeRetryOptions,
} from './errors'
export { NativeCommand } from './commands'
export { detectPlatform, classifyOsType, type PlatformKind } from './platform'
export { showWindow, windowApi, type MonitorInfo, type WindowOptions } from './window'
