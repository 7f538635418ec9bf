import { defineStore } from 'pinia'

/** The signed-in user's detail as the server gives it, plus the client it signed in with. */
export interface UserInfo {
  uid: string
  account?: string
  name?: string
  avatar?: string
  email?: string
  userStateId?: string
  client?: string
  [key: string]: unknown
}

// The token pair stays on the native side; a user record never carries it.
const TOKEN_KEYS = ['token', 'refreshToken', 'refresh_token', 'accessToken']

export function withoutTokens<T extends Record<string, unknown>>(record: T): T {
  const copy = { ...record }
  for (const key of TOKEN_KEYS) delete copy[key]
  return copy
}

export const useUserStore = defineStore('user', {
  state: () => ({
    userInfo: {} as Partial<UserInfo>,
  }),
  actions: {
    update(userInfo: UserInfo) {
      this.userInfo = withoutTokens(userInfo)
    },
    patch(changes: Partial<UserInfo>) {
      this.userInfo = withoutTokens({ ...this.userInfo, ...changes })
    },
    reset() {
      this.userInfo = {}
    },
  },
  share: true,
})
