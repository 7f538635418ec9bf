import { defineStore } from 'pinia'
import { withoutTokens, type UserInfo } from './user'

export const useLoginHistoryStore = defineStore('loginHistory', {
  state: () => ({
    /** Earlier sign-ins, most recent first, one per account. */
    loginHistories: [] as UserInfo[],
  }),
  actions: {
    addLoginHistory(user: UserInfo) {
      if (!user.account) return
      const record = withoutTokens(user)
      this.loginHistories = [record, ...this.loginHistories.filter((item) => item.account !== user.account)]
    },
    removeLoginHistory(user: Pick<UserInfo, 'account'>) {
      this.loginHistories = this.loginHistories.filter((item) => item.account !== user.account)
    },
  },
  share: true,
})
