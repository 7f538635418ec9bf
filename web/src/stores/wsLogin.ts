import { defineStore } from 'pinia'

export type QrLoginStatus = 'init' | 'loading' | 'waiting' | 'scanned' | 'confirmed' | 'expired' | 'error'

// The QR-code sign-in in progress.
export const useWsLoginStore = defineStore('wsLogin', {
  state: () => ({
    loginQrCode: '',
    loginStatus: 'init' as QrLoginStatus,
  }),
  actions: {
    setQrCode(code: string) {
      this.loginQrCode = code
    },
    setStatus(status: QrLoginStatus) {
      this.loginStatus = status
    },
    resetLoginState() {
      this.loginQrCode = ''
      this.loginStatus = 'init'
    },
  },
})
