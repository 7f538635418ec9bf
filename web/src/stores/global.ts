import { defineStore } from 'pinia'

export const useGlobalStore = defineStore('global', {
  state: () => ({
    unReadMark: { newFriendUnreadCount: 0, newGroupUnreadCount: 0, newMsgUnreadCount: 0 },
    currentSessionRoomId: '',
    addFriendModalInfo: { show: false, uid: '' },
    addGroupModalInfo: { show: false, name: '', avatar: '', account: '' },
    createGroupModalInfo: { show: false, isInvite: false, selectedUid: [] as string[] },
    currentReadUnreadList: { show: false, msgId: '' },
    tipVisible: false,
    isTrayMenuShow: false,
    unreadReady: false,
  }),
  actions: {
    updateCurrentSessionRoomId(roomId: string) {
      this.currentSessionRoomId = roomId
    },
    setTrayMenuShow(show: boolean) {
      this.isTrayMenuShow = show
    },
    setUnreadReady(ready: boolean) {
      this.unreadReady = ready
    },
  },
  share: true,
})
