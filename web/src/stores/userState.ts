import { defineStore } from 'pinia'
import { imRequest } from '@/services/imRequest'
import { ImUrlEnum } from '@/services/imUrl'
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
    /** Tells the server the user's new state; only then the state is shown as the user's. */
    async changeUserState(id: string) {
      await imRequest({ url: ImUrlEnum.CHANGE_USER_STATE, body: { id } })
      this.stateId = id
      useUserStore().patch({ userStateId: id })
    },
  },
  share: true,
})
