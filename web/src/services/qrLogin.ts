// The QR-code sign-in of the login window: a code, a poll every 2000 ms while none is in flight,
// expiry 300000 ms after the code was made, and the sign-in once a phone confirmed it.

import { reactive } from 'vue'
import { useWsLoginStore, type QrLoginStatus } from '@/stores/wsLogin'
import { api } from './api'
import { refreshClientId } from './clientId'
import { imRequest } from './imRequest'
import { ImUrlEnum } from './imUrl'
import { qrCodeSignIn, signInFailureText, type QrConfirmation } from './login'

export const QR_POLL_INTERVAL_MS = 2000
export const QR_LIFETIME_MS = 300_000

interface QrStatusAnswer {
  status?: string
  data?: QrConfirmation
}

export interface QrLoginState {
  status: QrLoginStatus
  /** The text the code shows: {"type":"login","qrId":…}. */
  code: string
  qrId: string
  error: string
}

export function useQrLogin(now: () => number = () => Date.now()) {
  const store = useWsLoginStore()
  const state = reactive<QrLoginState>({ status: 'init', code: '', qrId: '', error: '' })
  let timer: ReturnType<typeof setInterval> | null = null
  let createdAt = 0
  let inFlight = false
  let clientId = ''
  // Bumped by every new code and by stop(), so answers of an older code are dropped.
  let generation = 0

  const setStatus = (status: QrLoginStatus) => {
    state.status = status
    store.setStatus(status)
  }

  const stopPolling = () => {
    if (timer !== null) clearInterval(timer)
    timer = null
  }

  async function confirmed(data: QrConfirmation | undefined, mine: number) {
    stopPolling()
    setStatus('confirmed')
    try {
      if (!data?.uid || !data.token) throw new Error('二维码确认结果缺少登录信息')
      await qrCodeSignIn(data)
    } catch (error) {
      if (mine !== generation) return
      state.error = signInFailureText(error)
      setStatus('error')
    }
  }

  async function poll() {
    const mine = generation
    if (inFlight) return
    if (now() - createdAt >= QR_LIFETIME_MS) {
      stopPolling()
      setStatus('expired')
      return
    }
    inFlight = true
    try {
      const answer = await api.checkQRStatus<QrStatusAnswer>({ qrId: state.qrId, clientId, deviceHash: clientId })
      if (mine !== generation) return
      switch (answer?.status) {
        case 'SCANNED':
          setStatus('scanned')
          break
        case 'EXPIRED':
          stopPolling()
          setStatus('expired')
          break
        case 'CONFIRMED':
          await confirmed(answer.data, mine)
          break
        default:
          break
      }
    } catch (error) {
      // A failed poll is tried again at the next tick.
      console.warn('[qrLogin] 查询二维码状态失败:', error)
    } finally {
      inFlight = false
    }
  }

  /** Asks for a new code and starts polling it. */
  async function start() {
    stop()
    const mine = ++generation
    state.error = ''
    state.code = ''
    setStatus('loading')
    try {
      clientId = await refreshClientId()
      const answer = await imRequest<{ qrId?: string }>(
        { url: ImUrlEnum.GENERATE_QR_CODE, params: { clientId, deviceHash: clientId, deviceType: 'PC' } },
        { showError: false },
      )
      if (mine !== generation) return
      if (!answer?.qrId) throw new Error('二维码获取失败')
      state.qrId = answer.qrId
      state.code = JSON.stringify({ type: 'login', qrId: answer.qrId })
      store.setQrCode(state.code)
      createdAt = now()
      setStatus('waiting')
      timer = setInterval(() => void poll(), QR_POLL_INTERVAL_MS)
    } catch (error) {
      if (mine !== generation) return
      state.error = signInFailureText(error)
      setStatus('error')
    }
  }

  function stop() {
    generation++
    stopPolling()
    inFlight = false
  }

  return { state, start, stop, poll }
}
