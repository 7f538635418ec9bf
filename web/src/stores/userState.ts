import { defineStore } from 'pinia'
import { socialApi } from '@/services/social/api'
import { useUserStore } from './user'

/** An online state the server offers. */
export interface OnlineState {
  id: string
  title: string
  url?: string
  bgColor?: string
  [key: string]: unknown
}

export const useUserStatusStore = defineStore('userState', {
  state: () => ({
    stateList: [] as OnlineState[],
    stateId: '1',
  }),
  getters: {
    currentState: (state) => state.stateList.find((item) => item.id === state.stateId),
  },
  actions: {
    setStateList(list: OnlineState[]) {
      this.stateList = list
    },
    setStateId(id: string) {
      this.stateId = id
    },
    /** Tells the server, then shows the state everywhere; a refusal leaves the old one. */
    async changeUserState(id: string) {
      await socialApi.changeUserState(id)
      this.stateId = id
      useUserStore().patch({ userStateId: id })
    },
  },
  share: true,
})
