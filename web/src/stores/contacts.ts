import { defineStore } from 'pinia'
import { api } from '@/services/api'
import { socialApi } from '@/services/social/api'
import { indexFriends, NameRanks, orderFriends } from '@/services/social/friendIndex'
import { mergeNotices, onlineCount, unreadNotices, type RequestNotice } from '@/services/social/rules'
import { useGlobalStore } from './global'

// Friends and requests of the signed-in user, filled by the home window.

export interface FriendItem {
  uid: string
  account?: string
  name?: string
  avatar?: string
  remark?: string
  roomId?: string
  activeStatus?: number
  userStateId?: string | null
  [key: string]: unknown
}

const nameRanks = new NameRanks()
/** Friends asked for at once; a server that answers fewer just takes more pages. */
const FRIEND_PAGE = 1000

export const useContactStore = defineStore('contacts', {
  state: () => ({
    contactsList: [] as FriendItem[],
    requestFriendsList: [] as RequestNotice[],
    requestGroupList: [] as RequestNotice[],
  }),
  getters: {
    friendUnread: (state) => unreadNotices(state.requestFriendsList),
    groupUnread: (state) => unreadNotices(state.requestGroupList),
    /** The list as the contact list shows it: online first, then by name. */
    orderedFriends: (state): FriendItem[] => orderFriends(state.contactsList, nameRanks),
    onlineFriendCount: (state) => onlineCount(state.contactsList),
    /** The friends with their search keys, for searching as one types. */
    searchableFriends: (state) => indexFriends(state.contactsList),
  },
  actions: {
    clearAll() {
      this.contactsList = []
      this.requestFriendsList = []
      this.requestGroupList = []
    },
    /** The whole friend list, page by page ("getFriendPage"). */
    async getContactList() {
      const all: FriendItem[] = []
      let cursor = ''
      for (let guard = 0; guard < 1000; guard++) {
        // Large pages: a list of thousands comes in a few requests, not in hundreds.
        const page = (await api.getFriendPage({ cursor, pageSize: FRIEND_PAGE })) as { list?: FriendItem[]; cursor?: string; isLast?: boolean } | null
        all.push(...(page?.list ?? []))
        if (!page || page.isLast !== false || !page.cursor) break
        cursor = page.cursor
      }
      this.contactsList = all
    },
    removeContact(uid: string) {
      this.contactsList = this.contactsList.filter((c) => String(c.uid) !== uid)
    },
    friend(uid: string): FriendItem | undefined {
      return this.contactsList.find((c) => String(c.uid) === uid)
    },
    /** A friend came or went ("online"/"offline" of type 2), or changed state. */
    setPresence(uid: string, changes: { activeStatus?: number; userStateId?: string | null }) {
      const at = this.contactsList.findIndex((c) => String(c.uid) === uid)
      if (at < 0) return
      this.contactsList[at] = { ...this.contactsList[at]!, ...changes }
    },
    /** A friend's own name or avatar changed, told through their one-to-one room. */
    setProfileByRoom(roomId: string, changes: { name?: string; avatar?: string }) {
      const at = this.contactsList.findIndex((c) => String(c.roomId ?? '') === roomId)
      if (at >= 0) this.contactsList[at] = { ...this.contactsList[at]!, ...changes }
    },
    setRemark(uid: string, remark: string) {
      const at = this.contactsList.findIndex((c) => String(c.uid) === uid)
      if (at >= 0) this.contactsList[at] = { ...this.contactsList[at]!, remark }
    },
    /**
     * A request page ("requestNoticePage"), 1 friends or 2 groups. With `click` the notices count as
     * read from then on (the user is looking at them), and the badge follows.
     */
    async requestNoticePage(applyType: 1 | 2, click = false) {
      const page = await socialApi.requestNoticePage(applyType, 1, 50, click).catch(() => null)
      if (!page) return
      const list = mergeNotices([], Array.isArray(page.list) ? page.list : [])
      if (click) for (const n of list) n.isRead = true
      if (applyType === 1) this.requestFriendsList = list
      else this.requestGroupList = list
      const mark = useGlobalStore().unReadMark
      if (click) {
        if (applyType === 1) mark.newFriendUnreadCount = 0
        else mark.newGroupUnreadCount = 0
      }
    },
    /** Agrees (1) or refuses (2) a request; the page is read again either way. */
    async handleInvite(notice: RequestNotice, state: 1 | 2) {
      try {
        await socialApi.handleInvite(String(notice.applyId), state)
      } finally {
        await this.requestNoticePage(notice.type === 2 ? 2 : 1)
      }
      if (state === 1 && notice.type === 1) await this.getContactList()
    },
  },
})
