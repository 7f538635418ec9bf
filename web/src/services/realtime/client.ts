// The window's real-time client: the ws_ commands of the desktop program, and in the main window
// the listeners that raise every real-time event on the window's bus.
import { invoke, listen } from '@/bridge'
import { writeLog } from '@/services/log'
import { ListenerController } from './listenerController'
import { eventSummary, HOME_WS_EVENTS } from './wsEvents'

export type ConnectionState = 'DISCONNECTED' | 'CONNECTING' | 'CONNECTED' | 'RECONNECTING' | 'ERROR'

export interface WsCommandAnswer {
  success?: boolean
  message?: string
}

export interface BusinessListenerOptions {
  /** Raises a payload on the window's bus. */
  raise: (busName: string, payload: unknown) => void
  /** A friend was removed: the contact of that uid leaves the contact list. */
  onDeleteFriend?: (uid: string) => void
}

export class RealtimeClient {
  readonly listeners = new ListenerController()
  #setup: Promise<void> | null = null

  async initConnect(clientId: string): Promise<WsCommandAnswer> {
    try {
      return await invoke<WsCommandAnswer>('ws_init_connection', { params: { clientId } })
    } catch (error) {
      writeLog('error', `[ws] 初始化连接失败: ${String(error)}`)
      throw error
    }
  }

  disconnect(): Promise<WsCommandAnswer> {
    return invoke<WsCommandAnswer>('ws_disconnect')
  }

  async sendMessage(data: unknown): Promise<unknown> {
    try {
      return await invoke('ws_send_message', { params: { data } })
    } catch (error) {
      writeLog('error', `[ws] 发送消息失败: ${String(error)}`)
      throw error
    }
  }

  async getState(): Promise<ConnectionState> {
    try {
      return (await invoke<ConnectionState>('ws_get_state')) ?? 'ERROR'
    } catch {
      return 'ERROR'
    }
  }

  forceReconnect(): Promise<unknown> {
    return invoke('ws_force_reconnect')
  }

  async isConnected(): Promise<boolean> {
    return (await invoke<boolean>('ws_is_connected')) === true
  }

  updateConfig(params: Record<string, unknown>): Promise<unknown> {
    return invoke('ws_update_config', { params })
  }

  /**
   * Listens to every real-time event of the main window once; each delivery is logged by its
   * ids and raised on the bus. The listeners stay until the controller is aborted.
   */
  setupBusinessMessageListeners(options: BusinessListenerOptions): Promise<void> {
    this.#setup ??= this.#register(options)
    return this.#setup
  }

  async #register(options: BusinessListenerOptions): Promise<void> {
    await Promise.all(
      HOME_WS_EVENTS.map(async ([event, busName]) => {
        try {
          const remove = await listen(event, ({ payload }) => {
            const summary = eventSummary(payload)
            if (event === 'ws-unknown-message') {
              writeLog('warn', `接收到未处理类型的消息: ${summary}`)
              return
            }
            writeLog('info', `[ws] ${event} ${summary}`)
            if (event === 'ws-delete-friend') {
              options.onDeleteFriend?.(String(payload ?? ''))
              return
            }
            if (busName) options.raise(busName, payload)
          })
          this.listeners.add(remove)
        } catch (error) {
          writeLog('error', `[ws] 注册监听失败 ${event}: ${String(error)}`)
        }
      }),
    )
  }
}

// One client per window.
let client: RealtimeClient | null = null
export function realtimeClient(): RealtimeClient {
  client ??= new RealtimeClient()
  return client
}
